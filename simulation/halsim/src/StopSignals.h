// SIGINT and SIGTERM, taken by the host as a request to stop. A handler writes the signal's
// number into a pipe that Wait reads. No thread keeps them blocked: a process that the robot
// program starts (fork, system, posix_spawn) inherits the thread's signal mask, and with them
// blocked Ctrl-C and SIGTERM would not reach it; exec resets the handler to the default.
#pragma once

#include <signal.h>

#include <string>

namespace halsim::detail {

class StopSignals {
 public:
  // Installs the handlers, then unblocks both signals in the calling thread: a supervisor may
  // start the host with them blocked, and one already pending is then taken as a request.
  StopSignals();
  // Puts back the handlers there were before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Why the handlers could not be installed, or Wait failed; empty while neither happened.
  const std::string& Error() const { return m_error; }

  // Waits for a request and returns SIGINT or SIGTERM; 0 when it cannot, Error() saying why.
  int Wait();
  // Waits, taking nothing, until a request is pending (true) or the descriptor `wake` is
  // readable (false).
  bool WaitForRequest(int wake) const;

 private:
  int m_pipe[2] = {-1, -1};
  struct sigaction m_previous[2] = {};
  bool m_installed = false;
  std::string m_error;
};

}  // namespace halsim::detail
