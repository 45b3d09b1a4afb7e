// A whole default practice match on the manual clock, with the real driver-station bridge,
// practice match and robot base: a client drives it (at the times of its script, the clock
// paused in between) while it is recorded; the recording is then replayed twice at rate 0.
// The robot logs every hook it runs with the host's time and what it read and published:
// the replays give the driven run's log, hook for hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverStationBridge.h"
#include "PracticeMatch.h"
#include "Recorder.h"
#include "Replayer.h"
#include "halsim/Clock.h"
#include "halsim/ClockControl.h"
#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace halsim::detail {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

constexpr std::chrono::seconds kTimeout{60};
constexpr std::int64_t kMs = 1'000'000;

// Logs each hook with the time, the mode and match time it read, and the speed it publishes
// in teleoperated periods (joystick 0's stick up, as the example robot drives).
class LoggingRobot : public RobotBase {
 public:
  explicit LoggingRobot(Log& log) : m_log(log) {}
  ~LoggingRobot() override { Stop(); }

 private:
  void Record(const char* hook, double speed = 0) {
    const DriverStation& ds = GetDriverStation();
    std::ostringstream line;
    line << HostClock::now().time_since_epoch().count() << ' ' << hook
         << " enabled=" << ds.IsEnabled() << " auto=" << ds.IsAutonomous()
         << " match=" << ds.GetMatchTime() << " speed=" << speed
         << " button=" << ds.GetButton(0, 0);
    m_log.push_back(line.str());
  }
  void RobotInit() override { Record("RobotInit"); }
  void DisabledInit() override { Record("DisabledInit"); }
  void DisabledPeriodic() override { Record("DisabledPeriodic"); }
  void AutonomousInit() override { Record("AutonomousInit"); }
  void AutonomousPeriodic() override { Record("AutonomousPeriodic"); }
  void TeleopInit() override { Record("TeleopInit"); }
  void TeleopPeriodic() override {
    const double speed = 0.0 - GetDriverStation().GetAxis(0, 1);
    Publish("/robot/speed", speed);
    Record("TeleopPeriodic", speed);
  }
  void DriverStationUpdated() override { Record("DriverStationUpdated"); }
  void RobotEnd() override { Record("RobotEnd"); }

  Log& m_log;
};

// The bridge, the practice match and the robot on an instance of their own, on the manual
// clock from 0, paused.
class System {
 public:
  System() {
    ResetDriverStationData();
    SetClockMode(ClockMode::kManual);
    m_instance = korvo::CreateInstance();
    const korvo::InstanceHandle instance = m_instance;
    SetClockIdleProbe([instance] { return korvo::GetListenerBacklog(instance) == 0; });
    m_bridge.Initialize(korvo::KorvoInstance(m_instance));
    m_match.Initialize(korvo::KorvoInstance(m_instance));
    m_robot = std::make_unique<LoggingRobot>(m_log);
    m_robot->Start();
  }
  ~System() {
    m_robot.reset();
    m_match.Stop();
    m_bridge.Stop();
    SetClockIdleProbe({});
    korvo::DestroyInstance(m_instance);
    SetClockMode(ClockMode::kReal);
    ResetDriverStationData();
  }

  korvo::InstanceHandle Instance() const { return m_instance; }
  // The robot's log, once it has stopped.
  Log Finish() {
    m_robot->Stop();
    return m_log;
  }

