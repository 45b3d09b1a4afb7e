/*
 * Turns command line text into typed values and tests values against a condition. MakeValue is the
 * centre: it sends array types through the protocol's own parser, numbers through
 * ParseFiniteNumber, and guesses a type when none is given. Condition::Holds calls it with the
 * type of the value at hand, so the same text can be compared with entries of different types.
 */
#include "Values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Format.h"
#include "korvo/server/Protocol.h"

namespace korvo::cli {
namespace {

// Whether `text` is one bracketed JSON array and nothing else but white space: the text goes
// into a message as the value, so anything after the array's end would be read as members of
// the message ("[1],\"x\":1").
bool IsOneArray(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  // Brackets and braces share one count, and their kinds are not matched here. The first character
  // counted is `[`, so the count is at least 1 at any closing one and cannot wrap below zero.
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  if (i == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    if (!isSpace(text[i])) return false;
  }
  return true;
}

// An array type's value from its JSON text, read by the protocol's own rules. Empty if it
// does not fit the type.
std::shared_ptr<Value> MakeArray(const std::string& text, std::string_view type) {
  // This must come before the text is spliced into the message, which trusts it to be a single
  // value.
  if (!IsOneArray(text)) return nullptr;
  const std::string message = R"({"op":"set","entries":[{"key":"/v","type":")" + std::string(type) +
                              R"(","value":)" + text + "}]}";
  const auto parsed = server::ParseClientMessage(message);
  // Whatever the text holds, only one value of the type asked for is taken from it.
  if (!parsed.error.empty() || parsed.entries.size() != 1) return nullptr;
  const auto& value = parsed.entries.front().value;
  if (!value || server::TypeName(value->GetType()) != type) return nullptr;
  return value;
}

}  // namespace

// The whole text must be the number: `1.5x` stops at the x and is refused, as are a leading space
// or plus sign, and `1e999` is out of range. from_chars also reads `inf` and `nan`, which is why
// the result is checked for being finite.
std::optional<double> ParseFiniteNumber(const std::string& text) {
  double number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// With an empty type the order of the tests decides: `true` becomes a boolean, `1e3` the double
// 1000, and anything else a string. Null means that the text does not fit the type.
std::shared_ptr<Value> MakeValue(const std::string& text, std::string_view type) {
  if (type.ends_with("[]")) return MakeArray(text, type);
  if (type == "string") return Value::MakeString(text);
  if (type == "boolean" || type.empty()) {
    if (text == "true" || text == "false") return Value::MakeBoolean(text == "true");
    if (type == "boolean") return nullptr;
  }
  if (auto number = ParseFiniteNumber(text)) return Value::MakeDouble(*number);
  if (type == "double") {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (text == "NaN") return Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return Value::MakeDouble(kInf);
    if (text == "-Infinity") return Value::MakeDouble(-kInf);
    return nullptr;
  }
  if (!type.empty()) return nullptr;
  // Without a type `NaN` and `Infinity` end up here as strings, since those spellings count as
  // numbers only when a double is asked for.
  return Value::MakeString(text);
}

// A double goes through NumberText so that one that is not finite shows as NaN, without the quotes
// ValueJson would put round it.
std::string ShownValue(const Value& value) {
  return value.IsDouble() ? NumberText(value.GetDouble()) : ValueJson(value);
}

// Bounds of 2 and 5 give `>= 2 and <= 5`; with nothing set the text is empty.
std::string Condition::Describe() const {
  std::vector<std::string> parts;
  if (equals) parts.push_back("= " + EscapeText(*equals));
  if (differs) parts.push_back("not " + EscapeText(*differs));
  if (atLeast) parts.push_back(">= " + NumberText(*atLeast));
  if (atMost) parts.push_back("<= " + NumberText(*atMost));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " and ") + part;
  return out;
}

// Each part that is set must hold, and the first that fails ends the test, so a later part that
// does not suit the value's type throws only if the earlier ones held.
bool Condition::Holds(std::string_view key, const Value& value) const {
  const auto same = [&](const std::string& text) {
    const std::string_view type = server::TypeName(value.GetType());
    const auto expected = MakeValue(text, type);
    if (!expected) {
      throw UsageError(QuoteText(text) + " is not a " + std::string(type) + " value, and " +
                       EscapeText(key) + " holds a " + std::string(type));
    }
    return *expected == value;
  };
  if (equals && !same(*equals)) return false;
  if (differs && same(*differs)) return false;
  if (atLeast || atMost) {
    if (!value.IsDouble()) {
      throw UsageError(EscapeText(key) + " holds a " +
                       std::string(server::TypeName(value.GetType())) + ", not a number");
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, fails the
    // bound.
    if (atLeast && !(value.GetDouble() >= *atLeast)) return false;
    if (atMost && !(value.GetDouble() <= *atMost)) return false;
  }
  return true;
}

}  // namespace korvo::cli
