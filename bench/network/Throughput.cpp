// Throughput: one client sends single set messages, each into one of the scratch entries,
// and the clock stops when a second client holds the last value of every entry. Beside it, in
// the same run, the same messages streamed one way over a bare Boost.Beast WebSocket, the
// clock stopping when the server has received the last one. Runs alternate; the median of
// each is printed.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BareServer.h"
#include "BenchClient.h"
#include "Stats.h"
#include "korvo/Instance.h"
#include "korvo/server/Protocol.h"
#include "korvo/server/Server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string Key(int entry) { return "/bench/scratch/" + std::to_string(entry); }

// Writes per second through the server, until the reader holds every entry's last value.
double ThroughServer(const std::vector<std::string>& messages, int entries) {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  double rate = 0;
  {
    korvo::server::Server server(instance, "127.0.0.1", 0);
    server.Start();
    const int writes = static_cast<int>(messages.size());
    // The value each entry holds last: the index of its last write.
    std::unordered_map<std::string, double> last;
    for (int i = std::max(0, writes - entries); i < writes; ++i) last[Key(i % entries)] = i;

    std::promise<void> connected;
    std::promise<Clock::time_point> done;
    std::thread reader([&] {
      bench::BenchClient client(server.GetPort());
      client.Receive();  // the snapshot
      connected.set_value();
      std::size_t remaining = last.size();
      while (remaining > 0) {
        for (const auto& entry : korvo::server::ParseServerMessage(client.Receive()).entries) {
          auto found = last.find(entry.key);
          if (found != last.end() && entry.value->GetDouble() == found->second) {
            last.erase(found);
            --remaining;
          }
        }
      }
      done.set_value(Clock::now());
    });
    bench::BenchClient writer(server.GetPort());
    writer.Receive();
    connected.get_future().wait();
    const auto start = Clock::now();
    for (const auto& message : messages) writer.Send(message);
    const auto end = done.get_future().get();
    reader.join();
    rate = static_cast<double>(writes) / Seconds(end - start);
    server.Stop();
  }
  korvo::DestroyInstance(instance);
  return rate;
}

// Messages per second streamed one way into a bare server that only counts them.
double ThroughBareServer(const std::vector<std::string>& messages) {
  bench::BareServer sink(bench::BareServer::Mode::kCount);
  bench::BenchClient writer(sink.GetPort());
  const auto start = Clock::now();
  for (const auto& message : messages) writer.Send(message);
  while (sink.GetReceived() < messages.size()) std::this_thread::yield();
  return static_cast<double>(messages.size()) / Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes per second through the server, beside a bare one-way WebSocket stream."};
  int writes = 100000;
  int entries = 1000;
  int runs = 5;
  app.add_option("--writes", writes, "Set messages sent per run")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--entries", entries, "Scratch entries written in turn")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--runs", runs, "Runs of each, alternating")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::vector<std::string> messages;
  messages.reserve(writes);
  std::size_t bytes = 0;
  for (int i = 0; i < writes; ++i) {
    messages.push_back("{\"op\":\"set\",\"key\":\"" + Key(i % entries) +
                       "\",\"value\":" + std::to_string(i) + "}");
    bytes += messages.back().size();
  }

  std::vector<double> ours;
  std::vector<double> baseline;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(ThroughServer(messages, entries));
    baseline.push_back(ThroughBareServer(messages));
  }
  const double oursRate = bench::Quantile(ours, 0.5);
  const double bareRate = bench::Quantile(baseline, 0.5);
  std::printf(
      "Throughput: %d single set messages into %d entries (about %zu bytes each),\n"
      "median of %d runs\n",
      writes, entries, bytes / messages.size(), runs);
  std::printf("  %-48s %14s\n", "", "writes/s");
  std::printf("  %-48s %14.0f\n", "server, until a reader holds every last value", oursRate);
  std::printf("  %-48s %14.0f\n", "baseline: bare Beast one-way stream", bareRate);
  std::printf("  %-48s %14.2f   (goal: at least 1)\n", "ratio", oursRate / bareRate);
  return 0;
}
