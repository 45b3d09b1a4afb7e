// Start-up, repeated start-up, a worker that cannot start, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "support/BridgeHarness.h"
#include "support/ThreadStartFailure.h"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

// The entries are filled before the bridge starts, and the start must overwrite the ones the
// bridge owns, whether the old value has the wrong type or just differs from the default.
TEST(StartUpTest, DefaultsReplaceWhatTheEntriesHeld) {
  BridgeHarness harness(false);
  // A string in timing_hz is unusable anyway, but true in mode/enabled? is a well-typed value, so
  // a start that kept valid old values would fail here. mode/test? is left out on purpose of this
  // list and must still hold its default afterwards.
  Writes stale = {{"timing_hz", Str("fast")},
                  {"mode/teleop?", Bool(false)},
                  {"mode/auto?", Num(1)},
                  {"mode/enabled?", Bool(true)},
                  {"mode/estop?", Bool(true)},
                  {"alliance/station", Num(2)},
                  {"alliance/red?", Str("blue")},
                  {"fms?", Bool(true)},
                  {"ds?", Str("no")},
                  {"match/game_message", Str("LRL")},
                  {"match/event_name", Num(3)},
                  {"match/match_type", Str("elimination")},
                  {"match/match_number", Num(12)},
                  {"match/replay_number", Str("2")},
                  {"other", Str("kept")},
                  {"alliance/extra", Num(7)}};
  // The last two entries, other and alliance/extra, keep their stale values: the start may not
  // touch keys it does not own, even one that sits beside its own under alliance/.
  Writes defaults = {{"timing_hz", Num(50)},
                     {"mode/teleop?", Bool(true)},
                     {"mode/auto?", Bool(false)},
                     {"mode/test?", Bool(false)},
                     {"mode/enabled?", Bool(false)},
                     {"mode/estop?", Bool(false)},
                     {"alliance/station", Num(1)},
                     {"alliance/red?", Bool(true)},
                     {"fms?", Bool(false)},
                     {"ds?", Bool(true)},
                     {"match/game_message", Str("")},
                     {"match/event_name", Str("")},
                     {"match/match_type", Str("none")},
                     {"match/match_number", Num(0)},
                     {"match/replay_number", Num(0)},
                     {"other", Str("kept")},
                     {"alliance/extra", Num(7)}};
  // Slots 0 to 5 get the same stale and default values, so a start that leaves out one slot shows
  // up under that slot's prefix. The buttons entry also changes type, from a number to an empty
  // boolean array.
  for (int slot = 0; slot < 6; ++slot) {
    const std::string prefix = "joystick/" + std::to_string(slot) + "/";
    stale.emplace_back(prefix + "axes", korvo::Value::MakeDoubleArray({0.5, -0.5}));
    stale.emplace_back(prefix + "buttons", Num(1));
    stale.emplace_back(prefix + "povs", korvo::Value::MakeDoubleArray({90}));
    stale.emplace_back(prefix + "name", Str("Old pad"));
    stale.emplace_back(prefix + "gamepad?", Bool(true));
    stale.emplace_back(prefix + "type", Str("pad"));
    stale.emplace_back(prefix + "axis_types", korvo::Value::MakeDoubleArray({1, 2}));
    defaults.emplace_back(prefix + "axes", korvo::Value::MakeDoubleArray({}));
    defaults.emplace_back(prefix + "buttons", korvo::Value::MakeBooleanArray({}));
    defaults.emplace_back(prefix + "povs", korvo::Value::MakeDoubleArray({}));
    defaults.emplace_back(prefix + "name", Str(""));
    defaults.emplace_back(prefix + "gamepad?", Bool(false));
    defaults.emplace_back(prefix + "type", Num(0));
    defaults.emplace_back(prefix + "axis_types", korvo::Value::MakeDoubleArray({}));
  }
  harness.Write(stale);
  // Cleared between the stale writes and the start, so the check for listener calls at the end
  // sees only what the start itself caused.
  ClearHalCalls();
  ASSERT_TRUE(harness.InitializeBridge());

  for (const auto& [key, expected] : defaults) {
    const ValuePtr table = harness.TableValue(key);
    const ValuePtr client = harness.ClientValue(key);
    EXPECT_TRUE(table && *table == *expected) << key << ": the table holds " << Describe(table);
    EXPECT_TRUE(client && *client == *expected) << key << ": the client holds " << Describe(client);
  }
  ExpectTableAgreesWithBridge(harness);
  // Writing the defaults called no listener.
  EXPECT_TRUE(harness.ListenerCalls().empty());
}

