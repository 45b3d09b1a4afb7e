// The periodic robot base: the mode it decides, which hooks run in which order and on which
// thread, the period grid, and its lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "halsim/DriverStation.h"
#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"
#include "korvo/Instance.h"

namespace halsim {
namespace {

using namespace std::chrono_literals;
using Clock = RobotBase::Clock;

DriverStationSnapshot Flags(bool enabled, bool autonomous, bool test, bool estop) {
  DriverStationSnapshot data;
  data.enabled = enabled;
  data.autonomous = autonomous;
  data.test = test;
  data.estop = estop;
  return data;
}

TEST(DriverStationTest, ModeFollowsTheFlags) {
  struct Case {
    std::string name;
    DriverStationSnapshot data;
    RobotMode mode;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, RobotMode::kDisabled},
      {"enabled", Flags(true, false, false, false), RobotMode::kTeleoperated},
      {"enabled autonomous", Flags(true, true, false, false), RobotMode::kAutonomous},
      {"enabled test", Flags(true, false, true, false), RobotMode::kTest},
      {"autonomous wins over test", Flags(true, true, true, false), RobotMode::kAutonomous},
      {"e-stopped", Flags(true, false, false, true), RobotMode::kDisabled},
      {"e-stopped autonomous", Flags(true, true, false, true), RobotMode::kDisabled},
      {"disabled autonomous", Flags(false, true, false, false), RobotMode::kDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverStation ds(c.data);
    EXPECT_EQ(ds.GetMode(), c.mode);
    EXPECT_EQ(ds.IsEnabled(), c.mode != RobotMode::kDisabled);
  }
}

TEST(DriverStationTest, AllianceStationIdsGiveAllianceAndStation) {
  const std::vector<std::tuple<std::int32_t, Alliance, int>> cases = {
      {0, Alliance::kRed, 1},  {2, Alliance::kRed, 3},     {3, Alliance::kBlue, 1},
      {5, Alliance::kBlue, 3}, {6, Alliance::kUnknown, 0}, {-1, Alliance::kUnknown, 0},
  };
  for (const auto& [id, alliance, station] : cases) {
    SCOPED_TRACE(id);
    DriverStationSnapshot data;
    data.allianceStationId = id;
    EXPECT_EQ(DriverStation(data).GetAlliance(), alliance);
    EXPECT_EQ(DriverStation(data).GetStation(), station);
  }
}

// One joystick in slot 2; everything else empty.
DriverStationSnapshot OneJoystick() {
  DriverStationSnapshot data;
  JoystickData& joystick = data.joysticks[2];
  joystick.axes = {0.5, -1};
  joystick.buttons = {false, true};
  joystick.povs = {90, -1, 270};
  joystick.name = "pad";
  joystick.isGamepad = true;
  joystick.type = 21;
  joystick.axisTypes = {1, 2};
  return data;
}

TEST(DriverStationTest, JoystickReadsGiveTheSlotsDataAndRestForWhatIsNotThere) {
  const DriverStation ds(OneJoystick());
  struct Case {
    int slot;
    int index;
    double axis;
    bool button;
    int pov;
    int axisType;
  };
  const std::vector<Case> cases = {
      {2, 0, 0.5, false, 90, 1}, {2, 1, -1, true, -1, 2},
      {2, 2, 0, false, 270, 0},  {2, 3, 0, false, -1, 0},
      {2, -1, 0, false, -1, 0},  {0, 0, 0, false, -1, 0},
      {-1, 0, 0, false, -1, 0},  {DriverStation::kJoystickSlots, 0, 0, false, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slot " << c.slot << ", index " << c.index);
    EXPECT_EQ(ds.GetAxis(c.slot, c.index), c.axis);
    EXPECT_EQ(ds.GetButton(c.slot, c.index), c.button);
    EXPECT_EQ(ds.GetPOV(c.slot, c.index), c.pov);
    EXPECT_EQ(ds.GetAxisType(c.slot, c.index), c.axisType);
  }

  const std::vector<std::tuple<int, bool, int, int, int, std::string, bool, int>> slots = {
      // slot, connected, axes, buttons, POVs, name, gamepad, type
      {2, true, 2, 2, 3, "pad", true, 21},
      {0, false, 0, 0, 0, "", false, 0},
      {-1, false, 0, 0, 0, "", false, 0},
      {DriverStation::kJoystickSlots, false, 0, 0, 0, "", false, 0},
  };
  for (const auto& [slot, connected, axes, buttons, povs, name, gamepad, type] : slots) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(ds.IsJoystickConnected(slot), connected);
    EXPECT_EQ(ds.GetAxisCount(slot), axes);
    EXPECT_EQ(ds.GetButtonCount(slot), buttons);
    EXPECT_EQ(ds.GetPOVCount(slot), povs);
    EXPECT_EQ(ds.GetJoystickName(slot), name);
    EXPECT_EQ(ds.IsGamepad(slot), gamepad);
    EXPECT_EQ(ds.GetJoystickType(slot), type);
  }

  // A joystick with only a name has nothing to read.
  DriverStationSnapshot named;
  named.joysticks[1].name = "unplugged";
  EXPECT_FALSE(DriverStation(named).IsJoystickConnected(1));
}

TEST(RobotBaseTest, NextPeriodKeepsToTheGridAndSkipsWhatWasMissed) {
  const Clock::time_point due{1s};
  const std::vector<std::pair<Clock::duration, Clock::duration>> cases = {
      // now - due, next - due
      {-5ms, 20ms}, {0ms, 20ms},  {5ms, 20ms},    {20ms, 20ms},
      {21ms, 40ms}, {45ms, 60ms}, {100ms, 100ms}, {101ms, 120ms},
  };
  for (const auto& [late, next] : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    EXPECT_EQ(RobotBase::NextPeriod(due, 20ms, due + late), due + next);
  }
}

// Records each hook with the mode flags it saw; checks every hook runs on one thread of its
// own.
class RecordingRobot : public RobotBase {
 public:
  explicit RecordingRobot(Clock::duration period) : RobotBase(period) {}
  ~RecordingRobot() override { Stop(); }

