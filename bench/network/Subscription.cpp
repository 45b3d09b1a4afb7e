// Subscription: what a subscription saves. One writer sends single set messages at full rate
// into scratch entries, while watchers that are subscribed to one other key (written once at
// the end) wait for it. Beside it, in the same run, the same with watchers that never
// subscribe and so receive everything, as a protocol 1.0 client does. Printed for each: the
// writes per second, the watchers' traffic and the server's CPU time (the server runs in a
// child process). Runs alternate; the median of each figure is printed.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchClient.h"
#include "ServerProcess.h"
#include "Stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWatchedKey = "/bench/watched";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Figures {
  double writesPerSecond = 0;
  double watcherBytesPerSecond = 0;     // all watchers together
  double watcherMessagesPerSecond = 0;  // all watchers together
  double serverCpuPerSecond = 0;        // CPU seconds per second of the run
  double serverCpuPerWrite = 0;         // CPU seconds per write
  int dropped = 0;                      // watchers the server disconnected
};

Figures Measure(bool subscribed, int watchers, int keys, double seconds) {
  bench::ServerProcess server;
  std::atomic<int> ready{0};
  std::atomic<int> dropped{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> messages{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < watchers; ++w) {
    threads.emplace_back([&] {
      try {
        bench::BenchClient client(server.GetPort());
        client.Receive();  // the snapshot
        if (subscribed) {
          client.Send(R"({"op":"subscribe","prefixes":["/bench/watched"]})");
          while (client.Receive().find("\"snapshot\"") == std::string_view::npos) {
          }
        }
        ++ready;
        std::uint64_t received = 0;
        std::uint64_t count = 0;
        while (true) {
          const std::string_view message = client.Receive();
          received += message.size();
          ++count;
          if (message.find(kWatchedKey) != std::string_view::npos) break;
        }
        bytes += received;
        messages += count;
      } catch (const std::exception&) {
        ++dropped;
        ++ready;
      }
    });
  }
  bench::BenchClient writer(server.GetPort());
  writer.Receive();
  while (ready < watchers) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const double cpuStart = server.CpuSeconds();
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  std::uint64_t writes = 0;
  std::string message;
  while (Clock::now() < stop) {
    // Between checks of the clock, a burst of writes.
    for (int i = 0; i < 100; ++i, ++writes) {
      message = "{\"op\":\"set\",\"key\":\"/bench/load/" + std::to_string(writes % keys) +
                "\",\"value\":" + std::to_string(writes) + "}";
      writer.Send(message);
    }
  }
  writer.Send("{\"op\":\"set\",\"key\":\"" + std::string(kWatchedKey) + "\",\"value\":1}");
  for (auto& thread : threads) thread.join();
  const double elapsed = Seconds(Clock::now() - start);
  const double cpu = server.CpuSeconds() - cpuStart;

  Figures figures;
  figures.writesPerSecond = static_cast<double>(writes) / elapsed;
  figures.watcherBytesPerSecond = static_cast<double>(bytes) / elapsed;
  figures.watcherMessagesPerSecond = static_cast<double>(messages) / elapsed;
  figures.serverCpuPerSecond = cpu / elapsed;
  figures.serverCpuPerWrite = cpu / static_cast<double>(writes);
  figures.dropped = dropped;
  return figures;
}

// The median of one figure over the runs.
template <typename Field>
double Median(std::vector<Figures>& runs, Field field) {
  std::vector<double> samples;
  for (const Figures& figures : runs) samples.push_back(figures.*field);
  return bench::Quantile(samples, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "What a subscription saves: watchers of one key beside watchers of everything, while one "
      "writer writes at full rate."};
  double seconds = 2;
  int watchers = 100;
  int keys = 1000;
  int runs = 3;
  app.add_option("--seconds", seconds, "How long the writer writes in each run")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--watchers", watchers, "Watching clients")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--keys", keys, "Scratch entries written in turn")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--runs", runs, "Runs of each, alternating")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::vector<Figures> subscribed;
  std::vector<Figures> everything;
  for (int run = 0; run < runs; ++run) {
    subscribed.push_back(Measure(true, watchers, keys, seconds));
    everything.push_back(Measure(false, watchers, keys, seconds));
  }

  std::printf(
      "Subscription: one writer into %d entries for %.1f s, %d watchers of one other key;\n"
      "median of %d runs\n",
      keys, seconds, watchers, runs);
  std::printf("  %-36s %14s %14s %10s\n", "", "subscribed", "baseline: all", "ratio");
  const auto row = [&](const char* name, double Figures::*field, double scale, const char* unit) {
    const double ours = Median(subscribed, field) * scale;
    const double base = Median(everything, field) * scale;
    std::printf("  %-36s %14.1f %14.1f %10.3f   %s\n", name, ours, base,
                base > 0 ? ours / base : 0.0, unit);
  };
  row("writes/s (thousands)", &Figures::writesPerSecond, 1e-3, "");
  row("watchers' traffic, KiB/s", &Figures::watcherBytesPerSecond, 1.0 / 1024, "all watchers");
  row("watchers' messages/s", &Figures::watcherMessagesPerSecond, 1, "all watchers");
  row("server CPU, % of one core", &Figures::serverCpuPerSecond, 100, "");
  row("server CPU per write, us", &Figures::serverCpuPerWrite, 1e6, "(goal: ratio well below 1)");
  int dropped = 0;
  for (const Figures& figures : everything) dropped += figures.dropped;
  for (const Figures& figures : subscribed) dropped += figures.dropped;
  if (dropped > 0) std::printf("  watchers disconnected for falling behind: %d\n", dropped);
  return 0;
}
