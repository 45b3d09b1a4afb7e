// The base of a periodic robot program: derive from it, override the hooks you need and run it
// with halsim::RunRobot (halsim/Host.h).
//
//   class Robot : public halsim::RobotBase {
//     void TeleopInit() override { ... }
//     void TeleopPeriodic() override { if (GetDriverStation().IsEStopped()) ...; }
//   };
//
// Every hook runs on the robot's own thread, one at a time. RobotInit comes first; then, once
// every period (20 ms unless told otherwise), the base decides the mode from the latest
// driver-station data (DriverStation::GetMode), calls the mode's Init when the mode has just
// changed (or the robot was disabled and enabled again since the last period, though no period
// saw it disabled), then the mode's Periodic, then RobotPeriodic. Periods start at fixed points
// of the host's clock (halsim/Clock.h: the steady clock unless the host runs the manual clock):
// a period that starts late does not shift the later ones, and periods missed altogether are
// skipped, not made up in a burst. Between periods the thread sleeps on the host's clock until
// new driver-station data arrives; it then refreshes GetDriverStation() and calls
// DriverStationUpdated at once, so a program can react without waiting for the next period.
//
// A hook that throws stops the robot: no hook is called after it (RobotEnd neither), the robot
// is treated as disabled, and the exception's type and message go to standard error.
// /halsim/robot/code_running (in the default table-service instance) is true from Start()
// until the robot stops, by Stop() or by a hook that threw. A hook that runs for a second of
// real time without returning is named on standard error and in /halsim/robot/stuck_hook
// until it returns. Periods skipped because the hooks ran past the next one's time are
// counted in /halsim/robot/skipped_periods.
//
// Publish() writes telemetry for the table service's clients: "drive/left" goes to
// /robot/drive/left, a key with a leading "/" where it says. A value is taken at once and
// written out at the end of the period, with everything else published in it, so a client
// sees each period's values together; what DriverStationUpdated publishes goes out when it
// returns. Publishing a key again allocates nothing, as long as a
// text or an array is no longer than the longest published under that key before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "halsim/Clock.h"
#include "halsim/DriverStation.h"
#include "halsim/DriverStationSim.h"

namespace halsim {

namespace detail {
class HookWatch;
class Telemetry;
}  // namespace detail

class HALSIM_API RobotBase {
 public:
  using Clock = HostClock;
  static constexpr std::chrono::milliseconds kDefaultPeriod{20};

  // `period` must be positive (std::invalid_argument otherwise).
  explicit RobotBase(Clock::duration period = kDefaultPeriod);
  // Aborts with a message if the robot still runs: the thread would call hooks of a derived
  // object already destroyed. Call Stop() first (RunRobot does).
  virtual ~RobotBase();
  RobotBase(const RobotBase&) = delete;
  RobotBase& operator=(const RobotBase&) = delete;

  // Starts the robot's thread. std::logic_error if it was started before; std::runtime_error
  // if the host's clock takes no more timed parts.
  void Start();
  // Ends the loop after the hook in progress, calls RobotEnd on the robot's thread and joins
  // it. Safe to call more than once, and unstarted.
  void Stop();

  Clock::duration GetPeriod() const { return m_period; }

  // Whether a hook threw and so stopped the robot, and what it threw ("TeleopPeriodic threw
  // std::runtime_error: no motors"); empty while it has not.
  bool HasFailed() const { return m_failed; }
  std::string GetFailure() const;

  // Telemetry, from any thread (see above). A key that is not valid, or that lies under
  // /halsim/ (the host's own), is refused with a warning on standard error.
  void Publish(std::string_view key, bool value);
  void Publish(std::string_view key, double value);
  template <typename Number>
  requires(std::is_arithmetic_v<Number> &&
           !std::is_same_v<Number, bool>) void Publish(std::string_view key, Number value) {
    Publish(key, static_cast<double>(value));
  }
  void Publish(std::string_view key, std::string_view value);
  // A string literal is text, not the boolean its pointer would convert to.
  void Publish(std::string_view key, const char* value) { Publish(key, std::string_view(value)); }
  void Publish(std::string_view key, const std::vector<bool>& value);
  void Publish(std::string_view key, std::span<const double> value);
  void Publish(std::string_view key, std::span<const std::string> value);

  // When the period after one that was due at `due` starts: `due + period`, or, if `now` is
  // already past that, the first point `due + k * period` at or after `now`.
  static Clock::time_point NextPeriod(Clock::time_point due, Clock::duration period,
                                      Clock::time_point now);

 protected:
  // For the hooks: the driver-station data as of the last new-data signal, and the mode whose
  // hooks run.
  const DriverStation& GetDriverStation() const { return m_driverStation; }
  RobotMode GetMode() const { return m_mode; }

  // What the robot sends back to joystick `slot` (0 to DriverStation::kJoystickSlots - 1;
  // another is ignored): the rumble of its left and right motors, each 0 (still) to 1 (full),
  // clamped, and its output bits (bit i is output i). They hold until set again; when the
  // robot stops, every slot's outputs go off. The host publishes them under
  // /halsim/ds/joystick/N/ and the dashboard plays the rumble on the slot's gamepad.
  static void SetRumble(int slot, double left, double right);
  static void SetOutputs(int slot, std::uint32_t outputs);

  virtual void RobotInit() {}
  virtual void RobotPeriodic() {}
  virtual void DisabledInit() {}
  virtual void DisabledPeriodic() {}
  virtual void AutonomousInit() {}
  virtual void AutonomousPeriodic() {}
  virtual void TeleopInit() {}
  virtual void TeleopPeriodic() {}
  virtual void TestInit() {}
  virtual void TestPeriodic() {}
  // New driver-station data has arrived; GetDriverStation() shows it.
  virtual void DriverStationUpdated() {}
  // The robot stops: the last hook called.
  virtual void RobotEnd() {}

 private:
  void Run();
  void Loop();
  void RunPeriod();
  // Calls the hook, naming it for the message should it throw.
  void Call(const char* name, void (RobotBase::*hook)());
  void Fail(const std::string& what);

  const Clock::duration m_period;
  const std::unique_ptr<detail::Telemetry> m_telemetry;
  const char* m_hook = "";  // the hook being called, for a failure's message
  std::atomic<bool> m_failed{false};
  mutable std::mutex m_failureMutex;
  std::string m_failure;
  DriverStation m_driverStation;
  RobotMode m_mode = RobotMode::kDisabled;
  bool m_modeEntered = false;       // whether the first period has called an Init yet
  std::uint64_t m_enableCount = 0;  // the data's enable count at the last period
  std::atomic<bool> m_stopping{false};
  // The robot's place on the host's clock while it runs; new data and Stop wake it.
  std::unique_ptr<ClockSleeper> m_sleeper;
  // Says when a hook runs too long, while the robot runs.
  std::unique_ptr<detail::HookWatch> m_watch;
  std::thread m_thread;
  bool m_started = false;
};

}  // namespace halsim