  // The hooks called so far; a Periodic that repeats the one before it (with RobotPeriodic
  // after each) is recorded once.
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return done(m_calls); });
  }

  bool WaitForPeriods(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_periods >= count; });
  }

  bool WaitFor(const std::string& call) {
    return WaitUntil([&](const auto& calls) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  int periods() {
    std::lock_guard lock(m_mutex);
    return m_periods;
  }

  bool ranOnOneOtherThread() {
    std::lock_guard lock(m_mutex);
    return m_oneThread && m_thread != std::this_thread::get_id();
  }

  std::function<void()> onTeleopPeriodic;

 private:
  void Record(const std::string& call) {
    std::lock_guard lock(m_mutex);
    if (m_thread == std::thread::id()) m_thread = std::this_thread::get_id();
    m_oneThread = m_oneThread && m_thread == std::this_thread::get_id();
    const std::size_t n = m_calls.size();
    if (call == "RobotPeriodic") {
      ++m_periods;
      m_changed.notify_all();
      if (std::exchange(m_repeated, false)) return;
    } else if (call.ends_with("Periodic") && n >= 2 && m_calls[n - 2] == call &&
               m_calls[n - 1] == "RobotPeriodic") {
      // "X, RobotPeriodic, X, RobotPeriodic" is recorded as "X, RobotPeriodic".
      m_repeated = true;
      return;
    }
    m_calls.push_back(call);
    m_changed.notify_all();
  }

  void RobotInit() override { Record("RobotInit"); }
  void RobotPeriodic() override { Record("RobotPeriodic"); }
  void DisabledInit() override { Record("DisabledInit"); }
  void DisabledPeriodic() override { Record("DisabledPeriodic"); }
  void AutonomousInit() override { Record("AutonomousInit"); }
  void AutonomousPeriodic() override { Record("AutonomousPeriodic"); }
  void TeleopInit() override { Record("TeleopInit"); }
  void TeleopPeriodic() override {
    Record("TeleopPeriodic");
    if (onTeleopPeriodic) onTeleopPeriodic();
  }
  void TestInit() override { Record("TestInit"); }
  void TestPeriodic() override { Record("TestPeriodic"); }
  void DriverStationUpdated() override {
    Record(GetDriverStation().IsEnabled() ? "Updated enabled" : "Updated disabled");
  }
  void RobotEnd() override { Record("RobotEnd"); }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
  int m_periods = 0;
  bool m_repeated = false;  // the Periodic just called repeated the one before
  std::thread::id m_thread;
  bool m_oneThread = true;
};

class RobotBaseRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverStationData(); }
  void TearDown() override { ResetDriverStationData(); }
};

void Send(bool enabled, bool autonomous, bool test, bool estop) {
  HALSIM_SetDriverStationEnabled(enabled);
  HALSIM_SetDriverStationAutonomous(autonomous);
  HALSIM_SetDriverStationTest(test);
  HALSIM_SetDriverStationEStop(estop);
  HALSIM_NotifyDriverStationNewData();
}

