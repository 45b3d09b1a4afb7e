// A whole match with short periods: the phases in order, on the steady clock within the
// stated tolerance, the robot following each one, the countdown's rate, and the next match;
// and the default match on the host's manual clock, on exact times.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ManualClock.h"
#include "halsim/ClockControl.h"
#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"
#include "support/MatchHarness.h"

namespace match_test {
namespace {

using namespace std::chrono_literals;

// Each phase change happens at its scheduled time or later, never earlier, and at most this
// much later, measured from the client's start command on a loaded machine.
constexpr auto kLateness = 400ms;

constexpr practice_match::Durations kShort{0.6, 0.3, 0.6};

std::chrono::milliseconds Ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// When the client first received `phase` after `since`.
std::optional<Clock::time_point> PhaseAt(const MatchHarness& harness, const std::string& phase,
                                         Clock::time_point since) {
  for (const Received& received : harness.History()) {
    if (received.time >= since && received.key == MatchKey("phase") &&
        received.value->GetString() == phase) {
      return received.time;
    }
  }
  return std::nullopt;
}

void ExpectOnTime(Clock::time_point start, std::optional<Clock::time_point> at,
                  std::chrono::milliseconds due, const std::string& what) {
  ASSERT_TRUE(at) << what << " never came";
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(*at - start);
  EXPECT_GE(offset, due) << what << " came early";
  EXPECT_LE(offset, due + kLateness) << what << " came late";
}

TEST(SequenceTest, PhasesInOrderOnTimeAndTheRobotFollows) {
  MatchHarness harness;
  const Clock::time_point start = Clock::now();
  harness.StartMatch(kShort);
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  harness.Drain(100ms);

  // The phases as the client saw them, each once, in order.
  std::vector<std::string> phases;
  for (const Received& received : harness.History()) {
    if (received.key == MatchKey("phase") && received.time >= start) {
      phases.push_back(received.value->GetString());
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"autonomous", "pause", "teleoperated", "done"}));
  ExpectOnTime(start, PhaseAt(harness, "pause", start), Ms(0.6), "pause");
  ExpectOnTime(start, PhaseAt(harness, "teleoperated", start), Ms(0.9), "teleoperated");
  ExpectOnTime(start, PhaseAt(harness, "done", start), Ms(1.5), "done");
  EXPECT_EQ(harness.Message(), "match complete");

  // The robot program: enabled in autonomous, disabled for the pause, enabled in
  // teleoperated, disabled at the end, each on time.
  std::vector<RobotChange> enables;
  bool enabled = false;
  for (const RobotChange& change : harness.RobotChanges()) {
    if (change.time >= start && change.enabled != enabled) {
      enables.push_back(change);
      enabled = change.enabled;
    }
  }
  ASSERT_EQ(enables.size(), 4u) << "from disabled: four changes of enabled";
  EXPECT_TRUE(enables[0].enabled && enables[0].autonomous);
  ExpectOnTime(start, enables[0].time, 0ms, "autonomous enable");
  EXPECT_FALSE(enables[1].enabled);
  ExpectOnTime(start, enables[1].time, Ms(0.6), "pause disable");
  EXPECT_TRUE(enables[2].enabled && !enables[2].autonomous);
  ExpectOnTime(start, enables[2].time, Ms(0.9), "teleoperated enable");
  EXPECT_FALSE(enables[3].enabled);
  ExpectOnTime(start, enables[3].time, Ms(1.5), "end disable");
  EXPECT_FALSE(harness.RobotEnabled());
  EXPECT_EQ(*harness.TableValue(ModeKey("enabled?")), *Bool(false));
}

TEST(SequenceTest, RemainingCountsDownAtLeastTenTimesASecond) {
  MatchHarness harness;
  const Clock::time_point start = Clock::now();
  harness.StartMatch({1.0, 0.2, 0.5});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  harness.Drain(50ms);

  std::string phase;
  std::optional<double> last;
  std::vector<Clock::time_point> autonomousUpdates;
  for (const Received& received : harness.History()) {
    if (received.time < start) {
      continue;
    }
    if (received.key == MatchKey("phase")) {
      phase = received.value->GetString();
      last.reset();
    } else if (received.key == MatchKey("remaining_s")) {
      const double remaining = received.value->GetDouble();
      const double length = phase == "autonomous" ? 1.0 : phase == "pause" ? 0.2 : 0.5;
      if (phase == "done") {
        EXPECT_EQ(remaining, 0);
        continue;
      }
      EXPECT_GE(remaining, 0) << phase;
      EXPECT_LE(remaining, length) << phase;
      if (last) {
        EXPECT_LE(remaining, *last) << phase << ": the countdown went up";
      }
      last = remaining;
      if (phase == "autonomous") {
        autonomousUpdates.push_back(received.time);
      }
    }
  }
  // A 1 s period published every 50 ms: at least 10 distinct updates, as a client that
  // keeps reading receives them.
  EXPECT_GE(autonomousUpdates.size(), 10u);
  EXPECT_EQ(*harness.Value(MatchKey("remaining_s")), *Num(0));
}

TEST(SequenceTest, NextMatchAfterDoneAndAfterAbort) {
  MatchHarness harness;
  harness.StartMatch({0.1, 0, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();

  harness.StartMatch({5, 0, 5});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s)) << harness.Message();
  ASSERT_TRUE(harness.WaitUntil([&] { return harness.RobotEnabled(); }));
  harness.Write({{MatchKey("command"), Str("abort")}});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("aborted"), 5s));

  const Clock::time_point start = Clock::now();
  harness.StartMatch({0.2, 0, 0.2});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  // A pause of 0 s: from autonomous straight to teleoperated.
  EXPECT_TRUE(PhaseAt(harness, "teleoperated", start));
  EXPECT_TRUE(harness.WaitUntil([&] { return !harness.RobotEnabled(); }));
}

