/*
 * Turns driver-station snapshots into text lines and passes on only those that changed. RobotInit
 * sends the first state line unconditionally, then it and each DriverStationUpdated go through
 * Report, which compares against m_lastLine and m_shapes and updates them after reporting.
 */
#include "RobotProgram.h"

#include <sstream>
#include <string>
#include <utility>

#include "halsim/Text.h"

namespace halsim {
namespace {

const char* DescribeFlag(bool flag) { return flag ? "true" : "false"; }

std::string DescribeMode(const DriverStationSnapshot& snapshot) {
  // Tested first so that a snapshot with both flags set shows up as such.
  if (snapshot.autonomous && snapshot.test) return "autonomous+test";
  if (snapshot.autonomous) return "autonomous";
  if (snapshot.test) return "test";
  return "teleoperated";
}

// The shape of a slot: what its change line shows.
bool SameShape(const JoystickData& a, const JoystickData& b) {
  return a.axes.size() == b.axes.size() && a.buttons.size() == b.buttons.size() &&
         a.povs.size() == b.povs.size() && a.name == b.name;
}

}  // namespace

std::string DescribeAllianceStation(std::int32_t id) {
  if (id >= 0 && id <= 2) return "red " + std::to_string(id + 1);
  // Id 3 gives "blue 1" and id 5 "blue 3".
  if (id >= 3 && id <= 5) return "blue " + std::to_string(id - 2);
  return "invalid (" + std::to_string(id) + ")";
}

std::string DescribeJoystick(std::size_t slot, const JoystickData& joystick) {
  std::ostringstream line;
  line << "robot: joystick " << slot << ": axes=" << joystick.axes.size()
       << " buttons=" << joystick.buttons.size() << " povs=" << joystick.povs.size() << " name=\""
       << EscapeText(joystick.name) << '"';
  return line.str();
}

std::string DescribeDriverStation(const DriverStationSnapshot& snapshot) {
  std::ostringstream line;
  line << "robot: enabled=" << DescribeFlag(snapshot.enabled) << " mode=" << DescribeMode(snapshot)
       << " estop=" << DescribeFlag(snapshot.estop)
       << " fms_attached=" << DescribeFlag(snapshot.fmsAttached)
       << " ds_attached=" << DescribeFlag(snapshot.dsAttached)
       << " station=" << DescribeAllianceStation(snapshot.allianceStationId);
  return line.str();
}

RobotProgram::RobotProgram(LineCallback onChange) : m_onChange(std::move(onChange)) {}

// Stops here because the members Report uses are destroyed before the base class's destructor
// runs.
RobotProgram::~RobotProgram() { Stop(); }

void RobotProgram::RobotInit() {
  const DriverStationSnapshot& seen = GetDriverStation().GetData();
  // Stored before Report runs, so that Report does not send the same state line again and adds
  // only joystick lines.
  m_lastLine = DescribeDriverStation(seen);
  m_onChange(m_lastLine);
  Report(seen);
}

void RobotProgram::DriverStationUpdated() { Report(GetDriverStation().GetData()); }

void RobotProgram::Report(const DriverStationSnapshot& seen) {
  std::string line = DescribeDriverStation(seen);
  if (line != m_lastLine) {
    m_onChange(line);
    // Moved only after the callback has used it.
    m_lastLine = std::move(line);
  }
  for (std::size_t slot = 0; slot < seen.joysticks.size(); ++slot) {
    if (!SameShape(seen.joysticks[slot], m_shapes[slot])) {
      m_onChange(DescribeJoystick(slot, seen.joysticks[slot]));
      // Keeps the whole slot, though SameShape reads only the counts and the name, so changed axis
      // values cause no line.
      m_shapes[slot] = seen.joysticks[slot];
    }
  }
}

}  // namespace halsim
