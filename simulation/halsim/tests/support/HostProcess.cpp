/*
 * Spawns a program with its standard output and error on two pipes and collects both as text. The
 * waiting methods all read through ReadSome, which serves both pipes, so the program cannot stall
 * on a full one while a test watches the other. Output is gathered only during those waits.
 * m_status stays empty until Wait reaps the child; Signal, KilledBy and the destructor depend on
 * it.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halsim_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Appends what one read gives on a ready pipe; closes the pipe at its end (or on an error).
void Drain(const pollfd& ready, int& fd, std::string& text) {
  // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only a read
  // returning 0 shows the end.
  if (ready.fd < 0 || ready.revents == 0) return;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  } else {
    CloseIfOpen(fd);
  }
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& arguments, const std::string& program,
                         const std::vector<std::string>& environment, bool stopSignalsBlocked) {
  const std::string path = program.empty() ? HALSIM_HOST_PATH : program;
  int out[2];
  int err[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child; the dup2 copies made below do not
  // inherit the flag, so they survive.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv = {path, "--listen", "none"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cArgv;
  // These pointers borrow from argv, which must not grow or change until the spawn is over.
  for (auto& argument : argv) cArgv.push_back(argument.data());
  cArgv.push_back(nullptr);
  // The added variables first: getenv takes the first of a name.
  std::vector<std::string> added = environment;
  std::vector<char*> cEnvironment;
  for (auto& variable : added) cEnvironment.push_back(variable.data());
  for (char** variable = environ; *variable != nullptr; ++variable) {
    cEnvironment.push_back(*variable);
  }
  cEnvironment.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (stopSignalsBlocked) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    // Without this flag the mask set above is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  const int error =
      posix_spawn(&m_pid, path.c_str(), &actions, &attributes, cArgv.data(), cEnvironment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never report their end and ReadSome
  // would never return false.
  close(out[1]);
  close(err[1]);
  m_out = out[0];
  m_err = err[0];
  // The destructor does not run when a constructor throws, so the read ends are closed here.
  if (error != 0) {
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
    throw std::runtime_error("cannot start " + path);
  }
}

HostProcess::~HostProcess() {
  if (!m_status) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  CloseIfOpen(m_out);
  CloseIfOpen(m_err);
}

bool HostProcess::WaitForStdout(const std::string& text, std::chrono::seconds timeout) {
  return WaitFor(m_stdout, text, timeout);
}

bool HostProcess::WaitForStderr(const std::string& text, std::chrono::seconds timeout) {
  return WaitFor(m_stderr, text, timeout);
}

void HostProcess::Signal(int signal) {
  // Once reaped, the process id may belong to another process.
  if (!m_status) kill(m_pid, signal);
}

int HostProcess::Wait(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output is drained before reaping, since a program blocked on a full pipe could not exit. A
  // descendant that still holds a pipe open keeps this loop going until the deadline.
  while (ReadSome(100ms)) {
    if (Clock::now() > deadline) return -1;
  }
  while (!m_status) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = status;
    } else if (Clock::now() > deadline) {
      return -1;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // An exit(3) gives 3; death by SIGKILL gives -1 here and 9 from KilledBy.
  return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
}

int HostProcess::KilledBy() const {
  return m_status && WIFSIGNALED(*m_status) ? WTERMSIG(*m_status) : 0;
}

bool HostProcess::WaitFor(const std::string& stream, const std::string& text,
                          std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // `stream` refers to m_stdout or m_stderr, which ReadSome extends. Text from earlier reads
  // counts too, so a match may return at once.
  while (stream.find(text) == std::string::npos) {
    if (Clock::now() > deadline || !ReadSome(100ms)) break;
  }
  return stream.find(text) != std::string::npos;
}

bool HostProcess::ReadSome(std::chrono::milliseconds timeout) {
  if (m_out < 0 && m_err < 0) return false;
  // poll skips negative descriptors, so a closed pipe takes no part.
  pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  // A timeout or an interrupted poll is not the end, so the caller goes on and checks its own
  // deadline.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  Drain(fds[0], m_out, m_stdout);
  Drain(fds[1], m_err, m_stderr);
  return m_out >= 0 || m_err >= 0;
}

}  // namespace halsim_test
