// The rules a client's write sets off: for each case the state before, the write, the calls
// the HAL simulator receives in order, what the table shows after, and which entries the
// bridge writes back to the client.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/BridgeHarness.h"

namespace bridge_test {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct RuleCase {
  std::string name;
  Writes before;
  Writes write;
  std::vector<HalCall> calls;
  // Entries and the value (with its type) each holds afterwards, in the table and as the
  // client was told.
  Writes after;
  // Entries the bridge writes back to the client during the write, and entries it must not.
  std::vector<std::string> writtenBack;
  std::vector<std::string> notWrittenBack;
};

std::ostream& operator<<(std::ostream& out, const RuleCase& rule) { return out << rule.name; }

Writes Mode(bool teleop, bool autonomous, bool test, bool enabled, bool estop) {
  return {{"mode/teleop?", Bool(teleop)},
          {"mode/auto?", Bool(autonomous)},
          {"mode/test?", Bool(test)},
          {"mode/enabled?", Bool(enabled)},
          {"mode/estop?", Bool(estop)}};
}

std::vector<HalCall> Station(std::int32_t id) { return {{Hal::AllianceStationId, double(id)}}; }

Writes Alliance(double station, bool red) {
  return {{"alliance/station", Num(station)}, {"alliance/red?", Bool(red)}};
}

std::vector<RuleCase> ModeCases() {
  return {
      // Mode flags.
      {"AutoWhileTeleopEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       PushCalls(1, false, false),
       Mode(false, true, false, false, false),
       {"mode/teleop?"},
       {}},
      {"AutoWhileAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       {},
       Mode(false, true, false, false, false),
       {},
       {}},
      {"ClearTeleopWhileTeleop",
       {},
       {{"mode/teleop?", Bool(false)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/teleop?"},
       {}},
      {"TestWhileAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/test?", Bool(true)}},
       PushCalls(2, false, false),
       Mode(false, false, true, false, false),
       {"mode/auto?"},
       {}},
      {"TeleopWhileTestEnabled",
       {{"mode/test?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       {{"mode/teleop?", Bool(true)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {"mode/test?", "mode/enabled?"},
       {}},
      {"ClearOtherFlagKeepsEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/auto?", Bool(false)}},
       {},
       Mode(true, false, false, true, false),
       {},
       {}},
      {"ClearTestWhileTest",
       {{"mode/test?", Bool(true)}},
       {{"mode/test?", Bool(false)}},
       {},
       Mode(false, false, true, false, false),
       {"mode/test?"},
       {}},
      {"ModeChangeUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       PushCalls(1, false, true),
       Mode(false, true, false, false, true),
       {"mode/teleop?"},
       {}},
      // Enable.
      {"Enable",
       {},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, true, false),
       Mode(true, false, false, true, false),
       {},
       {}},
      {"EnableInAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(1, true, false),
       Mode(false, true, false, true, false),
       {},
       {}},
      {"Disable",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/enabled?", Bool(false)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {},
       {}},
      {"EnableRefusedUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      // E-stop.
      {"EstopDisables",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(true)}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      {"ClearingEstopDoesNotEnable",
       {{"mode/estop?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(false)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {},
       {}},
      {"ClearingEstopKeepsEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(false)}},
       PushCalls(0, true, false),
       Mode(true, false, false, true, false),
       {},
       {}},
      // Values of another type: the rule is not applied and the value in force is restored.
      {"StringIntoEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/enabled?", Str("yes")}},
       {},
       Mode(true, false, false, true, false),
       {"mode/enabled?"},
       {}},
      {"NumberIntoEnabled",
       {},
       {{"mode/enabled?", Num(1)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/enabled?"},
       {}},
      {"StringIntoEnabledUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/enabled?", Str("yes")}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      {"StringIntoEstop",
       {},
       {{"mode/estop?", Str("on")}},
       {},
       Mode(true, false, false, false, false),
       {"mode/estop?"},
       {}},
      {"NumberIntoEstopUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/estop?", Num(0)}},
       {},
       Mode(true, false, false, false, true),
       {"mode/estop?"},
       {}},
      {"StringIntoTeleop",
       {},
       {{"mode/teleop?", Str("x")}},
       {},
       Mode(true, false, false, false, false),
       {"mode/teleop?"},
       {}},
      {"NumberIntoAuto",
       {},
       {{"mode/auto?", Num(1)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/auto?"},
       {}},
      {"StringIntoTestWhileTest",
       {{"mode/test?", Bool(true)}},
       {{"mode/test?", Str("true")}},
       {},
       Mode(false, false, true, false, false),
       {"mode/test?"},
       {}},
  };
}

std::vector<RuleCase> AllianceCases() {
  return {
      {"BlueAtStationOne",
       {},
       {{"alliance/red?", Bool(false)}},
       Station(3),
       Alliance(1, false),
       {},
       {"alliance/station"}},
      {"RedStationTwo",
       {},
       {{"alliance/station", Num(2)}},
       Station(1),
       Alliance(2, true),
       {},
       {"alliance/station"}},
      {"RedStationZeroClamps",
       {},
       {{"alliance/station", Num(0)}},
       Station(0),
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"BlueStationZeroClamps",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(0)}},
       Station(3),
       Alliance(1, false),
       {"alliance/station"},
       {}},
      {"StationSevenClamps",
       {},
       {{"alliance/station", Num(7)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"BlueStationTwo",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(2)}},
       Station(4),
       Alliance(2, false),
       {},
       {"alliance/station"}},
      {"BlueStationThree",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(3)}},
       Station(5),
       Alliance(3, false),
       {},
       {"alliance/station"}},
      {"BlueAgainAtStationTwo",
       {{"alliance/station", Num(2)}},
       {{"alliance/red?", Bool(false)}},
       Station(4),
       Alliance(2, false),
       {},
       {"alliance/station"}},
      // A fraction: the robot is told the whole part, and the table shows that.
      {"FractionalStationTakesTheWholePart",
       {},
       {{"alliance/station", Num(2.5)}},
       Station(1),
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"StationJustBelowThreeIsTwo",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(2.9999)}},
       Station(4),
       Alliance(2, false),
       {"alliance/station"},
       {}},
      {"StationJustAboveOneIsOne",
       {{"alliance/station", Num(3)}},
       {{"alliance/station", Num(1.0001)}},
       Station(0),
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"StationAboveThreeClampsToThree",
       {},
       {{"alliance/station", Num(3.5)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"StationThreeNotWrittenBack",
       {},
       {{"alliance/station", Num(3)}},
       Station(2),
       Alliance(3, true),
       {},
       {"alliance/station"}},
      {"StationOneNotWrittenBack",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Num(1)}},
       Station(0),
       Alliance(1, true),
       {},
       {"alliance/station"}},
      {"RedAgainAtStationThree",
       {{"alliance/station", Num(3)}, {"alliance/red?", Bool(false)}},
       {{"alliance/red?", Bool(true)}},
       Station(2),
       Alliance(3, true),
       {},
       {}},
      {"PlusInfinityClamps",
       {},
       {{"alliance/station", Num(kInfinity)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"MinusInfinityClamps",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(-kInfinity)}},
       Station(3),
       Alliance(1, false),
       {"alliance/station"},
       {}},
      // Refused: the station keeps its value, which is written back; no id is sent.
      {"NaNStationRefused",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Num(kNaN)}},
       {},
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"StringStationRefused",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Str("two")}},
       {},
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"BooleanStationRefused",
       {},
       {{"alliance/station", Bool(true)}},
       {},
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"StringRedRefused",
       {},
       {{"alliance/red?", Str("no")}},
       {},
       Alliance(1, true),
       {"alliance/red?"},
       {}},
      {"NumberRedRefused",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/red?", Num(1)}},
       {},
       Alliance(1, false),
       {"alliance/red?"},
       {}},
  };
}

