// Phase-change jitter of the practice match: how late the robot program sees each change of
// enabled (autonomous enable, pause, teleoperated enable, end) against its scheduled time
// from the client's start command, beside a bare loop that sleeps until the same scheduled
// times on the steady clock.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "DriverStationBridge.h"
#include "PracticeMatch.h"
#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A count of seconds held in a double does not convert implicitly to the clock's integer ticks, so
// the cast is explicit and drops any fraction of a tick.
Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The four changes of enabled in a match, as offsets from the start command.
std::vector<Clock::duration> Schedule(const practice_match::Durations& durations) {
  // With the default 0.3, 0.2 and 0.3 s the offsets are 0, 0.3, 0.5 and 0.8 s: enabled on, off,
  // on, off.
  const double pauseStart = durations.autonomous;
  const double teleopStart = pauseStart + durations.pause;
  return {Clock::duration::zero(), Seconds(pauseStart), Seconds(teleopStart),
          Seconds(teleopStart + durations.teleoperated)};
}

// Plays one match through a client and returns how late each change of enabled was seen.
std::optional<std::vector<double>> MatchLateness(korvo::Peer& client,
                                                 const practice_match::Durations& durations) {
  const std::vector<Clock::duration> schedule = Schedule(durations);
  // The update count and the enabled state are both taken before the start command goes out, so
  // the first change, due at offset zero, is found by comparing with the state before it.
  std::uint64_t seen = halsim::GetNewDataCount();
  bool enabled = halsim::GetDriverStationSnapshot().enabled;
  // Read before the write, so the command's own trip to the sequencer and back to the robot's side
  // counts as lateness.
  const Clock::time_point start = Clock::now();
  client.Set({{{"/sim/MATCH/auto_s", korvo::Value::MakeDouble(durations.autonomous)},
               {"/sim/MATCH/pause_s", korvo::Value::MakeDouble(durations.pause)},
               {"/sim/MATCH/teleop_s", korvo::Value::MakeDouble(durations.teleoperated)},
               {"/sim/MATCH/command", korvo::Value::MakeString("start")}}});
  std::vector<double> lateness;
  // Gives up 10 s after the last scheduled change, which is 10.8 s after the start with the
  // default durations.
  const Clock::time_point deadline = start + schedule.back() + 10s;
  while (lateness.size() < schedule.size()) {
    if (Clock::now() > deadline) {
      return std::nullopt;
    }
    // The 50 ms bound brings the loop back to the deadline check even when no new data arrives.
    seen = halsim::WaitForNewData(seen, 50ms);
    // The time is taken before the snapshot is read, so the cost of reading it stays out of the
    // result.
    const Clock::time_point now = Clock::now();
    const bool current = halsim::GetDriverStationSnapshot().enabled;
    // New data that leaves enabled as it was is passed over. Only a flip counts, and the flips are
    // matched to the schedule by their order alone.
    if (current != enabled) {
      enabled = current;
      // The size is read before push_back grows the list, so it is the index of this change. The
      // third flip finds two entries and is compared with schedule[2], 0.5 s after the start by
      // default.
      lateness.push_back(Milliseconds(now - (start + schedule[lateness.size()])));
    }
  }
  client.TakeChanges();
  return lateness;
}

// Sleeps until the same scheduled times and returns how late each wake-up was.
std::vector<double> BareLateness(const practice_match::Durations& durations) {
  // Each wake-up is measured from this one start, so a late one does not push back those after it.
  // The first offset is zero, so that sleep returns at once and shows little more than the cost of
  // the calls.
  const Clock::time_point start = Clock::now();
  std::vector<double> lateness;
  for (const Clock::duration offset : Schedule(durations)) {
    std::this_thread::sleep_until(start + offset);
    lateness.push_back(Milliseconds(Clock::now() - (start + offset)));
  }
  return lateness;
}

// Takes its own copy to sort, so the caller's order stays. The list must hold at least one value.
// The quantile index is cut down to a whole number: for 40 values p50 is element 19 (from 19.5)
// and p99 is element 38 (from 38.61), the second largest.
void PrintRow(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1))]; };
  std::printf("  %-34s p50 %8.3f  p99 %8.3f  max %8.3f  min %8.3f\n", name, at(0.5), at(0.99),
              values.back(), values.front());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Measures how late the robot program sees the practice match's phase changes against "
      "their schedule, beside a bare steady-clock sleep loop in the same run.",
      "bench_match_jitter"};
  int matches = 10;
  practice_match::Durations durations{0.3, 0.2, 0.3};
  app.add_option("--matches", matches, "Matches to play")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--auto", durations.autonomous, "Autonomous period in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 60.0));
  app.add_option("--pause", durations.pause, "Pause in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 60.0));
  app.add_option("--teleop", durations.teleoperated, "Teleoperated period in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 60.0));
  CLI11_PARSE(app, argc, argv);

  const korvo::InstanceHandle instance = korvo::CreateInstance();
  DriverStationBridge bridge;
  practice_match::PracticeMatch match;
  // The bridge comes first, and the sequencer is not initialised at all if the bridge fails.
  if (!bridge.Initialize(korvo::KorvoInstance(instance)) ||
      !match.Initialize(korvo::KorvoInstance(instance))) {
    std::fprintf(stderr, "bench_match_jitter: the bridge or the sequencer did not start\n");
    return 1;
  }
  korvo::Peer client(instance);
  // Let the tables reach the sequencer's peer.
  std::this_thread::sleep_for(100ms);

  std::vector<double> sequencer;
  std::vector<double> bare;
  // Each match is followed by a baseline over the same schedule, so a slow spell of the machine is
  // likely to touch both lists. Both gain four values a round, 40 each for the default 10 matches.
  for (int i = 0; i < matches; ++i) {
    const std::optional<std::vector<double>> lateness = MatchLateness(client, durations);
    if (!lateness) {
      std::fprintf(stderr, "bench_match_jitter: match %d did not run to its end\n", i + 1);
      return 1;
    }
    sequencer.insert(sequencer.end(), lateness->begin(), lateness->end());
    // The sequencer's final write-backs settle before the next start.
    std::this_thread::sleep_for(50ms);
    const std::vector<double> baseline = BareLateness(durations);
    bare.insert(bare.end(), baseline.begin(), baseline.end());
  }

  std::printf(
      "Phase-change lateness over %d matches (auto %g s, pause %g s, teleop %g s), %zu changes "
      "each way (ms after the scheduled time)\n",
      matches, durations.autonomous, durations.pause, durations.teleoperated, sequencer.size());
  PrintRow("practice match, seen by the robot", sequencer);
  PrintRow("baseline: bare sleep_until loop", bare);
  match.Stop();
  bridge.Stop();
  korvo::DestroyInstance(instance);
  return 0;
}
