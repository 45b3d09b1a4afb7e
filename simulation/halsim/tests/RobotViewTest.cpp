// The robot's view under /halsim/ds/: what it publishes and when, on an isolated instance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RobotView.h"
#include "halsim/ClockControl.h"
#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace halsim::detail {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RobotViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverStationData();
    m_instance = korvo::CreateInstance();
    ASSERT_NE(m_instance, 0u);
  }
  void TearDown() override {
    m_view.reset();
    korvo::DestroyInstance(m_instance);
    ResetDriverStationData();
  }

  void StartView(std::chrono::milliseconds tickingPeriod = kViewTickingPeriod) {
    m_view = std::make_unique<RobotView>(m_instance, tickingPeriod);
    m_view->Start();
  }

  std::map<std::string, std::shared_ptr<korvo::Value>> Published() {
    std::map<std::string, std::shared_ptr<korvo::Value>> published;
    for (auto& entry : korvo::GetEntries(m_instance, "/halsim/ds/")) {
      published[entry.key] = entry.value;
    }
    return published;
  }

  std::shared_ptr<korvo::Value> PublishedValue(std::string_view key) {
    return korvo::GetEntryValue(korvo::GetEntry(m_instance, key));
  }

  double PublishedCount() {
    auto value = PublishedValue("/halsim/ds/new_data_count");
    return value ? value->GetDouble() : -1;
  }

  bool WaitForPublishedCount(double count) {
    return Eventually([&] { return PublishedCount() == count; });
  }

  korvo::InstanceHandle m_instance = 0;
  std::unique_ptr<RobotView> m_view;
};

using Expected = std::map<std::string, korvo::Value>;

// What a robot controller shows before any driver station has spoken.
Expected Defaults() {
  Expected defaults = {
      {"/halsim/ds/enabled", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/autonomous", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/test", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/estop", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/fms_attached", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/ds_attached", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/alliance_station_id", *korvo::Value::MakeDouble(0)},
      {"/halsim/ds/game_message", *korvo::Value::MakeString("")},
      {"/halsim/ds/event_name", *korvo::Value::MakeString("")},
      {"/halsim/ds/match_type", *korvo::Value::MakeString("none")},
      {"/halsim/ds/match_number", *korvo::Value::MakeDouble(0)},
      {"/halsim/ds/replay_number", *korvo::Value::MakeDouble(0)},
      {"/halsim/ds/match_time", *korvo::Value::MakeDouble(0)},
      {"/halsim/ds/new_data_count", *korvo::Value::MakeDouble(0)},
  };
  for (int slot = 0; slot < 6; ++slot) {
    const std::string prefix = "/halsim/ds/joystick/" + std::to_string(slot) + "/";
    defaults.emplace(prefix + "axes", *korvo::Value::MakeDoubleArray({}));
    defaults.emplace(prefix + "buttons", *korvo::Value::MakeBooleanArray({}));
    defaults.emplace(prefix + "povs", *korvo::Value::MakeDoubleArray({}));
    defaults.emplace(prefix + "name", *korvo::Value::MakeString(""));
    defaults.emplace(prefix + "gamepad", *korvo::Value::MakeBoolean(false));
    defaults.emplace(prefix + "type", *korvo::Value::MakeDouble(0));
    defaults.emplace(prefix + "axis_types", *korvo::Value::MakeDoubleArray({}));
    defaults.emplace(prefix + "rumble", *korvo::Value::MakeDoubleArray({0, 0}));
    defaults.emplace(prefix + "outputs", *korvo::Value::MakeDouble(0));
  }
  return defaults;
}

const Expected kDefaults = Defaults();

// The host's time, /halsim/ds/sim_time_ms, is whatever it was; every other entry is as
// expected.
void ExpectPublished(std::map<std::string, std::shared_ptr<korvo::Value>> published,
                     const Expected& expected) {
  const auto time = published.find("/halsim/ds/sim_time_ms");
  ASSERT_NE(time, published.end());
  EXPECT_TRUE(time->second->IsDouble() && time->second->GetDouble() >= 0);
  published.erase(time);
  EXPECT_EQ(published.size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    const auto found = published.find(key);
    ASSERT_NE(found, published.end());
    EXPECT_EQ(*found->second, value);
  }
}

