#include "DriverStationBridge.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "halsim/DriverStationSim.h"
#include "korvo/Instance.h"

namespace {

// The notification's value as a boolean; empty if it carries none.
std::optional<bool> ReadBoolean(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsBoolean()) {
    return std::nullopt;
  }
  return notification.value->GetBoolean();
}

// The notification's value as a number; empty if it carries no double or one that is not a
// number, which no clamp could bring into range.
std::optional<double> ReadNumber(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDouble() ||
      std::isnan(notification.value->GetDouble())) {
    return std::nullopt;
  }
  return notification.value->GetDouble();
}

// The notification's value as a string of at most `maxBytes` bytes; empty otherwise.
std::optional<std::string> ReadText(const korvo::EntryNotification& notification,
                                    std::size_t maxBytes) {
  if (!notification.value || !notification.value->IsString() ||
      notification.value->GetString().size() > maxBytes) {
    return std::nullopt;
  }
  return notification.value->GetString();
}

// The notification's value as a match or replay number, a whole double from 0 to the
// largest; empty otherwise.
std::optional<std::int32_t> ReadMatchNumber(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  if (!value || *value < 0 || *value > double{HALSIM_MAX_MATCH_NUMBER} ||
      *value != std::floor(*value)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> ReadMatchType(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsString()) {
    return std::nullopt;
  }
  const auto* found = std::find(std::begin(kMatchTypeNames), std::end(kMatchTypeNames),
                                notification.value->GetString());
  if (found == std::end(kMatchTypeNames)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(found - std::begin(kMatchTypeNames));
}

// The axes of a double array of at most 12 values, each clamped to -1 to 1; empty if the
// notification carries something else or a value that is not a number.
std::optional<std::vector<double>> ReadAxes(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& axes = notification.value->GetDoubleArray();
  if (axes.size() > kMaxJoystickAxes ||
      std::any_of(axes.begin(), axes.end(), [](double axis) { return std::isnan(axis); })) {
    return std::nullopt;
  }
  std::vector<double> clamped(axes.size());
  std::transform(axes.begin(), axes.end(), clamped.begin(),
                 [](double axis) { return std::clamp(axis, -1.0, 1.0); });
  return clamped;
}

// The POV hats of a double array of at most 12 values, each -1 or a whole 0 to 359.
std::optional<std::vector<double>> ReadPovs(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& povs = notification.value->GetDoubleArray();
  const auto valid = [](double pov) {
    return pov == -1 || (pov >= 0 && pov <= 359 && pov == std::floor(pov));
  };
  if (povs.size() > kMaxJoystickPovs || !std::all_of(povs.begin(), povs.end(), valid)) {
    return std::nullopt;
  }
  return povs;
}

bool IsJoystickType(double type) {
  return type >= 0 && type <= kMaxJoystickType && type == std::floor(type);
}

// A joystick or axis type: a whole number 0 to 255.
std::optional<double> ReadJoystickType(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  if (!value || !IsJoystickType(*value)) {
    return std::nullopt;
  }
  return value;
}

// The axis types of a double array of at most 12 values, each a whole number 0 to 255.
std::optional<std::vector<double>> ReadAxisTypes(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& types = notification.value->GetDoubleArray();
  if (types.size() > kMaxJoystickAxes || !std::all_of(types.begin(), types.end(), IsJoystickType)) {
    return std::nullopt;
  }
  return types;
}

std::optional<std::vector<bool>> ReadButtons(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsBooleanArray() ||
      notification.value->GetBooleanArray().size() > kMaxJoystickButtons) {
    return std::nullopt;
  }
  return notification.value->GetBooleanArray();
}

std::shared_ptr<korvo::Value> Text(std::string_view text) {
  return korvo::Value::MakeString(std::string(text));
}

void WriteBoolean(const std::shared_ptr<korvo::Korvo>& table, std::string_view key, bool value) {
  korvo::SetEntryTypeValue(table->GetEntry(key).GetHandle(), korvo::Value::MakeBoolean(value));
}

// Writes the value in force into the entry unless the entry holds it already; returns whether
// it wrote. Testing the entry rather than the notification keeps table and bridge agreeing
// when clients write faster than the listeners run: a write-back for an older notification
// can land over a client's newer value, and the newer value's own notification then finds
// the entry differing from the value in force and writes that.
bool Show(const std::shared_ptr<korvo::Korvo>& table, std::string_view key,
          std::shared_ptr<korvo::Value> value) {
  const korvo::EntryHandle entry = table->GetEntry(key).GetHandle();
  const std::shared_ptr<korvo::Value> current = korvo::GetEntryValue(entry);
  if (current && *current == *value) {
    return false;
  }
  korvo::SetEntryTypeValue(entry, std::move(value));
  return true;
}

}  // namespace

