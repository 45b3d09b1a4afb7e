// The robot program's side of the simulated driver station: what the extensions' setters
// stored, read as one consistent snapshot, and the new-data signal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "halsim/DriverStationSim.h"

namespace halsim {

// What the field says about the match; empty texts, no match type and match 0 at the start.
struct MatchInfo {
  std::string eventName;
  std::string gameMessage;
  std::int32_t matchType = HALSIM_MATCH_TYPE_NONE;
  std::int32_t matchNumber = 0;
  std::int32_t replayNumber = 0;

  bool operator==(const MatchInfo&) const = default;
};

// One joystick slot; no axes, buttons or POVs, an empty name, not a gamepad, type 0 and no
// axis types at the start.
struct JoystickData {
  std::vector<double> axes;        // each -1 to 1
  std::vector<bool> buttons;       // true while pressed
  std::vector<std::int32_t> povs;  // 0 to 359 degrees, or -1 when centred
  std::string name;
  bool isGamepad = false;
  std::int32_t type = 0;                // 0 to HALSIM_MAX_JOYSTICK_TYPE, 0 when not known
  std::vector<std::int32_t> axisTypes;  // each 0 to HALSIM_MAX_JOYSTICK_TYPE

  bool operator==(const JoystickData&) const = default;
};

using Joysticks = std::array<JoystickData, HALSIM_JOYSTICK_SLOTS>;

// What the robot program sends back to a joystick slot: its output bits (bit i is output i)
// and the rumble of its left and right motors, each 0 (still) to 1 (full). All off at the
// start.
struct JoystickOutputs {
  std::uint32_t outputs = 0;
  double leftRumble = 0;
  double rightRumble = 0;

  bool operator==(const JoystickOutputs&) const = default;
};

using AllJoystickOutputs = std::array<JoystickOutputs, HALSIM_JOYSTICK_SLOTS>;

// Every field starts at its default, as a robot controller's data does before a driver
// station talks to it: every flag false, alliance station red 1 (id 0), match time 0; then it
// holds the last value set.
struct DriverStationSnapshot {
  bool enabled = false;
  bool autonomous = false;
  bool test = false;
  bool estop = false;
  bool fmsAttached = false;
  bool dsAttached = false;
  std::int32_t allianceStationId = 0;
  double matchTime = 0;
  MatchInfo match;
  Joysticks joysticks;
  // How many new-data signals have been sent so far.
  std::uint64_t newDataCount = 0;
  // How many times `enabled` has turned true, by either setter: a robot disabled and enabled
  // again between two looks at the data reads a larger count, with `enabled` as it was.
  std::uint64_t enableCount = 0;

  bool operator==(const DriverStationSnapshot&) const = default;
};

HALSIM_API DriverStationSnapshot GetDriverStationSnapshot();

HALSIM_API MatchInfo GetMatchInfo();

// The slot's data; the defaults for a slot that does not exist.
HALSIM_API JoystickData GetJoystick(std::int32_t slot);

HALSIM_API std::uint64_t GetNewDataCount();

// The robot program's outputs of joystick `slot`: the rumble, each motor clamped to 0 to 1
// (a NaN is 0), and the output bits; a slot that does not exist is ignored. They are the
// robot's to send, not driver-station data: they raise no new-data signal.
HALSIM_API void SetJoystickRumble(std::int32_t slot, double left, double right);
HALSIM_API void SetJoystickOutputBits(std::int32_t slot, std::uint32_t outputs);
// The slot's outputs; all off for a slot that does not exist.
HALSIM_API JoystickOutputs GetJoystickOutputs(std::int32_t slot);
HALSIM_API AllJoystickOutputs GetAllJoystickOutputs();

// Waits until the count of new-data signals exceeds `seen` or `timeout` passes, and returns
// the count then. The timeout is real time.
HALSIM_API std::uint64_t WaitForNewData(std::uint64_t seen, std::chrono::milliseconds timeout);

// From now on every new-data signal wakes `sleeper` (a sleeper of the host's clock,
// halsim/Clock.h): how a part that sleeps on the clock waits for new data. Removed again
// before the sleeper is unregistered.
HALSIM_API void AddNewDataSleeper(std::int32_t sleeper);
HALSIM_API void RemoveNewDataSleeper(std::int32_t sleeper);

// Puts every value and every joystick output back to its default and the count of signals to 0
// (for tests).
HALSIM_API void ResetDriverStationData();

}  // namespace halsim
