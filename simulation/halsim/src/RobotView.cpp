#include "RobotView.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "halsim/ClockControl.h"
#include "halsim/DriverStation.h"
#include "korvo/Instance.h"

namespace halsim::detail {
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

std::string MatchTypeName(std::int32_t type) {
  if (type >= 0 && type < static_cast<std::int32_t>(std::size(kMatchTypeNames))) {
    return std::string(kMatchTypeNames[type]);
  }
  return "invalid (" + std::to_string(type) + ")";
}

void Set(korvo::InstanceHandle instance, std::string_view key,
         std::shared_ptr<korvo::Value> value) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, key), std::move(value));
}

void SetDouble(korvo::InstanceHandle instance, std::string_view key, double value) {
  Set(instance, key, korvo::Value::MakeDouble(value));
}

void SetString(korvo::InstanceHandle instance, std::string_view key, std::string value) {
  Set(instance, key, korvo::Value::MakeString(std::move(value)));
}

// Writes the fields of `seen` that differ from `published`, or all with `all`, and records
// them there; returns whether it wrote.
bool PublishMatch(korvo::InstanceHandle instance, const MatchInfo& seen, MatchInfo& published,
                  bool all) {
  bool wrote = false;
  if (all || seen.gameMessage != published.gameMessage) {
    SetString(instance, "/halsim/ds/game_message", seen.gameMessage);
    wrote = true;
  }
  if (all || seen.eventName != published.eventName) {
    SetString(instance, "/halsim/ds/event_name", seen.eventName);
    wrote = true;
  }
  if (all || seen.matchType != published.matchType) {
    SetString(instance, "/halsim/ds/match_type", MatchTypeName(seen.matchType));
    wrote = true;
  }
  if (all || seen.matchNumber != published.matchNumber) {
    SetDouble(instance, "/halsim/ds/match_number", seen.matchNumber);
    wrote = true;
  }
  if (all || seen.replayNumber != published.replayNumber) {
    SetDouble(instance, "/halsim/ds/replay_number", seen.replayNumber);
    wrote = true;
  }
  published = seen;
  return wrote;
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
      Set(instance, JoystickKey(slot, "axes"), korvo::Value::MakeDoubleArray(joystick.axes));
      wrote = true;
    }
    if (all || joystick.buttons != shown.buttons) {
      Set(instance, JoystickKey(slot, "buttons"), korvo::Value::MakeBooleanArray(joystick.buttons));
      wrote = true;
    }
    if (all || joystick.povs != shown.povs) {
      Set(instance, JoystickKey(slot, "povs"),
          korvo::Value::MakeDoubleArray(
              std::vector<double>(joystick.povs.begin(), joystick.povs.end())));
      wrote = true;
    }
    if (all || joystick.name != shown.name) {
      SetString(instance, JoystickKey(slot, "name"), joystick.name);
      wrote = true;
    }
    if (all || joystick.isGamepad != shown.isGamepad) {
      Set(instance, JoystickKey(slot, "gamepad"), korvo::Value::MakeBoolean(joystick.isGamepad));
      wrote = true;
    }
    if (all || joystick.type != shown.type) {
      SetDouble(instance, JoystickKey(slot, "type"), joystick.type);
      wrote = true;
    }
    if (all || joystick.axisTypes != shown.axisTypes) {
      Set(instance, JoystickKey(slot, "axis_types"),
          korvo::Value::MakeDoubleArray(
              std::vector<double>(joystick.axisTypes.begin(), joystick.axisTypes.end())));
      wrote = true;
    }
    shown = joystick;
  }
  return wrote;
}

// Writes the robot's joystick outputs of `seen` that differ from `published`, or all with
// `all`, and records them there; returns whether it wrote.
bool PublishOutputs(korvo::InstanceHandle instance, const AllJoystickOutputs& seen,
                    AllJoystickOutputs& published, bool all) {
  bool wrote = false;
  for (std::size_t slot = 0; slot < seen.size(); ++slot) {
    const JoystickOutputs& outputs = seen[slot];
    JoystickOutputs& shown = published[slot];
    if (all || outputs.leftRumble != shown.leftRumble || outputs.rightRumble != shown.rightRumble) {
      Set(instance, JoystickKey(slot, "rumble"),
          korvo::Value::MakeDoubleArray({outputs.leftRumble, outputs.rightRumble}));
      wrote = true;
    }
    if (all || outputs.outputs != shown.outputs) {
      SetDouble(instance, JoystickKey(slot, "outputs"), static_cast<double>(outputs.outputs));
      wrote = true;
    }
    shown = outputs;
  }
  return wrote;
}

// The host's time since it started, in milliseconds.
double SimTimeMs() { return double(GetClockState().elapsed) / 1e6; }

}  // namespace

RobotView::RobotView(korvo::InstanceHandle instance, std::chrono::milliseconds tickingPeriod)
    : m_instance(instance), m_tickingPeriod(tickingPeriod) {}