TickPeriod ComputeTickPeriod(double rate) {
  const double period = 1000.0 / rate;
  return {period, std::chrono::milliseconds(static_cast<std::int64_t>(period))};
}

DriverStationBridge::DriverStationBridge() = default;

DriverStationBridge::~DriverStationBridge() { Stop(); }

bool DriverStationBridge::Initialize() { return Initialize(korvo::GetDefaultInstance()); }

bool DriverStationBridge::Initialize(korvo::KorvoInstance instance) {
  if (m_stopped) {
    return false;
  }
  if (!m_controlTable) {
    // An instance that does not exist gives no entry: nothing could be published or
    // listened to.
    if (instance.GetTable("sim")->GetEntry("DS_CONTROL").GetHandle() == 0) {
      std::cerr << "DriverStationKorvo: no table-service instance " << instance.GetHandle()
                << std::endl;
      return false;
    }
    BuildControlTable(instance);
  }
  return m_loopThread.joinable() || StartWorker();
}

void DriverStationBridge::BuildControlTable(korvo::KorvoInstance instance) {
  m_controlTable = instance.GetTable("sim")->GetSubTable("DS_CONTROL");

  const korvo::KorvoEntry timing = m_controlTable->GetEntry("timing_hz");
  korvo::SetEntryTypeValue(timing.GetHandle(), korvo::Value::MakeDouble(50.0));
  AddListener(timing, [this](const korvo::EntryNotification& n) { OnTimingChanged(n); });

  m_modeTable = m_controlTable->GetSubTable("mode");
  const korvo::KorvoEntry teleop = m_modeTable->GetEntry("teleop?");
  const korvo::KorvoEntry autonomous = m_modeTable->GetEntry("auto?");
  const korvo::KorvoEntry test = m_modeTable->GetEntry("test?");
  const korvo::KorvoEntry enabled = m_modeTable->GetEntry("enabled?");
  const korvo::KorvoEntry estop = m_modeTable->GetEntry("estop?");
  korvo::SetEntryTypeValue(teleop.GetHandle(), korvo::Value::MakeBoolean(true));
  korvo::SetEntryTypeValue(autonomous.GetHandle(), korvo::Value::MakeBoolean(false));
  korvo::SetEntryTypeValue(test.GetHandle(), korvo::Value::MakeBoolean(false));
  korvo::SetEntryTypeValue(enabled.GetHandle(), korvo::Value::MakeBoolean(false));
  korvo::SetEntryTypeValue(estop.GetHandle(), korvo::Value::MakeBoolean(false));
  AddListener(teleop, [this](const korvo::EntryNotification& n) { OnTeleopChanged(n); });
  AddListener(autonomous, [this](const korvo::EntryNotification& n) { OnAutoChanged(n); });
  AddListener(test, [this](const korvo::EntryNotification& n) { OnTestChanged(n); });
  AddListener(enabled, [this](const korvo::EntryNotification& n) { OnEnabledChanged(n); });
  AddListener(estop, [this](const korvo::EntryNotification& n) { OnEstopChanged(n); });

  m_allianceTable = m_controlTable->GetSubTable("alliance");
  const korvo::KorvoEntry station = m_allianceTable->GetEntry("station");
  const korvo::KorvoEntry red = m_allianceTable->GetEntry("red?");
  korvo::SetEntryTypeValue(station.GetHandle(), korvo::Value::MakeDouble(1.0));
  korvo::SetEntryTypeValue(red.GetHandle(), korvo::Value::MakeBoolean(true));
  AddListener(station, [this](const korvo::EntryNotification& n) { OnStationChanged(n); });
  AddListener(red, [this](const korvo::EntryNotification& n) { OnRedChanged(n); });

  const korvo::KorvoEntry fms = m_controlTable->GetEntry("fms?");
  const korvo::KorvoEntry ds = m_controlTable->GetEntry("ds?");
  korvo::SetEntryTypeValue(fms.GetHandle(), korvo::Value::MakeBoolean(false));
  korvo::SetEntryTypeValue(ds.GetHandle(), korvo::Value::MakeBoolean(true));
  AddListener(fms, [this](const korvo::EntryNotification& n) { OnFmsChanged(n); });
  AddListener(ds, [this](const korvo::EntryNotification& n) { OnDsChanged(n); });

  m_matchTable = m_controlTable->GetSubTable("match");
  const korvo::KorvoEntry gameMessage = m_matchTable->GetEntry("game_message");
  const korvo::KorvoEntry eventName = m_matchTable->GetEntry("event_name");
  const korvo::KorvoEntry matchType = m_matchTable->GetEntry("match_type");
  const korvo::KorvoEntry matchNumber = m_matchTable->GetEntry("match_number");
  const korvo::KorvoEntry replayNumber = m_matchTable->GetEntry("replay_number");
  korvo::SetEntryTypeValue(gameMessage.GetHandle(), Text(""));
  korvo::SetEntryTypeValue(eventName.GetHandle(), Text(""));
  korvo::SetEntryTypeValue(matchType.GetHandle(), Text(kMatchTypeNames[0]));
  korvo::SetEntryTypeValue(matchNumber.GetHandle(), korvo::Value::MakeDouble(0));
  korvo::SetEntryTypeValue(replayNumber.GetHandle(), korvo::Value::MakeDouble(0));
  AddListener(gameMessage, [this](const korvo::EntryNotification& n) { OnGameMessageChanged(n); });
  AddListener(eventName, [this](const korvo::EntryNotification& n) { OnEventNameChanged(n); });
  AddListener(matchType, [this](const korvo::EntryNotification& n) { OnMatchTypeChanged(n); });
  AddListener(matchNumber, [this](const korvo::EntryNotification& n) { OnMatchNumberChanged(n); });
  AddListener(replayNumber,
              [this](const korvo::EntryNotification& n) { OnReplayNumberChanged(n); });

  const std::shared_ptr<korvo::Korvo> joysticks = m_controlTable->GetSubTable("joystick");
  for (std::size_t slot = 0; slot < kJoystickSlots; ++slot) {
    m_joystickTables[slot] = joysticks->GetSubTable(std::to_string(slot));
    const korvo::KorvoEntry axes = m_joystickTables[slot]->GetEntry("axes");
    const korvo::KorvoEntry buttons = m_joystickTables[slot]->GetEntry("buttons");
    const korvo::KorvoEntry povs = m_joystickTables[slot]->GetEntry("povs");
    const korvo::KorvoEntry name = m_joystickTables[slot]->GetEntry("name");
    const korvo::KorvoEntry gamepad = m_joystickTables[slot]->GetEntry("gamepad?");
    const korvo::KorvoEntry type = m_joystickTables[slot]->GetEntry("type");
    const korvo::KorvoEntry axisTypes = m_joystickTables[slot]->GetEntry("axis_types");
    korvo::SetEntryTypeValue(axes.GetHandle(), korvo::Value::MakeDoubleArray({}));
    korvo::SetEntryTypeValue(buttons.GetHandle(), korvo::Value::MakeBooleanArray({}));
    korvo::SetEntryTypeValue(povs.GetHandle(), korvo::Value::MakeDoubleArray({}));
    korvo::SetEntryTypeValue(name.GetHandle(), Text(""));
    korvo::SetEntryTypeValue(gamepad.GetHandle(), korvo::Value::MakeBoolean(false));
    korvo::SetEntryTypeValue(type.GetHandle(), korvo::Value::MakeDouble(0));
    korvo::SetEntryTypeValue(axisTypes.GetHandle(), korvo::Value::MakeDoubleArray({}));
    AddListener(
        axes, [this, slot](const korvo::EntryNotification& n) { OnJoystickAxesChanged(slot, n); });
    AddListener(buttons, [this, slot](const korvo::EntryNotification& n) {
      OnJoystickButtonsChanged(slot, n);
    });
    AddListener(
        povs, [this, slot](const korvo::EntryNotification& n) { OnJoystickPovsChanged(slot, n); });
    AddListener(
        name, [this, slot](const korvo::EntryNotification& n) { OnJoystickNameChanged(slot, n); });
    AddListener(gamepad, [this, slot](const korvo::EntryNotification& n) {
      OnJoystickGamepadChanged(slot, n);
    });
    AddListener(
        type, [this, slot](const korvo::EntryNotification& n) { OnJoystickTypeChanged(slot, n); });
    AddListener(axisTypes, [this, slot](const korvo::EntryNotification& n) {
      OnJoystickAxisTypesChanged(slot, n);
    });
  }

  FlushTables();
}

