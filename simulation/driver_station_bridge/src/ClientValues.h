// What the bridge takes from a client's write of each entry of the control table, and the
// values it writes back. Each reader returns the value as the bridge holds it, or nothing if
// the notification carries a value that does not fit the entry: the wrong type, or outside
// the entry's bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Korvo.h"

namespace bridge {

std::optional<bool> ReadBoolean(const korvo::EntryNotification& notification);
// A double that is a number: no clamp could bring a NaN into range.
std::optional<double> ReadNumber(const korvo::EntryNotification& notification);
// A string of at most `maxBytes` bytes.
std::optional<std::string> ReadText(const korvo::EntryNotification& notification,
                                    std::size_t maxBytes);
// A match or replay number: a whole double from 0 to the largest.
std::optional<std::int32_t> ReadMatchNumber(const korvo::EntryNotification& notification);
// One of the match type names, as its number.
std::optional<std::int32_t> ReadMatchType(const korvo::EntryNotification& notification);
// A double array of at most 12 axes, each a number, clamped to -1 to 1.
std::optional<std::vector<double>> ReadAxes(const korvo::EntryNotification& notification);
// A boolean array of at most 32 buttons.
std::optional<std::vector<bool>> ReadButtons(const korvo::EntryNotification& notification);
// A double array of at most 12 POV hats, each -1 or a whole 0 to 359.
std::optional<std::vector<double>> ReadPovs(const korvo::EntryNotification& notification);
// A joystick type: a whole number 0 to 255.
std::optional<double> ReadJoystickType(const korvo::EntryNotification& notification);
// A double array of at most 12 axis types, each a whole number 0 to 255.
std::optional<std::vector<double>> ReadAxisTypes(const korvo::EntryNotification& notification);

// The values the bridge writes into its entries.
std::shared_ptr<korvo::Value> BooleanValue(bool value);
std::shared_ptr<korvo::Value> NumberValue(double value);
std::shared_ptr<korvo::Value> TextValue(std::string_view text);
std::shared_ptr<korvo::Value> NumbersValue(const std::vector<double>& values);
std::shared_ptr<korvo::Value> BooleansValue(const std::vector<bool>& values);
// The name of a match type, by its number.
std::shared_ptr<korvo::Value> MatchTypeValue(std::int32_t type);

}  // namespace bridge
