#include "halsim/RobotBase.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ExceptionName.h"
#include "HookWatch.h"
#include "Telemetry.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"

namespace halsim {
namespace {

constexpr std::string_view kCodeRunningKey = "/halsim/robot/code_running";
constexpr std::string_view kSkippedPeriodsKey = "/halsim/robot/skipped_periods";

// What the host says of the robot under /halsim/robot/, out at once.
void PublishState(std::string_view key, std::shared_ptr<korvo::Value> value) {
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, key), std::move(value));
  korvo::Flush(instance);
}

void PublishCodeRunning(bool running) {
  PublishState(kCodeRunningKey, korvo::Value::MakeBoolean(running));
}

void PublishSkippedPeriods(std::uint64_t skipped) {
  PublishState(kSkippedPeriodsKey, korvo::Value::MakeDouble(static_cast<double>(skipped)));
}

}  // namespace

RobotBase::RobotBase(Clock::duration period)
    : m_period(period),
      m_telemetry(std::make_unique<detail::Telemetry>(korvo::GetDefaultInstance().GetHandle())) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("a robot's period must be positive");
  }
}

RobotBase::~RobotBase() {
  if (m_thread.joinable()) {
    std::fputs("halsim: a robot was destroyed while it ran; call Stop() before destroying it\n",
               stderr);
    std::abort();
  }
}

void RobotBase::Start() {
  if (m_started) throw std::logic_error("the robot was started before");
  // Registered before the thread exists, so that the host's clock waits for RobotInit.
  m_sleeper = std::make_unique<ClockSleeper>("the robot program");
  m_started = true;
  AddNewDataSleeper(m_sleeper->Get());
  m_watch = std::make_unique<detail::HookWatch>(korvo::GetDefaultInstance().GetHandle());
  PublishSkippedPeriods(0);
  PublishCodeRunning(true);
  m_thread = std::thread([this] { Run(); });
}

void RobotBase::Stop() {
  m_stopping = true;
  if (!m_sleeper) return;
  // A wake that comes while a hook runs ends the next sleep at once, so none is missed.
  m_sleeper->Wake();
  if (m_thread.joinable()) m_thread.join();
  m_watch.reset();
  RemoveNewDataSleeper(m_sleeper->Get());
  m_sleeper.reset();
}

std::string RobotBase::GetFailure() const {
  std::lock_guard lock(m_failureMutex);
  return m_failure;
}

void RobotBase::Publish(std::string_view key, bool value) { m_telemetry->Publish(key, value); }
void RobotBase::Publish(std::string_view key, double value) { m_telemetry->Publish(key, value); }
void RobotBase::Publish(std::string_view key, std::string_view value) {
  m_telemetry->Publish(key, value);
}
void RobotBase::Publish(std::string_view key, const std::vector<bool>& value) {
  m_telemetry->Publish(key, value);
}
void RobotBase::Publish(std::string_view key, std::span<const double> value) {
  m_telemetry->Publish(key, value);
}
void RobotBase::Publish(std::string_view key, std::span<const std::string> value) {
  m_telemetry->Publish(key, value);
}

RobotBase::Clock::time_point RobotBase::NextPeriod(Clock::time_point due, Clock::duration period,
                                                   Clock::time_point now) {
  if (now <= due + period) return due + period;
  // The first point of the grid at or after `now`.
  return due + ((now - due + period - Clock::duration(1)) / period) * period;
}

void RobotBase::SetRumble(int slot, double left, double right) {
  SetJoystickRumble(slot, left, right);
}

void RobotBase::SetOutputs(int slot, std::uint32_t outputs) {
  SetJoystickOutputBits(slot, outputs);
}

void RobotBase::Run() {
  try {
    Loop();
  } catch (const std::exception& error) {
    Fail(detail::ExceptionTypeName(&typeid(error)) + ": " + error.what());
  } catch (...) {
    Fail(detail::ExceptionTypeName(abi::__cxa_current_exception_type()));
  }
  // However it stopped: what the last period published goes out, and so, at once, does what
  // its other threads publish from now on, with no period left to take it; the robot no
  // longer drives its joysticks' motors or lights.
  m_telemetry->FlushEachPublish();
  m_telemetry->Flush();
  for (int slot = 0; slot < DriverStation::kJoystickSlots; ++slot) {
    SetRumble(slot, 0, 0);
    SetOutputs(slot, 0);
  }
  PublishCodeRunning(false);
  // Done with the clock, but asleep on it until Stop(): the manual clock does not wait for a
  // robot that has stopped.
  while (!m_stopping) m_sleeper->Sleep();
}

