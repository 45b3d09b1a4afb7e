/*
 * Relays 4-byte values over loopback TCP from one writer to its subscribers, in a forked child
 * that runs a single poll loop. The parent binds and listens before it forks, so a client can
 * connect as soon as the constructor returns. Each client first sends one byte for its role, and a
 * subscriber then waits to get that byte back. Values are sent in the machine's own byte order, as
 * both ends share the machine.
 */
#include "BareFanOut.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "Loopback.h"

namespace bench {

namespace {

// Loops because recv may return part of the data, say 1 byte and then the other 3 of a value.
// False means the peer closed or the call failed.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A short send counts as a failure and is not resumed. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// The child: takes connections, each of which names its role in its first byte, and passes
// every value its writer sends to every subscriber. Ends when the writer closes.
[[noreturn]] void Serve(int listener) {
  std::vector<int> subscribers;
  int writer = -1;
  while (true) {
    // Until a writer has connected its descriptor is -1, which poll skips, leaving revents at
    // zero.
    pollfd fds[2] = {{listener, POLLIN, 0}, {writer, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = accept(listener, nullptr, nullptr);
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char role = 0;
      if (fd >= 0 && !ReadAll(fd, &role, 1)) {
        close(fd);
      } else if (role == static_cast<char>(BareFanOutClient::Role::kWriter)) {
        writer = fd;
      } else if (fd >= 0) {
        subscribers.push_back(fd);
        WriteAll(fd, &role, 1);  // taken: from now on it receives every value
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      std::uint32_t value = 0;
      // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
      // copied from the parent.
      if (!ReadAll(writer, &value, sizeof value)) _exit(0);
      for (const int fd : subscribers) WriteAll(fd, &value, sizeof value);
    }
  }
}

}  // namespace

BareFanOutProcess::BareFanOutProcess() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 512) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) close(listener);
    throw std::runtime_error("the bare fan-out cannot listen on loopback");
  }
  m_port = ntohs(address.sin_port);
  std::fflush(stdout);
  m_pid = fork();
  if (m_pid < 0) {
    close(listener);
    throw std::runtime_error("fork");
  }
  if (m_pid == 0) {
    // The kernel kills the child if the parent's forking thread ends without running the
    // destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Serve(listener);
  }
  // Closes only the parent's copy; the child's own copy keeps the port open.
  close(listener);
}

BareFanOutProcess::~BareFanOutProcess() {
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

BareFanOutClient::BareFanOutClient(std::uint16_t port, Role role) : m_fd(ConnectTo(port)) {
  const char name = static_cast<char>(role);
  char answer = 0;
  if (m_fd < 0 || !WriteAll(m_fd, &name, 1) ||
      (role == Role::kSubscriber && !ReadAll(m_fd, &answer, 1))) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (m_fd >= 0) close(m_fd);
    throw std::runtime_error("cannot connect to the bare fan-out");
  }
}

BareFanOutClient::~BareFanOutClient() { close(m_fd); }

void BareFanOutClient::Write(std::uint32_t value) {
  if (!WriteAll(m_fd, &value, sizeof value)) {
    throw std::runtime_error("the bare fan-out closed the connection");
  }
}

std::uint32_t BareFanOutClient::Receive() {
  std::uint32_t value = 0;
  if (!ReadAll(m_fd, &value, sizeof value)) {
    throw std::runtime_error("the bare fan-out closed the connection");
  }
  return value;
}

}  // namespace bench
