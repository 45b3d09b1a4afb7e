#include "DriverStationBridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "ClientValues.h"
#include "halsim/DriverStationSim.h"
#include "korvo/Instance.h"

using namespace bridge;
namespace control = halsim::control;

namespace {

// The mode flags in the order PublishMode writes them, each with its mode.
struct ModeFlag {
  RobotMode mode;
  std::string_view key;
};
constexpr std::array<ModeFlag, 3> kModeFlags = {{{RobotMode::kTeleoperated, control::kTeleop},
                                                 {RobotMode::kAutonomous, control::kAuto},
                                                 {RobotMode::kTest, control::kTest}}};

std::string_view ModeKey(RobotMode mode) { return kModeFlags[static_cast<std::size_t>(mode)].key; }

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
    if (instance.GetTable(control::kRootTable)->GetEntry(control::kTable).GetHandle() == 0) {
      std::cerr << "DriverStationKorvo: no table-service instance " << instance.GetHandle()
                << std::endl;
      return false;
    }
    BuildControlTable(instance);
  }
  return m_loopThread.has_value() || StartWorker();
}

void DriverStationBridge::BuildControlTable(korvo::KorvoInstance instance) {
  using Self = DriverStationBridge;
  m_controlTable = instance.GetTable(control::kRootTable)->GetSubTable(control::kTable);
  Publish(m_controlTable, {{control::kTimingHz, NumberValue(50), Listen(&Self::OnTimingChanged)}});

  m_modeTable = m_controlTable->GetSubTable(control::kMode);
  Publish(m_modeTable, {{control::kTeleop, BooleanValue(true), Listen(&Self::OnTeleopChanged)},
                        {control::kAuto, BooleanValue(false), Listen(&Self::OnAutoChanged)},
                        {control::kTest, BooleanValue(false), Listen(&Self::OnTestChanged)},
                        {control::kEnabled, BooleanValue(false), Listen(&Self::OnEnabledChanged)},
                        {control::kEstop, BooleanValue(false), Listen(&Self::OnEstopChanged)}});

  m_allianceTable = m_controlTable->GetSubTable(control::kAlliance);
  Publish(m_allianceTable, {{control::kStation, NumberValue(1), Listen(&Self::OnStationChanged)},
                            {control::kRed, BooleanValue(true), Listen(&Self::OnRedChanged)}});

  Publish(m_controlTable,
          {{control::kFmsAttached, BooleanValue(false), Listen(&Self::OnFmsChanged)},
           {control::kDsAttached, BooleanValue(true), Listen(&Self::OnDsChanged)}});

  m_matchTable = m_controlTable->GetSubTable(control::kMatch);
  Publish(m_matchTable,
          {{control::kGameMessage, TextValue(""), Listen(&Self::OnGameMessageChanged)},
           {control::kEventName, TextValue(""), Listen(&Self::OnEventNameChanged)},
           {control::kMatchType, MatchTypeValue(HALSIM_MATCH_TYPE_NONE),
            Listen(&Self::OnMatchTypeChanged)},
           {control::kMatchNumber, NumberValue(0), Listen(&Self::OnMatchNumberChanged)},
           {control::kReplayNumber, NumberValue(0), Listen(&Self::OnReplayNumberChanged)}});

  const std::shared_ptr<korvo::Korvo> joysticks = m_controlTable->GetSubTable(control::kJoystick);
  for (std::size_t slot = 0; slot < kJoystickSlots; ++slot) {
    m_joystickTables[slot] = joysticks->GetSubTable(std::to_string(slot));
    Publish(
        m_joystickTables[slot],
        {{control::kAxes, NumbersValue({}), Listen(&Self::OnJoystickAxesChanged, slot)},
         {control::kButtons, BooleansValue({}), Listen(&Self::OnJoystickButtonsChanged, slot)},
         {control::kPovs, NumbersValue({}), Listen(&Self::OnJoystickPovsChanged, slot)},
         {control::kName, TextValue(""), Listen(&Self::OnJoystickNameChanged, slot)},
         {control::kGamepad, BooleanValue(false), Listen(&Self::OnJoystickGamepadChanged, slot)},
         {control::kType, NumberValue(0), Listen(&Self::OnJoystickTypeChanged, slot)},
         {control::kAxisTypes, NumbersValue({}), Listen(&Self::OnJoystickAxisTypesChanged, slot)}});
  }

  FlushTables();
}

void DriverStationBridge::Publish(const std::shared_ptr<korvo::Korvo>& table,
                                  std::vector<PublishedEntry> entries) {
  std::vector<korvo::KorvoEntry> handles;
  for (PublishedEntry& entry : entries) {
    handles.push_back(table->GetEntry(entry.key));
    korvo::SetEntryTypeValue(handles.back().GetHandle(), std::move(entry.initial));
  }
  // Registered once every default of the group is in place: the listeners' rules write the
  // group's other entries.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    m_listeners.push_back(korvo::AddEntryListener(
        handles[i].GetHandle(), std::move(entries[i].listener), korvo::KORVO_NOTIFY_UPDATE));
  }
}

korvo::EntryListenerCallback DriverStationBridge::Listen(Listener listener) {
  return [this, listener](const korvo::EntryNotification& n) { (this->*listener)(n); };
}