TEST(StartUpTest, OnlyNewDataReachesTheSimulatorBeforeAClientWrites) {
  BridgeHarness harness(false);
  ClearHalCalls();
  ASSERT_TRUE(harness.InitializeBridge());
  // At the default 50 Hz, five ticks take about 100 ms, in which a control word or station id sent
  // without a client's write would be recorded.
  ASSERT_TRUE(harness.WaitForWorkerTicks(5));
  for (const RecordedCall& recorded : GetHalCalls()) {
    EXPECT_EQ(recorded.call.function, Hal::NewData) << recorded.call;
  }
}

// The worker's threads that sent new-data signals among `calls`.
std::set<std::thread::id> WorkerThreads(const RecordedCalls& calls) {
  // A set keeps a thread once however often it ticked, so its size is the number of different
  // workers seen.
  std::set<std::thread::id> threads;
  for (const RecordedCall& recorded : calls) {
    if (recorded.call.function == Hal::NewData) {
      threads.insert(recorded.thread);
    }
  }
  return threads;
}

TEST(StartUpTest, SecondInitializeStartsAndRegistersNothingNew) {
  BridgeHarness harness;
  // Station 2 differs from the default 1, so a second start that published the defaults again
  // would be seen as a 1 in the table.
  harness.Write("alliance/station", Num(2));
  EXPECT_TRUE(harness.Bridge().Initialize(korvo::KorvoInstance(harness.Instance())));
  harness.Sync();
  // Nothing was published again.
  EXPECT_EQ(*harness.TableValue("alliance/station"), *Num(2));

  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  // The comparison is of the whole list: had the second start registered the listeners again, the
  // one write would give the push twice.
  EXPECT_EQ(harness.ListenerCalls(), PushCalls(0, true, false));
  // Ten ticks leave a second worker time to send a signal of its own, which would add another
  // thread id to the set.
  ASSERT_TRUE(harness.WaitForWorkerTicks(10));
  EXPECT_EQ(WorkerThreads(harness.WorkerCalls()).size(), 1u);
}

TEST(WorkerStartTest, FailureIsReportedAndTheListenersKeepWorking) {
  BridgeHarness harness(false);
  ::testing::internal::CaptureStderr();
  // Starts as true so that the later check can pass only through the value the start returned.
  bool started = true;
  {
    // The failure lasts only for this block. It must be gone before the second start below, which
    // needs a real thread.
    ThreadStartFailure failure;
    started = harness.InitializeBridge();
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  EXPECT_NE(errors.find("DriverStationKorvo: cannot start the tick thread"), std::string::npos)
      << errors;

  ClearHalCalls();
  harness.Write("mode/enabled?", Bool(true));
  // The start returned false, yet the write still reaches the simulator: listeners are in place
  // before the thread is tried and are not taken down when it fails.
  EXPECT_EQ(harness.ListenerCalls(), PushCalls(0, true, false));
  harness.Sync();
  EXPECT_TRUE(harness.WorkerCalls().empty()) << "a worker runs";

  // A later start finds the table and listeners in place and starts only the worker.
  EXPECT_TRUE(harness.Bridge().Initialize(korvo::KorvoInstance(harness.Instance())));
  EXPECT_TRUE(harness.WaitForWorkerTicks(1));
  ExpectTableAgreesWithBridge(harness);
}

// An instance that was destroyed, or never existed, is a failure, reported as such; nothing
// is registered and no worker runs. A later start on a real instance then works.
TEST(StartUpTest, InstanceThatDoesNotExistIsAFailure) {
  // The harness only lends its real instance for the last step; the bridge under test is the
  // separate local one.
  BridgeHarness harness(false);
  const korvo::InstanceHandle gone = korvo::CreateInstance();
  korvo::DestroyInstance(gone);
  DriverStationBridge bridge;
  ClearHalCalls();
  for (const korvo::InstanceHandle instance : {gone, korvo::InstanceHandle(0)}) {
    SCOPED_TRACE(instance);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(bridge.Initialize(korvo::KorvoInstance(instance)));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("DriverStationKorvo: no table-service instance"), std::string::npos)
        << errors;
  }
  // A worker at the default 50 Hz would tick about every 20 ms, so 50 ms is enough for one to
  // betray itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(GetHalCalls().empty()) << "a worker runs";

  // The same bridge object is used again: a start that failed leaves it able to start, whereas
  // Stop is final.
  EXPECT_TRUE(bridge.Initialize(korvo::KorvoInstance(harness.Instance())));
  harness.Sync();
  const ValuePtr timing = harness.TableValue("timing_hz");
  EXPECT_TRUE(timing && *timing == *Num(50)) << Describe(timing);
}