void DriverStationBridge::AddListener(korvo::KorvoEntry entry,
                                      korvo::EntryListenerCallback listener) {
  m_listeners.push_back(
      korvo::AddEntryListener(entry.GetHandle(), std::move(listener), korvo::KORVO_NOTIFY_UPDATE));
}

bool DriverStationBridge::StartWorker() {
  // Registered before the thread exists, so that the host's clock waits for its first tick.
  try {
    m_sleeper = std::make_unique<halsim::ClockSleeper>("the driver-station extension's ticks");
  } catch (const std::runtime_error& error) {
    std::cerr << "DriverStationKorvo: cannot start the tick thread: " << error.what() << std::endl;
    return false;
  }
  // Set before the thread exists, so that a Stop right after the start cannot be undone by
  // the new thread.
  m_running = true;
  try {
    m_loopThread = std::thread([this] { RunLoop(); });
  } catch (const std::system_error& error) {
    m_running = false;
    m_sleeper.reset();
    std::cerr << "DriverStationKorvo: cannot start the tick thread: " << error.what() << std::endl;
    return false;
  }
  return true;
}

void DriverStationBridge::Stop() {
  m_running = false;
  // A wake that comes while the worker is busy ends its next sleep at once, so none is missed.
  if (m_sleeper) {
    m_sleeper->Wake();
  }
  if (m_loopThread.joinable()) {
    m_loopThread.join();
  }
  m_sleeper.reset();
  for (const korvo::ListenerHandle listener : m_listeners) {
    korvo::RemoveEntryListener(listener);
  }
  m_listeners.clear();
  m_stopped = true;
}

