// The host's robot program, on the periodic robot base: on each new set of driver-station
// data it reports a change of what it sees as one line (for joysticks, each change of a slot's
// shape, not of its values) and publishes what it sees into a Korvo instance under
// "/halsim/ds/".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"
#include "korvo/Korvo.h"

namespace halsim {

// "red 1" to "red 3" for ids 0 to 2, "blue 1" to "blue 3" for 3 to 5, and "invalid (id)"
// otherwise.
std::string DescribeAllianceStation(std::int32_t id);

// "none", "practice", "qualification" or "elimination" for match types 0 to 3, and
// "invalid (type)" otherwise.
std::string DescribeMatchType(std::int32_t type);

// A joystick slot's shape as its change line shows it: the counts of axes, buttons and POVs
// and the name.
std::string DescribeJoystick(std::size_t slot, const JoystickData& joystick);

// The robot's state as the change line shows it: enabled, mode, e-stop, FMS and DS attached,
// alliance station. The match time and the signal count are left out, since they change on
// every tick.
std::string DescribeDriverStation(const DriverStationSnapshot& snapshot);

class RobotProgram : public RobotBase {
 public:
  using LineCallback = std::function<void(const std::string& line)>;

  // The match time and the count of new-data signals change on every tick: they are written
  // at most once per period. Everything else is written as soon as the program sees it.
  static constexpr std::chrono::milliseconds kPublishPeriod{100};

  // Once started (Start()), the program reports and publishes what it sees at once and then
  // each change; it publishes what it saw last when it stops. `onChange` is called on the
  // robot's thread with each new line.
  RobotProgram(korvo::InstanceHandle instance, LineCallback onChange,
               std::chrono::milliseconds publishPeriod = kPublishPeriod);
  // Stops the program.
  ~RobotProgram() override;

 private:
  void RobotInit() override;
  void DriverStationUpdated() override;
  void RobotPeriodic() override;
  void RobotEnd() override;
  // Reports each slot of `seen` whose shape differs from the one reported last, and records it.
  void ReportJoystickShapes(const Joysticks& seen);
  // Write every field of `seen`, then flush.
  void PublishAll(const DriverStationSnapshot& seen);
  // Write the fields of `seen` that differ from `published` and record them there, then flush
  // if anything was written: the state fields, and the fields that change on every tick.
  void PublishState(const DriverStationSnapshot& seen, DriverStationSnapshot& published);
  void PublishTicking(const DriverStationSnapshot& seen, DriverStationSnapshot& published);

  korvo::InstanceHandle m_instance;
  LineCallback m_onChange;
  std::chrono::milliseconds m_publishPeriod;
  // The robot thread's own: the line and joystick shapes shown last, what was published, and
  // when the fields that change on every tick were.
  std::string m_lastLine;
  Joysticks m_shapes;
  DriverStationSnapshot m_published;
  std::chrono::steady_clock::time_point m_lastTickingPublish;
};

}  // namespace halsim
