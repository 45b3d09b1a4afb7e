// The tick loop: period and sleep at a given rate, the match clock's gain per tick counted
// over real ticks, when the clock restarts, and when a new rate takes effect; and the same
// ticks on the host's manual clock, where they come only as it moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManualClock.h"
#include "halsim/ClockControl.h"
#include "korvo/Instance.h"
#include "support/BridgeHarness.h"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

// "Rate33", "Rate1_5": a test name for a rate.
std::string RateName(double rate) {
  std::string name = "Rate" + std::to_string(rate);
  name.erase(name.find_last_not_of('0') + 1);
  if (name.back() == '.') {
    name.pop_back();
  }
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

struct PeriodCase {
  double rate;
  double periodMs;
  std::chrono::milliseconds sleep;
};

class TickPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TickPeriodTest, TruncatesTheSleepButNotThePeriod) {
  const TickPeriod tick = ComputeTickPeriod(GetParam().rate);
  EXPECT_DOUBLE_EQ(tick.periodMs, GetParam().periodMs);
  EXPECT_EQ(tick.sleep, GetParam().sleep);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TickPeriodTest,
    ::testing::Values(PeriodCase{50, 20, 20ms}, PeriodCase{100, 10, 10ms},
                      PeriodCase{33, 1000.0 / 33, 30ms}, PeriodCase{3, 1000.0 / 3, 333ms},
                      PeriodCase{1.5, 1000.0 / 1.5, 666ms}, PeriodCase{1, 1000, 1000ms}),
    [](const ::testing::TestParamInfo<PeriodCase>& param) { return RateName(param.param.rate); });

bool WaitForMatchTimes(std::size_t count) {
  return WaitForHalCalls(
      [&](const RecordedCalls& calls) { return MatchTimes(calls).size() >= count; }, kTimeout);
}

// Sets the rate and waits until the worker's sleeps use it: the tick that ends the sleep under
// way when the rate changes is followed by sleeps of the new rate.
void SetRate(BridgeHarness& harness, double rate) {
  harness.Write("timing_hz", Num(rate));
  ClearHalCalls();
  ASSERT_TRUE(harness.WaitForWorkerTicks(1));
}

struct GainCase {
  double rate;
  std::size_t ticks;
};

class ClockGainTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(ClockGainTest, GainsOnePeriodPerTickFromTheEnable) {
  const GainCase gain = GetParam();
  const double period = 1000.0 / gain.rate;
  BridgeHarness harness;
  SetRate(harness, gain.rate);
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(gain.ticks));

  const std::vector<double> times = MatchTimes(harness.WorkerCalls());
  for (std::size_t i = 0; i < gain.ticks; ++i) {
    EXPECT_NEAR(times[i], double(i + 1) * period, 1e-9 * double(i + 1) * period) << "tick " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ClockGainTest,
                         ::testing::Values(GainCase{50, 50}, GainCase{33, 10}, GainCase{100, 20},
                                           GainCase{1.5, 3}));

TEST(ClockGainTest, FiftyTicksAtFiftyMakeOneThousand) {
  BridgeHarness harness;
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(50));
  EXPECT_EQ(MatchTimes(harness.WorkerCalls())[49], 1000.0);
}

TEST(MatchClockTest, SecondEnableDoesNotReset) {
  BridgeHarness harness;
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(3));
  harness.Write("mode/enabled?", Bool(true));
  const std::size_t before = MatchTimes(GetHalCalls()).size();
  ASSERT_TRUE(WaitForMatchTimes(before + 3));

  const std::vector<double> times = MatchTimes(harness.WorkerCalls());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], 20.0 * double(i + 1)) << "tick " << i;
  }
}

TEST(MatchClockTest, ReenableRestartsFromOnePeriod) {
  BridgeHarness harness;
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(5));
  harness.Write("mode/enabled?", Bool(false));
  ASSERT_TRUE(harness.Quiesce());
  ASSERT_TRUE(harness.WaitForWorkerTicks(3));
  EXPECT_TRUE(MatchTimes(GetHalCalls()).empty()) << "a match time while disabled";

  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(2));
  const std::vector<double> times = MatchTimes(GetHalCalls());
  EXPECT_EQ(times[0], 20.0);
  EXPECT_EQ(times[1], 40.0);
}

