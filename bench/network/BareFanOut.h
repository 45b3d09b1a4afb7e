// The floor of a fan-out on this machine: a child process with one thread that does nothing
// but pass each 4-byte value from its writer to every subscriber with one send() each. No
// framing, no table, no coalescing: what is left is the kernel's cost of putting a small
// message into a loopback socket and waking the thread that sleeps on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bench {

class BareFanOutProcess {
 public:
  // Forks: call it before the benchmark starts threads of its own.
  BareFanOutProcess();
  // Stops the child and reaps it.
  ~BareFanOutProcess();
  BareFanOutProcess(const BareFanOutProcess&) = delete;
  BareFanOutProcess& operator=(const BareFanOutProcess&) = delete;

  std::uint16_t GetPort() const { return m_port; }
  // User and system CPU time of the child so far.
  double CpuSeconds() const;
  // Ends the child at once, from any thread, so that every client waiting on it fails.
  void Kill();

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

// One connection to the bare fan-out, as a subscriber or as its writer. Blocking; throws when
// the child is gone.
class BareFanOutClient {
 public:
  enum class Role : char { kSubscriber = 's', kWriter = 'w' };

  // Connects; a subscriber returns once the child has taken it.
  BareFanOutClient(std::uint16_t port, Role role);
  ~BareFanOutClient();
  BareFanOutClient(const BareFanOutClient&) = delete;
  BareFanOutClient& operator=(const BareFanOutClient&) = delete;

  void Write(std::uint32_t value);
  // Blocks until the next value arrives.
  std::uint32_t Receive();

 private:
  int m_fd = -1;
};

}  // namespace bench
