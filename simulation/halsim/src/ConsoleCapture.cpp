#include "ConsoleCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include "HostClock.h"
#include "StopSignals.h"

namespace halsim::detail {
namespace {

// Bytes read from a pipe at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
// What the kernel may hold in each pipe, so that a burst or a program that dies at once
// leaves its output there rather than blocking or losing it. A request above the system's
// limit is refused and the default (64 KiB) stays.
constexpr int kPipeBytes = 1 << 20;

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Writes all of `data` to `fd`, waiting while a non-blocking descriptor is full; false when
// the descriptor fails (its reader is gone, for instance).
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      poll(&wait, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

// While a capture runs: its pipes' read ends, and whether its thread holds bytes that it has
// read and not yet passed on, for the SIGABRT handler below (plain atomics: a handler reads
// them).
std::atomic<int> g_pipes[2] = {-1, -1};
std::atomic<bool> g_holding{false};
// The process whose console it is: a child that the program forked without exec inherits the
// handler, but not the thread that it would wait for.
std::atomic<pid_t> g_capturing{0};
constexpr std::int64_t kAbortWaitNs = 2'000'000'000;

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// abort() (a failed assert, std::terminate's end) raises SIGABRT on the thread that called it,
// and the process then dies at once, the console's thread with it: what the program wrote just
// before, still in the pipes or read and not yet written on, would be lost. The handler lets
// the thread pass on what was written, for 2 s at most; abort() then goes on and ends the
// process.
void LetTheConsoleCatchUp(int) {
  const int savedErrno = errno;
  if (getpid() != g_capturing.load()) return;
  const std::int64_t until = MonotonicNs() + kAbortWaitNs;
  for (;;) {
    bool written = true;
    for (const std::atomic<int>& pipe : g_pipes) {
      int waiting = 0;
      const int fd = pipe.load();
      if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) written = false;
    }
    if ((written && !g_holding.load()) || MonotonicNs() >= until) break;
    const timespec nap{0, 1'000'000};
    nanosleep(&nap, nullptr);
  }
  errno = savedErrno;
}

}  // namespace

ConsoleCapture::ConsoleCapture(korvo::InstanceHandle instance) : m_instance(instance) {
  std::fflush(stdout);
  std::fflush(stderr);
  m_streams[0].target = STDOUT_FILENO;
  m_streams[0].stream = Stream::kOutput;
  m_streams[1].target = STDERR_FILENO;
  m_streams[1].stream = Stream::kError;
  int writeEnds[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    Captured& captured = m_streams[i];
    // A closed descriptor stays closed: nothing would see what was written to it anyway.
    if (fcntl(captured.target, F_GETFD) == -1) continue;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "halsim: the console cannot capture descriptor %d: %s\n",
                   captured.target, std::strerror(errno));
      continue;
    }
    captured.saved = fcntl(captured.target, F_DUPFD_CLOEXEC, 3);
    if (captured.saved < 0) {
      close(ends[0]);
      close(ends[1]);
      continue;
    }
    captured.read = ends[0];
    writeEnds[i] = ends[1];
    fcntl(captured.read, F_SETFL, O_NONBLOCK);
    fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  }
  const bool capturing = writeEnds[0] >= 0 || writeEnds[1] >= 0;
  if (!capturing || pipe2(m_wake, O_CLOEXEC) != 0) {
    for (int i = 0; i < 2; ++i) {
      CloseIfOpen(writeEnds[i]);
      CloseIfOpen(m_streams[i].read);
      CloseIfOpen(m_streams[i].saved);
    }
    m_log.Publish(m_instance);
    return;
  }
  // Before redirecting, so that the rescuer holds the original descriptors as 1 and 2.
  StartRescuer();
  for (int i = 0; i < 2; ++i) {
    if (writeEnds[i] < 0) continue;
    dup2(writeEnds[i], m_streams[i].target);
    close(writeEnds[i]);
  }
  // A pipe would make standard output fully buffered; the console shows each line as it ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  m_log.Publish(m_instance);
  try {
    // Before the thread, which closes a pipe that its writers have all closed.
    for (int i = 0; i < 2; ++i) g_pipes[i] = m_streams[i].read;
    g_capturing = getpid();
    m_thread = std::thread([this] { Run(); });
    WatchAborts();
  } catch (const std::system_error& error) {
    for (Captured& captured : m_streams) {
      if (captured.saved >= 0) dup2(captured.saved, captured.target);
    }
    std::fprintf(stderr, "halsim: the console cannot start its thread: %s\n", error.what());
    Stop();
  }
}

ConsoleCapture::~ConsoleCapture() { Stop(); }

void ConsoleCapture::WriteUncaptured(std::string_view text) {
  const Captured& error = m_streams[1];
  WriteAll(error.saved >= 0 ? error.saved : STDERR_FILENO, text.data(), text.size());
}