TEST(MatchClockTest, ModeChangeDisablesAndTheNextEnableRestarts) {
  BridgeHarness harness;
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(3));
  harness.Write("mode/auto?", Bool(true));
  ASSERT_TRUE(harness.Quiesce());
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(2));
  const std::vector<double> times = MatchTimes(GetHalCalls());
  EXPECT_EQ(times[0], 20.0);
  EXPECT_EQ(times[1], 40.0);
}

// Within a tick the match time comes first, then the new-data signal announces it. Seen from
// the middle, "time, signal, time, signal" cannot tell the two orders apart; the end can: once
// the worker has stopped, its last match time must have been announced.
TEST(MatchClockTest, EachTickSendsTheMatchTimeBeforeItsSignal) {
  BridgeHarness harness;
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(5));
  harness.Bridge().Stop();
  const RecordedCalls calls = harness.WorkerCalls();
  std::size_t first = 0;
  while (first < calls.size() && calls[first].call.function != Hal::MatchTime) {
    ++first;
  }
  ASSERT_LT(first, calls.size());
  // From the first match time on, the worker alternates: match time, signal, to its last call.
  ASSERT_EQ((calls.size() - first) % 2, 0u) << "the last match time was not announced";
  for (std::size_t i = first; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].call.function, Hal::MatchTime) << "call " << i << ": " << calls[i].call;
    EXPECT_EQ(calls[i + 1].call.function, Hal::NewData)
        << "call " << i + 1 << ": " << calls[i + 1].call;
  }
}

// Re-enabling after a match: ticks that fall while the enable is still being pushed (the
// hardware layer's control-word setter is slow here) must already count from the restarted
// clock, never from the previous match's time.
TEST(MatchClockTest, TicksDuringTheEnablePushCountFromTheRestartedClock) {
  BridgeHarness harness;
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(5));
  harness.Write("mode/enabled?", Bool(false));
  ASSERT_TRUE(harness.Quiesce());

  {
    HalGate slowEnable(Hal::ControlWord, ControlWordCall(0, true, false).value);
    ASSERT_TRUE(harness.Client().Set(ControlKey("mode/enabled?"), Bool(true)));
    ASSERT_TRUE(slowEnable.WaitUntilEntered(kTimeout));
    // The listener is inside the control-word setter; the worker ticks meanwhile.
    ASSERT_TRUE(WaitForMatchTimes(2));
  }
  harness.Sync();
  ASSERT_TRUE(WaitForMatchTimes(4));

  const std::vector<double> times = MatchTimes(GetHalCalls());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(times[i], 20.0 * double(i + 1)) << "tick " << i;
  }
}

// A re-enable while a tick of the previous match is handing its time over (the hardware
// layer's match-time setter is slow here, and the time has not reached it yet): that time
// reaches the HAL simulator before the new match's enable, never after it, and the new match
// counts from 0, so the tick's advance did not overwrite the reset.
TEST(MatchClockTest, ATickUnderWayEndsBeforeTheNextMatchStarts) {
  BridgeHarness harness;
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(3));
  {
    HalGate slowTick(Hal::MatchTime, std::nullopt, Lands::AfterTheGate);
    ASSERT_TRUE(slowTick.WaitUntilEntered(kTimeout));
    harness.Write("mode/enabled?", Bool(false));
    ClearHalCalls();
    ASSERT_TRUE(harness.Client().Set(ControlKey("mode/enabled?"), Bool(true)));
    // A bridge that does not wait for the tick pushes the enable meanwhile; one that waits
    // pushes nothing until the gate opens, and this wait runs out.
    WaitForHalCalls(
        [](const RecordedCalls& calls) {
          return std::any_of(calls.begin(), calls.end(), [](const RecordedCall& recorded) {
            return recorded.call == ControlWordCall(0, true, false);
          });
        },
        2s);
  }
  harness.Sync();
  ASSERT_TRUE(WaitForMatchTimes(3));

  const RecordedCalls calls = GetHalCalls();
  const auto enable = std::find_if(calls.begin(), calls.end(), [](const RecordedCall& recorded) {
    return recorded.call == ControlWordCall(0, true, false);
  });
  ASSERT_NE(enable, calls.end());
  std::vector<double> after;
  for (auto call = enable; call != calls.end(); ++call) {
    if (call->call.function == Hal::MatchTime) {
      after.push_back(call->call.value);
    }
  }
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], 20.0) << "a time of the previous match came after the enable";
  EXPECT_EQ(after[1], 40.0);
}

