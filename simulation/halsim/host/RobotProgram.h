// The host's robot program, on the periodic robot base: on each new set of driver-station
// data it reports a change of what it sees as one line (for joysticks, each change of a slot's
// shape, not of its values). The host library publishes what it sees under /halsim/ds/, as it
// does for any robot program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"

namespace halsim {

// "red 1" to "red 3" for ids 0 to 2, "blue 1" to "blue 3" for 3 to 5, and "invalid (id)"
// otherwise.
std::string DescribeAllianceStation(std::int32_t id);

// A joystick slot's shape as its change line shows it: the counts of axes, buttons and POVs
// and the name, escaped (a client chose it).
std::string DescribeJoystick(std::size_t slot, const JoystickData& joystick);

// The robot's state as the change line shows it: enabled, mode, e-stop, FMS and DS attached,
// alliance station. The match time and the signal count are left out, since they change on
// every tick.
std::string DescribeDriverStation(const DriverStationSnapshot& snapshot);

class RobotProgram : public RobotBase {
 public:
  using LineCallback = std::function<void(const std::string& line)>;

  // Once started (Start()), the program reports what it sees at once and then each change.
  // `onChange` is called on the robot's thread with each new line.
  explicit RobotProgram(LineCallback onChange);
  // Stops the program.
  ~RobotProgram() override;

 private:
  void RobotInit() override;
  void DriverStationUpdated() override;
  // Reports the state if its line differs from the one reported last, and each slot whose
  // shape differs from the one reported last.
  void Report(const DriverStationSnapshot& seen);

  LineCallback m_onChange;
  // The robot thread's own: the line and joystick shapes reported last.
  std::string m_lastLine;
  Joysticks m_shapes;
};

}  // namespace halsim
