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

// One update of the view, set as one so that no flush (the instance's own every 50 ms, or
// another part's) shows a client half of it.
class Update {
 public:
  explicit Update(korvo::InstanceHandle instance) : m_instance(instance) {}

  void Set(std::string_view key, std::shared_ptr<korvo::Value> value) {
    m_values.emplace_back(korvo::GetEntry(m_instance, key), std::move(value));
  }
  void SetBoolean(std::string_view key, bool value) { Set(key, korvo::Value::MakeBoolean(value)); }
  void SetDouble(std::string_view key, double value) { Set(key, korvo::Value::MakeDouble(value)); }
  void SetString(std::string_view key, std::string value) {
    Set(key, korvo::Value::MakeString(std::move(value)));
  }

  // Sets what was written and flushes it; nothing when nothing was.
  void Publish() {
    if (m_values.empty()) return;
    korvo::SetEntryTypeValues(m_instance, m_values);
    m_values.clear();
    korvo::Flush(m_instance);
  }

 private:
  const korvo::InstanceHandle m_instance;
  std::vector<std::pair<korvo::EntryHandle, std::shared_ptr<korvo::Value>>> m_values;
};

// Writes the fields of `seen` that differ from `published`, or all with `all`, and records
// them there.
void PublishMatch(Update& update, const MatchInfo& seen, MatchInfo& published, bool all) {
  if (all || seen.gameMessage != published.gameMessage) {
    update.SetString("/halsim/ds/game_message", seen.gameMessage);
  }
  if (all || seen.eventName != published.eventName) {
    update.SetString("/halsim/ds/event_name", seen.eventName);
  }
  if (all || seen.matchType != published.matchType) {
    update.SetString("/halsim/ds/match_type", MatchTypeName(seen.matchType));
  }
  if (all || seen.matchNumber != published.matchNumber) {
    update.SetDouble("/halsim/ds/match_number", seen.matchNumber);
  }
  if (all || seen.replayNumber != published.replayNumber) {
    update.SetDouble("/halsim/ds/replay_number", seen.replayNumber);
  }
  published = seen;
}

std::string JoystickKey(std::size_t slot, const char* field) {
  return "/halsim/ds/joystick/" + std::to_string(slot) + "/" + field;
}

// Writes the joystick fields of `seen` that differ from `published`, or all with `all`, and
// records them there.
void PublishJoysticks(Update& update, const Joysticks& seen, Joysticks& published, bool all) {
  for (std::size_t slot = 0; slot < seen.size(); ++slot) {
    const JoystickData& joystick = seen[slot];
    JoystickData& shown = published[slot];
    if (all || joystick.axes != shown.axes) {
      update.Set(JoystickKey(slot, "axes"), korvo::Value::MakeDoubleArray(joystick.axes));
    }
    if (all || joystick.buttons != shown.buttons) {
      update.Set(JoystickKey(slot, "buttons"), korvo::Value::MakeBooleanArray(joystick.buttons));
    }
    if (all || joystick.povs != shown.povs) {
      update.Set(JoystickKey(slot, "povs"), korvo::Value::MakeDoubleArray(std::vector<double>(
                                                joystick.povs.begin(), joystick.povs.end())));
    }
    if (all || joystick.name != shown.name) {
      update.SetString(JoystickKey(slot, "name"), joystick.name);
    }
    if (all || joystick.isGamepad != shown.isGamepad) {
      update.Set(JoystickKey(slot, "gamepad"), korvo::Value::MakeBoolean(joystick.isGamepad));
    }
    if (all || joystick.type != shown.type) {
      update.SetDouble(JoystickKey(slot, "type"), joystick.type);
    }
    if (all || joystick.axisTypes != shown.axisTypes) {
      update.Set(JoystickKey(slot, "axis_types"),
                 korvo::Value::MakeDoubleArray(
                     std::vector<double>(joystick.axisTypes.begin(), joystick.axisTypes.end())));
    }
    shown = joystick;
  }
}

// Writes the robot's joystick outputs of `seen` that differ from `published`, or all with
// `all`, and records them there.
void PublishOutputs(Update& update, const AllJoystickOutputs& seen, AllJoystickOutputs& published,
                    bool all) {
  for (std::size_t slot = 0; slot < seen.size(); ++slot) {
    const JoystickOutputs& outputs = seen[slot];
    JoystickOutputs& shown = published[slot];
    if (all || outputs.leftRumble != shown.leftRumble || outputs.rightRumble != shown.rightRumble) {
      update.Set(JoystickKey(slot, "rumble"),
                 korvo::Value::MakeDoubleArray({outputs.leftRumble, outputs.rightRumble}));
    }
    if (all || outputs.outputs != shown.outputs) {
      update.SetDouble(JoystickKey(slot, "outputs"), static_cast<double>(outputs.outputs));
    }
    shown = outputs;
  }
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
  PublishRobotOutputs();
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
    PublishRobotOutputs();
    // New data wakes it; a signal that came since the look above ends the sleep at once.
    m_sleeper->SleepUntil(std::min(lastTicking + m_tickingPeriod, now + kOutputsLookPeriod));
  }
}

void RobotView::PublishAll(const DriverStationSnapshot& seen) {
  Update update(m_instance);
  for (const BooleanField& field : kBooleanFields) {
    update.SetBoolean(field.key, seen.*field.field);
  }
  update.SetDouble("/halsim/ds/alliance_station_id", seen.allianceStationId);
  MatchInfo match;
  PublishMatch(update, seen.match, match, true);
  Joysticks joysticks;
  PublishJoysticks(update, seen.joysticks, joysticks, true);
  AllJoystickOutputs outputs;
  PublishOutputs(update, m_publishedOutputs, outputs, true);
  update.SetDouble("/halsim/ds/match_time", seen.matchTime);
  update.SetDouble("/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
  m_publishedTime = SimTimeMs();
  update.SetDouble("/halsim/ds/sim_time_ms", m_publishedTime);
  update.Publish();
}

void RobotView::PublishState(const DriverStationSnapshot& seen) {
  DriverStationSnapshot& published = m_published;
  Update update(m_instance);
  for (const BooleanField& field : kBooleanFields) {
    if (seen.*field.field != published.*field.field) {
      update.SetBoolean(field.key, seen.*field.field);
      published.*field.field = seen.*field.field;
    }
  }
  if (seen.allianceStationId != published.allianceStationId) {
    update.SetDouble("/halsim/ds/alliance_station_id", seen.allianceStationId);
    published.allianceStationId = seen.allianceStationId;
  }
  PublishMatch(update, seen.match, published.match, false);
  PublishJoysticks(update, seen.joysticks, published.joysticks, false);
  update.Publish();
}

void RobotView::PublishTicking(const DriverStationSnapshot& seen) {
  DriverStationSnapshot& published = m_published;
  Update update(m_instance);
  if (seen.matchTime != published.matchTime) {
    update.SetDouble("/halsim/ds/match_time", seen.matchTime);
    published.matchTime = seen.matchTime;
  }
  if (seen.newDataCount != published.newDataCount) {
    update.SetDouble("/halsim/ds/new_data_count", static_cast<double>(seen.newDataCount));
    published.newDataCount = seen.newDataCount;
  }
  if (const double time = SimTimeMs(); time != m_publishedTime) {
    update.SetDouble("/halsim/ds/sim_time_ms", time);
    m_publishedTime = time;
  }
  update.Publish();
}

void RobotView::PublishRobotOutputs() {
  Update update(m_instance);
  PublishOutputs(update, GetAllJoystickOutputs(), m_publishedOutputs, false);
  update.Publish();
}

}  // namespace halsim::detail