// One way of ending the bridge. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct StopCase {
  const char* name;
  std::function<void(BridgeHarness&)> stop;
};

// Only the parameterised test uses this fixture. The plain tests below share its name but form a
// suite of their own, as GoogleTest puts the prefix Ways/ before this one.
class StopTest : public ::testing::TestWithParam<StopCase> {};

// Stopping cuts the worker's sleep short, and neither the worker nor a listener calls the HAL
// simulator afterwards.
TEST_P(StopTest, EndsTheWorkerAndTheListeners) {
  BridgeHarness harness;
  // 1 Hz is the lowest rate the bridge accepts and so gives the longest sleep to interrupt.
  harness.Write("timing_hz", Num(1));
  ClearHalCalls();
  ASSERT_TRUE(harness.WaitForWorkerTicks(1));
  // The worker has begun a 1000 ms sleep.
  const auto start = std::chrono::steady_clock::now();
  GetParam().stop(harness);
  // The limit lies under the 1000 ms sleep: a stop that waited for the worker to wake by itself
  // would take nearly the full second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "the sleep was not cut short";
  ClearHalCalls();

  harness.Write("mode/enabled?", Bool(true));
  // A listener still at work would clamp 9 to 3 and write that back, so finding 9 in the table
  // shows that none ran.
  harness.Write("alliance/station", Num(9));
  EXPECT_EQ(GetHalCalls().size(), 0u);
  EXPECT_EQ(*harness.TableValue("alliance/station"), *Num(9));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StopTest,
    ::testing::Values(StopCase{"Stop", [](BridgeHarness& harness) { harness.Bridge().Stop(); }},
                      StopCase{"Destroy", [](BridgeHarness& harness) { harness.DestroyBridge(); }}),
    [](const ::testing::TestParamInfo<StopCase>& stop) { return std::string(stop.param.name); });

// The second Stop must do nothing, and the start after it must return false without registering
// listeners, so the write that follows reaches no one.
TEST(StopTest, StoppedBridgeDoesNotStartAgain) {
  BridgeHarness harness;
  harness.Bridge().Stop();
  harness.Bridge().Stop();
  ClearHalCalls();
  EXPECT_FALSE(harness.Bridge().Initialize(korvo::KorvoInstance(harness.Instance())));
  harness.Write("mode/enabled?", Bool(true));
  EXPECT_TRUE(GetHalCalls().empty());
}

// Stop has neither a worker nor listeners to end here, and still counts: the start after it is
// refused.
TEST(StopTest, SafeWithoutInitialize) {
  DriverStationBridge bridge;
  bridge.Stop();
  bridge.Stop();
  EXPECT_FALSE(bridge.Initialize());
}

}  // namespace
}  // namespace bridge_test