std::vector<RuleCase> TimingCases() {
  const auto timing = [](double hz) { return Writes{{"timing_hz", Num(hz)}}; };
  return {
      {"TimingZeroClamps", {}, timing(0), {}, timing(1), {"timing_hz"}, {}},
      {"TimingHalfClamps", {}, timing(0.5), {}, timing(1), {"timing_hz"}, {}},
      {"Timing250Clamps", {}, timing(250), {}, timing(100), {"timing_hz"}, {}},
      {"Timing100NotWrittenBack", {}, timing(100), {}, timing(100), {}, {"timing_hz"}},
      {"TimingOneNotWrittenBack", {}, timing(1), {}, timing(1), {}, {"timing_hz"}},
      {"FractionalTimingStays", {}, timing(1.5), {}, timing(1.5), {}, {"timing_hz"}},
      {"TimingPlusInfinityClamps", {}, timing(kInfinity), {}, timing(100), {"timing_hz"}, {}},
      {"TimingMinusInfinityClamps", {}, timing(-kInfinity), {}, timing(1), {"timing_hz"}, {}},
      {"NaNTimingRefused", timing(20), timing(kNaN), {}, timing(20), {"timing_hz"}, {}},
      {"StringTimingRefused", {}, {{"timing_hz", Str("fast")}}, {}, timing(50), {"timing_hz"}, {}},
      {"BooleanTimingRefused",
       timing(25),
       {{"timing_hz", Bool(false)}},
       {},
       timing(25),
       {"timing_hz"},
       {}},
  };
}

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, Applies) {
  const RuleCase& rule = GetParam();
  BridgeHarness harness;
  if (!rule.before.empty()) {
    harness.Write(rule.before);
  }
  ClearHalCalls();

  const std::vector<korvo::EntryUpdate> received = harness.Write(rule.write);

  EXPECT_EQ(harness.ListenerCalls(), rule.calls);
  for (const auto& [key, expected] : rule.after) {
    const ValuePtr table = harness.TableValue(key);
    const ValuePtr client = harness.ClientValue(key);
    EXPECT_TRUE(table && *table == *expected)
        << key << ": the table holds " << Describe(table) << ", expected " << Describe(expected);
    EXPECT_TRUE(client && *client == *expected)
        << key << ": the client holds " << Describe(client) << ", expected " << Describe(expected);
  }
  const auto receivedKey = [&](const std::string& key) {
    for (const korvo::EntryUpdate& update : received) {
      if (update.key == ControlKey(key)) {
        return true;
      }
    }
    return false;
  };
  for (const std::string& key : rule.writtenBack) {
    EXPECT_TRUE(receivedKey(key)) << key << " was not written back to the client";
  }
  for (const std::string& key : rule.notWrittenBack) {
    EXPECT_FALSE(receivedKey(key)) << key << " was written back to the client";
  }
  ExpectTableAgreesWithBridge(harness);
}

std::string CaseName(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Mode, RuleTest, ::testing::ValuesIn(ModeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Alliance, RuleTest, ::testing::ValuesIn(AllianceCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Timing, RuleTest, ::testing::ValuesIn(TimingCases()), CaseName);

// Every push reports FMS attached 0 and DS attached 1, whatever the table holds.
TEST(RuleSequenceTest, EveryPushReportsFmsDetachedAndDsAttached) {
  BridgeHarness harness;
  harness.Write({{"mode/enabled?", Bool(true)}});
  harness.Write({{"mode/auto?", Bool(true)}, {"mode/estop?", Bool(true)}});
  harness.Write({{"mode/estop?", Bool(false)}, {"mode/enabled?", Bool(true)}});
  std::size_t fms = 0;
  std::size_t ds = 0;
  for (const HalCall& call : harness.ListenerCalls()) {
    if (call.function == Hal::FmsAttached) {
      EXPECT_EQ(call.value, 0);
      ++fms;
    }
    if (call.function == Hal::DsAttached) {
      EXPECT_EQ(call.value, 1);
      ++ds;
    }
  }
  EXPECT_EQ(fms, 5u);
  EXPECT_EQ(ds, 5u);
}

}  // namespace
}  // namespace bridge_test
