// The HAL simulator's driver-station calls that an extension makes, and the entry point that
// the simulator calls in an extension. Every function may be called from any thread at the
// same time.
#pragma once

#include <cstdint>
#include <string_view>

#define HALSIM_API __attribute__((visibility("default")))

extern "C" {

HALSIM_API void HALSIM_SetDriverStationAutonomous(std::int32_t autonomous);
HALSIM_API void HALSIM_SetDriverStationTest(std::int32_t test);
HALSIM_API void HALSIM_SetDriverStationEnabled(std::int32_t enabled);
HALSIM_API void HALSIM_SetDriverStationEStop(std::int32_t estop);
HALSIM_API void HALSIM_SetDriverStationFmsAttached(std::int32_t fmsAttached);
HALSIM_API void HALSIM_SetDriverStationDsAttached(std::int32_t dsAttached);
HALSIM_API void HALSIM_SetDriverStationAllianceStationId(std::int32_t allianceStationId);
HALSIM_API void HALSIM_SetDriverStationMatchTime(double matchTime);

// The control word: the six flags above in one value, bit HALSIM_CONTROL_x set for a flag
// that is true; autonomous and test both clear is teleoperated.
enum {
  HALSIM_CONTROL_ENABLED = 1 << 0,
  HALSIM_CONTROL_AUTONOMOUS = 1 << 1,
  HALSIM_CONTROL_TEST = 1 << 2,
  HALSIM_CONTROL_ESTOP = 1 << 3,
  HALSIM_CONTROL_FMS_ATTACHED = 1 << 4,
  HALSIM_CONTROL_DS_ATTACHED = 1 << 5,
};
// Sets the six flags at once, as a driver station sends them: no reader ever sees some of
// them from this word beside others from before it, whichever thread signals new data
// meanwhile. An extension that pushes the driver station's state uses this call rather than
// the six setters above. A word with any other bit set is ignored.
HALSIM_API void HALSIM_SetDriverStationControlWord(std::uint32_t word);

// Field and match information. A value outside these bounds is ignored: the data keeps what
// it held.
enum {
  HALSIM_MAX_GAME_MESSAGE_BYTES = 64,
  HALSIM_MAX_EVENT_NAME_BYTES = 64,
  HALSIM_MAX_MATCH_NUMBER = 999,
};
enum {
  HALSIM_MATCH_TYPE_NONE = 0,
  HALSIM_MATCH_TYPE_PRACTICE = 1,
  HALSIM_MATCH_TYPE_QUALIFICATION = 2,
  HALSIM_MATCH_TYPE_ELIMINATION = 3,
};
}

namespace halsim {
// The match types' names, by their HALSIM_MATCH_TYPE_ value: what the control table's
// "match/match_type" and the host's "/halsim/ds/match_type" hold.
inline constexpr std::string_view kMatchTypeNames[] = {"none", "practice", "qualification",
                                                       "elimination"};
}  // namespace halsim

extern "C" {
// `length` bytes from `message`, at most HALSIM_MAX_GAME_MESSAGE_BYTES (the text need not end
// with a zero byte).
HALSIM_API void HALSIM_SetDriverStationGameMessage(const char* message, std::int32_t length);
// `length` bytes from `name`, at most HALSIM_MAX_EVENT_NAME_BYTES.
HALSIM_API void HALSIM_SetDriverStationEventName(const char* name, std::int32_t length);
// One of the HALSIM_MATCH_TYPE_ values.
HALSIM_API void HALSIM_SetDriverStationMatchType(std::int32_t matchType);
// 0 to HALSIM_MAX_MATCH_NUMBER, both.
HALSIM_API void HALSIM_SetDriverStationMatchNumber(std::int32_t matchNumber);
HALSIM_API void HALSIM_SetDriverStationReplayNumber(std::int32_t replayNumber);

// Joysticks: HALSIM_JOYSTICK_SLOTS slots, 0 to 5, each with up to so many axes, buttons and
// POV hats, a name, a gamepad flag, a type and a type per axis; no axes, no buttons, no POVs,
// an empty name, not a gamepad, type 0 and no axis types at the start. A call for a slot that
// does not exist, or with values outside these bounds, is ignored: the slot keeps what it
// held.
enum {
  HALSIM_JOYSTICK_SLOTS = 6,
  HALSIM_MAX_JOYSTICK_AXES = 12,
  HALSIM_MAX_JOYSTICK_BUTTONS = 32,
  HALSIM_MAX_JOYSTICK_POVS = 12,
  HALSIM_MAX_JOYSTICK_NAME_BYTES = 64,
  HALSIM_MAX_JOYSTICK_TYPE = 255,
};
// `count` axes from `axes`, each -1 to 1.
HALSIM_API void HALSIM_SetJoystickAxes(std::int32_t slot, const double* axes, std::int32_t count);
// `count` buttons; bit i of `buttons` is button i (the first is bit 0), set while pressed.
// Bits from `count` on must be clear.
HALSIM_API void HALSIM_SetJoystickButtons(std::int32_t slot, std::uint32_t buttons,
                                          std::int32_t count);
// `count` POV hats from `povs`, each an angle 0 to 359 in whole degrees, or -1 when centred.
HALSIM_API void HALSIM_SetJoystickPovs(std::int32_t slot, const std::int32_t* povs,
                                       std::int32_t count);
// `length` bytes from `name`, at most HALSIM_MAX_JOYSTICK_NAME_BYTES.
HALSIM_API void HALSIM_SetJoystickName(std::int32_t slot, const char* name, std::int32_t length);
// 1 for a gamepad, 0 otherwise.
HALSIM_API void HALSIM_SetJoystickIsGamepad(std::int32_t slot, std::int32_t isGamepad);
// The device's type as the driver station reports it, 0 to HALSIM_MAX_JOYSTICK_TYPE (0: not
// known); the simulator gives it no meaning of its own.
HALSIM_API void HALSIM_SetJoystickType(std::int32_t slot, std::int32_t type);
// `count` axis types from `types`, at most HALSIM_MAX_JOYSTICK_AXES, each 0 to
// HALSIM_MAX_JOYSTICK_TYPE; the first is axis 0's.
HALSIM_API void HALSIM_SetJoystickAxisTypes(std::int32_t slot, const std::int32_t* types,
                                            std::int32_t count);

// Announces that the values set so far form a new set of driver-station data.
HALSIM_API void HALSIM_NotifyDriverStationNewData(void);

// Exported by every extension; the simulator calls it once after loading the library and
// treats any result but 0 as a failure.
typedef std::int32_t (*HALSIM_InitExtensionFunction)(void);
}