void ConsoleCapture::StartRescuer() {
  // A socket, not a pipe: Stop's byte raises no SIGPIPE when the rescuer is gone already.
  int alive[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, alive) != 0) return;
  const pid_t pid = fork();
  if (pid < 0) {
    close(alive[0]);
    close(alive[1]);
    return;
  }
  if (pid == 0) {
    // The child of a process that may run other threads: only async-signal-safe calls here.
    // Deaf to the stop signals, which a terminal sends the whole process group: it lives
    // until the host's end.
    const sigset_t stop = StopSignalSet();
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // It keeps 1 and 2, the pipes' read ends and its end of `alive`, and closes the rest, so
    // that it holds open nothing that the program closes.
    int keep[] = {STDOUT_FILENO, STDERR_FILENO, alive[0], m_streams[0].read, m_streams[1].read};
    std::sort(std::begin(keep), std::end(keep));
    int next = 0;
    for (const int fd : keep) {
      if (fd < next) continue;
      if (fd > next) close_range(static_cast<unsigned>(next), static_cast<unsigned>(fd - 1), 0);
      next = fd + 1;
    }
    close_range(static_cast<unsigned>(next), ~0U, 0);
    // Until Stop() writes its byte or the process ends, however it ends. Not the close alone:
    // a child that the program forked holds `alive` open as long as it lives.
    char byte;
    while (read(alive[0], &byte, 1) < 0 && errno == EINTR) {
    }
    char buffer[4096];
    for (const Captured& captured : m_streams) {
      if (captured.read < 0) continue;
      ssize_t got;
      while ((got = read(captured.read, buffer, sizeof buffer)) > 0 ||
             (got < 0 && errno == EINTR)) {
        if (got > 0 && !WriteAll(captured.target, buffer, static_cast<std::size_t>(got))) break;
      }
    }
    _exit(0);
  }
  close(alive[0]);
  m_alive = alive[1];
  m_rescuer = pid;
}

void ConsoleCapture::WatchAborts() {
  struct sigaction current {};
  // A handler that the program or a sanitizer put there first stays.
  if (sigaction(SIGABRT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction wait {};
  wait.sa_handler = LetTheConsoleCatchUp;
  sigemptyset(&wait.sa_mask);
  m_watchingAborts = sigaction(SIGABRT, &wait, nullptr) == 0;
}

void ConsoleCapture::Stop() {
  if (m_watchingAborts) {
    struct sigaction current {};
    // Unless the program has put its own there since.
    if (sigaction(SIGABRT, nullptr, &current) == 0 && current.sa_handler == LetTheConsoleCatchUp) {
      signal(SIGABRT, SIG_DFL);
    }
    m_watchingAborts = false;
  }
  for (std::atomic<int>& pipe : g_pipes) pipe = -1;
  if (m_thread.joinable()) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    for (Captured& captured : m_streams) {
      if (captured.saved >= 0) dup2(captured.saved, captured.target);
    }
    const char byte = 0;
    while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  for (Captured& captured : m_streams) {
    CloseIfOpen(captured.read);
    CloseIfOpen(captured.saved);
  }
  CloseIfOpen(m_wake[0]);
  CloseIfOpen(m_wake[1]);
  if (m_alive >= 0) {
    const char byte = 0;
    while (send(m_alive, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  CloseIfOpen(m_alive);
  if (m_rescuer > 0) {
    while (waitpid(m_rescuer, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_rescuer = -1;
  }
}

bool ConsoleCapture::ReadFrom(Captured& captured, bool drain) {
  std::array<char, kReadBytes> buffer;
  do {
    // From before the read until what it got is written on: an abort waits for that.
    g_holding = true;
    const ssize_t got = read(captured.read, buffer.data(), buffer.size());
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      if (captured.passing) captured.passing = WriteAll(captured.saved, buffer.data(), size);
      g_holding = false;
      m_log.Take(captured.stream, std::string_view(buffer.data(), size));
      continue;
    }
    g_holding = false;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  } while (drain);
  return true;
}

void ConsoleCapture::Run() {
  // A reader that went away makes a write fail with EPIPE here instead of ending the process:
  // the console goes on without the terminal.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::chrono::steady_clock::time_point lastPublish = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[3];
    Captured* sources[3] = {};
    nfds_t count = 0;
    fds[count++] = {m_wake[0], POLLIN, 0};
    for (Captured& captured : m_streams) {
      if (captured.read < 0) continue;
      sources[count] = &captured;
      fds[count++] = {captured.read, POLLIN, 0};
    }
    int timeout = -1;
    if (m_log.HasNews()) {
      const auto left = lastPublish + kConsolePublishPeriod - std::chrono::steady_clock::now();
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    if (poll(fds, count, timeout) < 0 && errno != EINTR) break;
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Closed once every writer is gone, which only a Stop() that restored 1 and 2 brings.
      if (!ReadFrom(*sources[i], false)) {
        // No longer looked at by an abort: the number may be another file's soon.
        g_pipes[sources[i] - m_streams] = -1;
        CloseIfOpen(sources[i]->read);
      }
    }
    if (fds[0].revents != 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (m_log.HasNews() && now - lastPublish >= kConsolePublishPeriod) {
      m_log.Publish(m_instance);
      lastPublish = now;
    }
  }
  // Stopping: everything written before 1 and 2 were restored is in the pipes.
  for (Captured& captured : m_streams) {
    if (captured.read >= 0) ReadFrom(captured, true);
  }
  m_log.Finish();
  m_log.Publish(m_instance);
}

}  // namespace halsim::detail