// A new rate takes effect at the next tick: the sleep under way runs to its end and its tick
// still adds the old period; then the new period follows.
TEST(RateChangeTest, DoesNotCutTheSleepUnderWayShort) {
  BridgeHarness harness;
  SetRate(harness, 1);
  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  ASSERT_TRUE(WaitForMatchTimes(1));
  // Let the worker reach its next 1000 ms sleep: a write that comes between the tick and the
  // start of that sleep rightly sets its length, and is not what this case is about.
  std::this_thread::sleep_for(200ms);
  harness.Write("timing_hz", Num(100));
  ASSERT_TRUE(WaitForMatchTimes(4));

  const RecordedCalls calls = harness.WorkerCalls();
  const std::vector<double> times = MatchTimes(calls);
  EXPECT_EQ(times[0], 1000.0);
  EXPECT_EQ(times[1], 2000.0);
  EXPECT_EQ(times[2], 2010.0);
  EXPECT_EQ(times[3], 2020.0);

  std::vector<std::chrono::steady_clock::time_point> ticks;
  for (const RecordedCall& recorded : calls) {
    if (recorded.call.function == Hal::MatchTime) {
      ticks.push_back(recorded.time);
    }
  }
  EXPECT_GE(ticks[1] - ticks[0], 1000ms) << "the sleep under way was cut short";
}

// The bridge on the host's manual clock, which stands still until stepped.
using ManualTickTest = halsim_test::ManualClockTest<BridgeHarness>;

// Paused, nothing ticks; a step of 100 ms at 50 ticks a second gives five ticks, each adding
// its 20 ms, and no more until the next step.
TEST_F(ManualTickTest, TicksOnlyAsTheClockMoves) {
  ClearHalCalls();
  m_harness->Write("mode/enabled?", Bool(true));
  EXPECT_TRUE(MatchTimes(GetHalCalls()).empty());
  ASSERT_NO_FATAL_FAILURE(Step(100));
  EXPECT_EQ(MatchTimes(GetHalCalls()), (std::vector<double>{20, 40, 60, 80, 100}));
  EXPECT_EQ(halsim::GetClockState().now, 100'000'000);
  ASSERT_NO_FATAL_FAILURE(Step(30));
  EXPECT_EQ(MatchTimes(GetHalCalls()), (std::vector<double>{20, 40, 60, 80, 100, 120}));
}

// As on the real clock, the sleep under way keeps its length after a change of rate, here on
// exact times. The first step lets the worker begin its sleep of 20 ms at 20 ms; the rate of
// 1 written then applies from the tick at 40, which the enable makes count: ticks at 40, 1040
// and 2040; the rate of 100 written at 2040 applies once the sleep begun then ends, at 3040.
TEST_F(ManualTickTest, ANewRateAppliesFromTheNextSleep) {
  ASSERT_NO_FATAL_FAILURE(Step(20));
  ClearHalCalls();
  m_harness->Write({{"timing_hz", Num(1)}, {"mode/enabled?", Bool(true)}});
  ASSERT_NO_FATAL_FAILURE(Step(2020));
  m_harness->Write("timing_hz", Num(100));
  ASSERT_NO_FATAL_FAILURE(Step(1020));
  EXPECT_EQ(MatchTimes(GetHalCalls()), (std::vector<double>{20, 1020, 2020, 3020, 3030, 3040}));
}

TEST_F(ManualTickTest, StopsAtOnceWhilePaused) {
  const auto start = std::chrono::steady_clock::now();
  m_harness->Bridge().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
}

}  // namespace
}  // namespace bridge_test
