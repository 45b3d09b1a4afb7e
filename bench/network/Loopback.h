// Small pieces that the benchmarks' child-process servers share: a loopback connection, a free
// loopback port, and the parent's handle on a child that serves on one.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

// A connected TCP socket to 127.0.0.1:port with Nagle's delay off, or -1 when nothing listens.
int ConnectTo(std::uint16_t port);

// A loopback port that was free a moment ago; throws when there is none.
std::uint16_t FreePort();

// A server in a child process on a loopback port. The class that starts it sets m_pid and
// m_port, and stops and reaps the child in its destructor.
class ChildServer {
 public:
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  std::uint16_t GetPort() const { return m_port; }
  // User and system CPU time of the child so far (to the clock tick), from /proc.
  double CpuSeconds() const;
  // Ends the child at once, from any thread, so that every client waiting on it fails.
  void Kill();

 protected:
  ChildServer() = default;
  ~ChildServer() = default;

  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

}  // namespace bench
