/*
 * Turns a client's write into a value the bridge can hold, and held values back into table values.
 * The readers test presence and type before they touch the payload, then size, range or wholeness
 * where the entry has such bounds, and give an empty optional at the first test that fails. A
 * caller can thus tell a refusal from a genuine false, zero or empty array. Arrays are taken whole
 * or refused whole, so one bad element rejects the rest.
 */
#include "ClientValues.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "DriverStationBridge.h"
#include "halsim/DriverStationSim.h"

namespace bridge {
namespace {

// NaN fails the first comparison and infinity the upper bound, so what passes is a whole number
// that later casts to an integer without loss: 3 passes, 3.5 does not.
bool IsJoystickType(double type) {
  return type >= 0 && type <= kMaxJoystickType && type == std::floor(type);
}

}  // namespace

std::optional<bool> ReadBoolean(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsBoolean()) {
    return std::nullopt;
  }
  return notification.value->GetBoolean();
}

std::optional<double> ReadNumber(const korvo::EntryNotification& notification) {
  // Infinity passes this test, and a caller that clamps brings it into range: a timing_hz of
  // +infinity becomes 100.
  if (!notification.value || !notification.value->IsDouble() ||
      std::isnan(notification.value->GetDouble())) {
    return std::nullopt;
  }
  return notification.value->GetDouble();
}

std::optional<std::string> ReadText(const korvo::EntryNotification& notification,
                                    std::size_t maxBytes) {
  // The size counts bytes, not characters, and text of exactly maxBytes still fits. Longer text is
  // refused, never cut.
  if (!notification.value || !notification.value->IsString() ||
      notification.value->GetString().size() > maxBytes) {
    return std::nullopt;
  }
  return notification.value->GetString();
}

std::optional<std::int32_t> ReadMatchNumber(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  // The bounds are tested before the cast below, because converting a double that does not fit the
  // integer is undefined. A value such as 7.5 is refused rather than rounded.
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
  // The position in the array is the type's number, and MatchTypeValue indexes the same array to
  // go back. The comparison is exact, so a name in another letter case is refused.
  const auto* found = std::find(std::begin(halsim::kMatchTypeNames),
                                std::end(halsim::kMatchTypeNames), notification.value->GetString());
  if (found == std::end(halsim::kMatchTypeNames)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(found - std::begin(halsim::kMatchTypeNames));
}

std::optional<std::vector<double>> ReadAxes(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& axes = notification.value->GetDoubleArray();
  // NaN has to be refused before the clamp, which would pass it through unchanged.
  if (axes.size() > kMaxJoystickAxes ||
      std::any_of(axes.begin(), axes.end(), [](double axis) { return std::isnan(axis); })) {
    return std::nullopt;
  }
  std::vector<double> clamped(axes.size());
  // An axis out of range is corrected, not refused: {2.0, -0.5} becomes {1.0, -0.5}.
  std::transform(axes.begin(), axes.end(), clamped.begin(),
                 [](double axis) { return std::clamp(axis, -1.0, 1.0); });
  return clamped;
}

std::optional<std::vector<bool>> ReadButtons(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsBooleanArray() ||
      notification.value->GetBooleanArray().size() > kMaxJoystickButtons) {
    return std::nullopt;
  }
  return notification.value->GetBooleanArray();
}

std::optional<std::vector<double>> ReadPovs(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& povs = notification.value->GetDoubleArray();
  // 0, 359 and -1 pass; 360, 45.5 and NaN do not.
  const auto valid = [](double pov) {
    return pov == -1 || (pov >= 0 && pov <= 359 && pov == std::floor(pov));
  };
  if (povs.size() > kMaxJoystickPovs || !std::all_of(povs.begin(), povs.end(), valid)) {
    return std::nullopt;
  }
  return povs;
}

std::optional<double> ReadJoystickType(const korvo::EntryNotification& notification) {
  const auto value = ReadNumber(notification);
  if (!value || !IsJoystickType(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<double>> ReadAxisTypes(const korvo::EntryNotification& notification) {
  if (!notification.value || !notification.value->IsDoubleArray()) {
    return std::nullopt;
  }
  const std::vector<double>& types = notification.value->GetDoubleArray();
  // An empty array passes, since all_of holds for no elements, so a client can clear the list.
  if (types.size() > kMaxJoystickAxes || !std::all_of(types.begin(), types.end(), IsJoystickType)) {
    return std::nullopt;
  }
  return types;
}

std::shared_ptr<korvo::Value> BooleanValue(bool value) { return korvo::Value::MakeBoolean(value); }

std::shared_ptr<korvo::Value> NumberValue(double value) { return korvo::Value::MakeDouble(value); }

std::shared_ptr<korvo::Value> TextValue(std::string_view text) {
  return korvo::Value::MakeString(std::string(text));
}

std::shared_ptr<korvo::Value> NumbersValue(const std::vector<double>& values) {
  return korvo::Value::MakeDoubleArray(values);
}

std::shared_ptr<korvo::Value> BooleansValue(const std::vector<bool>& values) {
  return korvo::Value::MakeBooleanArray(values);
}

// The type is used as an index without a bounds test, so it must be a number from ReadMatchType or
// one of the match type constants.
std::shared_ptr<korvo::Value> MatchTypeValue(std::int32_t type) {
  return TextValue(halsim::kMatchTypeNames[type]);
}

}  // namespace bridge
