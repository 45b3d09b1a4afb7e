// The keys of the driver-station control table "/sim/DS_CONTROL/", for every C++ part that
// builds, drives or records it: the bridge publishes it and enforces its rules, the practice
// match drives the robot through it, the host records what clients write into it. What each
// entry means is in the README (The control table).
#pragma once

#include <string_view>

namespace halsim::control {

// The table: the sub-table "DS_CONTROL" of the root table "sim".
inline constexpr std::string_view kRootTable = "sim";
inline constexpr std::string_view kTable = "DS_CONTROL";
inline constexpr std::string_view kPrefix = "/sim/DS_CONTROL/";

// The entries of the table itself.
inline constexpr std::string_view kTimingHz = "timing_hz";
inline constexpr std::string_view kFmsAttached = "fms?";
inline constexpr std::string_view kDsAttached = "ds?";

// The sub-table "mode": one flag per mode, the enable and the e-stop.
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kTeleop = "teleop?";
inline constexpr std::string_view kAuto = "auto?";
inline constexpr std::string_view kTest = "test?";
inline constexpr std::string_view kEnabled = "enabled?";
inline constexpr std::string_view kEstop = "estop?";

// The sub-table "alliance".
inline constexpr std::string_view kAlliance = "alliance";
inline constexpr std::string_view kStation = "station";
inline constexpr std::string_view kRed = "red?";

// The sub-table "match": what the field says about the match.
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kGameMessage = "game_message";
inline constexpr std::string_view kEventName = "event_name";
inline constexpr std::string_view kMatchType = "match_type";
inline constexpr std::string_view kMatchNumber = "match_number";
inline constexpr std::string_view kReplayNumber = "replay_number";

// The sub-tables "joystick/0" to "joystick/5", one per slot.
inline constexpr std::string_view kJoystick = "joystick";
inline constexpr std::string_view kAxes = "axes";
inline constexpr std::string_view kButtons = "buttons";
inline constexpr std::string_view kPovs = "povs";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kGamepad = "gamepad?";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kAxisTypes = "axis_types";

// Full keys, for the parts that reach the table as a client does.
inline constexpr std::string_view kModePrefix = "/sim/DS_CONTROL/mode/";
inline constexpr std::string_view kTimingHzKey = "/sim/DS_CONTROL/timing_hz";
inline constexpr std::string_view kDsAttachedKey = "/sim/DS_CONTROL/ds?";
inline constexpr std::string_view kTeleopKey = "/sim/DS_CONTROL/mode/teleop?";
inline constexpr std::string_view kAutoKey = "/sim/DS_CONTROL/mode/auto?";
inline constexpr std::string_view kTestKey = "/sim/DS_CONTROL/mode/test?";
inline constexpr std::string_view kEnabledKey = "/sim/DS_CONTROL/mode/enabled?";
inline constexpr std::string_view kEstopKey = "/sim/DS_CONTROL/mode/estop?";
inline constexpr std::string_view kStationKey = "/sim/DS_CONTROL/alliance/station";

// Whether `key` is `prefix`, then `name` (after `table` and "/" if one is given): the full
// keys above are checked against the names they are made of.
constexpr bool IsKey(std::string_view key, std::string_view prefix, std::string_view table,
                     std::string_view name) {
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  if (!table.empty()) {
    if (!key.starts_with(table) || key.substr(table.size(), 1) != "/") return false;
    key.remove_prefix(table.size() + 1);
  }
  return key == name;
}
static_assert(IsKey(kModePrefix, kPrefix, {}, "mode/"));
static_assert(IsKey(kTimingHzKey, kPrefix, {}, kTimingHz));
static_assert(IsKey(kDsAttachedKey, kPrefix, {}, kDsAttached));
static_assert(IsKey(kTeleopKey, kPrefix, kMode, kTeleop));
static_assert(IsKey(kAutoKey, kPrefix, kMode, kAuto));
static_assert(IsKey(kTestKey, kPrefix, kMode, kTest));
static_assert(IsKey(kEnabledKey, kPrefix, kMode, kEnabled));
static_assert(IsKey(kEstopKey, kPrefix, kMode, kEstop));
static_assert(IsKey(kStationKey, kPrefix, kAlliance, kStation));

}  // namespace halsim::control
