// Scale: how late a value reaches each of many subscribers. One writer sets one key at a steady
// rate while every client is subscribed to that key; for every write and every client, the time
// from the write to the client's receipt of that value or a newer one (the server coalesces per
// key, so a client may skip values: receiving value v settles every write up to v not yet
// received). Beside it, in the same run, the same with one client. Printed for each: the p50
// and p99 over all clients, the worst client's p99 and the server's CPU time (the server runs in
// a child process).
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchClient.h"
#include "ServerProcess.h"
#include "Stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "/bench/scale";
constexpr double kGoalMs = 50;
// The server serves at most 256 connections; the writer takes one.
constexpr int kMaxClients = 255;
// Writes times clients: one latency each, all kept (80 MB at most).
constexpr double kMaxSamples = 2e7;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The value of the benchmark's key in an update, if the message is one that carries it. The
// writer writes whole numbers, which the server writes back as such.
std::optional<std::uint32_t> ValueIn(std::string_view message) {
  if (message.find("\"update\"") == std::string_view::npos ||
      message.find(kKey) == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kValue = "\"value\":";
  const std::size_t at = message.find(kValue);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = message.data() + at + kValue.size();
  std::uint32_t value = 0;
  if (std::from_chars(begin, message.data() + message.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// Kills the server if the run has not ended by the deadline, so that every client blocked on
// it fails and the run ends.
class Watchdog {
 public:
  Watchdog(bench::ServerProcess& server, Clock::duration limit)
      : m_thread([this, &server, deadline = Clock::now() + limit] {
          std::unique_lock lock(m_mutex);
          if (!m_endedChanged.wait_until(lock, deadline, [this] { return m_ended; })) {
            m_fired = true;
            server.Kill();
          }
        }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_ended = true;
    }
    m_endedChanged.notify_one();
    m_thread.join();
  }

  bool Fired() {
    std::lock_guard lock(m_mutex);
    return m_fired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_endedChanged;
  bool m_ended = false;
  bool m_fired = false;
  std::thread m_thread;  // last: starts once the rest is ready
};

struct Receipt {
  std::uint32_t value;
  Clock::time_point at;
};

struct Figures {
  double p50Ms = 0;  // over every write and every client
  double p99Ms = 0;
  double worstClientP99Ms = 0;
  double serverCpuSeconds = 0;  // user + system, from the first write to the last receipt
  double serverCpuPercent = 0;  // of one core over that time
  double ownCpuPercent = 0;     // this process's (the clients' and the writer's)
  double receivedPercent = 0;   // of the writes, the values a client received itself
  double writerLagMs = 0;       // how far the writer fell behind its schedule at most
  int lostClients = 0;          // clients that failed or missed the last write
};

// The latencies of one client's writes, in ms: each write is settled by the first receipt of
// its value or a newer one. Writes not received at all are left out.
std::vector<float> Latencies(const std::vector<Receipt>& receipts,
                             const std::vector<Clock::time_point>& sent) {
  std::vector<float> latencies;
  latencies.reserve(sent.size());
  std::size_t next = 0;  // the first write not yet received
  for (const Receipt& receipt : receipts) {
    for (; next <= receipt.value && next < sent.size(); ++next) {
      latencies.push_back(static_cast<float>(Milliseconds(receipt.at - sent[next])));
    }
  }
  return latencies;
}

Figures Measure(int clients, int writes, double rate) {
  bench::ServerProcess server;
  // Generous: connecting, the writes themselves, and the last value reaching every client
  // even when the server falls far behind (whole seconds then, growing with the run).
  const auto limit =
      std::chrono::seconds(60) + std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::duration<double>(30 * writes / rate));
  Watchdog watchdog(server, limit);

  std::vector<std::vector<Receipt>> receipts(clients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      bool counted = false;
      try {
        bench::BenchClient client(server.GetPort());
        client.Receive();  // the snapshot
        client.Send(R"({"op":"subscribe","prefixes":["/bench/scale"]})");
        while (client.Receive().find("\"snapshot\"") == std::string_view::npos) {
        }
        counted = true;
        ++ready;
        std::vector<Receipt>& mine = receipts[c];
        while (true) {
          const std::string_view message = client.Receive();
          const Clock::time_point at = Clock::now();
          const std::optional<std::uint32_t> value = ValueIn(message);
          if (!value) continue;
          mine.push_back(Receipt{*value, at});
          if (*value + 1 >= static_cast<std::uint32_t>(writes)) break;
        }
      } catch (const std::exception&) {
        // Dropped or refused: its missing writes show in the figures.
        if (!counted) ++ready;
      }
    });
  }

  Figures figures;
  std::vector<Clock::time_point> sent(writes);
  try {
    bench::BenchClient writer(server.GetPort());
    writer.Receive();
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double serverCpuStart = server.CpuSeconds();
    const double ownCpuStart = OwnCpuSeconds();
    const Clock::time_point start = Clock::now();
    Clock::duration lag{};
    std::string message;
    for (int i = 0; i < writes; ++i) {
      const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate));
      std::this_thread::sleep_until(due);
      message = "{\"op\":\"set\",\"key\":\"" + std::string(kKey) +
                "\",\"value\":" + std::to_string(i) + "}";
      sent[i] = Clock::now();
      lag = std::max(lag, sent[i] - due);
      writer.Send(message);
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
    const double elapsed = Seconds(Clock::now() - start);
    figures.serverCpuSeconds = server.CpuSeconds() - serverCpuStart;
    figures.serverCpuPercent = 100 * figures.serverCpuSeconds / elapsed;
    figures.ownCpuPercent = 100 * (OwnCpuSeconds() - ownCpuStart) / elapsed;
    figures.writerLagMs = Milliseconds(lag);
  } catch (const std::exception&) {
    // The server is gone: the clients fail too.
    for (auto& thread : threads) thread.join();
    if (!watchdog.Fired()) throw;
  }
  if (watchdog.Fired()) {
    throw std::runtime_error("the run did not end within " + std::to_string(limit.count()) +
                             " s; the server was stopped");
  }

  std::vector<float> all;
  all.reserve(static_cast<std::size_t>(clients) * writes);
  std::size_t received = 0;
  for (const std::vector<Receipt>& mine : receipts) {
    received += mine.size();
    std::vector<float> latencies = Latencies(mine, sent);
    if (latencies.size() < sent.size()) ++figures.lostClients;
    all.insert(all.end(), latencies.begin(), latencies.end());
    figures.worstClientP99Ms = std::max(figures.worstClientP99Ms, bench::Quantile(latencies, 0.99));
  }
  figures.p50Ms = bench::Quantile(all, 0.5);
  figures.p99Ms = bench::Quantile(all, 0.99);
  figures.receivedPercent =
      100.0 * static_cast<double>(received) / (static_cast<double>(clients) * writes);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "How late a value reaches each of many subscribers of one key, beside one subscriber, "
      "while one writer writes that key at a steady rate."};
  int clients = 250;
  double rate = 3000;
  double seconds = 10;
  app.add_option("--clients", clients, "Clients subscribed to the key")
      ->capture_default_str()
      ->check(CLI::Range(1, kMaxClients));
  app.add_option("--rate", rate, "Writes per second")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "How long the writer writes in each run")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  // Every latency is kept until the quantiles are taken.
  const double planned = rate * seconds;
  if (planned < 1 || planned * clients > kMaxSamples) {
    std::fprintf(stderr,
                 "bench_network_scale: the writes (--rate times --seconds) must be at least 1, "
                 "and the writes times --clients at most %.0f\n",
                 kMaxSamples);
    return 2;
  }
  const int writes = static_cast<int>(planned);

  Figures scale;
  Figures baseline;
  try {
    baseline = Measure(1, writes, rate);
    scale = Measure(clients, writes, rate);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_network_scale: %s\n", error.what());
    return 1;
  }

  std::printf(
      "Scale: one writer at %.0f writes/s into one key for %.1f s, %d clients subscribed to it;\n"
      "latency from each write to each client's receipt of it or a newer value\n",
      rate, seconds, clients);
  char heading[32];
  std::snprintf(heading, sizeof heading, "%d clients", clients);
  std::printf("  %-36s %14s %14s %10s\n", "", heading, "baseline: 1", "ratio");
  const auto row = [&](const char* name, double Figures::*field) {
    const double ours = scale.*field;
    const double base = baseline.*field;
    std::printf("  %-36s %14.2f %14.2f %10.2f\n", name, ours, base, base > 0 ? ours / base : 0.0);
  };
  row("p50 over all clients, ms", &Figures::p50Ms);
  row("p99 over all clients, ms", &Figures::p99Ms);
  row("worst client's p99, ms", &Figures::worstClientP99Ms);
  row("server CPU over the run, s", &Figures::serverCpuSeconds);
  row("server CPU, % of one core", &Figures::serverCpuPercent);
  row("clients' CPU, % of one core", &Figures::ownCpuPercent);
  row("values received, % of writes", &Figures::receivedPercent);
  row("writer's worst lag behind, ms", &Figures::writerLagMs);
  if (scale.lostClients + baseline.lostClients > 0) {
    std::printf("  clients that did not receive every write (disconnected): %d\n",
                scale.lostClients + baseline.lostClients);
  }
  const bool met = scale.lostClients == 0 && scale.worstClientP99Ms < kGoalMs;
  std::printf("Goal: p99 under %.0f ms for every client: %s\n", kGoalMs, met ? "met" : "NOT met");
  return 0;
}