// Before Start() returns: there is no moment when a client could see the view incomplete.
TEST_F(RobotViewTest, PublishesEveryFieldAtTheStartWithItsDefault) {
  StartView();
  ExpectPublished(Published(), kDefaults);
}

TEST_F(RobotViewTest, PublishesEveryFieldWithItsType) {
  StartView();
  ASSERT_TRUE(WaitForPublishedCount(0));
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationTest(0);
  HALSIM_SetDriverStationEStop(1);
  HALSIM_SetDriverStationFmsAttached(1);
  HALSIM_SetDriverStationDsAttached(1);
  HALSIM_SetDriverStationEnabled(0);
  HALSIM_SetDriverStationAllianceStationId(5);
  HALSIM_SetDriverStationMatchTime(3.5);
  HALSIM_SetDriverStationGameMessage("LRL", 3);
  HALSIM_SetDriverStationEventName("Home field", 10);
  HALSIM_SetDriverStationMatchType(HALSIM_MATCH_TYPE_QUALIFICATION);
  HALSIM_SetDriverStationMatchNumber(42);
  HALSIM_SetDriverStationReplayNumber(2);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(WaitForPublishedCount(1));
  Expected expected = kDefaults;
  expected.insert_or_assign("/halsim/ds/game_message", *korvo::Value::MakeString("LRL"));
  expected.insert_or_assign("/halsim/ds/event_name", *korvo::Value::MakeString("Home field"));
  expected.insert_or_assign("/halsim/ds/match_type", *korvo::Value::MakeString("qualification"));
  expected.insert_or_assign("/halsim/ds/match_number", *korvo::Value::MakeDouble(42));
  expected.insert_or_assign("/halsim/ds/replay_number", *korvo::Value::MakeDouble(2));
  expected.insert_or_assign("/halsim/ds/autonomous", *korvo::Value::MakeBoolean(true));
  expected.insert_or_assign("/halsim/ds/estop", *korvo::Value::MakeBoolean(true));
  expected.insert_or_assign("/halsim/ds/fms_attached", *korvo::Value::MakeBoolean(true));
  expected.insert_or_assign("/halsim/ds/ds_attached", *korvo::Value::MakeBoolean(true));
  expected.insert_or_assign("/halsim/ds/alliance_station_id", *korvo::Value::MakeDouble(5));
  expected.insert_or_assign("/halsim/ds/match_time", *korvo::Value::MakeDouble(3.5));
  expected.insert_or_assign("/halsim/ds/new_data_count", *korvo::Value::MakeDouble(1));
  ExpectPublished(Published(), expected);
}

// With a publishing period far longer than the test, only the fields that change on every
// tick wait for it: the state shows as soon as the program wakes on the new-data signal.
TEST_F(RobotViewTest, PublishesTheStateAtOnceAndTheTickingFieldsOncePerPeriod) {
  StartView(std::chrono::hours(1));
  ASSERT_TRUE(WaitForPublishedCount(0));
  HALSIM_SetDriverStationEnabled(1);
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationAllianceStationId(4);
  HALSIM_SetDriverStationMatchTime(20);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(Eventually([&] {
    const auto station = PublishedValue("/halsim/ds/alliance_station_id");
    return station && station->GetDouble() == 4;
  }));
  EXPECT_EQ(*PublishedValue("/halsim/ds/enabled"), *korvo::Value::MakeBoolean(true));
  EXPECT_EQ(*PublishedValue("/halsim/ds/autonomous"), *korvo::Value::MakeBoolean(true));
  EXPECT_EQ(*PublishedValue("/halsim/ds/match_time"), *korvo::Value::MakeDouble(0));
  EXPECT_EQ(PublishedCount(), 0);

  // What it saw last is published when it stops.
  m_view->Stop();
  EXPECT_EQ(*PublishedValue("/halsim/ds/match_time"), *korvo::Value::MakeDouble(20));
  EXPECT_EQ(PublishedCount(), 1);
}

