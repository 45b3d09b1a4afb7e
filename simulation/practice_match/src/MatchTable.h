// What both halves of the sequencer share: the keys of the match table and of the control
// entries it drives the robot through, and the values it writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "halsim/ControlTable.h"
#include "korvo/Korvo.h"

namespace practice_match::detail {

inline constexpr std::string_view kCommand = "/sim/MATCH/command";
inline constexpr std::string_view kAutonomous = "/sim/MATCH/auto_s";
inline constexpr std::string_view kPause = "/sim/MATCH/pause_s";
inline constexpr std::string_view kTeleoperated = "/sim/MATCH/teleop_s";
inline constexpr std::string_view kPhase = "/sim/MATCH/phase";
inline constexpr std::string_view kRemaining = "/sim/MATCH/remaining_s";
inline constexpr std::string_view kMessage = "/sim/MATCH/message";

// The control entries the match drives the robot through, and watches.
using halsim::control::kModePrefix;
inline constexpr std::string_view kTeleopFlag = halsim::control::kTeleopKey;
inline constexpr std::string_view kAutoFlag = halsim::control::kAutoKey;
inline constexpr std::string_view kTestFlag = halsim::control::kTestKey;
inline constexpr std::string_view kEnabledFlag = halsim::control::kEnabledKey;
inline constexpr std::string_view kEstopFlag = halsim::control::kEstopKey;
inline constexpr std::string_view kDsFlag = halsim::control::kDsAttachedKey;

inline std::shared_ptr<korvo::Value> Bool(bool value) { return korvo::Value::MakeBoolean(value); }
inline std::shared_ptr<korvo::Value> Num(double value) { return korvo::Value::MakeDouble(value); }
inline std::shared_ptr<korvo::Value> Str(std::string value) {
  return korvo::Value::MakeString(std::move(value));
}

}  // namespace practice_match::detail
