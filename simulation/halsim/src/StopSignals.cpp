#include "StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace halsim::detail {
namespace {

constexpr int kSignals[2] = {SIGINT, SIGTERM};

// The pipe's end that the handler writes; -1 while no StopSignals is installed.
std::atomic<int> g_requests{-1};
// The process that installed the handler. A child forked without exec inherits the handler:
// there the signal does what it does to any process, rather than stop the host.
std::atomic<pid_t> g_host{0};

extern "C" void OnStopSignal(int signal) {
  if (getpid() != g_host.load()) {
    ::signal(signal, SIG_DFL);
    raise(signal);  // taken once the handler returns
    return;
  }
  const int savedErrno = errno;
  const int requests = g_requests.load();
  const char number = static_cast<char>(signal);
  // A full pipe already holds a request: this one can be lost.
  if (requests >= 0) (void)!write(requests, &number, 1);
  errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals() {
  if (pipe2(m_pipe, O_CLOEXEC) != 0) {
    m_error = std::string("cannot make a pipe for SIGINT and SIGTERM: ") + std::strerror(errno);
    return;
  }
  // The handler never waits on a full pipe.
  fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
  g_requests.store(m_pipe[1]);
  g_host.store(getpid());
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &m_previous[i]);
  m_installed = true;
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kSignals) sigaddset(&signals, signal);
  if (const int error = pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); error != 0) {
    m_error = std::string("cannot unblock SIGINT and SIGTERM: ") + std::strerror(error);
  }
}

StopSignals::~StopSignals() {
  if (m_installed) {
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &m_previous[i], nullptr);
  }
  g_requests.store(-1);
  for (const int end : m_pipe) {
    if (end >= 0) close(end);
  }
}

int StopSignals::Wait() {
  while (true) {
    // In poll, not read: ThreadSanitizer runs a handler that comes during a read only once the
    // read returns, which a restarted read never does.
    pollfd readable{m_pipe[0], POLLIN, 0};
    const int ready = poll(&readable, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    char number = 0;
    const ssize_t count = ready < 0 ? -1 : read(m_pipe[0], &number, 1);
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