DriverStationBridge::State DriverStationBridge::GetState() const {
  std::lock_guard lock(m_stateMutex);
  return {m_mode,
          m_enabled,
          m_estop,
          m_isRed,
          m_station.load(),
          m_timingHz.load(),
          m_matchTime.load(),
          m_fmsAttached,
          m_dsAttached,
          m_match,
          m_joysticks};
}

void DriverStationBridge::RunLoop() {
  while (m_running) {
    const TickPeriod tick = ComputeTickPeriod(m_timingHz);
    if (!SleepUnlessStopped(halsim::HostClock::now() + tick.sleep)) {
      return;
    }
    if (m_enabled) {
      // The advance and its hand-over are one step for the enable rule's reset, which waits
      // for it: a time of the previous match never reaches the HAL simulator after the new
      // match's enable, and the reset is never overwritten.
      std::lock_guard clock(m_clockMutex);
      const double matchTime = m_matchTime.fetch_add(tick.periodMs) + tick.periodMs;
      HALSIM_SetDriverStationMatchTime(matchTime);
    }
    HALSIM_NotifyDriverStationNewData();
  }
}

bool DriverStationBridge::SleepUnlessStopped(halsim::HostClock::time_point deadline) {
  while (m_running) {
    if (m_sleeper->SleepUntil(deadline)) {
      return m_running;
    }
  }
  return false;
}

