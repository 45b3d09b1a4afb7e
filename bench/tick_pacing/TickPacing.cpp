// Measures the bridge's worker against a bare loop that sleeps the same truncated period,
// counts heap allocations while the worker ticks, and times an enable from a client's write
// to the HAL simulator's control-word setter against a plain listener's delivery.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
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

// Each run needs kTicks + 1 timestamps, since 301 signals bound 300 intervals; the timestamp
// buffers and the waits add that one themselves.
constexpr std::size_t kTicks = 300;
constexpr std::size_t kWrites = 300;

// Heap allocations: all of them, and those made on the worker thread while counting.
std::atomic<std::uint64_t> g_allocations = 0;
std::atomic<std::uint64_t> g_workerAllocations = 0;
// Written before g_workerKnown is set, so the flag guards the use of this id; until then no
// allocation is put down to the worker.
std::atomic<pthread_t> g_worker{};
std::atomic<bool> g_workerKnown = false;

// Backs the four replaced operator new forms. It must stay on malloc: anything in here that used
// new would call it again without end.
void* Allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_workerKnown.load(std::memory_order_relaxed) &&
      pthread_equal(pthread_self(), g_worker.load(std::memory_order_relaxed))) {
    g_workerAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would pass for exhausted memory, so an empty request asks for
  // one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

// Timestamps of the new-data signals while recording, in a buffer sized in advance.
std::vector<Clock::time_point> g_ticks(kTicks + 1);
// The next free index in g_ticks and also the signal that the entries below it are filled: the
// store comes after the timestamp it covers.
std::atomic<std::size_t> g_tickCount = 0;
std::atomic<bool> g_recordTicks = false;

// The last enabled value set and when; the sequence counts the calls.
std::atomic<std::uint32_t> g_enabledCalls = 0;
// A plain variable, ordered by the counters: a listener writes it before raising its counter, and
// the reader looks only after seeing that counter change. The bridge and ping measurements share
// it, so they must run one after the other.
Clock::time_point g_enabledAt;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

struct Summary {
  double mean;
  double p50;
  double p99;
};

// Takes a copy because it sorts, and needs at least one value. The percentile index is cut down to
// a whole number, without interpolation: for 300 values p50 is index 149 (0.5 * 299 = 149.5) and
// p99 is index 296 (296.01).
Summary Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
  const auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1))]; };
  return {mean, at(0.5), at(0.99)};
}

std::vector<double> Intervals(const std::vector<Clock::time_point>& times) {
  std::vector<double> intervals;
  for (std::size_t i = 1; i < times.size(); ++i) {
    intervals.push_back(Milliseconds(times[i] - times[i - 1]));
  }
  return intervals;
}

// The sleep comes from the same ComputeTickPeriod call as the printed one, so the baseline carries
// the same truncation. Each timestamp is taken after its sleep, so an interval includes the
// oversleep and the cost of the loop itself.
std::vector<double> BareLoop(double rate) {
  const TickPeriod tick = ComputeTickPeriod(rate);
  std::vector<Clock::time_point> times(kTicks + 1);
  times[0] = Clock::now();
  for (std::size_t i = 1; i <= kTicks; ++i) {
    std::this_thread::sleep_for(tick.sleep);
    times[i] = Clock::now();
  }
  return Intervals(times);
}

// Ends the process on a refused write, so callers can ignore the result and go on to wait for the
// write's effect.
bool Write(korvo::Peer& client, const char* key, std::shared_ptr<korvo::Value> value) {
  if (!client.Set(key, std::move(value))) {
    std::fprintf(stderr, "bench_tick_pacing: the write of %s was refused\n", key);
    std::exit(1);
  }
  return true;
}