 private:
  korvo::InstanceHandle m_instance = 0;
  DriverStationBridge m_bridge;
  practice_match::PracticeMatch m_match;
  Log m_log;
  std::unique_ptr<LoggingRobot> m_robot;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs the clock to `time` and waits until it is there.
bool StepTo(std::int64_t time) {
  StepClock(std::chrono::nanoseconds(time - GetClockState().now));
  return WaitFor([] { return !GetClockState().stepping; });
}

struct ScriptedWrite {
  std::int64_t time;
  korvo::EntryUpdate write;
};

// The driver: the match's start, then the stick at odd times and at one that ties with the
// robot's period (60 s: the write comes after the period, as a client's write while the
// clock stands there does), and a button.
const std::vector<ScriptedWrite> kScript = {
    {0, {"/sim/MATCH/command", korvo::Value::MakeString("start")}},
    {2'500 * kMs, {"/sim/DS_CONTROL/joystick/0/axes", korvo::Value::MakeDoubleArray({0, -0.25})}},
    {20'013 * kMs, {"/sim/DS_CONTROL/joystick/0/axes", korvo::Value::MakeDoubleArray({0, -0.5})}},
    {60'000 * kMs, {"/sim/DS_CONTROL/joystick/0/axes", korvo::Value::MakeDoubleArray({0, -1})}},
    {100'000 * kMs + 500'000,
     {"/sim/DS_CONTROL/joystick/0/buttons", korvo::Value::MakeBooleanArray({true})}},
    {140'000 * kMs, {"/sim/DS_CONTROL/joystick/0/axes", korvo::Value::MakeDoubleArray({0, 0.5})}},
};
constexpr std::int64_t kEnd = 152'000 * kMs;

// The process's own file: runs of this test in other build trees share the temporary folder.
std::string RecordingPath() {
  return ::testing::TempDir() + "halsim_replay_test." + std::to_string(getpid()) + ".jsonl";
}

// The driven run, recorded.
Log DriveAndRecord() {
  System system;
  Recorder recorder(system.Instance());
  EXPECT_EQ(recorder.Start(RecordingPath()), "");
  korvo::Peer client(system.Instance());
  // The first write, at 0, comes once the robot has done with that time (its RobotInit and
  // first period), as the replay's does: a last sleeper's sleep until 0 ends then. Without it
  // a robot thread slow to start would see the match's start in its RobotInit.
  const std::int32_t driver = RegisterLastClockSleeper("the test's driver");
  HALSIM_SleepUntil(driver, 0);
  HALSIM_UnregisterClockSleeper(driver);
  std::uint64_t marker = 0;
  for (const ScriptedWrite& scripted : kScript) {
    EXPECT_TRUE(StepTo(scripted.time));
    EXPECT_TRUE(client.Set(scripted.write.key, scripted.write.value));
    // Handled by the listeners before the clock goes on.
    EXPECT_TRUE(client.Mark(++marker));
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<korvo::ReturnedMarker> back = client.TakeMarkers();
      client.TakeChanges();
      return std::any_of(back.begin(), back.end(), [&](const korvo::ReturnedMarker& returned) {
        return returned.marker == marker;
      });
    }));
  }
  EXPECT_TRUE(StepTo(kEnd));
  recorder.Stop();
  return system.Finish();
}

Log Replay() {
  System system;
  std::string error;
  std::optional<Recording> recording = ReadRecording(RecordingPath(), error);
  EXPECT_TRUE(recording) << error;
  if (!recording) return {};
  Replayer replayer(system.Instance(), RecordingPath(), std::move(*recording), ReplayErrors::kStop);
  replayer.Start();
  SetClockRate(0);
  SetClockPaused(false);
  const korvo::EntryHandle state = korvo::GetEntry(system.Instance(), "/sim/CLOCK/replay");
  EXPECT_TRUE(WaitFor([&] {
    const auto value = korvo::GetEntryValue(state);
    return value && value->GetString() != "running";
  }));
  EXPECT_EQ(korvo::GetEntryValue(state)->GetString(), "done");
  // Paused where the recording ended.
  EXPECT_TRUE(GetClockState().paused);
  EXPECT_EQ(GetClockState().now, kEnd);
  return system.Finish();
}

// The lines of `log` of the hook at `time`.
std::vector<std::string> At(const Log& log, std::int64_t time, const std::string& hook) {
  std::vector<std::string> found;
  const std::string prefix = std::to_string(time) + " " + hook + " ";
  for (const std::string& line : log) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

TEST(ReplayTest, AReplayedMatchGivesTheDrivenRunsRobotHookForHook) {
  const Log driven = DriveAndRecord();
  // The default match: 750 autonomous periods, 6750 teleoperated ones, and disabled ones.
  ASSERT_GT(driven.size(), 7500u);
  // At 60 s the period ran before the write, which the next period saw.
  EXPECT_NE(At(driven, 60'000 * kMs, "TeleopPeriodic").at(0).find("speed=0.5 "), std::string::npos);
  EXPECT_NE(At(driven, 60'020 * kMs, "TeleopPeriodic").at(0).find("speed=1 "), std::string::npos);

  const Log replayed = Replay();
  EXPECT_EQ(replayed, driven);
  const Log again = Replay();
  EXPECT_EQ(again, replayed);
  std::remove(RecordingPath().c_str());
}

}  // namespace
}  // namespace halsim::detail
