#include "RobotProgram.h"

#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvo/Instance.h"

namespace halsim {
namespace {

struct BooleanField {
  const char* key;
  bool DriverStationSnapshot::*field;
};

constexpr BooleanField kBooleanFields[] = {
    {"/halsim/ds/enabled", &DriverStationSnapshot::enabled},
    {"/halsim/ds/autonomous", &DriverStationSnapshot::autonomous},
    {"/halsim/ds/test", &DriverStationSnapshot::test},
    {"/halsim/ds/estop", &DriverStationSnapshot::estop},
    {"/halsim/ds/fms_attached", &DriverStationSnapshot::fmsAttached},
    {"/halsim/ds/ds_attached", &DriverStationSnapshot::dsAttached},
};

void PublishDouble(korvo::InstanceHandle instance, const char* key, double value) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, key), korvo::Value::MakeDouble(value));
}

void PublishString(korvo::InstanceHandle instance, const char* key, std::string value) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, key),
                           korvo::Value::MakeString(std::move(value)));
}

// Writes the fields of `seen` that differ from `published`, or all with `all`, and records
// them there; returns whether it wrote.
bool PublishMatch(korvo::InstanceHandle instance, const MatchInfo& seen, MatchInfo& published,
                  bool all) {
  bool wrote = false;
  if (all || seen.gameMessage != published.gameMessage) {
    PublishString(instance, "/halsim/ds/game_message", seen.gameMessage);
    wrote = true;
  }
  if (all || seen.eventName != published.eventName) {
    PublishString(instance, "/halsim/ds/event_name", seen.eventName);
    wrote = true;
  }
  if (all || seen.matchType != published.matchType) {
    PublishString(instance, "/halsim/ds/match_type", DescribeMatchType(seen.matchType));
    wrote = true;
  }
  if (all || seen.matchNumber != published.matchNumber) {
    PublishDouble(instance, "/halsim/ds/match_number", seen.matchNumber);
    wrote = true;
  }
  if (all || seen.replayNumber != published.replayNumber) {
    PublishDouble(instance, "/halsim/ds/replay_number", seen.replayNumber);
    wrote = true;
  }
  published = seen;
  return wrote;
}

const char* DescribeFlag(bool flag) { return flag ? "true" : "false"; }

std::string DescribeMode(const DriverStationSnapshot& snapshot) {
  if (snapshot.autonomous && snapshot.test) return "autonomous+test";
  if (snapshot.autonomous) return "autonomous";
  if (snapshot.test) return "test";
  return "teleoperated";
}

std::string JoystickKey(std::size_t slot, const char* field) {
  return "/halsim/ds/joystick/" + std::to_string(slot) + "/" + field;
}

// Writes the joystick fields of `seen` that differ from `published`, or all with `all`, and
// records them there; returns whether it wrote.
bool PublishJoysticks(korvo::InstanceHandle instance, const Joysticks& seen, Joysticks& published,
                      bool all) {
  bool wrote = false;
  for (std::size_t slot = 0; slot < seen.size(); ++slot) {
    const JoystickData& joystick = seen[slot];
    JoystickData& shown = published[slot];
    if (all || joystick.axes != shown.axes) {
      korvo::SetEntryTypeValue(korvo::GetEntry(instance, JoystickKey(slot, "axes")),
                               korvo::Value::MakeDoubleArray(joystick.axes));
      wrote = true;
    }
    if (all || joystick.buttons != shown.buttons) {
      korvo::SetEntryTypeValue(korvo::GetEntry(instance, JoystickKey(slot, "buttons")),
                               korvo::Value::MakeBooleanArray(joystick.buttons));
      wrote = true;
    }
    if (all || joystick.povs != shown.povs) {
      korvo::SetEntryTypeValue(korvo::GetEntry(instance, JoystickKey(slot, "povs")),
                               korvo::Value::MakeDoubleArray(std::vector<double>(
                                   joystick.povs.begin(), joystick.povs.end())));
      wrote = true;
    }
    if (all || joystick.name != shown.name) {
      korvo::SetEntryTypeValue(korvo::GetEntry(instance, JoystickKey(slot, "name")),
                               korvo::Value::MakeString(joystick.name));
      wrote = true;
    }
    shown = joystick;
  }
  return wrote;
}

// The shape of a slot: what its change line shows.
bool SameShape(const JoystickData& a, const JoystickData& b) {
  return a.axes.size() == b.axes.size() && a.buttons.size() == b.buttons.size() &&
         a.povs.size() == b.povs.size() && a.name == b.name;
}

// The fields that change on every tick, and are therefore published at most once a period.
bool TickingFieldsDiffer(const DriverStationSnapshot& a, const DriverStationSnapshot& b) {
  return a.matchTime != b.matchTime || a.newDataCount != b.newDataCount;
}

}  // namespace

std::string DescribeMatchType(std::int32_t type) {
  static constexpr const char* kNames[] = {"none", "practice", "qualification", "elimination"};
  if (type >= 0 && type < static_cast<std::int32_t>(std::size(kNames))) return kNames[type];
  return "invalid (" + std::to_string(type) + ")";
}

