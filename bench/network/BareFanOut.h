// The floor of a fan-out on this machine: a child process with one thread that does nothing
// but pass each 4-byte value from its writer to every subscriber with one send() each. No
// framing, no table, no coalescing: what is left is the kernel's cost of putting a small
// message into a loopback socket and waking the thread that sleeps on it.
#pragma once

#include <cstdint>

#include "Loopback.h"

namespace bench {

class BareFanOutProcess : public ChildServer {
 public:
  // Forks: call it before the benchmark starts threads of its own.
  BareFanOutProcess();
  // Stops the child and reaps it.
  ~BareFanOutProcess();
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
