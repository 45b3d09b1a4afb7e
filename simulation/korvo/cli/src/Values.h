// What the command line reads from its arguments: values of a type and conditions to wait
// for.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Korvo.h"

namespace korvo::cli {

// Bad usage found once the server has answered: a value that does not fit the entry's type.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` as a finite number, the whole of it; nothing otherwise.
std::optional<double> ParseFiniteNumber(const std::string& text);

// The value that `text` stands for: with a type, read as that type (an array as one JSON
// array and nothing after it); without one, true and false are booleans, numbers doubles and
// anything else a string. Empty if it does not fit.
std::shared_ptr<Value> MakeValue(const std::string& text, std::string_view type);

// The value as the third column of `ls` shows it: strings quoted.
std::string ShownValue(const Value& value);

// What `wait` waits for; every condition given must hold.
struct Condition {
  std::optional<std::string> equals;
  std::optional<std::string> differs;
  std::optional<double> atLeast;
  std::optional<double> atMost;

  bool Empty() const { return !equals && !differs && !atLeast && !atMost; }
  std::string Describe() const;
  // Whether `value` of entry `key` meets the condition; throws UsageError when a value given
  // cannot be compared with it.
  bool Holds(std::string_view key, const Value& value) const;
};

}  // namespace korvo::cli
