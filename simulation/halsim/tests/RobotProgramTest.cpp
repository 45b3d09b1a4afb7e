// The host's robot program: its change lines and what it publishes, on an isolated instance.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RobotProgram.h"
#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace halsim {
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

struct DescribeCase {
  std::string name;
  DriverStationSnapshot snapshot;
  std::string expected;
};

DriverStationSnapshot Seen(bool enabled, bool autonomous, bool test, std::int32_t station) {
  DriverStationSnapshot s;
  s.enabled = enabled;
  s.autonomous = autonomous;
  s.test = test;
  s.allianceStationId = station;
  return s;
}

TEST(RobotProgramDescribeTest, LineShowsWhatTheRobotSees) {
  DriverStationSnapshot full = Seen(true, false, false, 4);
  full.estop = true;
  full.fmsAttached = true;
  full.dsAttached = true;
  DriverStationSnapshot ticked = full;
  ticked.matchTime = 1234.5;
  ticked.newDataCount = 99;
  const std::string teleopBlue2 =
      "robot: enabled=true mode=teleoperated estop=true fms_attached=true ds_attached=true "
      "station=blue 2";
  const DriverStationSnapshot defaults;
  const std::vector<DescribeCase> cases = {
      {"defaults", defaults,
       "robot: enabled=false mode=teleoperated estop=false fms_attached=false ds_attached=false "
       "station=red 1"},
      {"everything set", full, teleopBlue2},
      {"match time and count are not shown", ticked, teleopBlue2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeDriverStation(c.snapshot), c.expected);
  }
}

TEST(RobotProgramDescribeTest, ModeFollowsTheFlags) {
  const std::vector<std::pair<DriverStationSnapshot, std::string>> cases = {
      {Seen(false, false, false, 0), "mode=teleoperated"},
      {Seen(false, true, false, 0), "mode=autonomous"},
      {Seen(false, false, true, 0), "mode=test"},
      {Seen(false, true, true, 0), "mode=autonomous+test"},
  };
  for (const auto& [snapshot, mode] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_NE(DescribeDriverStation(snapshot).find(" " + mode + " "), std::string::npos);
  }
}

TEST(RobotProgramDescribeTest, MatchTypesHaveTheirNames) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "none"},        {1, "practice"},    {2, "qualification"},
      {3, "elimination"}, {4, "invalid (4)"}, {-1, "invalid (-1)"},
  };
  for (const auto& [type, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(DescribeMatchType(type), shown);
  }
}

TEST(RobotProgramDescribeTest, AllianceStationIdsMapToColourAndNumber) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "red 1"},  {1, "red 2"},  {2, "red 3"},       {3, "blue 1"},
      {4, "blue 2"}, {5, "blue 3"}, {6, "invalid (6)"}, {-1, "invalid (-1)"},
  };
  for (const auto& [id, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(DescribeAllianceStation(id), shown);
  }
}

class RobotProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverStationData();
    m_instance = korvo::CreateInstance();
    ASSERT_NE(m_instance, 0u);
  }
  void TearDown() override {
    m_robot.reset();
    korvo::DestroyInstance(m_instance);
    ResetDriverStationData();
  }

  void StartRobot(std::chrono::milliseconds publishPeriod = RobotProgram::kPublishPeriod) {
    m_robot = std::make_unique<RobotProgram>(
        m_instance,
        [this](const std::string& line) {
          std::lock_guard lock(m_mutex);
          m_lines.push_back(line);
        },
        publishPeriod);
    m_robot->Start();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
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
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::unique_ptr<RobotProgram> m_robot;
};

void Signal(int times) {
  for (int i = 0; i < times; ++i) {
    HALSIM_SetDriverStationMatchTime(i);
    HALSIM_NotifyDriverStationNewData();
  }
}

TEST_F(RobotProgramTest, PrintsALineOnlyWhenWhatItSeesChanges) {
  HALSIM_SetDriverStationEnabled(0);
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationTest(0);
  HALSIM_SetDriverStationAllianceStationId(5);
  Signal(3);  // before the program starts: it sees this data at once
  StartRobot();
  Signal(10);
  ASSERT_TRUE(WaitForPublishedCount(13));
  HALSIM_SetDriverStationEnabled(1);
  Signal(10);
  ASSERT_TRUE(WaitForPublishedCount(23));
  const std::string rest = " estop=false fms_attached=false ds_attached=false station=blue 3";
  const std::vector<std::string> expected = {
      "robot: enabled=false mode=autonomous" + rest,
      "robot: enabled=true mode=autonomous" + rest,
  };
  EXPECT_EQ(Lines(), expected);
}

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
  }
  return defaults;
}