TEST(SequenceTest, DurationChangedDuringAMatchAppliesToTheNext) {
  MatchHarness harness;
  const Clock::time_point start = Clock::now();
  harness.StartMatch({0.6, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s));
  harness.Write({{MatchKey("auto_s"), Num(0.1)}});
  ASSERT_TRUE(harness.WaitUntil([&] { return !harness.Message().empty(); }));
  EXPECT_EQ(harness.Message(), "auto_s 0.1 applies from the next match");
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s));
  ExpectOnTime(start, PhaseAt(harness, "pause", start), Ms(0.6), "pause of this match");

  const Clock::time_point next = Clock::now();
  harness.Write({{MatchKey("command"), Str("start")}});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s));
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s));
  ExpectOnTime(next, PhaseAt(harness, "pause", next), Ms(0.1), "pause of the next match");
  EXPECT_EQ(*harness.Value(MatchKey("auto_s")), *Num(0.1));
}

class ManualClockMatchTest : public halsim_test::ManualClockTest<MatchHarness> {
 protected:
  // The phase, the robot's enabled and autonomous flags and the countdown, as they stand.
  void ExpectState(const std::string& phase, bool enabled, bool autonomous, double remaining) {
    EXPECT_EQ(*m_harness->TableValue(MatchKey("phase")), *Str(phase));
    const halsim::DriverStationSnapshot robot = halsim::GetDriverStationSnapshot();
    EXPECT_EQ(robot.enabled, enabled) << phase;
    EXPECT_EQ(robot.autonomous, autonomous) << phase;
    EXPECT_EQ(*m_harness->TableValue(MatchKey("remaining_s")), *Num(remaining)) << phase;
  }
};

// Paused and stepped, the default match changes phase exactly at 15 s, 16 s and 151 s from
// its start, the robot follows within the same instant, and the countdown reads what is left
// at its last publication, every 50 ms.
TEST_F(ManualClockMatchTest, ChangesPhaseAtItsExactTimes) {
  const std::int64_t start = halsim::GetClockState().now;
  m_harness->StartMatch({});
  ASSERT_TRUE(m_harness->WaitFor(MatchKey("phase"), Str("autonomous")));
  ASSERT_NO_FATAL_FAILURE(Step(14'999));
  ExpectState("autonomous", true, true, 0.05);
  ASSERT_NO_FATAL_FAILURE(Step(1));
  ExpectState("pause", false, true, 1);
  ASSERT_NO_FATAL_FAILURE(Step(1'000));
  ExpectState("teleoperated", true, false, 135);
  ASSERT_NO_FATAL_FAILURE(Step(134'975));
  ExpectState("teleoperated", true, false, 0.05);
  ASSERT_NO_FATAL_FAILURE(Step(25));
  ExpectState("done", false, false, 0);
  EXPECT_EQ(*m_harness->TableValue(MatchKey("message")), *Str("match complete"));
  EXPECT_EQ(halsim::GetClockState().now - start, 151'000'000'000);
}

// At rate 0 the whole default match, 151 s long, runs as fast as the parts go.
TEST_F(ManualClockMatchTest, RunsTheDefaultMatchAtRateZero) {
  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  m_harness->StartMatch({});
  ASSERT_TRUE(m_harness->WaitFor(MatchKey("phase"), Str("done"))) << m_harness->Message();
  halsim::SetClockPaused(true);
  EXPECT_EQ(m_harness->Message(), "match complete");
  // The phase goes out before the disable that follows it.
  EXPECT_TRUE(m_harness->WaitUntil([&] { return !m_harness->RobotEnabled(); }));
  EXPECT_GE(halsim::GetClockState().now, 151'000'000'000);
}

}  // namespace
}  // namespace match_test