std::string DescribeAllianceStation(std::int32_t id) {
  if (id >= 0 && id <= 2) return "red " + std::to_string(id + 1);
  if (id >= 3 && id <= 5) return "blue " + std::to_string(id - 2);
  return "invalid (" + std::to_string(id) + ")";
}

std::string DescribeJoystick(std::size_t slot, const JoystickData& joystick) {
  std::ostringstream line;
  line << "robot: joystick " << slot << ": axes=" << joystick.axes.size()
       << " buttons=" << joystick.buttons.size() << " povs=" << joystick.povs.size() << " name=\""
       << joystick.name << '"';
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

RobotProgram::RobotProgram(korvo::InstanceHandle instance, LineCallback onChange,
                           std::chrono::milliseconds publishPeriod)
    : m_instance(instance), m_onChange(std::move(onChange)), m_publishPeriod(publishPeriod) {}

RobotProgram::~RobotProgram() { Stop(); }

void RobotProgram::RobotInit() {
  const DriverStationSnapshot& seen = GetDriverStation().GetData();
  m_lastLine = DescribeDriverStation(seen);
  m_onChange(m_lastLine);
  ReportJoystickShapes(seen.joysticks);
  // Everything at once at the start, so that every entry holds a value from the beginning.
  PublishAll(seen);
  m_published = seen;
  m_lastTickingPublish = Clock::now();
}

void RobotProgram::DriverStationUpdated() {
  const DriverStationSnapshot& seen = GetDriverStation().GetData();
  std::string line = DescribeDriverStation(seen);
  if (line != m_lastLine) {
    m_onChange(line);
    m_lastLine = std::move(line);
  }
  ReportJoystickShapes(seen.joysticks);
  PublishState(seen, m_published);
}

void RobotProgram::RobotPeriodic() {
  const DriverStationSnapshot& seen = GetDriverStation().GetData();
  if (TickingFieldsDiffer(seen, m_published) &&
      Clock::now() - m_lastTickingPublish >= m_publishPeriod) {
    PublishTicking(seen, m_published);
    m_lastTickingPublish = Clock::now();
  }
}

void RobotProgram::RobotEnd() {
  const DriverStationSnapshot& seen = GetDriverStation().GetData();
  PublishState(seen, m_published);
  PublishTicking(seen, m_published);
}

void RobotProgram::ReportJoystickShapes(const Joysticks& seen) {
  for (std::size_t slot = 0; slot < seen.size(); ++slot) {
    if (!SameShape(seen[slot], m_shapes[slot])) {
      m_onChange(DescribeJoystick(slot, seen[slot]));
      m_shapes[slot] = seen[slot];
    }
  }
}

void RobotProgram::PublishAll(const DriverStationSnapshot& seen) {
  for (const BooleanField& field : kBooleanFields) {
    korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, field.key),
                             korvo::Value::MakeBoolean(seen.*field.field));
  }
  PublishDouble(m_instance, "/halsim/ds/alliance_station_id", seen.allianceStationId);
  MatchInfo match;
  PublishMatch(m_instance, seen.match, match, true);
  Joysticks joysticks;
  PublishJoysticks(m_instance, seen.joysticks, joysticks, true);
  PublishDouble(m_instance, "/halsim/ds/match_time", seen.matchTime);
  PublishDouble(m_instance, "/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
  korvo::Flush(m_instance);
}

void RobotProgram::PublishState(const DriverStationSnapshot& seen,
                                DriverStationSnapshot& published) {
  bool wrote = false;
  for (const BooleanField& field : kBooleanFields) {
    if (seen.*field.field != published.*field.field) {
      korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, field.key),
                               korvo::Value::MakeBoolean(seen.*field.field));
      published.*field.field = seen.*field.field;
      wrote = true;
    }
  }
  if (seen.allianceStationId != published.allianceStationId) {
    PublishDouble(m_instance, "/halsim/ds/alliance_station_id", seen.allianceStationId);
    published.allianceStationId = seen.allianceStationId;
    wrote = true;
  }
  wrote |= PublishMatch(m_instance, seen.match, published.match, false);
  wrote |= PublishJoysticks(m_instance, seen.joysticks, published.joysticks, false);
  if (wrote) korvo::Flush(m_instance);
}

void RobotProgram::PublishTicking(const DriverStationSnapshot& seen,
                                  DriverStationSnapshot& published) {
  bool wrote = false;
  if (seen.matchTime != published.matchTime) {
    PublishDouble(m_instance, "/halsim/ds/match_time", seen.matchTime);
    published.matchTime = seen.matchTime;
    wrote = true;
  }
  if (seen.newDataCount != published.newDataCount) {
    PublishDouble(m_instance, "/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
    published.newDataCount = seen.newDataCount;
    wrote = true;
  }
  if (wrote) korvo::Flush(m_instance);
}

}  // namespace halsim
