// SIGINT and SIGTERM, taken by the host as a request to stop. They are blocked in the thread
// that makes a StopSignals, and so in every thread started from it later; a thread of its own
// takes them with sigwait and writes each one's number into a pipe that Wait reads. A process
// forked from any of the program's threads gets them unblocked again, so that one that the
// robot program starts with fork (and exec), or with system, gets Ctrl-C and SIGTERM as usual.
// posix_spawn runs no fork handler: a process started with it inherits the blocked mask
// unless its attributes set one (POSIX_SPAWN_SETSIGMASK).
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

namespace halsim::detail {

// SIGINT and SIGTERM as a set; async-signal-safe, for a child just forked too.
sigset_t StopSignalSet();

class StopSignals {
 public:
  // Blocks both signals in the calling thread and starts the thread that takes them. One
  // that came before is taken as a request.
  StopSignals();
  // Ends that thread; both signals stay blocked in the calling thread, so that one that
  // comes as the program ends does not end it by the default action.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Why the signals cannot be taken, or Wait failed; empty while neither happened.
  const std::string& Error() const { return m_error; }

  // Waits for a request and returns SIGINT or SIGTERM; 0 when it cannot, Error() saying why.
  int Wait();
  // Waits, taking nothing, until a request is pending (true) or the descriptor `wake` is
  // readable (false).
  bool WaitForRequest(int wake) const;

 private:
  void Take();

  int m_pipe[2] = {-1, -1};
  sigset_t m_signals;
  std::atomic<bool> m_ending{false};  // set before the thread is woken to end
  std::thread m_thread;
  std::string m_error;
};

}  // namespace halsim::detail
