// What a robot program reads of the driver station: one set of driver-station data, with the
// questions a robot program asks of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "halsim/DriverStationData.h"

namespace halsim {

// The mode a robot runs in, as decided from the driver-station data.
enum class RobotMode { kDisabled, kAutonomous, kTeleoperated, kTest };

enum class Alliance { kRed, kBlue, kUnknown };

class DriverStation {
 public:
  DriverStation() = default;
  explicit DriverStation(const DriverStationSnapshot& data) : m_data(data) {}

  // Enabled and not e-stopped: an emergency stop holds the robot disabled.
  bool IsEnabled() const { return m_data.enabled && !m_data.estop; }
  bool IsEStopped() const { return m_data.estop; }
  // The mode flags; autonomous wins over test, and neither means teleoperated.
  bool IsAutonomous() const { return m_data.autonomous; }
  bool IsTest() const { return m_data.test && !m_data.autonomous; }
  bool IsTeleop() const { return !m_data.autonomous && !m_data.test; }
  // Disabled when not enabled or e-stopped; otherwise autonomous, test or teleoperated.
  RobotMode GetMode() const {
    if (!IsEnabled()) return RobotMode::kDisabled;
    if (IsAutonomous()) return RobotMode::kAutonomous;
    if (IsTest()) return RobotMode::kTest;
    return RobotMode::kTeleoperated;
  }

  bool IsDSAttached() const { return m_data.dsAttached; }
  bool IsFMSAttached() const { return m_data.fmsAttached; }

  // Station ids 0 to 2 are red 1 to 3, 3 to 5 blue 1 to 3.
  std::int32_t GetAllianceStationId() const { return m_data.allianceStationId; }
  Alliance GetAlliance() const {
    const std::int32_t id = m_data.allianceStationId;
    return id >= 0 && id <= 2   ? Alliance::kRed
           : id >= 3 && id <= 5 ? Alliance::kBlue
                                : Alliance::kUnknown;
  }
  // 1 to 3, or 0 for an id outside 0 to 5.
  int GetStation() const {
    return GetAlliance() == Alliance::kUnknown ? 0 : m_data.allianceStationId % 3 + 1;
  }

  // Milliseconds as the driver-station extension counts them while enabled.
  double GetMatchTime() const { return m_data.matchTime; }
  const MatchInfo& GetMatchInfo() const { return m_data.match; }

  // Joysticks sit in slots 0 to kJoystickSlots - 1; a slot's axes, buttons and POVs are
  // numbered from 0, as in the table service's arrays. What a slot does not have reads as at
  // rest (axis 0, button released, POV centred), and a slot outside the range as empty.
  static constexpr int kJoystickSlots = HALSIM_JOYSTICK_SLOTS;
  const JoystickData& GetJoystick(int slot) const {
    static const JoystickData kEmpty;
    return slot >= 0 && slot < kJoystickSlots ? m_data.joysticks[static_cast<std::size_t>(slot)]
                                              : kEmpty;
  }
  // Whether a joystick is in the slot: it has an axis, a button or a POV.
  bool IsJoystickConnected(int slot) const {
    return GetAxisCount(slot) + GetButtonCount(slot) + GetPOVCount(slot) > 0;
  }
  int GetAxisCount(int slot) const { return static_cast<int>(GetJoystick(slot).axes.size()); }
  int GetButtonCount(int slot) const { return static_cast<int>(GetJoystick(slot).buttons.size()); }
  int GetPOVCount(int slot) const { return static_cast<int>(GetJoystick(slot).povs.size()); }
  // -1 to 1.
  double GetAxis(int slot, int axis) const { return At(GetJoystick(slot).axes, axis, 0.0); }
  // True while pressed.
  bool GetButton(int slot, int button) const {
    return At(GetJoystick(slot).buttons, button, false);
  }
  // 0 to 359 degrees, or -1 when centred.
  int GetPOV(int slot, int pov) const { return At(GetJoystick(slot).povs, pov, -1); }
  const std::string& GetJoystickName(int slot) const { return GetJoystick(slot).name; }
  bool IsGamepad(int slot) const { return GetJoystick(slot).isGamepad; }
  // The device's type and an axis's type as the driver station reports them, 0 to 255; 0 when
  // not known or not there.
  int GetJoystickType(int slot) const { return GetJoystick(slot).type; }
  int GetAxisType(int slot, int axis) const { return At(GetJoystick(slot).axisTypes, axis, 0); }

  // Everything the extensions set, for what the questions above leave out.
  const DriverStationSnapshot& GetData() const { return m_data; }

 private:
  template <typename T>
  static T At(const std::vector<T>& values, int index, T absent) {
    return index >= 0 && static_cast<std::size_t>(index) < values.size()
               ? static_cast<T>(values[static_cast<std::size_t>(index)])
               : absent;
  }

  DriverStationSnapshot m_data;
};

}  // namespace halsim
