// The host's robot program: its change lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RobotProgram.h"
#include "halsim/DriverStationData.h"

namespace halsim {
namespace {

using namespace std::chrono_literals;

// Polls the condition on the calling thread every 5 ms. The condition is tested before the
// deadline, so one that already holds returns true without a sleep, and false comes only after a
// failed test past the deadline.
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

// Sets only the fields these tests vary; e-stop, attachment, match time and joysticks keep the
// snapshot's defaults.
DriverStationSnapshot Seen(bool enabled, bool autonomous, bool test, std::int32_t station) {
  DriverStationSnapshot s;
  s.enabled = enabled;
  s.autonomous = autonomous;
  s.test = test;
  s.allianceStationId = station;
  return s;
}

TEST(RobotProgramDescribeTest, LineShowsWhatTheRobotSees) {
  // Station id 4 reads as "blue 2", since blue starts at id 3. The mode stays "teleoperated" even
  // with the e-stop set below, because the line shows the two as separate fields.
  DriverStationSnapshot full = Seen(true, false, false, 4);
  full.estop = true;
  full.fmsAttached = true;
  full.dsAttached = true;
  // Differs from the full snapshot only in match time and data count, so both must give the very
  // same line.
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
  // Every row is disabled, yet a mode is still named: the text follows the autonomous and test
  // flags alone. With both set it joins them, where DriverStation::GetMode lets autonomous win.
  const std::vector<std::pair<DriverStationSnapshot, std::string>> cases = {
      {Seen(false, false, false, 0), "mode=teleoperated"},
      {Seen(false, true, false, 0), "mode=autonomous"},
      {Seen(false, false, true, 0), "mode=test"},
      {Seen(false, true, true, 0), "mode=autonomous+test"},
  };
  for (const auto& [snapshot, mode] : cases) {
    SCOPED_TRACE(mode);
    // The spaces on both sides make this a whole-word match; without the trailing one,
    // "mode=autonomous" would also be found in "mode=autonomous+test".
    EXPECT_NE(DescribeDriverStation(snapshot).find(" " + mode + " "), std::string::npos);
  }
}

TEST(RobotProgramDescribeTest, AllianceStationIdsMapToColourAndNumber) {
  // Ids 0 to 2 are red and 3 to 5 blue, numbered from 1 within each colour; an id on either side
  // of that range is shown as invalid with its number.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "red 1"},  {1, "red 2"},  {2, "red 3"},       {3, "blue 1"},
      {4, "blue 2"}, {5, "blue 3"}, {6, "invalid (6)"}, {-1, "invalid (-1)"},
  };
  for (const auto& [id, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(DescribeAllianceStation(id), shown);
  }
}

TEST(RobotProgramDescribeTest, AJoystickNameCannotForgeALineOrReachTheTerminal) {
  // Quotes, backslashes and control characters come out escaped. Valid UTF-8 such as the two bytes
  // of é passes unchanged, while the lone byte 0xff is spelled out as \xff.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pad", "name=\"Pad\""},
      {"x\nrobot: enabled=true mode=autonomous estop=false",
       "name=\"x\\nrobot: enabled=true mode=autonomous estop=false\""},
      {"\x1b]0;owned\a\x1b[2J", "name=\"\\u001b]0;owned\\u0007\\u001b[2J\""},
      {"say \"hi\" \\o/", "name=\"say \\\"hi\\\" \\\\o/\""},
      {"caf\xc3\xa9 \xff", "name=\"caf\xc3\xa9 \\xff\""},
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(shown);
    JoystickData joystick;
    joystick.name = name;
    const std::string line = DescribeJoystick(3, joystick);
    EXPECT_EQ(line, "robot: joystick 3: axes=0 buttons=0 povs=0 " + shown);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

class RobotProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverStationData(); }
  void TearDown() override {
    // The robot goes before the data is reset, so that the reset is not one more change for it to
    // report.
    m_robot.reset();
    ResetDriverStationData();
  }

  void StartRobot() {
    m_robot = std::make_unique<RobotProgram>([this](const std::string& line) {
      // Lines can arrive while the test thread is reading them, so both sides take the mutex.
      std::lock_guard lock(m_mutex);
      m_lines.push_back(line);
    });
    m_robot->Start();
  }

  // Returns a copy made under the lock, which the caller can inspect while further lines are
  // added.
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  bool WaitForLines(std::size_t count) {
    return Eventually([&] { return Lines().size() >= count; });
  }

  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  // Declared last so that it is destroyed first: its callback uses the mutex and the lines above.
  std::unique_ptr<RobotProgram> m_robot;
};

// Gives each signal its own match time, counting from 0 in each call: Signal(3) sends 0, 1 and 2.
void Signal(int times) {
  for (int i = 0; i < times; ++i) {
    HALSIM_SetDriverStationMatchTime(i);
    HALSIM_NotifyDriverStationNewData();
  }
}

// Ticks that change only the match time print nothing; a change of state, or of a slot's
// shape, prints one line.
TEST_F(RobotProgramTest, PrintsALineOnlyWhenWhatItSeesChanges) {
  HALSIM_SetDriverStationEnabled(0);
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationTest(0);
  HALSIM_SetDriverStationAllianceStationId(5);
  Signal(3);  // before the program starts: it sees this data at once
  StartRobot();
  // Waits for the disabled line before enabling; otherwise the program might see only the enabled
  // state and the first expected line would be missing.
  ASSERT_TRUE(WaitForLines(1));
  Signal(10);
  HALSIM_SetDriverStationEnabled(1);
  Signal(10);
  ASSERT_TRUE(WaitForLines(2));
  const double axes[] = {0.5, -0.25};
  HALSIM_SetJoystickAxes(0, axes, 2);
  HALSIM_SetJoystickName(0, "Pad", 3);
  Signal(5);
  const double moved[] = {1, 1};
  HALSIM_SetJoystickAxes(0, moved, 2);  // new values, the same shape: no line
  Signal(5);
  HALSIM_SetJoystickAxes(4, moved, 1);
  Signal(5);
  // Calling back() is valid here because at least two lines have already arrived.
  ASSERT_TRUE(Eventually([&] { return Lines().back().starts_with("robot: joystick 4"); }));
  // Once it has seen the last change, anything before it has been reported.
  m_robot->Stop();
  const std::string rest = " estop=false fms_attached=false ds_attached=false station=blue 3";
  const std::vector<std::string> expected = {
      "robot: enabled=false mode=autonomous" + rest,
      "robot: enabled=true mode=autonomous" + rest,
      "robot: joystick 0: axes=2 buttons=0 povs=0 name=\"Pad\"",
      "robot: joystick 4: axes=1 buttons=0 povs=0 name=\"\"",
  };
  std::vector<std::string> lines = Lines();
  // The joystick 0 line may come from the axes alone before the name, or from both at once.
  std::erase(lines, "robot: joystick 0: axes=2 buttons=0 povs=0 name=\"\"");
  // Compares the whole list, so an extra line from a mere tick or from the moved axes fails the
  // test too.
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace halsim
