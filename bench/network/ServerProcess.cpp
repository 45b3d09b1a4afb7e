/*
 * Runs a server in a forked child and talks to it over a socket pair. The constructor blocks until
 * the child sends its port; from then on the child answers each 'c' with its CPU seconds, and
 * another byte or a closed channel makes it stop. Replies carry no tag, so calls of CpuSeconds
 * must not overlap.
 */
#include "ServerProcess.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "korvo/Instance.h"
#include "korvo/server/Server.h"

namespace bench {

namespace {

// MSG_NOSIGNAL: a peer that is gone makes the send fail instead of raising SIGPIPE.
void SendAll(int fd, const void* data, std::size_t size) {
  if (send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    throw std::runtime_error("the server process is gone");
  }
}

void ReceiveAll(int fd, void* data, std::size_t size) {
  // MSG_WAITALL waits for the full size; if the other end closes first, the count falls short and
  // this throws.
  if (recv(fd, data, size, MSG_WAITALL) != static_cast<ssize_t>(size)) {
    throw std::runtime_error("the server process is gone");
  }
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The child: serves until told to quit or until the parent is gone.
void Serve(int channel, korvo::server::ServerOptions options) {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  {
    // Port 0 lets the system pick a free port, hence the port is read after Start and sent to the
    // parent.
    korvo::server::Server server(instance, "127.0.0.1", 0, std::move(options));
    server.Start();
    const std::uint16_t port = server.GetPort();
    SendAll(channel, &port, sizeof port);
    char command = 0;
    while (recv(channel, &command, 1, 0) == 1 && command == 'c') {
      const double seconds = OwnCpuSeconds();
      SendAll(channel, &seconds, sizeof seconds);
    }
    server.Stop();
  }
  korvo::DestroyInstance(instance);
}

}  // namespace

ServerProcess::ServerProcess(korvo::server::ServerOptions options) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) throw std::runtime_error("socketpair");
  // What is buffered would otherwise be written by the child too.
  std::fflush(stdout);
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork");
  if (m_pid == 0) {
    // With its own copy of the parent's end open, the child would never see the channel close.
    close(channel[0]);
    try {
      Serve(channel[1], std::move(options));
    } catch (...) {
      _exit(1);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(0);
  }
  close(channel[1]);
  m_channel = channel[0];
  // The destructor does not run when a constructor throws, so the channel and the child are
  // cleaned up here.
  try {
    ReceiveAll(m_channel, &m_port, sizeof m_port);
  } catch (...) {
    close(m_channel);
    waitpid(m_pid, nullptr, 0);
    throw;
  }
}

ServerProcess::~ServerProcess() {
  // Fails harmlessly if the child was killed.
  const char quit = 'q';
  (void)send(m_channel, &quit, 1, MSG_NOSIGNAL);
  close(m_channel);
  waitpid(m_pid, nullptr, 0);
}

double ServerProcess::CpuSeconds() {
  const char ask = 'c';
  SendAll(m_channel, &ask, 1);
  double seconds = 0;
  ReceiveAll(m_channel, &seconds, sizeof seconds);
  return seconds;
}

std::size_t ServerProcess::ResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS: 2048 kB", stoull skips the blanks and stops at the unit: 2048 * 1024 = 2097152
    // bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Does not reap the child; the destructor's waitpid does, and until then the pid cannot be reused.
void ServerProcess::Kill() { kill(m_pid, SIGKILL); }

}  // namespace bench
