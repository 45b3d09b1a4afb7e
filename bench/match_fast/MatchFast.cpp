// A whole default practice match (15 s autonomous, 1 s pause, 135 s teleoperated) of the
// example robot at 20 ms periods, with the driver-station bridge, the practice match and the
// robot's view on the default instance, as the host runs them, on the manual clock at rate 0.
// Its wall time is set beside the 151 s of simulated time (goal: at least 100 times faster),
// beside the time the robot's hooks took themselves (the floor), and beside the manual clock
// alone in the same run: one part sleeping the same 20 ms periods through the same 151 s with
// nothing else to wake, the clock's own cost of a period.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DriverStationBridge.h"
#include "PracticeMatch.h"
#include "RobotView.h"
#include "halsim/Clock.h"
#include "halsim/ClockControl.h"
#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

// The example robot's own class, examples/robot/Robot.cpp, with its main put aside.
#define main ExampleRobotMain
#include "Robot.cpp"  // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMatchSeconds = 15 + 1 + 135;
constexpr std::chrono::milliseconds kPeriod{20};

// The example robot with each hook timed: what the robot itself takes of the wall time. The
// robot's thread counts, the bench's main thread reads.
class TimedRobot : public Robot {
 public:
  Steady::duration HookTime() const { return Steady::duration(m_hooks.load()); }
  std::uint64_t Periods() const { return m_periods; }
  std::uint64_t Updates() const { return m_updates; }

 private:
  template <typename Hook>
  void Timed(Hook hook) {
    const Steady::time_point start = Steady::now();
    hook();
    m_hooks.fetch_add((Steady::now() - start).count(), std::memory_order_relaxed);
  }
  void RobotInit() override {
    Timed([this] { Robot::RobotInit(); });
  }
  void DisabledInit() override {
    Timed([this] { Robot::DisabledInit(); });
  }
  void DisabledPeriodic() override {
    Timed([this] { Robot::DisabledPeriodic(); });
  }
  void AutonomousInit() override {
    Timed([this] { Robot::AutonomousInit(); });
  }
  void AutonomousPeriodic() override {
    Timed([this] { Robot::AutonomousPeriodic(); });
  }
  void TeleopInit() override {
    Timed([this] { Robot::TeleopInit(); });
  }
  void TeleopPeriodic() override {
    Timed([this] { Robot::TeleopPeriodic(); });
  }
  void TestInit() override {
    Timed([this] { Robot::TestInit(); });
  }
  void RobotPeriodic() override {
    ++m_periods;
    Timed([this] { Robot::RobotPeriodic(); });
  }
  void DriverStationUpdated() override {
    ++m_updates;
    Timed([this] { Robot::DriverStationUpdated(); });
  }

  std::atomic<Steady::rep> m_hooks{0};
  std::atomic<std::uint64_t> m_periods{0};
  std::atomic<std::uint64_t> m_updates{0};
};

struct Run {
  double wallSeconds;
  double hookSeconds;
  double simulatedSeconds;
  std::uint64_t periods;
  std::uint64_t updates;
};

