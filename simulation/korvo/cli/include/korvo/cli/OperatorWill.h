// What an operator of the control table leaves when it goes: the robot disabled and the
// joysticks it drove at rest. The will of `korvo set --hold` and of `korvo replay`, and what
// a replay on the host's real clock leaves at its end, the host's own --replay included, since
// the robot would otherwise go on as the recording left it with no one there.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "halsim/ControlTable.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::cli {

// The entry that the will disables.
inline constexpr std::string_view kOperatorWillKey = halsim::control::kEnabledKey;
// The practice match's command: an operator who started a match (`set --hold` of it, a replay
// that writes it) has the will abort it too, before the disable. In the match's pause the
// robot is disabled already, so a disable alone changes nothing and the match would enable
// the robot again for teleoperated; the abort goes first, since a disable in autonomous
// aborts the match and the abort would then be refused.
inline constexpr std::string_view kMatchCommandKey = "/sim/MATCH/command";

// The robot disabled, with `abortMatch` the practice match aborted first, and then `atRest`
// written (a joystick the operator held, let go).
std::vector<EntryUpdate> OperatorWill(bool abortMatch, std::vector<EntryUpdate> atRest = {});

// A joystick's axes (all 0), buttons (none pressed) or POVs (all centred) at rest in the shape
// of `value`, for a key of the control table's joysticks; none for any other entry.
std::shared_ptr<Value> JoystickAtRest(std::string_view key, const Value& value);

}  // namespace korvo::cli