RobotView::~RobotView() { Stop(); }

void RobotView::Start() {
  // Everything at once before any client can look, so that every entry holds a value from
  // the program's start.
  m_published = GetDriverStationSnapshot();
  m_publishedOutputs = GetAllJoystickOutputs();
  PublishAll(m_published);
  // Registered before the thread exists, so that the host's clock waits for it.
  m_sleeper = std::make_unique<ClockSleeper>("the robot view");
  AddNewDataSleeper(m_sleeper->Get());
  m_thread = std::thread([this] { Run(); });
}

void RobotView::Stop() {
  m_stopping = true;
  if (!m_thread.joinable()) return;
  m_sleeper->Wake();
  m_thread.join();
  RemoveNewDataSleeper(m_sleeper->Get());
  m_sleeper.reset();
  const DriverStationSnapshot seen = GetDriverStationSnapshot();
  PublishState(seen);
  PublishTicking(seen);
  if (PublishOutputs(m_instance, GetAllJoystickOutputs(), m_publishedOutputs, false)) {
    korvo::Flush(m_instance);
  }
}

void RobotView::Run() {
  std::uint64_t seen = m_published.newDataCount;
  DriverStationSnapshot latest = m_published;
  HostClock::time_point lastTicking = HostClock::now();
  while (!m_stopping) {
    // A count other than the one seen is new data; a smaller one means the store was reset.
    if (GetNewDataCount() != seen) {
      latest = GetDriverStationSnapshot();
      seen = latest.newDataCount;
      PublishState(latest);
    }
    const HostClock::time_point now = HostClock::now();
    if (now - lastTicking >= m_tickingPeriod) {
      PublishTicking(latest);
      lastTicking = now;
    }
    // The robot's outputs raise no signal: they are looked at on every wake, which comes at
    // each tick of the driver station and at least every kOutputsLookPeriod.
    if (PublishOutputs(m_instance, GetAllJoystickOutputs(), m_publishedOutputs, false)) {
      korvo::Flush(m_instance);
    }
    // New data wakes it; a signal that came since the look above ends the sleep at once.
    m_sleeper->SleepUntil(std::min(lastTicking + m_tickingPeriod, now + kOutputsLookPeriod));
  }
}

void RobotView::PublishAll(const DriverStationSnapshot& seen) {
  for (const BooleanField& field : kBooleanFields) {
    Set(m_instance, field.key, korvo::Value::MakeBoolean(seen.*field.field));
  }
  SetDouble(m_instance, "/halsim/ds/alliance_station_id", seen.allianceStationId);
  MatchInfo match;
  PublishMatch(m_instance, seen.match, match, true);
  Joysticks joysticks;
  PublishJoysticks(m_instance, seen.joysticks, joysticks, true);
  AllJoystickOutputs outputs;
  PublishOutputs(m_instance, m_publishedOutputs, outputs, true);
  SetDouble(m_instance, "/halsim/ds/match_time", seen.matchTime);
  SetDouble(m_instance, "/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
  m_publishedTime = SimTimeMs();
  SetDouble(m_instance, "/halsim/ds/sim_time_ms", m_publishedTime);
  korvo::Flush(m_instance);
}

void RobotView::PublishState(const DriverStationSnapshot& seen) {
  DriverStationSnapshot& published = m_published;
  bool wrote = false;
  for (const BooleanField& field : kBooleanFields) {
    if (seen.*field.field != published.*field.field) {
      Set(m_instance, field.key, korvo::Value::MakeBoolean(seen.*field.field));
      published.*field.field = seen.*field.field;
      wrote = true;
    }
  }
  if (seen.allianceStationId != published.allianceStationId) {
    SetDouble(m_instance, "/halsim/ds/alliance_station_id", seen.allianceStationId);
    published.allianceStationId = seen.allianceStationId;
    wrote = true;
  }
  wrote |= PublishMatch(m_instance, seen.match, published.match, false);
  wrote |= PublishJoysticks(m_instance, seen.joysticks, published.joysticks, false);
  if (wrote) korvo::Flush(m_instance);
}

void RobotView::PublishTicking(const DriverStationSnapshot& seen) {
  DriverStationSnapshot& published = m_published;
  bool wrote = false;
  if (seen.matchTime != published.matchTime) {
    SetDouble(m_instance, "/halsim/ds/match_time", seen.matchTime);
    published.matchTime = seen.matchTime;
    wrote = true;
  }
  if (seen.newDataCount != published.newDataCount) {
    SetDouble(m_instance, "/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
    published.newDataCount = seen.newDataCount;
    wrote = true;
  }
  if (const double time = SimTimeMs(); time != m_publishedTime) {
    SetDouble(m_instance, "/halsim/ds/sim_time_ms", time);
    m_publishedTime = time;
    wrote = true;
  }
  if (wrote) korvo::Flush(m_instance);
}

}  // namespace halsim::detail