void DriverStationBridge::OnTeleopChanged(const korvo::EntryNotification& notification) {
  if (const auto requested = ReadBoolean(notification)) {
    SetMode(0, *requested);
  } else {
    RestoreModeFlag(0, "teleop?");
  }
}

void DriverStationBridge::OnAutoChanged(const korvo::EntryNotification& notification) {
  if (const auto requested = ReadBoolean(notification)) {
    SetMode(1, *requested);
  } else {
    RestoreModeFlag(1, "auto?");
  }
}

void DriverStationBridge::OnTestChanged(const korvo::EntryNotification& notification) {
  if (const auto requested = ReadBoolean(notification)) {
    SetMode(2, *requested);
  } else {
    RestoreModeFlag(2, "test?");
  }
}

void DriverStationBridge::RestoreModeFlag(RobotMode mode, std::string_view key) {
  if (Show(m_modeTable, key, korvo::Value::MakeBoolean(m_mode == mode))) {
    FlushTables();
  }
}

void DriverStationBridge::SetMode(RobotMode mode, bool requested) {
  if (requested && mode != m_mode) {
    std::lock_guard lock(m_stateMutex);
    m_mode = mode;
    SetEnabled(false);
    PushDriverStationState();
  }
  PublishMode();
}

void DriverStationBridge::SetEnabled(bool enabled) {
  // The clock restarts before the worker can see the robot enabled, so that no tick adds to
  // the previous match's time.
  if (enabled && !m_enabled) {
    std::lock_guard clock(m_clockMutex);
    m_matchTime = 0.0;
  }
  m_enabled = enabled;
}

void DriverStationBridge::OnEnabledChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  // An e-stop holds the robot disabled, and so does a detached driver station while it lasts.
  if (m_estop || !m_dsAttached) {
    SetEnabled(false);
  } else if (const auto requested = ReadBoolean(notification)) {
    SetEnabled(*requested);
  } else {
    if (Show(m_modeTable, "enabled?", korvo::Value::MakeBoolean(m_enabled))) {
      FlushTables();
    }
    return;
  }
  PushDriverStationState();
  PublishMode();
}

void DriverStationBridge::OnEstopChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto requested = ReadBoolean(notification)) {
    m_estop = *requested;
    if (m_estop) {
      SetEnabled(false);
    }
    PushDriverStationState();
    PublishMode();
  }
  // The entry is the client's and keeps what it wrote; only a value that is not the e-stop
  // in force is replaced.
  if (Show(m_modeTable, "estop?", korvo::Value::MakeBoolean(m_estop))) {
    FlushTables();
  }
}

void DriverStationBridge::PublishMode() {
  WriteBoolean(m_modeTable, "teleop?", m_mode == 0);
  WriteBoolean(m_modeTable, "auto?", m_mode == 1);
  WriteBoolean(m_modeTable, "test?", m_mode == 2);
  WriteBoolean(m_modeTable, "enabled?", m_enabled);
  FlushTables();
}

void DriverStationBridge::PushDriverStationState() {
  // One word, set at once: the robot reads the data whenever a signal wakes it (this push's,
  // an earlier one, or a tick's from the worker's thread), and must never see the new mode
  // beside the enabled flag of before it.
  std::uint32_t word = 0;
  word |= m_enabled ? HALSIM_CONTROL_ENABLED : 0;
  word |= m_mode == 1 ? HALSIM_CONTROL_AUTONOMOUS : 0;
  word |= m_mode == 2 ? HALSIM_CONTROL_TEST : 0;
  word |= m_estop ? HALSIM_CONTROL_ESTOP : 0;
  word |= m_fmsAttached ? HALSIM_CONTROL_FMS_ATTACHED : 0;
  word |= m_dsAttached ? HALSIM_CONTROL_DS_ATTACHED : 0;
  HALSIM_SetDriverStationControlWord(word);
  HALSIM_NotifyDriverStationNewData();
}

void DriverStationBridge::OnTimingChanged(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  const double clamped = !value ? m_timingHz.load() : std::clamp(*value, 1.0, 100.0);
  if (Show(m_controlTable, "timing_hz", korvo::Value::MakeDouble(clamped))) {
    FlushTables();
  }
  m_timingHz = clamped;
}