// A slot's values are published as soon as they change, with their types.
TEST_F(RobotViewTest, PublishesJoysticksAtOnce) {
  StartView(std::chrono::hours(1));
  ASSERT_TRUE(WaitForPublishedCount(0));
  const double axes[] = {0.5, -0.25, 0, 0, 1, -1};
  const std::int32_t povs[] = {90};
  HALSIM_SetJoystickAxes(0, axes, 6);
  HALSIM_SetJoystickButtons(0, 0b10, 2);
  HALSIM_SetJoystickPovs(0, povs, 1);
  const std::int32_t axisTypes[] = {1, 2, 0, 0, 3, 255};
  HALSIM_SetJoystickName(0, "Pad", 3);
  HALSIM_SetJoystickIsGamepad(0, 1);
  HALSIM_SetJoystickType(0, 21);
  HALSIM_SetJoystickAxisTypes(0, axisTypes, 6);
  HALSIM_NotifyDriverStationNewData();
  const auto name = [&] { return PublishedValue("/halsim/ds/joystick/0/name"); };
  ASSERT_TRUE(Eventually([&] { return *name() == *korvo::Value::MakeString("Pad"); }));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/axes"),
            *korvo::Value::MakeDoubleArray({0.5, -0.25, 0, 0, 1, -1}));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/buttons"),
            *korvo::Value::MakeBooleanArray({false, true}));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/povs"), *korvo::Value::MakeDoubleArray({90}));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/gamepad"), *korvo::Value::MakeBoolean(true));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/type"), *korvo::Value::MakeDouble(21));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/axis_types"),
            *korvo::Value::MakeDoubleArray({1, 2, 0, 0, 3, 255}));

  // New values of the same shape: published, no line.
  const double moved[] = {1, 1, 1, 1, 1, 1};
  HALSIM_SetJoystickAxes(0, moved, 6);
  HALSIM_NotifyDriverStationNewData();
  const auto axesEntry = [&] { return PublishedValue("/halsim/ds/joystick/0/axes"); };
  ASSERT_TRUE(Eventually([&] {
    return *axesEntry() == *korvo::Value::MakeDoubleArray({1, 1, 1, 1, 1, 1});
  }));
  HALSIM_SetJoystickAxes(4, moved, 2);
  HALSIM_NotifyDriverStationNewData();
  const auto slotFour = [&] { return PublishedValue("/halsim/ds/joystick/4/axes"); };
  ASSERT_TRUE(Eventually([&] { return *slotFour() == *korvo::Value::MakeDoubleArray({1, 1}); }));
}

// One change of the driver station reaches a client whole, even with flushes from elsewhere
// (the instance's own, another part's) falling at any moment: a slot's axes and POVs, changed
// together, are never seen apart.
TEST_F(RobotViewTest, PublishesEachChangeAsOne) {
  // Change i moves the axis to p / 512 (exact in a double) and the POV to p degrees, with p
  // from 1 to 359 and round again.
  constexpr int kChanges = 5000;
  const auto pov = [](int change) { return (change - 1) % 359 + 1; };
  StartView(std::chrono::hours(1));
  korvo::Peer observer(m_instance);
  std::atomic<bool> done{false};
  std::atomic<bool> allWritten{false};
  std::thread flusher([&] {
    while (!done) korvo::Flush(m_instance);
  });
  std::thread driverStation([&] {
    const auto axes = [&] { return PublishedValue("/halsim/ds/joystick/0/axes"); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 1; i <= kChanges && !done; ++i) {
      const std::int32_t degrees = pov(i);
      const double value = degrees / 512.0;
      HALSIM_SetJoystickAxes(0, &value, 1);
      HALSIM_SetJoystickPovs(0, &degrees, 1);
      HALSIM_NotifyDriverStationNewData();
      // The next change once this one is out, so that each is published on its own.
      while (!done && *axes() != *korvo::Value::MakeDoubleArray({value}) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    allWritten = true;
  });
  // The change each entry shows, or 0 before the first.
  std::map<std::string, double> seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(allWritten && seen["povs"] == pov(kChanges)) &&
         std::chrono::steady_clock::now() < deadline) {
    for (auto& change : observer.WaitForChanges(100ms)) {
      const auto& values = change.value->GetDoubleArray();
      if (change.key == "/halsim/ds/joystick/0/axes" && !values.empty()) {
        seen["axes"] = values[0] * 512;
      } else if (change.key == "/halsim/ds/joystick/0/povs" && !values.empty()) {
        seen["povs"] = values[0];
      }
    }
    if (seen["axes"] != seen["povs"]) break;
  }
  done = true;
  driverStation.join();
  flusher.join();
  EXPECT_EQ(seen["axes"], seen["povs"]) << "a change seen in two parts";
  EXPECT_EQ(seen["povs"], pov(kChanges));
}

// What the robot sends back raises no new-data signal; the view publishes it all the same,
// whatever else changes, and what it saw last when it stops.
TEST_F(RobotViewTest, PublishesTheRobotsJoystickOutputs) {
  StartView(std::chrono::hours(1));
  ASSERT_TRUE(WaitForPublishedCount(0));
  SetJoystickRumble(2, 0.5, 1);
  SetJoystickOutputBits(2, 0x80000005u);
  const auto rumble = [&] { return PublishedValue("/halsim/ds/joystick/2/rumble"); };
  ASSERT_TRUE(Eventually([&] { return *rumble() == *korvo::Value::MakeDoubleArray({0.5, 1}); }));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/2/outputs"),
            *korvo::Value::MakeDouble(0x80000005u));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/rumble"),
            *korvo::Value::MakeDoubleArray({0, 0}));
  SetJoystickRumble(2, 0, 0.25);
  m_view->Stop();
  EXPECT_EQ(*rumble(), *korvo::Value::MakeDoubleArray({0, 0.25}));
}

