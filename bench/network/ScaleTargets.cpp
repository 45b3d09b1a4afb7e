/*
 * Builds a Target for each of three servers by filling its members with lambdas, so that one load
 * can drive them all through the same calls. Those lambdas hold the process by reference, so it
 * must outlive the Target. Each call of subscribe or writer makes a new client, which the returned
 * call keeps in a shared_ptr: std::function needs a copyable callable, and its copies then share
 * one client.
 */
#include "ScaleTargets.h"

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "BenchClient.h"

namespace bench {
namespace {

constexpr std::string_view kKey = "/bench/scale";
constexpr std::string_view kTopic = "bench/scale";

std::optional<std::uint32_t> NumberAt(std::string_view text) {
  std::uint32_t value = 0;
  // Stops at the first character that is not a digit, so "42}" gives 42. Text that does not start
  // with a digit, or a number above 4294967295, gives nullopt.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// The value of the benchmark's key in a table service update, if the message is one that
// carries it. The writer writes whole numbers, which the server writes back as such.
std::optional<std::uint32_t> ValueInUpdate(std::string_view message) {
  if (message.find("\"update\"") == std::string_view::npos ||
      message.find(kKey) == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kValue = "\"value\":";
  // Matches only without a space after the colon: from "value":17} the rest, 17}, goes to
  // NumberAt, which returns 17.
  const std::size_t at = message.find(kValue);
  if (at == std::string_view::npos) return std::nullopt;
  return NumberAt(message.substr(at + kValue.size()));
}

}  // namespace

Target TableService(ServerProcess& server) {
  Target target;
  target.cpuSeconds = [&server] { return server.CpuSeconds(); };
  target.kill = [&server] { server.Kill(); };
  target.subscribe = [&server] {
    auto client = std::make_shared<BenchClient>(server.GetPort());
    client->Receive();  // the snapshot
    // The prefix repeats the text of kKey, so the two must change together.
    client->Send(R"({"op":"subscribe","prefixes":["/bench/scale"]})");
    // Discards messages up to and including the subscription's snapshot, so that the returned call
    // starts with what follows it.
    while (client->Receive().find("\"snapshot\"") == std::string_view::npos) {
    }
    return std::function<std::optional<std::uint32_t>()>(
        [client] { return ValueInUpdate(client->Receive()); });
  };
  target.writer = [&server] {
    auto client = std::make_shared<BenchClient>(server.GetPort());
    client->Receive();
    return std::function<void(std::uint32_t)>([client](std::uint32_t value) {
      client->Send("{\"op\":\"set\",\"key\":\"" + std::string(kKey) +
                   "\",\"value\":" + std::to_string(value) + "}");
    });
  };
  return target;
}

Target Broker(BrokerProcess& broker) {
  Target target;
  target.cpuSeconds = [&broker] { return broker.CpuSeconds(); };
  target.kill = [&broker] { broker.Kill(); };
  target.subscribe = [&broker] {
    auto client = std::make_shared<BrokerClient>(broker.GetPort());
    client->Subscribe(kTopic);
    return std::function<std::optional<std::uint32_t>()>(
        [client] { return NumberAt(client->Receive()); });
  };
  target.writer = [&broker] {
    auto client = std::make_shared<BrokerClient>(broker.GetPort());
    return std::function<void(std::uint32_t)>(
        [client](std::uint32_t value) { client->Publish(kTopic, std::to_string(value)); });
  };
  return target;
}

Target BareFanOut(BareFanOutProcess& process) {
  Target target;
  target.cpuSeconds = [&process] { return process.CpuSeconds(); };
  target.kill = [&process] { process.Kill(); };
  target.subscribe = [&process] {
    auto client =
        std::make_shared<BareFanOutClient>(process.GetPort(), BareFanOutClient::Role::kSubscriber);
    return std::function<std::optional<std::uint32_t>()>(
        [client]() -> std::optional<std::uint32_t> { return client->Receive(); });
  };
  target.writer = [&process] {
    auto client =
        std::make_shared<BareFanOutClient>(process.GetPort(), BareFanOutClient::Role::kWriter);
    return std::function<void(std::uint32_t)>(
        [client](std::uint32_t value) { client->Write(value); });
  };
  return target;
}

}  // namespace bench