void WaitForTicks(std::size_t count) {
  // Far above the normal wait: 301 signals take about 6 s at 50 ticks per second and 3 s at 100.
  const auto deadline = Clock::now() + 60s;
  while (g_tickCount.load() < count) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_tick_pacing: the worker stopped ticking\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The interval between the worker's new-data signals, with allocations counted on the way.
std::vector<double> BridgeTicks(korvo::Peer& client, double rate, std::uint64_t& workerAllocations,
                                std::uint64_t& allAllocations) {
  Write(client, "/sim/DS_CONTROL/timing_hz", korvo::Value::MakeDouble(rate));
  // Let the sleep begun at the old rate end first.
  std::this_thread::sleep_for(1100ms);
  // The counters run for the whole process, so a run's share is the difference between two
  // readings.
  const std::uint64_t workerBefore = g_workerAllocations.load();
  const std::uint64_t allBefore = g_allocations.load();
  // The index goes back to 0 before recording starts. The other way round, a signal of the second
  // run could still find the index at 301 from the first and be dropped.
  g_tickCount = 0;
  g_recordTicks = true;
  WaitForTicks(kTicks + 1);
  g_recordTicks = false;
  workerAllocations = g_workerAllocations.load() - workerBefore;
  allAllocations = g_allocations.load() - allBefore;
  return Intervals(std::vector<Clock::time_point>(g_ticks.begin(), g_ticks.begin() + kTicks + 1));
}

// From a client's write to the moment `arrived` changes, for alternating values.
std::vector<double> Latencies(korvo::Peer& client, const char* key,
                              std::atomic<std::uint32_t>& arrived) {
  std::vector<double> latencies;
  for (std::size_t i = 0; i < kWrites; ++i) {
    // Read before the write, so that a change arriving before the wait begins still differs from
    // `seen` and the wait returns at once.
    const std::uint32_t seen = arrived.load();
    const Clock::time_point start = Clock::now();
    Write(client, key, korvo::Value::MakeBoolean(i % 2 == 0));
    arrived.wait(seen);
    // Milliseconds times 1000 gives microseconds: 0.05 ms becomes 50. The end is the listener's
    // own timestamp, so the time this thread takes to wake is left out.
    latencies.push_back(Milliseconds(g_enabledAt - start) * 1000);
    std::this_thread::sleep_for(2ms);
  }
  return latencies;
}

void PrintRow(const char* name, const Summary& summary) {
  std::printf("  %-28s mean %9.3f  p50 %9.3f  p99 %9.3f\n", name, summary.mean, summary.p50,
              summary.p99);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The exception has to be turned into null here, since one leaving a noexcept function would end
// the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// All four deletes use free, to match the malloc in Allocate; the sized forms have no use for the
// size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// The two calls timed; the others are bench_hal_stubs' no-ops.
extern "C" {
void HALSIM_SetDriverStationControlWord(std::uint32_t) {
  // The time is taken first, so that raising the counter and waking the waiter do not count
  // towards the latency.
  g_enabledAt = Clock::now();
  g_enabledCalls.fetch_add(1);
  g_enabledCalls.notify_all();
}
void HALSIM_NotifyDriverStationNewData(void) {
  if (!g_recordTicks.load(std::memory_order_relaxed)) {
    return;
  }
  // The first thread to signal while recording is taken for the worker. The bridge's listeners
  // signal new data too, from the notification thread, so nothing should change the mode, match or
  // joysticks during a recording.
  if (!g_workerKnown.load(std::memory_order_relaxed)) {
    g_worker = pthread_self();
    g_workerKnown = true;
  }
  const std::size_t index = g_tickCount.load(std::memory_order_relaxed);
  // Signals beyond the buffer are dropped rather than appended: growing it would allocate on the
  // very thread whose allocations are counted.
  if (index < g_ticks.size()) {
    g_ticks[index] = Clock::now();
    g_tickCount.store(index + 1);
  }
}
}

int main() {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  DriverStationBridge bridge;
  if (!bridge.Initialize(korvo::KorvoInstance(instance))) {
    return 1;
  }
  korvo::Peer client(instance);
  Write(client, "/sim/DS_CONTROL/mode/enabled?", korvo::Value::MakeBoolean(true));

  std::printf("Tick pacing: interval between new-data signals over %zu ticks, robot enabled (ms)\n",
              kTicks);
  std::uint64_t workerAllocations = 0;
  std::uint64_t allAllocations = 0;
  for (const double rate : {50.0, 100.0}) {
    std::uint64_t worker = 0;
    std::uint64_t all = 0;
    const Summary ticks = Summarise(BridgeTicks(client, rate, worker, all));
    // Runs after the bridge's ticks have been recorded, while the bridge's worker goes on ticking
    // at the same rate.
    const Summary bare = Summarise(BareLoop(rate));
    workerAllocations += worker;
    allAllocations += all;
    std::printf(" %g ticks per second (sleep %lld ms)\n", rate,
                static_cast<long long>(ComputeTickPeriod(rate).sleep.count()));
    PrintRow("bridge worker", ticks);
    PrintRow("baseline: bare sleeping loop", bare);
    // Against a bare mean of 20 ms, the goal lets the bridge's mean reach 20.2 ms.
    std::printf("  ratio of means %.4f (goal at most 1.01)\n", ticks.mean / bare.mean);
    std::printf(
        "  heap allocations during the ticks: %llu on the worker (%.3f per tick), %llu "
        "in the whole process\n",
        static_cast<unsigned long long>(worker), double(worker) / double(kTicks),
        static_cast<unsigned long long>(all));
  }
  std::printf("Heap allocations on the worker over all ticks: %llu (goal 0 per tick)\n",
              static_cast<unsigned long long>(workerAllocations));

  // A plain listener of the instance's own, reached the same way, is the baseline.
  std::atomic<std::uint32_t> pings = 0;
  // Does the same stamping, counting and waking as the control-word setter, so the gap between the
  // two results is the bridge's own work. It holds a reference to `pings` and has to be removed
  // before main returns.
  const korvo::ListenerHandle ping = korvo::AddEntryListener(
      korvo::GetEntry(instance, "/bench/ping"),
      [&pings](const korvo::EntryNotification&) {
        g_enabledAt = Clock::now();
        pings.fetch_add(1);
        pings.notify_all();
      },
      korvo::KORVO_NOTIFY_UPDATE);
  // At one tick per second the worker seldom wakes during the latency runs.
  Write(client, "/sim/DS_CONTROL/timing_hz", korvo::Value::MakeDouble(1));
  const Summary enable =
      Summarise(Latencies(client, "/sim/DS_CONTROL/mode/enabled?", g_enabledCalls));
  const Summary plain = Summarise(Latencies(client, "/bench/ping", pings));
  std::printf(
      "Enable latency: client's write of enabled? to the control-word setter, %zu writes (us)\n",
      kWrites);
  PrintRow("bridge", enable);
  PrintRow("baseline: plain listener", plain);
  std::printf("  ratio p50 %.3f, p99 %.3f\n", enable.p50 / plain.p50, enable.p99 / plain.p99);
  std::printf("(the counter saw %llu heap allocations in the whole run)\n",
              static_cast<unsigned long long>(g_allocations.load()));
  korvo::RemoveEntryListener(ping);
  // Ends the worker and removes the bridge's listeners while the instance still exists; the
  // bridge's destructor may then stop it again without harm.
  bridge.Stop();
  korvo::DestroyInstance(instance);
  return 0;
}
