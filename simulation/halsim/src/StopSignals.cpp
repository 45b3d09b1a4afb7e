#include "StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace halsim::detail {
namespace {

// Whether a StopSignals blocks the signals: a child forked meanwhile unblocks them.
std::atomic<bool> g_taking{false};

extern "C" void UnblockInChild() {
  if (!g_taking.load()) return;
  const sigset_t signals = StopSignalSet();
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

sigset_t StopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

StopSignals::StopSignals() : m_signals(StopSignalSet()) {
  if (const int error = pthread_sigmask(SIG_BLOCK, &m_signals, nullptr); error != 0) {
    m_error = std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(error);
    return;
  }
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, UnblockInChild); });
  if (pipe2(m_pipe, O_CLOEXEC) != 0) {
    m_error = std::string("cannot make a pipe for SIGINT and SIGTERM: ") + std::strerror(errno);
    return;
  }
  try {
    m_thread = std::thread([this] { Take(); });
  } catch (const std::system_error& error) {
    m_error = std::string("cannot start the thread that takes SIGINT and SIGTERM: ") + error.what();
    return;
  }
  g_taking.store(true);
}

StopSignals::~StopSignals() {
  g_taking.store(false);
  if (m_thread.joinable()) {
    m_ending = true;
    // Read by the thread once its sigwait returns: the signal sent to it alone ends it.
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
  }
  for (const int end : m_pipe) {
    if (end >= 0) close(end);
  }
}

void StopSignals::Take() {
  while (true) {
    int signal = 0;
    if (sigwait(&m_signals, &signal) != 0) continue;
    if (m_ending) return;
    const char number = static_cast<char>(signal);
    while (write(m_pipe[1], &number, 1) < 0 && errno == EINTR) {
    }
  }
}

int StopSignals::Wait() {
  char number = 0;
  while (true) {
    const ssize_t count = read(m_pipe[0], &number, 1);
    if (count == 1) return number;
    if (count < 0 && errno == EINTR) continue;
    m_error = std::string("waiting for a signal failed: ") +
              (count == 0 ? "the pipe closed" : std::strerror(errno));
    return 0;
  }
}

bool StopSignals::WaitForRequest(int wake) const {
  pollfd readable[2] = {{m_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
  while (poll(readable, 2, -1) < 0 && errno == EINTR) {
  }
  return (readable[0].revents & POLLIN) != 0;
}

}  // namespace halsim::detail