TEST_F(RobotBaseRunTest, EachModeGetsItsInitOnEntryThenItsPeriodic) {
  RecordingRobot robot(2ms);
  robot.Start();
  ASSERT_TRUE(robot.WaitFor("RobotPeriodic"));

  struct Step {
    std::string name;
    DriverStationSnapshot data;
    std::string mode;  // Init and Periodic follow it
  };
  const std::vector<Step> steps = {
      {"enabled", Flags(true, false, false, false), "Teleop"},
      {"autonomous", Flags(true, true, false, false), "Autonomous"},
      {"e-stopped", Flags(true, true, false, true), "Disabled"},
      {"test, e-stop cleared", Flags(true, false, true, false), "Test"},
      {"disabled", Flags(false, false, true, false), "Disabled"},
  };
  std::vector<std::string> expected = {"RobotInit", "DisabledInit", "DisabledPeriodic",
                                       "RobotPeriodic"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Send(step.data.enabled, step.data.autonomous, step.data.test, step.data.estop);
    ASSERT_TRUE(robot.WaitUntil([&](const auto& calls) {
      return calls.size() >= expected.size() + 4 && calls.back() == "RobotPeriodic";
    })) << ::testing::PrintToString(robot.Calls());
    expected.push_back(DriverStation(step.data).IsEnabled() ? "Updated enabled"
                                                            : "Updated disabled");
    expected.push_back(step.mode + "Init");
    expected.push_back(step.mode + "Periodic");
    expected.push_back("RobotPeriodic");
    EXPECT_EQ(robot.Calls(), expected);
  }
  robot.Stop();
  expected.push_back("RobotEnd");
  EXPECT_EQ(robot.Calls(), expected);
  EXPECT_TRUE(robot.ranOnOneOtherThread());
}

// A disable and an enable between two periods leave the mode as it was, but the robot has
// been enabled afresh (a practice match started while it was enabled): it enters its mode
// again. An enable that finds it enabled already changes nothing.
TEST_F(RobotBaseRunTest, EnabledAgainBetweenPeriodsEntersTheModeAfresh) {
  RecordingRobot robot(5ms);
  robot.Start();
  const auto inits = [&robot] {
    const std::vector<std::string> calls = robot.Calls();
    return std::count(calls.begin(), calls.end(), "AutonomousInit");
  };
  Send(true, true, false, false);
  ASSERT_TRUE(robot.WaitFor("AutonomousInit"));
  // Both writes land before the robot's thread looks again: no period sees the disable.
  HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_AUTONOMOUS);
  HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_ENABLED | HALSIM_CONTROL_AUTONOMOUS);
  HALSIM_NotifyDriverStationNewData();
  ASSERT_TRUE(robot.WaitUntil([&](const auto& calls) {
    return std::count(calls.begin(), calls.end(), "AutonomousInit") == 2;
  })) << ::testing::PrintToString(robot.Calls());
  Send(true, true, false, false);
  ASSERT_TRUE(robot.WaitForPeriods(robot.periods() + 3));
  EXPECT_EQ(inits(), 2) << ::testing::PrintToString(robot.Calls());
}

// With a period longer than the test, only the first period runs: new data still reaches the
// program at once, and the mode's hooks wait for the period.
TEST_F(RobotBaseRunTest, NewDataIsSeenAtOnceBetweenPeriods) {
  RecordingRobot robot(1h);
  robot.Start();
  ASSERT_TRUE(robot.WaitFor("RobotPeriodic"));
  Send(true, false, false, false);
  ASSERT_TRUE(robot.WaitFor("Updated enabled"));
  robot.Stop();
  EXPECT_EQ(robot.Calls(),
            (std::vector<std::string>{"RobotInit", "DisabledInit", "DisabledPeriodic",
                                      "RobotPeriodic", "Updated enabled", "RobotEnd"}));
}

// Periods start on the grid of the first one; a period that overruns by four periods loses
// the points it covered (at least three) instead of running them in a burst afterwards. So
// at most the points of the grid up to now, less three for each overrun, have run.
TEST_F(RobotBaseRunTest, ALatePeriodIsSkippedNotMadeUp) {
  constexpr auto kPeriod = 5ms;
  RecordingRobot robot(kPeriod);
  int teleopPeriods = 0;
  int overruns = 0;
  robot.onTeleopPeriodic = [&] {
    if (++teleopPeriods % 4 == 0) {
      ++overruns;
      std::this_thread::sleep_for(4 * kPeriod);
    }
  };
  Send(true, false, false, false);
  const auto start = Clock::now();
  robot.Start();
  ASSERT_TRUE(robot.WaitForPeriods(40));
  robot.Stop();
  const auto gridPoints = (Clock::now() - start) / kPeriod + 1;
  EXPECT_LE(robot.periods(), gridPoints - 3 * overruns)
      << overruns << " overruns in " << gridPoints << " points";
  EXPECT_GT(overruns, 0);
  // Each overrun skipped three periods at least, and every grid point was run or skipped once.
  const double skipped =
      korvo::GetEntryValue(
          korvo::GetEntry(korvo::GetDefaultInstance().GetHandle(), "/halsim/robot/skipped_periods"))
          ->GetDouble();
  EXPECT_GE(skipped, 3 * overruns);
  EXPECT_LE(robot.periods() + skipped, gridPoints);
}