void DriverStationBridge::OnStationChanged(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  // The robot is told a whole station; the table shows that one, not a fraction of it.
  const double clamped = !value ? m_station.load() : std::floor(std::clamp(*value, 1.0, 3.0));
  if (Show(m_allianceTable, "station", korvo::Value::MakeDouble(clamped))) {
    FlushTables();
  }
  if (value) {
    m_station = clamped;
    PushAllianceStation();
  }
}

void DriverStationBridge::OnRedChanged(const korvo::EntryNotification& notification) {
  const auto value = ReadBoolean(notification);
  if (value) {
    m_isRed = *value;
  }
  if (Show(m_allianceTable, "red?", korvo::Value::MakeBoolean(m_isRed))) {
    FlushTables();
  }
  if (value) {
    PushAllianceStation();
  }
}

void DriverStationBridge::PushAllianceStation() {
  const std::int32_t base = m_isRed ? 0 : 3;
  HALSIM_SetDriverStationAllianceStationId(base + static_cast<std::int32_t>(m_station) - 1);
  // Announced at once: the robot program would otherwise see the station only at the next
  // tick, a second later at the slowest rate.
  HALSIM_NotifyDriverStationNewData();
}

void DriverStationBridge::OnFmsChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto attached = ReadBoolean(notification)) {
    m_fmsAttached = *attached;
    PushDriverStationState();
  }
  ShowAndFlush(m_controlTable, "fms?", korvo::Value::MakeBoolean(m_fmsAttached));
}

void DriverStationBridge::OnDsChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto attached = ReadBoolean(notification)) {
    m_dsAttached = *attached;
    // A robot that loses its driver station disables, as a real one does. Unlike an e-stop
    // nothing is held once it is back: the next enable works.
    if (!m_dsAttached) {
      SetEnabled(false);
    }
    PushDriverStationState();
    ShowAndFlush(m_modeTable, "enabled?", korvo::Value::MakeBoolean(m_enabled));
  }
  ShowAndFlush(m_controlTable, "ds?", korvo::Value::MakeBoolean(m_dsAttached));
}

// Each match listener forwards an accepted value with a new-data signal, and writes the
// value in force back over one that does not fit.
void DriverStationBridge::OnGameMessageChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto text = ReadText(notification, HALSIM_MAX_GAME_MESSAGE_BYTES)) {
    m_match.gameMessage = *text;
    HALSIM_SetDriverStationGameMessage(text->data(), static_cast<std::int32_t>(text->size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_matchTable, "game_message", Text(m_match.gameMessage));
}

void DriverStationBridge::OnEventNameChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto text = ReadText(notification, HALSIM_MAX_EVENT_NAME_BYTES)) {
    m_match.eventName = *text;
    HALSIM_SetDriverStationEventName(text->data(), static_cast<std::int32_t>(text->size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_matchTable, "event_name", Text(m_match.eventName));
}

void DriverStationBridge::OnMatchTypeChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto type = ReadMatchType(notification)) {
    m_match.matchType = *type;
    HALSIM_SetDriverStationMatchType(*type);
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_matchTable, "match_type", Text(kMatchTypeNames[m_match.matchType]));
}

void DriverStationBridge::OnMatchNumberChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto number = ReadMatchNumber(notification)) {
    m_match.matchNumber = *number;
    HALSIM_SetDriverStationMatchNumber(*number);
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_matchTable, "match_number", korvo::Value::MakeDouble(m_match.matchNumber));
}

void DriverStationBridge::OnReplayNumberChanged(const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  if (const auto number = ReadMatchNumber(notification)) {
    m_match.replayNumber = *number;
    HALSIM_SetDriverStationReplayNumber(*number);
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_matchTable, "replay_number", korvo::Value::MakeDouble(m_match.replayNumber));
}

