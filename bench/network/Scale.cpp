// Scale: how many of the values written to one key reach each of many subscribers, and how
// late. One writer sets the key at a steady rate while every client is subscribed to it; for
// every write and every client, the time from the write to the client's receipt of that value
// or a newer one (the server coalesces per key for a client that cannot keep up, so a client
// may skip values: receiving value v settles every write up to v not yet received). Beside it,
// in the same run, the same load through a broker that delivers every message (mosquitto,
// QoS 0), when it is installed, and through the floor of any fan-out here: one thread that
// passes each value to every subscriber with one bare send() each. Printed for each: the
// values delivered, the p50 and p99 over all clients, the slowest client's p99 and the server's
// CPU time per delivered message (every server runs in a child process).
//
// Without --clients or --rate it runs the two loads of the goals: 200 clients at 200 writes a
// second, and 250 clients at 3,000.
#include <sched.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BareFanOut.h"
#include "Broker.h"
#include "ScaleTargets.h"
#include "ServerProcess.h"
#include "Stats.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// Kills the server if the run has not ended by the deadline, so that every client blocked on
// it fails and the run ends.
class Watchdog {
 public:
  Watchdog(std::function<void()> kill, Clock::duration limit)
      : m_thread([this, kill = std::move(kill), deadline = Clock::now() + limit] {
          std::unique_lock lock(m_mutex);
          if (!m_endedChanged.wait_until(lock, deadline, [this] { return m_ended; })) {
            m_fired = true;
            kill();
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
  double deliveredPercent = 0;  // of the writes times the clients, the values received
  double p50Ms = 0;             // over every write and every client
  double p99Ms = 0;
  double worstClientP99Ms = 0;
  double serverCpuSeconds = 0;  // user + system, from the first write to the last receipt
  double cpuPerMessageUs = 0;   // the server's CPU time per value delivered
  double serverCpuPercent = 0;  // of one core over that time
  double ownCpuPercent = 0;     // this process's (the clients' and the writer's)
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

Figures Measure(const bench::Target& target, int clients, int writes, double rate) {
  // Generous: connecting, the writes themselves, and the last value reaching every client
  // even when the server falls far behind (whole seconds then, growing with the run).
  const auto limit =
      std::chrono::seconds(60) + std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::duration<double>(30 * writes / rate));
  Watchdog watchdog(target.kill, limit);

  std::vector<std::vector<Receipt>> receipts(clients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      bool counted = false;
      try {
        const auto receive = target.subscribe();
        counted = true;
        ++ready;
        std::vector<Receipt>& mine = receipts[c];
        mine.reserve(writes);
        while (true) {
          const std::optional<std::uint32_t> value = receive();
          const Clock::time_point at = Clock::now();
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
    const auto write = target.writer();
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Subscriptions answered are not always in force yet everywhere: a moment for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const double serverCpuStart = target.cpuSeconds();
    const double ownCpuStart = OwnCpuSeconds();
    const Clock::time_point start = Clock::now();
    Clock::duration lag{};
    for (int i = 0; i < writes; ++i) {
      const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate));
      std::this_thread::sleep_until(due);
      sent[i] = Clock::now();
      lag = std::max(lag, sent[i] - due);
      write(static_cast<std::uint32_t>(i));
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
    const double elapsed = Seconds(Clock::now() - start);
    figures.serverCpuSeconds = target.cpuSeconds() - serverCpuStart;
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
  figures.deliveredPercent =
      100.0 * static_cast<double>(received) / (static_cast<double>(clients) * writes);
  figures.cpuPerMessageUs =
      received > 0 ? 1e6 * figures.serverCpuSeconds / static_cast<double>(received) : 0;
  return figures;
}

// A load, with the goals it is held to (none for a load of the caller's choosing).
struct Load {
  int clients;
  double rate;
  double minDeliveredPercent = 0;
  double maxWorstP99Ms = 0;  // 0: none
  double maxP99Ms = 0;       // 0: none
  bool cheaperThanHalfTheBroker = false;
};

bool Report(const Load& load, double seconds, const Figures& ours,
            const std::optional<Figures>& broker, const std::optional<Figures>& bare,
            int networkThreads) {
  std::printf(
      "%d clients subscribed to one key, one writer at %.0f writes/s for %.1f s "
      "(server: %s network threads)\n",
      load.clients, load.rate, seconds,
      networkThreads > 0 ? std::to_string(networkThreads).c_str() : "default");
  std::printf("  %-40s %12s %16s %8s %12s %8s\n", "", "table service",
              broker ? "baseline: broker" : "(no broker)", broker ? "ratio" : "",
              bare ? "floor: bare" : "", bare ? "ratio" : "");
  // A baseline's figure and ours as a multiple of it.
  const auto beside = [](int width, double base, double value) {
    std::printf(" %*.2f %8.2f", width, base, base > 0 ? value / base : 0.0);
  };
  const auto row = [&](const char* name, double Figures::*field) {
    const double value = ours.*field;
    std::printf("  %-40s %12.2f", name, value);
    if (broker) {
      beside(16, (*broker).*field, value);
    } else if (bare) {
      std::printf(" %16s %8s", "", "");
    }
    if (bare) beside(12, (*bare).*field, value);
    std::printf("\n");
  };
  row("values delivered, % of writes x clients", &Figures::deliveredPercent);
  row("p50 over all clients, ms", &Figures::p50Ms);
  row("p99 over all clients, ms", &Figures::p99Ms);
  row("slowest client's p99, ms", &Figures::worstClientP99Ms);
  row("server CPU per delivered value, us", &Figures::cpuPerMessageUs);
  row("server CPU, % of one core", &Figures::serverCpuPercent);
  row("clients' CPU, % of one core", &Figures::ownCpuPercent);
  row("writer's worst lag behind, ms", &Figures::writerLagMs);
  if (ours.lostClients > 0) {
    std::printf("  clients that did not receive the last write (disconnected): %d\n",
                ours.lostClients);
  }
  bool met = ours.lostClients == 0;
  std::string goals;
  const auto goal = [&](bool holds, const std::string& text) {
    met = met && holds;
    goals += "\n  " + text + ": " + (holds ? "met" : "NOT met");
  };
  if (load.minDeliveredPercent > 0) {
    goal(ours.deliveredPercent >= load.minDeliveredPercent,
         "at least " + std::to_string(load.minDeliveredPercent).substr(0, 4) + "% delivered");
  }
  if (load.maxP99Ms > 0) {
    goal(ours.p99Ms <= load.maxP99Ms,
         "p99 at most " + std::to_string(static_cast<int>(load.maxP99Ms)) + " ms");
  }
  if (load.maxWorstP99Ms > 0) {
    goal(ours.worstClientP99Ms <= load.maxWorstP99Ms,
         "slowest client's p99 at most " + std::to_string(static_cast<int>(load.maxWorstP99Ms)) +
             " ms");
  }
  if (load.cheaperThanHalfTheBroker) {
    if (broker) {
      goal(ours.cpuPerMessageUs <= broker->cpuPerMessageUs / 2,
           "server CPU per value at most half the broker's");
      if (bare) {
        char note[128];
        std::snprintf(note, sizeof note,
                      "\n    (the floor, a bare send of each value, costs %.1f us here: %.0f%% of "
                      "the broker's)",
                      bare->cpuPerMessageUs, 100 * bare->cpuPerMessageUs / broker->cpuPerMessageUs);
        goals += note;
      }
    } else {
      goals += "\n  server CPU per value at most half the broker's: not measured (no broker)";
    }
  }
  if (!goals.empty()) std::printf("Goals:%s\n", goals.c_str());
  std::printf("\n");
  return met;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "How many of the values written to one key reach each of many subscribers, and how late, "
      "beside a broker that delivers every message (when installed) and a bare send of each "
      "value. Without --clients or --rate, the two loads of the goals."};
  int clients = 0;
  double rate = 0;
  double seconds = 10;
  int networkThreads = 0;
  app.add_option("--clients", clients, "Clients subscribed to the key")
      ->check(CLI::Range(1, kMaxClients));
  app.add_option("--rate", rate, "Writes per second")->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "How long the writer writes in each run")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  bool noBaseline = false;
  app.add_flag("--no-baseline", noBaseline,
               "Measure the table service alone, without the broker and the bare floor");
  app.add_option("--network-threads", networkThreads,
                 "The server's network threads (default: the server's own default)")
      ->check(CLI::Range(1, 64));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }

  std::vector<Load> loads;
  const bool twoCores = UsableCores() <= 2;
  if (clients == 0 && rate == 0) {
    // On two cores the load is the machine's limit rather than a fraction of it.
    loads.push_back({200, 200, 99.9, 10, 0, true});
    loads.push_back({250, 3000, twoCores ? 5.0 : 25.0, 0, twoCores ? 50.0 : 20.0, false});
  } else {
    loads.push_back({clients > 0 ? clients : 250, rate > 0 ? rate : 3000});
  }
  for (const Load& load : loads) {
    if (load.rate * seconds < 1 || load.rate * seconds * load.clients > kMaxSamples) {
      std::fprintf(stderr,
                   "bench_network_scale: the writes (--rate times --seconds) must be at least 1, "
                   "and the writes times --clients at most %.0f\n",
                   kMaxSamples);
      return 2;
    }
  }
  const bool haveBroker = !noBaseline && bench::BrokerProcess::IsInstalled();
  if (!haveBroker && !noBaseline) {
    std::printf(
        "No baseline: mosquitto is not installed (apt-get install mosquitto); the table "
        "service is measured alone.\n\n");
  }

  korvo::server::ServerOptions options;
  if (networkThreads > 0) options.networkThreads = static_cast<std::size_t>(networkThreads);
  bool met = true;
  for (const Load& load : loads) {
    const int writes = static_cast<int>(load.rate * seconds);
    Figures ours;
    std::optional<Figures> broker;
    std::optional<Figures> bare;
    try {
      {
        bench::ServerProcess server(options);
        ours = Measure(bench::TableService(server), load.clients, writes, load.rate);
      }
      if (haveBroker) {
        bench::BrokerProcess process;
        broker = Measure(bench::Broker(process), load.clients, writes, load.rate);
      }
      if (!noBaseline) {
        bench::BareFanOutProcess process;
        bare = Measure(bench::BareFanOut(process), load.clients, writes, load.rate);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench_network_scale: %s\n", error.what());
      return 1;
    }
    met = Report(load, seconds, ours, broker, bare, networkThreads) && met;
  }
  if (loads.size() > 1) std::printf("All goals: %s\n", met ? "met" : "NOT met");
  return 0;
}
