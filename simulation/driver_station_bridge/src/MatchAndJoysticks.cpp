// The listeners of the field's match entries and of the joystick slots: each takes a value
// that fits and forwards it to the HAL simulator, and shows the value in force.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ClientValues.h"
#include "DriverStationBridge.h"
#include "halsim/DriverStationSim.h"

using namespace bridge;
namespace control = halsim::control;

namespace {

// A count or slot as the HAL simulator's calls take it.
std::int32_t Int32(std::size_t value) { return static_cast<std::int32_t>(value); }

// Whole numbers held as doubles (at most 12 of them), as the HAL simulator's calls take them.
std::array<std::int32_t, kMaxJoystickAxes> WholeNumbers(const std::vector<double>& values) {
  // One helper serves both POV hats and axis types, so its array has to hold the larger of the
  // two. The build stops here if the two limits ever part.
  static_assert(kMaxJoystickPovs == kMaxJoystickAxes);
  // Elements past the end of the input stay 0; callers pass the real count beside the array.
  std::array<std::int32_t, kMaxJoystickAxes> whole{};
  // The copy has no bounds test of its own and relies on ReadPovs and ReadAxisTypes refusing more
  // than 12 values. They also admit whole numbers only, so the cast drops nothing.
  std::transform(values.begin(), values.end(), whole.begin(),
                 [](double value) { return static_cast<std::int32_t>(value); });
  return whole;
}

}  // namespace

// The one path for every entry in this file. The caller has already read the notification; a value
// that fits is stored, forwarded and announced, and one that does not leaves the held value alone.
// Either way the held value is then shown: with match number 12 held, a write of 12.5 makes no
// simulator call and the entry goes back to 12. The held field and the reader's optional must have
// the same T, or the call does not compile.
template <typename T, typename Forward, typename Show>
void DriverStationBridge::Take(T& held, std::optional<T> read, Forward forward, Show show,
                               const std::shared_ptr<korvo::Korvo>& table, std::string_view key) {
  // Held through the write-back as well, so that the simulator and the table both get the value
  // just stored, and GetState, which takes the same lock, cannot copy a half-written string or
  // array.
  std::lock_guard lock(m_stateMutex);
  if (read) {
    held = std::move(*read);
    // Forwards the held value, because the optional's content has been moved away.
    forward(held);
    // Comes after the forward, so that a robot program woken by it finds the new value in place.
    HALSIM_NotifyDriverStationNewData();
  }
  ShowAndFlush(table, key, show(held));
}

void DriverStationBridge::OnGameMessageChanged(const korvo::EntryNotification& notification) {
  // Text over the limit is refused, so the previous message stays in force and returns to the
  // entry.
  Take(
      m_match.gameMessage, ReadText(notification, HALSIM_MAX_GAME_MESSAGE_BYTES),
      [](const std::string& text) {
        HALSIM_SetDriverStationGameMessage(text.data(), Int32(text.size()));
      },
      TextValue, m_matchTable, control::kGameMessage);
}

void DriverStationBridge::OnEventNameChanged(const korvo::EntryNotification& notification) {
  Take(
      m_match.eventName, ReadText(notification, HALSIM_MAX_EVENT_NAME_BYTES),
      [](const std::string& text) {
        HALSIM_SetDriverStationEventName(text.data(), Int32(text.size()));
      },
      TextValue, m_matchTable, control::kEventName);
}

void DriverStationBridge::OnMatchTypeChanged(const korvo::EntryNotification& notification) {
  // The simulator's function is passed as it is, since the number ReadMatchType returns needs no
  // conversion.
  Take(m_match.matchType, ReadMatchType(notification), HALSIM_SetDriverStationMatchType,
       MatchTypeValue, m_matchTable, control::kMatchType);
}

void DriverStationBridge::OnMatchNumberChanged(const korvo::EntryNotification& notification) {
  Take(m_match.matchNumber, ReadMatchNumber(notification), HALSIM_SetDriverStationMatchNumber,
       NumberValue, m_matchTable, control::kMatchNumber);
}

