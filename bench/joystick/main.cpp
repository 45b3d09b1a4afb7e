// How long a peer's write of a 6-axis array takes to reach the HAL simulator's axes setter
// through the driver-station bridge, beside the same path for the enabled? boolean to the
// control-word setter, in one run. Both go from the peer's write through the table service's
// notification thread to the bridge's listener; the enable is the baseline, a path users
// already rely on.
//
// The HAL simulator is a stand-in that stamps the time of the two setters. Writes of the two
// kinds alternate one by one, each pair in turn led by the other kind, so that a slow spell of
// a shared machine falls on both alike: a spell that falls on one kind's block of writes moves
// the p99 of a few thousand writes by a factor of two either way.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "DriverStationBridge.h"
#include "halsim/DriverStationSim.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The time of the last call of each measured setter; the counters count the calls.
std::atomic<std::uint32_t> g_enabledCalls = 0;
std::atomic<std::uint32_t> g_axesCalls = 0;
std::atomic<Clock::rep> g_enabledAt = 0;
std::atomic<Clock::rep> g_axesAt = 0;

void Stamp(std::atomic<Clock::rep>& at, std::atomic<std::uint32_t>& calls) {
  at.store(Clock::now().time_since_epoch().count());
  calls.fetch_add(1);
  calls.notify_all();
}

struct Path {
  const char* name;
  const char* key;
  std::atomic<std::uint32_t>& calls;
  std::atomic<Clock::rep>& at;
  // The value of the i-th write; consecutive values differ, so that every write is a change.
  std::shared_ptr<korvo::Value> (*value)(int i);
};

std::shared_ptr<korvo::Value> Enabled(int i) { return korvo::Value::MakeBoolean(i % 2 == 0); }

std::shared_ptr<korvo::Value> Axes(int i) {
  const double x = (i % 200) / 100.0 - 1.0;
  return korvo::Value::MakeDoubleArray({x, -x, x / 2, -x / 2, 0.25, -0.25});
}

// Microseconds from the `i`-th write of the path to its setter.
double Measure(korvo::Peer& client, const Path& path, int i) {
  std::shared_ptr<korvo::Value> value = path.value(i);
  const std::uint32_t seen = path.calls.load();
  const Clock::time_point start = Clock::now();
  if (!client.Set(path.key, std::move(value))) {
    std::fprintf(stderr, "bench_joystick: the write of %s was refused\n", path.key);
    std::exit(1);
  }
  path.calls.wait(seen);
  const Clock::time_point arrived{Clock::duration(path.at.load())};
  // What the bridge wrote back, read outside the measured span so that it never piles up; the
  // pause lets the listener finish its work after the setter before the next write.
  client.TakeChanges();
  std::this_thread::sleep_for(200us);
  return std::chrono::duration<double, std::micro>(arrived - start).count();
}

struct Summary {
  double p50;
  double p99;
};

Summary Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

}  // namespace

// The two setters timed; the other calls are bench_hal_stubs' no-ops.
extern "C" {
void HALSIM_SetDriverStationControlWord(std::uint32_t) { Stamp(g_enabledAt, g_enabledCalls); }
void HALSIM_SetJoystickAxes(std::int32_t, const double*, std::int32_t) {
  Stamp(g_axesAt, g_axesCalls);
}
}

int main(int argc, char** argv) {
  CLI::App app{
      "Times a peer's write of 6 joystick axes to the HAL simulator's axes setter "
      "through the driver-station bridge, beside a write of enabled? to the control-word "
      "setter (p50 and p99 in microseconds).",
      "bench_joystick"};
  int writes = 10000;
  app.add_option("--writes", writes, "Writes of each kind")->check(CLI::Range(1, 1000000));
  CLI11_PARSE(app, argc, argv);

  const korvo::InstanceHandle instance = korvo::CreateInstance();
  DriverStationBridge bridge;
  if (!bridge.Initialize(korvo::KorvoInstance(instance))) {
    return 1;
  }
  korvo::Peer client(instance);
  // The worker's ticks stay out of the way: one a second.
  client.Set("/sim/DS_CONTROL/timing_hz", korvo::Value::MakeDouble(1));

  const Path enabled{"enabled? (baseline)", "/sim/DS_CONTROL/mode/enabled?", g_enabledCalls,
                     g_enabledAt, Enabled};
  const Path axes{"joystick/0/axes, 6 axes", "/sim/DS_CONTROL/joystick/0/axes", g_axesCalls,
                  g_axesAt, Axes};
  // A warm-up of each kind, not counted.
  constexpr int kWarmUp = 20;
  for (int i = 0; i < kWarmUp; ++i) {
    Measure(client, enabled, i);
    Measure(client, axes, i);
  }
  std::vector<double> enabledLatencies;
  std::vector<double> axesLatencies;
  for (int i = kWarmUp; i < kWarmUp + writes; ++i) {
    if (i % 2 == 0) {
      enabledLatencies.push_back(Measure(client, enabled, i));
      axesLatencies.push_back(Measure(client, axes, i));
    } else {
      axesLatencies.push_back(Measure(client, axes, i));
      enabledLatencies.push_back(Measure(client, enabled, i));
    }
  }

  const Summary base = Summarise(enabledLatencies);
  const Summary joystick = Summarise(axesLatencies);
  std::printf(
      "Peer's write to the HAL simulator's setter through the bridge, %zu writes each (us)\n",
      axesLatencies.size());
  std::printf("  %-28s p50 %9.2f  p99 %9.2f\n", axes.name, joystick.p50, joystick.p99);
  std::printf("  %-28s p50 %9.2f  p99 %9.2f\n", enabled.name, base.p50, base.p99);
  std::printf("  ratio p50 %.3f, p99 %.3f (goal at most 1.2)\n", joystick.p50 / base.p50,
              joystick.p99 / base.p99);
  bridge.Stop();
  korvo::DestroyInstance(instance);
  return 0;
}
