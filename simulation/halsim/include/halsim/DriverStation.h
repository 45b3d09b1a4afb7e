// What a robot program reads of the driver station: one set of driver-station data, with the
// questions a robot program asks of it.
#pragma once

#include <cstdint>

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

  // Everything the extensions set, for what the questions above leave out.
  const DriverStationSnapshot& GetData() const { return m_data; }

 private:
  DriverStationSnapshot m_data;
};

}  // namespace halsim