void DriverStationBridge::OnReplayNumberChanged(const korvo::EntryNotification& notification) {
  Take(m_match.replayNumber, ReadMatchNumber(notification), HALSIM_SetDriverStationReplayNumber,
       NumberValue, m_matchTable, control::kReplayNumber);
}

// Joystick values are taken whatever the robot's state, as a robot controller takes them:
// the robot program decides what they do while disabled.
void DriverStationBridge::OnJoystickAxesChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  // Each joystick entry is forwarded and announced on its own, so a client that writes axes and
  // then buttons causes two signals, and the robot program may run between them.
  Take(
      m_joysticks[slot].axes, ReadAxes(notification),
      [slot](const std::vector<double>& axes) {
        HALSIM_SetJoystickAxes(Int32(slot), axes.data(), Int32(axes.size()));
      },
      NumbersValue, m_joystickTables[slot], control::kAxes);
}

void DriverStationBridge::OnJoystickButtonsChanged(std::size_t slot,
                                                   const korvo::EntryNotification& notification) {
  Take(
      m_joysticks[slot].buttons, ReadButtons(notification),
      [slot](const std::vector<bool>& buttons) {
        // Button i becomes bit i: {true, false, true} gives 1 | 4 = 5. The count goes along
        // because the word alone cannot tell {true} from {true, false}.
        std::uint32_t pressed = 0;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
          // ReadButtons admits at most 32 buttons, so the shift stays at 31 or below; a shift by
          // 32 would be undefined.
          pressed |= std::uint32_t{buttons[i]} << i;
        }
        HALSIM_SetJoystickButtons(Int32(slot), pressed, Int32(buttons.size()));
      },
      BooleansValue, m_joystickTables[slot], control::kButtons);
}

void DriverStationBridge::OnJoystickPovsChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  Take(
      m_joysticks[slot].povs, ReadPovs(notification),
      [slot](const std::vector<double>& povs) {
        // The temporary array lives until the call returns, so its pointer is good for the length
        // of the call only.
        HALSIM_SetJoystickPovs(Int32(slot), WholeNumbers(povs).data(), Int32(povs.size()));
      },
      NumbersValue, m_joystickTables[slot], control::kPovs);
}

void DriverStationBridge::OnJoystickNameChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  Take(
      m_joysticks[slot].name, ReadText(notification, kMaxJoystickNameBytes),
      [slot](const std::string& name) {
        HALSIM_SetJoystickName(Int32(slot), name.data(), Int32(name.size()));
      },
      TextValue, m_joystickTables[slot], control::kName);
}

void DriverStationBridge::OnJoystickGamepadChanged(std::size_t slot,
                                                   const korvo::EntryNotification& notification) {
  Take(
      m_joysticks[slot].isGamepad, ReadBoolean(notification),
      [slot](bool isGamepad) { HALSIM_SetJoystickIsGamepad(Int32(slot), isGamepad ? 1 : 0); },
      BooleanValue, m_joystickTables[slot], control::kGamepad);
}

void DriverStationBridge::OnJoystickTypeChanged(std::size_t slot,
                                                const korvo::EntryNotification& notification) {
  // The type is held as a double, the form the table shows, and becomes an integer only on its way
  // to the simulator.
  Take(
      m_joysticks[slot].type, ReadJoystickType(notification),
      [slot](double type) { HALSIM_SetJoystickType(Int32(slot), static_cast<std::int32_t>(type)); },
      NumberValue, m_joystickTables[slot], control::kType);
}

void DriverStationBridge::OnJoystickAxisTypesChanged(std::size_t slot,
                                                     const korvo::EntryNotification& notification) {
  // The number of types is not compared with the number of axes held for the slot: three types
  // beside two axes are taken as they come.
  Take(
      m_joysticks[slot].axisTypes, ReadAxisTypes(notification),
      [slot](const std::vector<double>& axisTypes) {
        HALSIM_SetJoystickAxisTypes(Int32(slot), WholeNumbers(axisTypes).data(),
                                    Int32(axisTypes.size()));
      },
      NumbersValue, m_joystickTables[slot], control::kAxisTypes);
}