korvo::EntryListenerCallback DriverStationBridge::Listen(JoystickListener listener,
                                                         std::size_t slot) {
  return [this, listener, slot](const korvo::EntryNotification& n) { (this->*listener)(slot, n); };
}

bool DriverStationBridge::StartWorker() {
  try {
    m_loopThread.emplace(
        "the driver-station extension's ticks", [this] { return m_timingHz.load(); },
        [this](const TickPeriod& period) { Tick(period); });
  } catch (const std::runtime_error& error) {
    std::cerr << "DriverStationKorvo: cannot start the tick thread: " << error.what() << std::endl;
    return false;
  }
  return true;
}

void DriverStationBridge::Stop() {
  m_loopThread.reset();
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

void DriverStationBridge::Tick(const TickPeriod& period) {
  if (m_enabled) {
    // The advance and its hand-over are one step for the enable rule's reset, which waits
    // for it: a time of the previous match never reaches the HAL simulator after the new
    // match's enable, and the reset is never overwritten.
    std::lock_guard clock(m_clockMutex);
    const double matchTime = m_matchTime.fetch_add(period.periodMs) + period.periodMs;
    HALSIM_SetDriverStationMatchTime(matchTime);
  }
  HALSIM_NotifyDriverStationNewData();
}

void DriverStationBridge::OnTeleopChanged(const korvo::EntryNotification& notification) {
  OnModeFlagChanged(RobotMode::kTeleoperated, notification);
}

void DriverStationBridge::OnAutoChanged(const korvo::EntryNotification& notification) {
  OnModeFlagChanged(RobotMode::kAutonomous, notification);
}

void DriverStationBridge::OnTestChanged(const korvo::EntryNotification& notification) {
  OnModeFlagChanged(RobotMode::kTest, notification);
}

void DriverStationBridge::OnModeFlagChanged(RobotMode mode,
                                            const korvo::EntryNotification& notification) {
  if (const auto requested = ReadBoolean(notification)) {
    SetMode(mode, *requested);
  } else {
    ShowAndFlush(m_modeTable, ModeKey(mode), BooleanValue(m_mode == mode));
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
    ShowAndFlush(m_modeTable, control::kEnabled, BooleanValue(m_enabled));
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
  ShowAndFlush(m_modeTable, control::kEstop, BooleanValue(m_estop));
}

void DriverStationBridge::PublishMode() {
  for (const ModeFlag& flag : kModeFlags) {
    korvo::SetEntryTypeValue(m_modeTable->GetEntry(flag.key).GetHandle(),
                             BooleanValue(m_mode == flag.mode));
  }
  korvo::SetEntryTypeValue(m_modeTable->GetEntry(control::kEnabled).GetHandle(),
                           BooleanValue(m_enabled));
  FlushTables();
}

void DriverStationBridge::PushDriverStationState() {
  // One word, set at once: the robot reads the data whenever a signal wakes it (this push's,
  // an earlier one, or a tick's from the worker's thread), and must never see the new mode
  // beside the enabled flag of before it.
  std::uint32_t word = 0;
  word |= m_enabled ? HALSIM_CONTROL_ENABLED : 0;
  word |= m_mode == RobotMode::kAutonomous ? HALSIM_CONTROL_AUTONOMOUS : 0;
  word |= m_mode == RobotMode::kTest ? HALSIM_CONTROL_TEST : 0;
  word |= m_estop ? HALSIM_CONTROL_ESTOP : 0;
  word |= m_fmsAttached ? HALSIM_CONTROL_FMS_ATTACHED : 0;
  word |= m_dsAttached ? HALSIM_CONTROL_DS_ATTACHED : 0;
  HALSIM_SetDriverStationControlWord(word);
  HALSIM_NotifyDriverStationNewData();
}

void DriverStationBridge::OnTimingChanged(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  const double clamped = !value ? m_timingHz.load() : std::clamp(*value, 1.0, 100.0);
  ShowAndFlush(m_controlTable, control::kTimingHz, NumberValue(clamped));
  m_timingHz = clamped;
}

void DriverStationBridge::OnStationChanged(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  // The robot is told a whole station; the table shows that one, not a fraction of it.
  const double clamped = !value ? m_station.load() : std::floor(std::clamp(*value, 1.0, 3.0));
  ShowAndFlush(m_allianceTable, control::kStation, NumberValue(clamped));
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
  ShowAndFlush(m_allianceTable, control::kRed, BooleanValue(m_isRed));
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
  ShowAndFlush(m_controlTable, control::kFmsAttached, BooleanValue(m_fmsAttached));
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
    ShowAndFlush(m_modeTable, control::kEnabled, BooleanValue(m_enabled));
  }
  ShowAndFlush(m_controlTable, control::kDsAttached, BooleanValue(m_dsAttached));
}

void DriverStationBridge::ShowAndFlush(const std::shared_ptr<korvo::Korvo>& table,
                                       std::string_view key, std::shared_ptr<korvo::Value> value) {
  if (Show(table, key, std::move(value))) {
    FlushTables();
  }
}

void DriverStationBridge::FlushTables() { korvo::Flush(m_controlTable->GetInstance().GetHandle()); }
