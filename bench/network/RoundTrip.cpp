// Round trip through the server with a real driver-station bridge on the instance: a client
// writes "station" 7 and waits for the 3 that the bridge clamps and writes back, over and
// over; beside it, in the same run, a bare Boost.Beast WebSocket echo of a message of the same
// size on loopback. Both are measured in interleaved blocks so that drift in the machine's
// load hits them alike.
//
// The measured path has no thread hand-off beyond the two socket wake-ups that the echo has
// too: the connection's network thread applies the write, then runs the bridge's listener
// (clamp, write back) as a task of its own, then encodes the update and writes it. A third
// row, an echo that hands each message to another thread and back, shows what the two
// hand-offs that the path once had would cost.
#include <pthread.h>
#include <sched.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BareServer.h"
#include "BenchClient.h"
#include "DriverStationBridge.h"
#include "Stats.h"
#include "korvo/Instance.h"
#include "korvo/server/Protocol.h"
#include "korvo/server/Server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStationKey = "/sim/DS_CONTROL/alliance/station";
constexpr int kBlock = 100;

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// Writes 7 and reads until the written-back 3 arrives.
double StationRoundTrip(bench::BenchClient& client, const std::string& request) {
  const auto start = Clock::now();
  client.Send(request);
  for (;;) {
    const auto message = korvo::server::ParseServerMessage(client.Receive());
    for (const auto& entry : message.entries) {
      if (entry.key == kStationKey && entry.value->GetDouble() == 3) {
        return Micros(Clock::now() - start);
      }
    }
  }
}

double EchoRoundTrip(bench::BenchClient& client, const std::string& request) {
  const auto start = Clock::now();
  client.Send(request);
  client.Receive();
  return Micros(Clock::now() - start);
}

struct Figures {
  std::vector<double> ours;
  std::vector<double> echo;
  std::vector<double> echoWithHandOffs;
};

// Everything measured is created after the placement is set, so every thread inherits it.
Figures Measure(int roundTrips) {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  Figures figures;
  {
    DriverStationBridge bridge;
    if (!bridge.Initialize(korvo::KorvoInstance(instance))) {
      throw std::runtime_error("the bridge did not start");
    }
    korvo::server::Server server(instance, "127.0.0.1", 0);
    server.Start();
    bench::BareServer echo(bench::BareServer::Mode::kEcho);
    bench::BareServer handOffs(bench::BareServer::Mode::kEchoWithHandOffs);

    bench::BenchClient station(server.GetPort());
    station.Receive();  // the snapshot
    bench::BenchClient bare(echo.GetPort());
    bench::BenchClient bareWithHandOffs(handOffs.GetPort());
    const std::string request =
        "{\"op\":\"set\",\"key\":\"" + std::string(kStationKey) + "\",\"value\":7}";

    for (int i = 0; i < kBlock; ++i) {
      StationRoundTrip(station, request);
      EchoRoundTrip(bare, request);
      EchoRoundTrip(bareWithHandOffs, request);
    }
    while (static_cast<int>(figures.ours.size()) < roundTrips) {
      for (int i = 0; i < kBlock; ++i) figures.ours.push_back(StationRoundTrip(station, request));
      for (int i = 0; i < kBlock; ++i) figures.echo.push_back(EchoRoundTrip(bare, request));
      for (int i = 0; i < kBlock; ++i) {
        figures.echoWithHandOffs.push_back(EchoRoundTrip(bareWithHandOffs, request));
      }
    }
    bridge.Stop();
    server.Stop();
  }
  korvo::DestroyInstance(instance);
  return figures;
}

void Print(const char* placement, Figures& figures) {
  const double echoP50 = bench::Quantile(figures.echo, 0.5);
  const double echoP99 = bench::Quantile(figures.echo, 0.99);
  std::printf("  %s, %zu round trips each\n", placement, figures.ours.size());
  std::printf("    %-44s %9s %9s %9s %9s\n", "", "p50 (us)", "p99 (us)", "p50 x", "p99 x");
  const auto row = [&](const char* name, std::vector<double>& samples) {
    const double p50 = bench::Quantile(samples, 0.5);
    const double p99 = bench::Quantile(samples, 0.99);
    std::printf("    %-44s %9.1f %9.1f %9.2f %9.2f\n", name, p50, p99, p50 / echoP50,
                p99 / echoP99);
  };
  row("server + bridge write-back", figures.ours);
  row("baseline: bare Beast echo", figures.echo);
  row("bare echo with the same two hand-offs", figures.echoWithHandOffs);
}

constexpr double kGoal = 1.5;

// Restricts the calling thread, and the threads it starts from now on, to `cpus`.
void Place(const cpu_set_t& cpus) { pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Round trip of a write that the driver-station bridge clamps and writes back, "
      "beside a bare WebSocket echo."};
  int roundTrips = 5000;
  app.add_option("--round-trips", roundTrips, "Round trips measured for each, per placement")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  cpu_set_t allowed;
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) {
    std::fprintf(stderr, "bench_network_round_trip: cannot read the CPUs this process may use\n");
    return 1;
  }
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  try {
    std::printf(
        "Round trip: a client writes station 7 and waits for the 3 written back; the\n"
        "baseline echoes a message of the same size (ratios against the echo)\n");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    Place(one);
    Figures pinned = Measure(roundTrips);
    Place(allowed);
    Print("every thread on one CPU", pinned);
    Figures free = Measure(roundTrips);
    Print("threads placed by the scheduler", free);
    const auto ratio = [](Figures& figures) {
      return bench::Quantile(figures.ours, 0.5) / bench::Quantile(figures.echo, 0.5);
    };
    const bool met = ratio(pinned) <= kGoal && ratio(free) <= kGoal;
    std::printf("  goal: p50 of the server at most %.1f x the echo in both placements: %s\n", kGoal,
                met ? "met" : "NOT met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_network_round_trip: %s\n", error.what());
    return 1;
  }
  return 0;
}
