// The servers that bench_network_scale loads, each behind the same Target: the table service,
// a broker that delivers every message, and the bare fan-out that is the floor of any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "BareFanOut.h"
#include "Broker.h"
#include "ServerProcess.h"

namespace bench {

// One kind of server under the load: how its clients subscribe and receive, how its writer
// writes, and the process that serves them.
struct Target {
  std::function<double()> cpuSeconds;
  std::function<void()> kill;
  // Connects and subscribes; returns a call that blocks for the next value received.
  std::function<std::function<std::optional<std::uint32_t>()>()> subscribe;
  // Connects; returns a call that writes one value.
  std::function<std::function<void(std::uint32_t)>()> writer;
};

Target TableService(ServerProcess& server);
Target Broker(BrokerProcess& broker);
Target BareFanOut(BareFanOutProcess& process);

}  // namespace bench
