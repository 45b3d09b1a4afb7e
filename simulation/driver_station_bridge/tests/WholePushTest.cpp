// A push of the driver-station state is never seen in part. The hardware layer here is slow:
// it holds the bridge's listener inside the push right after the push's first value has landed,
// while the worker ticks and signals new data from its own thread. Each signal announces what
// the hardware layer holds at that moment, as a robot program would read it; that must be the
// state before the push or the state after it, never the new mode beside the old enable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/BridgeHarness.h"

namespace bridge_test {
namespace {

// The driver-station flags as the hardware layer holds them.
struct Flags {
  bool enabled = false;
  bool autonomous = false;
  bool test = false;
  bool estop = false;

  bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Flags& flags) {
  return out << (flags.enabled ? "enabled" : "disabled") << (flags.autonomous ? " autonomous" : "")
             << (flags.test ? " test" : "") << (flags.estop ? " e-stopped" : "");
}

Flags FlagsOf(const DriverStationBridge::State& state) {
  return {state.enabled, state.mode == RobotMode::kAutonomous, state.mode == RobotMode::kTest,
          state.estop};
}

bool IsFlagCall(const HalCall& call) {
  switch (call.function) {
    case Hal::Autonomous:
    case Hal::Test:
    case Hal::Enabled:
    case Hal::EStop:
    case Hal::FmsAttached:
    case Hal::DsAttached:
    case Hal::ControlWord:
      return true;
    default:
      return false;
  }
}

// What the hardware layer holds after `call`.
void Apply(Flags& flags, const HalCall& call) {
  const bool on = call.value != 0;
  const auto word = static_cast<std::uint32_t>(call.value);
  switch (call.function) {
    case Hal::Autonomous:
      flags.autonomous = on;
      break;
    case Hal::Test:
      flags.test = on;
      break;
    case Hal::Enabled:
      flags.enabled = on;
      break;
    case Hal::EStop:
      flags.estop = on;
      break;
    case Hal::ControlWord:
      flags = {(word & HALSIM_CONTROL_ENABLED) != 0, (word & HALSIM_CONTROL_AUTONOMOUS) != 0,
               (word & HALSIM_CONTROL_TEST) != 0, (word & HALSIM_CONTROL_ESTOP) != 0};
      break;
    default:
      break;
  }
}

struct PushCase {
  std::string name;
  Writes before;
  Writes write;
};

std::ostream& operator<<(std::ostream& out, const PushCase& push) { return out << push.name; }

class WholePushTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(WholePushTest, ATickDuringThePushAnnouncesTheStateBeforeOrAfterIt) {
  const PushCase& push = GetParam();
  BridgeHarness harness;
  harness.Write("timing_hz", Num(100));
  harness.Write(push.before);
  const Flags before = FlagsOf(harness.Bridge().GetState());
  ClearHalCalls();

  const std::thread::id listeners = harness.NotificationThread();
  {
    HalGate slowPush(
        [listeners](const HalCall& call) {
          return IsFlagCall(call) && std::this_thread::get_id() == listeners;
        },
        Lands::BeforeTheGate);
    std::vector<korvo::EntryUpdate> batch;
    for (const auto& [key, value] : push.write) {
      batch.push_back({ControlKey(key), value});
    }
    ASSERT_TRUE(harness.Client().Set(batch));
    ASSERT_TRUE(slowPush.WaitUntilEntered(kTimeout));
    // Two ticks of the worker while the listener is held inside the push.
    ASSERT_TRUE(WaitForHalCalls(
        [listeners](const RecordedCalls& calls) {
          const auto held = std::find_if(calls.begin(), calls.end(), [&](const RecordedCall& r) {
            return r.thread == listeners && IsFlagCall(r.call);
          });
          return std::count_if(held, calls.end(), [&](const RecordedCall& r) {
                   return r.thread != listeners && r.call.function == Hal::NewData;
                 }) >= 2;
        },
        kTimeout));
  }
  harness.Sync();
  const Flags after = FlagsOf(harness.Bridge().GetState());
  ASSERT_NE(before, after) << "the write changed nothing";

  Flags held = before;
  std::size_t signals = 0;
  for (const RecordedCall& recorded : GetHalCalls()) {
    Apply(held, recorded.call);
    if (recorded.call.function != Hal::NewData) {
      continue;
    }
    ++signals;
    EXPECT_TRUE(held == before || held == after) << "signal " << signals << " announced " << held
                                                 << ", between " << before << " and " << after;
    EXPECT_FALSE(held.autonomous && held.test) << "two modes at once: " << held;
    EXPECT_FALSE(held.enabled && held.estop) << "enabled under an e-stop: " << held;
  }
  EXPECT_EQ(held, after);
}

INSTANTIATE_TEST_SUITE_P(
    ModeChanges, WholePushTest,
    ::testing::Values(
        PushCase{"AutonomousToTestWhileEnabled",
                 {{"mode/auto?", Bool(true)}, {"mode/enabled?", Bool(true)}},
                 {{"mode/test?", Bool(true)}}},
        PushCase{"TestToAutonomousWhileEnabled",
                 {{"mode/test?", Bool(true)}, {"mode/enabled?", Bool(true)}},
                 {{"mode/auto?", Bool(true)}}},
        PushCase{"TeleopToAutonomousWhileEnabled",
                 {{"mode/enabled?", Bool(true)}},
                 {{"mode/auto?", Bool(true)}}},
        PushCase{"TestToTeleopWhileEnabled",
                 {{"mode/test?", Bool(true)}, {"mode/enabled?", Bool(true)}},
                 {{"mode/teleop?", Bool(true)}}},
        PushCase{
            "EStopWhileEnabled", {{"mode/enabled?", Bool(true)}}, {{"mode/estop?", Bool(true)}}},
        PushCase{"EnableInTest", {{"mode/test?", Bool(true)}}, {{"mode/enabled?", Bool(true)}}}),
    [](const ::testing::TestParamInfo<PushCase>& param) { return param.param.name; });

}  // namespace
}  // namespace bridge_test
