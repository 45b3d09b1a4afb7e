#include "halsim/RobotBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace halsim {
namespace {

// The longest the loop waits before it looks whether it should stop.
constexpr std::chrono::milliseconds kStopPollPeriod{50};

}  // namespace

RobotBase::RobotBase(Clock::duration period) : m_period(period) {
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
  m_started = true;
  m_thread = std::thread([this] { Run(); });
}

void RobotBase::Stop() {
  m_stopping = true;
  if (m_thread.joinable()) m_thread.join();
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
  m_driverStation = DriverStation(GetDriverStationSnapshot());
  std::uint64_t seen = m_driverStation.GetData().newDataCount;
  RobotInit();
  Clock::time_point due = Clock::now();
  while (!m_stopping) {
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      RunPeriod();
      due = NextPeriod(due, m_period, Clock::now());
      continue;
    }
    const auto wait =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(due - now), kStopPollPeriod);
    // A count other than the one seen is new data; a smaller one means the store was reset.
    if (WaitForNewData(seen, wait) != seen) {
      m_driverStation = DriverStation(GetDriverStationSnapshot());
      seen = m_driverStation.GetData().newDataCount;
      DriverStationUpdated();
    }
  }
  RobotEnd();
  // A stopped robot no longer drives its joysticks' motors or lights.
  for (int slot = 0; slot < DriverStation::kJoystickSlots; ++slot) {
    SetRumble(slot, 0, 0);
    SetOutputs(slot, 0);
  }
}

void RobotBase::RunPeriod() {
  const RobotMode mode = m_driverStation.GetMode();
  const bool entering = !m_modeEntered || mode != m_mode;
  m_mode = mode;
  m_modeEntered = true;
  switch (mode) {
    case RobotMode::kDisabled:
      if (entering) DisabledInit();
      DisabledPeriodic();
      break;
    case RobotMode::kAutonomous:
      if (entering) AutonomousInit();
      AutonomousPeriodic();
      break;
    case RobotMode::kTeleoperated:
      if (entering) TeleopInit();
      TeleopPeriodic();
      break;
    case RobotMode::kTest:
      if (entering) TestInit();
      TestPeriodic();
      break;
  }
  RobotPeriodic();
}

}  // namespace halsim