void RobotBase::Fail(const std::string& what) {
  const std::string failure = std::string(m_hook) + " threw " + what;
  {
    std::lock_guard lock(m_failureMutex);
    m_failure = failure;
  }
  m_failed = true;
  m_mode = RobotMode::kDisabled;
  std::fprintf(stderr, "halsim: the robot program stopped: %s; the robot is disabled\n",
               EscapeText(failure).c_str());
}

void RobotBase::Call(const char* name, void (RobotBase::*hook)()) {
  m_hook = name;
  const detail::HookWatch::Call watched(*m_watch, name);
  (this->*hook)();
}

void RobotBase::Loop() {
  m_driverStation = DriverStation(GetDriverStationSnapshot());
  std::uint64_t seen = m_driverStation.GetData().newDataCount;
  Call("RobotInit", &RobotBase::RobotInit);
  Clock::time_point due = Clock::now();
  std::uint64_t skippedPeriods = 0;
  while (!m_stopping) {
    if (Clock::now() >= due) {
      RunPeriod();
      m_telemetry->Flush();
      const Clock::time_point next = NextPeriod(due, m_period, Clock::now());
      // The grid's points between the two were skipped: counted for clients, since a robot
      // whose hooks are too slow for its period would otherwise run fewer periods unseen.
      if (const auto skipped = (next - due) / m_period - 1; skipped > 0) {
        skippedPeriods += static_cast<std::uint64_t>(skipped);
        PublishSkippedPeriods(skippedPeriods);
      }
      due = next;
      continue;
    }
    // A count other than the one seen is new data; a smaller one means the store was reset.
    if (GetNewDataCount() != seen) {
      m_driverStation = DriverStation(GetDriverStationSnapshot());
      seen = m_driverStation.GetData().newDataCount;
      Call("DriverStationUpdated", &RobotBase::DriverStationUpdated);
      // What it published goes out now: the next period may be far off (a long period, or
      // the manual clock paused while a client drives).
      m_telemetry->Flush();
      continue;
    }
    // New data wakes it; a signal that came since the look above ends the sleep at once.
    m_sleeper->SleepUntil(due);
  }
  Call("RobotEnd", &RobotBase::RobotEnd);
}

void RobotBase::RunPeriod() {
  const RobotMode mode = m_driverStation.GetMode();
  // A robot disabled and enabled again since the last period (a practice match that starts
  // while it is enabled, a disable and an enable between two periods) enters its mode afresh,
  // though no period saw it disabled.
  const std::uint64_t enables = m_driverStation.GetData().enableCount;
  const bool reenabled = mode != RobotMode::kDisabled && enables != m_enableCount;
  const bool entering = !m_modeEntered || mode != m_mode || reenabled;
  m_mode = mode;
  m_enableCount = enables;
  m_modeEntered = true;
  switch (mode) {
    case RobotMode::kDisabled:
      if (entering) Call("DisabledInit", &RobotBase::DisabledInit);
      Call("DisabledPeriodic", &RobotBase::DisabledPeriodic);
      break;
    case RobotMode::kAutonomous:
      if (entering) Call("AutonomousInit", &RobotBase::AutonomousInit);
      Call("AutonomousPeriodic", &RobotBase::AutonomousPeriodic);
      break;
    case RobotMode::kTeleoperated:
      if (entering) Call("TeleopInit", &RobotBase::TeleopInit);
      Call("TeleopPeriodic", &RobotBase::TeleopPeriodic);
      break;
    case RobotMode::kTest:
      if (entering) Call("TestInit", &RobotBase::TestInit);
      Call("TestPeriodic", &RobotBase::TestPeriodic);
      break;
  }
  Call("RobotPeriodic", &RobotBase::RobotPeriodic);
}

}  // namespace halsim
