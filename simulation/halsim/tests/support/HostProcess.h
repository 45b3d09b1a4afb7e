// The halsim-host program (or another program on the host library) run by a test as a child
// process, with its standard output and error captured. One launcher for every suite that
// runs the real host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halsim_test {

class HostProcess {
 public:
  // Starts `program` (halsim-host unless given) with `arguments` (for example
  // {"--extension", path}) and `environment` ("NAME=VALUE") added to the test's own; with
  // `stopSignalsBlocked`, SIGINT and SIGTERM are blocked in it from its first instruction, as
  // a supervisor that may signal it at once would start it. It serves on no port, so that
  // hosts started by tests in parallel, or a user's own host, do not compete for the default
  // one. Throws std::runtime_error if the program cannot be started.
  explicit HostProcess(const std::vector<std::string>& arguments, const std::string& program = {},
                       const std::vector<std::string>& environment = {},
                       bool stopSignalsBlocked = false);
  // Kills the program if it has not been waited for, and reaps it.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads output until standard output (or error) contains `text`, the program closes both,
  // or `timeout` passes; returns whether the text has appeared.
  bool WaitForStdout(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(30));
  bool WaitForStderr(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(30));

  // Sends `signal` to the program, unless it has already been reaped.
  void Signal(int signal);

  // Waits up to `timeout` for the program to exit, reading all its output; returns the exit
  // status, or -1 if it did not exit normally in time (KilledBy() then tells a signal).
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30));
  // The signal that ended the program, once Wait() has seen it end; 0 if none did.
  int KilledBy() const;

  const std::string& Stdout() const { return m_stdout; }
  const std::string& Stderr() const { return m_stderr; }

 private:
  bool WaitFor(const std::string& stream, const std::string& text, std::chrono::seconds timeout);
  // Reads what is available on either pipe within `timeout`; false once both are closed.
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t m_pid = 0;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
  std::optional<int> m_status;
};

}  // namespace halsim_test
