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

DriverStationSnapshot Seen(std::optional<bool> enabled, std::optional<bool> autonomous,
                           std::optional<bool> test, std::optional<std::int32_t> station) {
  DriverStationSnapshot s;
  s.enabled = enabled;
  s.autonomous = autonomous;
  s.test = test;
  s.allianceStationId = station;
  return s;
}

TEST(RobotProgramDescribeTest, LineShowsWhatTheRobotSees) {
  DriverStationSnapshot full = Seen(true, false, false, 0);
  full.estop = false;
  full.fmsAttached = false;
  full.dsAttached = true;
  DriverStationSnapshot ticked = full;
  ticked.matchTime = 1234.5;
  ticked.newDataCount = 99;
  const std::string teleopRed1 =
      "robot: enabled=true mode=teleoperated estop=false fms_attached=false ds_attached=true "
      "station=red 1";
  const std::vector<DescribeCase> cases = {
      {"nothing set",
       {},
       "robot: enabled=unset mode=unset estop=unset fms_attached=unset ds_attached=unset "
       "station=unset"},
      {"everything set", full, teleopRed1},
      {"match time and count are not shown", ticked, teleopRed1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeDriverStation(c.snapshot), c.expected);
  }
}

TEST(RobotProgramDescribeTest, ModeFollowsTheFlagsThatAreSet) {
  const std::vector<std::pair<DriverStationSnapshot, std::string>> cases = {
      {Seen({}, {}, {}, {}), "mode=unset"},
      {Seen({}, false, false, {}), "mode=teleoperated"},
      {Seen({}, false, {}, {}), "mode=teleoperated"},
      {Seen({}, true, false, {}), "mode=autonomous"},
      {Seen({}, {}, true, {}), "mode=test"},
      {Seen({}, true, true, {}), "mode=autonomous+test"},
  };
  for (const auto& [snapshot, mode] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_NE(DescribeDriverStation(snapshot).find(" " + mode + " "), std::string::npos);
  }
}

TEST(RobotProgramDescribeTest, AllianceStationIdsMapToColourAndNumber) {
  const std::vector<std::pair<std::optional<std::int32_t>, std::string>> cases = {
      {0, "red 1"},  {1, "red 2"},  {2, "red 3"},       {3, "blue 1"},        {4, "blue 2"},
      {5, "blue 3"}, {{}, "unset"}, {6, "invalid (6)"}, {-1, "invalid (-1)"},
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

  void StartRobot() {
    m_robot = std::make_unique<RobotProgram>(m_instance, [this](const std::string& line) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(line);
    });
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

  double PublishedCount() {
    auto value = korvo::GetEntryValue(korvo::GetEntry(m_instance, "/halsim/ds/new_data_count"));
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
  const std::string rest = " estop=unset fms_attached=unset ds_attached=unset station=blue 3";
  const std::vector<std::string> expected = {
      "robot: enabled=false mode=autonomous" + rest,
      "robot: enabled=true mode=autonomous" + rest,
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(RobotProgramTest, PublishesTheFieldsThatAreSetWithTheirTypes) {
  StartRobot();
  HALSIM_SetDriverStationEnabled(1);
  HALSIM_SetDriverStationAllianceStationId(2);
  HALSIM_SetDriverStationMatchTime(3.5);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(WaitForPublishedCount(1));
  auto published = Published();
  std::vector<std::string> keys;
  for (const auto& [key, value] : published) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/halsim/ds/alliance_station_id", "/halsim/ds/enabled",
                                            "/halsim/ds/match_time", "/halsim/ds/new_data_count"}));

  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationTest(0);
  HALSIM_SetDriverStationEStop(1);
  HALSIM_SetDriverStationFmsAttached(0);
  HALSIM_SetDriverStationDsAttached(1);
  HALSIM_SetDriverStationEnabled(0);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(WaitForPublishedCount(2));
  published = Published();
  const std::map<std::string, korvo::Value> expected = {
      {"/halsim/ds/enabled", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/autonomous", *korvo::Value::MakeBoolean(true)},
      {"/halsim/ds/test", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/estop", *korvo::Value::MakeBoolean(true)},
      {"/halsim/ds/fms_attached", *korvo::Value::MakeBoolean(false)},
      {"/halsim/ds/ds_attached", *korvo::Value::MakeBoolean(true)},
      {"/halsim/ds/alliance_station_id", *korvo::Value::MakeDouble(2)},
      {"/halsim/ds/match_time", *korvo::Value::MakeDouble(3.5)},
      {"/halsim/ds/new_data_count", *korvo::Value::MakeDouble(2)},
  };
  EXPECT_EQ(published.size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(published.count(key));
    EXPECT_EQ(*published[key], value);
  }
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