double Seconds(Steady::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The manual clock at rate 0 with `parts` parts, each on a thread of its own, that sleep
// from period to period for as long as the match lasts, and nothing else: with one part the
// clock's own bookkeeping, with more the hand-over from one thread to the next as well.
Run BareClock(int parts) {
  std::vector<std::unique_ptr<halsim::ClockSleeper>> sleepers;
  // Every part is registered before the clock runs, so that it waits for all of them.
  for (int i = 0; i < parts; ++i) {
    sleepers.push_back(std::make_unique<halsim::ClockSleeper>("bench_match_fast"));
  }
  const halsim::HostClock::time_point begin = halsim::HostClock::now();
  const halsim::HostClock::time_point end =
      begin + std::chrono::duration_cast<halsim::HostClock::duration>(
                  std::chrono::duration<double>(kMatchSeconds));
  std::vector<std::uint64_t> periods(static_cast<std::size_t>(parts), 0);
  const Steady::time_point start = Steady::now();
  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  std::vector<std::thread> threads;
  for (int i = 0; i < parts; ++i) {
    threads.emplace_back([&, i] {
      for (halsim::HostClock::time_point deadline = begin; deadline < end; ++periods[i]) {
        deadline += kPeriod;
        sleepers[i]->SleepUntil(deadline);
      }
      // Done: a part that stayed registered would hold the others back for the wait bound.
      sleepers[i].reset();
    });
  }
  for (std::thread& thread : threads) thread.join();
  halsim::SetClockPaused(true);
  const Steady::time_point stop = Steady::now();
  return {Seconds(stop - start), 0, Seconds(halsim::HostClock::now() - begin), periods[0], 0};
}

// Starts a match through a client, lets the clock run at rate 0 and waits for the match's end.
Run OneMatch(korvo::InstanceHandle instance, const TimedRobot& robot) {
  korvo::Peer client(instance);
  const korvo::EntryHandle phase = korvo::GetEntry(instance, "/sim/MATCH/phase");
  const Steady::duration hooksBefore = robot.HookTime();
  const std::uint64_t periodsBefore = robot.Periods();
  const std::uint64_t updatesBefore = robot.Updates();
  const std::int64_t simulatedBefore = halsim::GetClockState().now;
  const Steady::time_point start = Steady::now();
  client.Set("/sim/MATCH/command", korvo::Value::MakeString("start"));
  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  // The match's end pauses nothing: the bench looks at the phase as it goes, first for this
  // match's start (the last one's end still shows), then for its end.
  const Steady::time_point deadline = start + 300s;
  for (const char* awaited : {"autonomous", "done"}) {
    for (;;) {
      const auto value = korvo::GetEntryValue(phase);
      if (value && value->IsString() && value->GetString() == awaited) break;
      if (Steady::now() > deadline) {
        std::fprintf(stderr, "bench_match_fast: the match did not end within 300 s\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(100us);
    }
  }
  halsim::SetClockPaused(true);
  const Steady::time_point end = Steady::now();
  return {Seconds(end - start), Seconds(robot.HookTime() - hooksBefore),
          double(halsim::GetClockState().now - simulatedBefore) / 1e9,
          robot.Periods() - periodsBefore, robot.Updates() - updatesBefore};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A whole default practice match of the example robot on the manual clock at "
      "rate 0, beside real time and the robot's hooks' own time."};
  int matches = 3;
  app.add_option("--matches", matches, "Matches to run, one after the other")
      ->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  halsim::SetClockMode(halsim::ClockMode::kManual);
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  halsim::SetClockIdleProbe([instance] { return korvo::GetListenerBacklog(instance) == 0; });
  const Run bareOne = BareClock(1);
  const Run bareTwo = BareClock(2);
  // What the robot prints goes nowhere: the bench times the program, not the terminal.
  std::ostringstream printed;
  std::streambuf* const terminal = std::cout.rdbuf(printed.rdbuf());

  DriverStationBridge bridge;
  practice_match::PracticeMatch match;
  if (!bridge.Initialize(korvo::KorvoInstance(instance)) ||
      !match.Initialize(korvo::KorvoInstance(instance))) {
    std::cout.rdbuf(terminal);
    std::fprintf(stderr, "bench_match_fast: the extensions did not start\n");
    return 1;
  }
  halsim::detail::RobotView view(instance);
  view.Start();
  auto robot = std::make_unique<TimedRobot>();
  robot->Start();

  std::vector<Run> runs;
  for (int i = 0; i < matches; ++i) runs.push_back(OneMatch(instance, *robot));
  robot->Stop();
  view.Stop();
  match.Stop();
  bridge.Stop();
  std::cout.rdbuf(terminal);

  const auto perPeriod = [](const Run& run) {
    return run.periods == 0 ? 0.0 : run.wallSeconds * 1e6 / double(run.periods);
  };
  std::printf(
      "A default practice match (15 s + 1 s + 135 s) of the example robot at 20 ms "
      "periods, manual clock at rate 0, %d %s\n",
      matches, matches == 1 ? "match" : "matches");
  std::printf("  %-14s %12s %10s %12s %10s %12s %10s\n", "run", "simulated s", "wall s",
              "x real time", "periods", "us a period", "hooks s");
  for (const auto& [name, bare] :
       {std::pair{"clock, 1 part", bareOne}, {"clock, 2 parts", bareTwo}}) {
    std::printf("  %-14s %12.3f %10.3f %12.1f %10llu %12.1f %10s\n", name, bare.simulatedSeconds,
                bare.wallSeconds, bare.simulatedSeconds / bare.wallSeconds,
                static_cast<unsigned long long>(bare.periods), perPeriod(bare), "-");
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const std::string name = "match " + std::to_string(i + 1);
    std::printf("  %-14s %12.3f %10.3f %12.1f %10llu %12.1f %10.4f\n", name.c_str(),
                run.simulatedSeconds, run.wallSeconds, run.simulatedSeconds / run.wallSeconds,
                static_cast<unsigned long long>(run.periods), perPeriod(run), run.hookSeconds);
  }
  const Run best = *std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.wallSeconds < b.wallSeconds;
  });
  const double speedup = kMatchSeconds / best.wallSeconds;
  std::printf(
      "Best match: %.3f s of wall time for %.0f s of match, %.0fx real time (goal at "
      "least 100x: %s), %.1fx the time a period of the clock with 2 parts; the robot's hooks took "
      "%.4f s of it (the floor), %llu driver-station updates\n",
      best.wallSeconds, kMatchSeconds, speedup, speedup >= 100 ? "met" : "not met",
      perPeriod(best) / perPeriod(bareTwo), best.hookSeconds,
      static_cast<unsigned long long>(best.updates));
  return 0;
}
