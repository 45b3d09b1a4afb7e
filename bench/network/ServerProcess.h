// A Korvo server on 127.0.0.1 in a child process, so that its CPU time is its own and not the
// clients'. The parent asks for that time and stops the server over a socket pair.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "korvo/server/Server.h"

namespace bench {

class ServerProcess {
 public:
  // Forks: call it before the benchmark starts threads of its own.
  explicit ServerProcess(korvo::server::ServerOptions options = {});
  // Stops the server and reaps the child.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t GetPort() const { return m_port; }

  // User and system CPU time of the server process so far.
  double CpuSeconds();
  // The server process's resident memory now, from /proc; 0 once it is gone.
  std::size_t ResidentBytes() const;

  // Ends the child at once, from any thread, so that every client waiting on it fails rather
  // than waits; CpuSeconds throws from then on.
  void Kill();

 private:
  pid_t m_pid = -1;
  int m_channel = -1;
  std::uint16_t m_port = 0;
};

}  // namespace bench
