/*
 * Builds the entries that stand in for an operator who has gone: the match aborted if asked, the
 * robot disabled, the joysticks let go. JoystickAtRest turns one joystick value into its resting
 * form, of the same type and length. Replay gathers these forms and hands them to OperatorWill,
 * which puts them last.
 */
#include "korvo/cli/OperatorWill.h"

#include <algorithm>
#include <string>
#include <utility>

namespace korvo::cli {

std::vector<EntryUpdate> OperatorWill(bool abortMatch, std::vector<EntryUpdate> atRest) {
  std::vector<EntryUpdate> will;
  if (abortMatch) will.push_back({std::string(kMatchCommandKey), Value::MakeString("abort")});
  will.push_back({std::string(kOperatorWillKey), Value::MakeBoolean(false)});
  for (EntryUpdate& entry : atRest) will.push_back(std::move(entry));
  return will;
}

std::shared_ptr<Value> JoystickAtRest(std::string_view key, const Value& value) {
  namespace control = halsim::control;
  const std::string joysticks =
      std::string(control::kPrefix) + std::string(control::kJoystick) + "/";
  if (!key.starts_with(joysticks)) return nullptr;
  const std::string_view slotAndField = key.substr(joysticks.size());
  const std::size_t slash = slotAndField.find('/');
  const std::string_view slot = slotAndField.substr(0, slash);
  // After the prefix, `0/` and a field name give slot `0`; a key with no slash, or with an empty
  // or non-digit slot, is no joystick's.
  if (slash == std::string_view::npos || slot.empty() ||
      !std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return nullptr;
  }
  const std::string_view field = slotAndField.substr(slash + 1);
  if (field == control::kAxes && value.IsDoubleArray()) {
    return Value::MakeDoubleArray(std::vector<double>(value.GetDoubleArray().size(), 0.0));
  }
  if (field == control::kButtons && value.IsBooleanArray()) {
    return Value::MakeBooleanArray(std::vector<bool>(value.GetBooleanArray().size(), false));
  }
  if (field == control::kPovs && value.IsDoubleArray()) {
    // A released POV reads -1; 0 is a direction, so zeros would hold it pressed.
    return Value::MakeDoubleArray(std::vector<double>(value.GetDoubleArray().size(), -1.0));
  }
  return nullptr;
}

}  // namespace korvo::cli