TEST_F(RobotViewTest, PublishesAtMostTenTimesASecond) {
  korvo::Peer peer(m_instance);
  ASSERT_TRUE(peer.IsAttached());
  const auto start = std::chrono::steady_clock::now();
  StartView();
  constexpr int kSignals = 1000;
  for (int i = 0; i < kSignals; ++i) {
    HALSIM_NotifyDriverStationNewData();
    std::this_thread::sleep_for(1ms);
  }
  const auto signalled = std::chrono::steady_clock::now();

  // Every batch that reaches the peer carries a new count; count the batches until the last.
  int batches = 0;
  double lastCount = 0;
  const auto deadline = signalled + 20s;
  while (lastCount != kSignals && std::chrono::steady_clock::now() < deadline) {
    for (const auto& update : peer.WaitForChanges(100ms)) {
      if (update.key == "/halsim/ds/new_data_count") {
        ++batches;
        lastCount = update.value->GetDouble();
      }
    }
  }
  EXPECT_EQ(lastCount, kSignals);
  // Publishing starts with the program and ends one period after the last signal at the latest.
  const auto periods = (signalled - start) / kViewTickingPeriod;
  EXPECT_LE(batches, periods + 2) << "over " << periods << " publishing periods";
}

// On the manual clock the host's time and the other fields that change all the time keep to
// the period on that clock: paused nothing moves; a step of 250 ms with a period of 100 ms
// publishes the time at 100 and 200 ms, and the match time as it stood then.
class ManualClockViewTest : public RobotViewTest {
 protected:
  void SetUp() override {
    SetClockMode(ClockMode::kManual);
    RobotViewTest::SetUp();
  }
  void TearDown() override {
    RobotViewTest::TearDown();
    SetClockMode(ClockMode::kReal);
  }
};

TEST_F(ManualClockViewTest, PublishesTheHostsTimeOnceAPeriod) {
  StartView(100ms);
  HALSIM_SetDriverStationMatchTime(20);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(WaitForPublishedCount(0));
  EXPECT_EQ(*PublishedValue("/halsim/ds/sim_time_ms"), *korvo::Value::MakeDouble(0));
  StepClock(250ms);
  ASSERT_TRUE(Eventually([] { return !GetClockState().stepping; }));
  EXPECT_EQ(*PublishedValue("/halsim/ds/sim_time_ms"), *korvo::Value::MakeDouble(200));
  EXPECT_EQ(*PublishedValue("/halsim/ds/match_time"), *korvo::Value::MakeDouble(20));
  EXPECT_EQ(*PublishedValue("/halsim/ds/new_data_count"), *korvo::Value::MakeDouble(1));
}

}  // namespace
}  // namespace halsim::detail
