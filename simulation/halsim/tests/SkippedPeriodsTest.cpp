// The count of the periods a robot skipped, and what the host says of them: the periods
// between one that ended late and the next one's time, the slowest hook since the period
// before, and one line for a run of late periods rather than one each.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "SkippedPeriods.h"
#include "korvo/Instance.h"

namespace halsim::detail {
namespace {

using namespace std::chrono_literals;
using Clock = SkippedPeriods::Clock;

constexpr Clock::duration kPeriod = 20ms;

// A period: the hooks it called, how long after its time it ended, and when the next one is
// due (as RobotBase's grid puts it).
struct Period {
  std::vector<std::pair<const char*, Clock::duration>> hooks;
  Clock::duration ended;
  Clock::duration next;
};

struct SkipCase {
  const char* name;
  std::vector<Period> periods;
  double count;          // the entry after them
  std::string messages;  // standard error
  std::chrono::steady_clock::duration quiet = SkippedPeriods::kQuiet;
  friend void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }
};

class SkippedPeriodsTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkippedPeriodsTest, AreCountedAndSaid) {
  const SkipCase& c = GetParam();
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  testing::internal::CaptureStderr();
  {
    SkippedPeriods skipped(instance, kPeriod, c.quiet);
    Clock::time_point due{};
    for (const Period& period : c.periods) {
      for (const auto& [hook, took] : period.hooks) skipped.HookTook(hook, took);
      skipped.PeriodEnded(due, due + period.ended, due + period.next);
      due += period.next;
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
  const auto value = korvo::GetEntryValue(korvo::GetEntry(instance, SkippedPeriods::kKey));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetDouble(), c.count);
  korvo::DestroyInstance(instance);
}

const Period kOnTime{{{"TeleopPeriodic", 2ms}, {"RobotPeriodic", 1ms}}, 3ms, kPeriod};
// A period that ended exactly at the next one's time skips none.
const Period kJustInTime{{{"TeleopPeriodic", 20ms}}, 20ms, kPeriod};
const Period kTwoLate{{{"TeleopPeriodic", 50ms}, {"RobotPeriodic", 1ms}}, 53ms, 3 * kPeriod};
std::string TwoLateSaid(int sofar) {
  return "halsim: the robot skipped 2 periods of 20 ms: the period before them ended 53 ms after "
         "it was due (the slowest hook, TeleopPeriodic, took 50 ms); " +
         std::to_string(sofar) + " skipped so far\n";
}

INSTANTIATE_TEST_SUITE_P(
    Robot, SkippedPeriodsTest,
    ::testing::Values(
        SkipCase{"NoneWhileOnTime", {kOnTime, kJustInTime, kOnTime}, 0, ""},
        SkipCase{
            "LateOnceIsSaidWithTheSlowestHook", {kOnTime, kTwoLate, kOnTime}, 2, TwoLateSaid(2)},
        // A hook between periods (a new-data hook that ran long) counts for the next period.
        SkipCase{"TheSlowestSinceThePeriodBefore",
                 {kOnTime,
                  {{{"DriverStationUpdated", 30ms}, {"TeleopPeriodic", 1ms}}, 25ms, 2 * kPeriod}},
                 1,
                 "halsim: the robot skipped 1 period of 20 ms: the period before it ended 25 ms "
                 "after it was due (the slowest hook, DriverStationUpdated, took 30 ms); 1 "
                 "skipped so far\n"},
        // Late again at once: counted, and said again only after a quiet while.
        SkipCase{"ARunOfLatePeriodsIsSaidOnce",
                 {kTwoLate, kTwoLate, kOnTime, kTwoLate},
                 6,
                 TwoLateSaid(2)},
        SkipCase{"SaidAgainAfterTheQuietWhile",
                 {kTwoLate, kOnTime, kTwoLate},
                 4,
                 TwoLateSaid(2) + TwoLateSaid(4),
                 0s}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace halsim::detail