TEST_F(RobotBaseRunTest, StartsOnceAndStopsAtAnyTime) {
  EXPECT_THROW(RecordingRobot(0ms), std::invalid_argument);
  EXPECT_THROW(RecordingRobot(-1ms), std::invalid_argument);

  RecordingRobot unstarted(20ms);
  unstarted.Stop();
  EXPECT_TRUE(unstarted.Calls().empty());

  RecordingRobot robot(20ms);
  robot.Start();
  EXPECT_THROW(robot.Start(), std::logic_error);
  robot.Stop();
  robot.Stop();
  EXPECT_EQ(robot.Calls().back(), "RobotEnd");
  EXPECT_THROW(robot.Start(), std::logic_error);
}

// A robot that rumbles joystick 1 and lights its outputs from its first period on.
class RumblingRobot : public RobotBase {
 public:
  ~RumblingRobot() override { Stop(); }

 private:
  void RobotPeriodic() override {
    SetRumble(1, 0.75, 2);
    SetOutputs(1, 0b101);
    SetRumble(DriverStation::kJoystickSlots, 1, 1);  // no such slot: nothing
  }
};

TEST_F(RobotBaseRunTest, OutputsReachTheHardwareLayerAndGoOffWhenTheRobotStops) {
  RumblingRobot robot;
  robot.Start();
  const auto deadline = Clock::now() + 20s;
  while (GetJoystickOutputs(1) == JoystickOutputs{} && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(GetJoystickOutputs(1), (JoystickOutputs{0b101, 0.75, 1}));
  EXPECT_EQ(GetJoystickOutputs(0), JoystickOutputs{});
  robot.Stop();
  EXPECT_EQ(GetAllJoystickOutputs(), AllJoystickOutputs{});
}

std::shared_ptr<korvo::Value> CodeRunning() {
  return korvo::GetEntryValue(
      korvo::GetEntry(korvo::GetDefaultInstance().GetHandle(), "/halsim/robot/code_running"));
}

TEST_F(RobotBaseRunTest, CodeRunsFromStartUntilStop) {
  RecordingRobot robot(2ms);
  robot.Start();
  ASSERT_NE(CodeRunning(), nullptr);
  EXPECT_TRUE(CodeRunning()->GetBoolean());
  ASSERT_TRUE(robot.WaitFor("RobotPeriodic"));
  robot.Stop();
  EXPECT_FALSE(CodeRunning()->GetBoolean());
  EXPECT_FALSE(robot.HasFailed());
  EXPECT_EQ(robot.GetFailure(), "");
}

// A hook that throws ends the robot at once: nothing after it runs, RobotEnd neither, and the
// failure says which hook threw what.
TEST_F(RobotBaseRunTest, AHookThatThrowsStopsTheRobot) {
  struct Case {
    std::string name;
    std::function<void()> hook;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("no motors"); },
       "TeleopPeriodic threw std::runtime_error: no motors"},
      {"anything else", [] { throw 42; }, "TeleopPeriodic threw int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRobot robot(2ms);
    robot.onTeleopPeriodic = c.hook;
    Send(true, false, false, false);
    testing::internal::CaptureStderr();
    robot.Start();
    const auto deadline = Clock::now() + 20s;
    while (!robot.HasFailed() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    robot.Stop();
    const std::string error = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(robot.HasFailed());
    EXPECT_EQ(robot.GetFailure(), c.failure);
    EXPECT_NE(
        error.find("halsim: the robot program stopped: " + c.failure + "; the robot is disabled\n"),
        std::string::npos)
        << error;
    EXPECT_EQ(robot.Calls().back(), "TeleopPeriodic");
    EXPECT_FALSE(CodeRunning()->GetBoolean());
    ResetDriverStationData();
  }
}

class BareRobot : public RobotBase {};

TEST(RobotBaseDeathTest, DestroyingARunningRobotAbortsWithAMessage) {
#if defined(__SANITIZE_THREAD__)
  // The robot's thread calls its hooks while the derived part is already destroyed: a data race
  // by nature of the misuse, which ThreadSanitizer reports and halts on before the message.
  GTEST_SKIP() << "the misuse races by nature; ThreadSanitizer halts on it first";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BareRobot robot;
        robot.Start();
      },
      "call Stop\\(\\) before destroying it");
}

}  // namespace
}  // namespace halsim