const Expected kDefaults = Defaults();

void ExpectPublished(const std::map<std::string, std::shared_ptr<korvo::Value>>& published,
                     const Expected& expected) {
  EXPECT_EQ(published.size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    const auto found = published.find(key);
    ASSERT_NE(found, published.end());
    EXPECT_EQ(*found->second, value);
  }
}

TEST_F(RobotProgramTest, PublishesEveryFieldAtTheStartWithItsDefault) {
  StartRobot();
  ASSERT_TRUE(Eventually([&] { return Published().size() == kDefaults.size(); }));
  ExpectPublished(Published(), kDefaults);
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  EXPECT_EQ(Lines().front(),
            "robot: enabled=false mode=teleoperated estop=false fms_attached=false "
            "ds_attached=false station=red 1");
}

TEST_F(RobotProgramTest, PublishesEveryFieldWithItsType) {
  StartRobot();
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
TEST_F(RobotProgramTest, PublishesTheStateAtOnceAndTheTickingFieldsOncePerPeriod) {
  StartRobot(std::chrono::hours(1));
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
  m_robot->Stop();
  EXPECT_EQ(*PublishedValue("/halsim/ds/match_time"), *korvo::Value::MakeDouble(20));
  EXPECT_EQ(PublishedCount(), 1);
}

// A slot's values are published as soon as they change, with their types; a line is printed
// only when the slot's shape changes.
TEST_F(RobotProgramTest, PublishesJoysticksAtOnceAndReportsTheirShapes) {
  StartRobot(std::chrono::hours(1));
  ASSERT_TRUE(WaitForPublishedCount(0));
  const double axes[] = {0.5, -0.25, 0, 0, 1, -1};
  const std::int32_t povs[] = {90};
  HALSIM_SetJoystickAxes(0, axes, 6);
  HALSIM_SetJoystickButtons(0, 0b10, 2);
  HALSIM_SetJoystickPovs(0, povs, 1);
  HALSIM_SetJoystickName(0, "Pad", 3);
  HALSIM_NotifyDriverStationNewData();
  const auto name = [&] { return PublishedValue("/halsim/ds/joystick/0/name"); };
  ASSERT_TRUE(Eventually([&] { return *name() == *korvo::Value::MakeString("Pad"); }));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/axes"),
            *korvo::Value::MakeDoubleArray({0.5, -0.25, 0, 0, 1, -1}));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/buttons"),
            *korvo::Value::MakeBooleanArray({false, true}));
  EXPECT_EQ(*PublishedValue("/halsim/ds/joystick/0/povs"), *korvo::Value::MakeDoubleArray({90}));

  // New values of the same shape: published, no line.
  const double moved[] = {1, 1, 1, 1, 1, 1};
  HALSIM_SetJoystickAxes(0, moved, 6);
  HALSIM_NotifyDriverStationNewData();
  const auto axesEntry = [&] { return PublishedValue("/halsim/ds/joystick/0/axes"); };
  ASSERT_TRUE(Eventually([&] {
    return *axesEntry() == *korvo::Value::MakeDoubleArray({1, 1, 1, 1, 1, 1});
  }));
  // Another slot's shape changes: one line for it.
  HALSIM_SetJoystickAxes(4, moved, 2);
  HALSIM_NotifyDriverStationNewData();
  const auto slotFour = [&] { return PublishedValue("/halsim/ds/joystick/4/axes"); };
  ASSERT_TRUE(Eventually([&] { return *slotFour() == *korvo::Value::MakeDoubleArray({1, 1}); }));

  std::vector<std::string> joystickLines;
  for (const std::string& line : Lines()) {
    if (line.starts_with("robot: joystick")) joystickLines.push_back(line);
  }
  EXPECT_EQ(joystickLines, (std::vector<std::string>{
                               "robot: joystick 0: axes=6 buttons=2 povs=1 name=\"Pad\"",
                               "robot: joystick 4: axes=2 buttons=0 povs=0 name=\"\"",
                           }));
}

TEST_F(RobotProgramTest, PublishesAtMostTenTimesASecond) {
  korvo::Peer peer(m_instance);
  ASSERT_TRUE(peer.IsAttached());
  const auto start = std::chrono::steady_clock::now();
  StartRobot();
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
  const auto periods = (signalled - start) / RobotProgram::kPublishPeriod;
  EXPECT_LE(batches, periods + 2) << "over " << periods << " publishing periods";
}

}  // namespace
}  // namespace halsim