// Joystick values are taken whatever the robot's state, as a robot controller takes them:
// the robot program decides what they do while disabled. Each accepted value goes to the HAL
// simulator with a new-data signal; the value in force is written back over one that does not
// fit or was corrected.
void DriverStationBridge::OnJoystickAxesChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  std::vector<double>& axes = m_joysticks[slot].axes;
  if (auto read = ReadAxes(notification)) {
    axes = std::move(*read);
    HALSIM_SetJoystickAxes(static_cast<std::int32_t>(slot), axes.data(),
                           static_cast<std::int32_t>(axes.size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "axes", korvo::Value::MakeDoubleArray(axes));
}

void DriverStationBridge::OnJoystickButtonsChanged(std::size_t slot,
                                                   const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  std::vector<bool>& buttons = m_joysticks[slot].buttons;
  if (auto read = ReadButtons(notification)) {
    buttons = std::move(*read);
    std::uint32_t pressed = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      pressed |= std::uint32_t{buttons[i]} << i;
    }
    HALSIM_SetJoystickButtons(static_cast<std::int32_t>(slot), pressed,
                              static_cast<std::int32_t>(buttons.size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "buttons", korvo::Value::MakeBooleanArray(buttons));
}

void DriverStationBridge::OnJoystickPovsChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  std::vector<double>& povs = m_joysticks[slot].povs;
  if (auto read = ReadPovs(notification)) {
    povs = std::move(*read);
    std::array<std::int32_t, kMaxJoystickPovs> angles{};
    std::transform(povs.begin(), povs.end(), angles.begin(),
                   [](double pov) { return static_cast<std::int32_t>(pov); });
    HALSIM_SetJoystickPovs(static_cast<std::int32_t>(slot), angles.data(),
                           static_cast<std::int32_t>(povs.size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "povs", korvo::Value::MakeDoubleArray(povs));
}

void DriverStationBridge::OnJoystickNameChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  std::string& name = m_joysticks[slot].name;
  if (auto read = ReadText(notification, kMaxJoystickNameBytes)) {
    name = std::move(*read);
    HALSIM_SetJoystickName(static_cast<std::int32_t>(slot), name.data(),
                           static_cast<std::int32_t>(name.size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "name", Text(name));
}

void DriverStationBridge::OnJoystickGamepadChanged(std::size_t slot,
                                                   const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  bool& isGamepad = m_joysticks[slot].isGamepad;
  if (const auto read = ReadBoolean(notification)) {
    isGamepad = *read;
    HALSIM_SetJoystickIsGamepad(static_cast<std::int32_t>(slot), isGamepad ? 1 : 0);
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "gamepad?", korvo::Value::MakeBoolean(isGamepad));
}

void DriverStationBridge::OnJoystickTypeChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  double& type = m_joysticks[slot].type;
  if (const auto read = ReadJoystickType(notification)) {
    type = *read;
    HALSIM_SetJoystickType(static_cast<std::int32_t>(slot), static_cast<std::int32_t>(type));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "type", korvo::Value::MakeDouble(type));
}

void DriverStationBridge::OnJoystickAxisTypesChanged(
    std::size_t slot, const korvo::EntryNotification& notification) {
  std::lock_guard lock(m_stateMutex);
  std::vector<double>& axisTypes = m_joysticks[slot].axisTypes;
  if (auto read = ReadAxisTypes(notification)) {
    axisTypes = std::move(*read);
    std::array<std::int32_t, kMaxJoystickAxes> types{};
    std::transform(axisTypes.begin(), axisTypes.end(), types.begin(),
                   [](double type) { return static_cast<std::int32_t>(type); });
    HALSIM_SetJoystickAxisTypes(static_cast<std::int32_t>(slot), types.data(),
                                static_cast<std::int32_t>(axisTypes.size()));
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(m_joystickTables[slot], "axis_types", korvo::Value::MakeDoubleArray(axisTypes));
}

void DriverStationBridge::ShowAndFlush(const std::shared_ptr<korvo::Korvo>& table,
                                       std::string_view key, std::shared_ptr<korvo::Value> value) {
  if (Show(table, key, std::move(value))) {
    FlushTables();
  }
}

void DriverStationBridge::FlushTables() { korvo::Flush(m_controlTable->GetInstance().GetHandle()); }
