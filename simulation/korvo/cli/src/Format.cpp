/*
 * Turns keys, values and times into the text the commands print, either as tab-separated lines or
 * as JSON. Text passes through one escaping loop that decodes UTF-8 a code point at a time, so
 * control characters and malformed bytes come out as visible escapes. The entry functions combine
 * that escaping with the number, array and time formatting here. No state is kept between calls,
 * so their order does not matter.
 */
#include "Format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "korvo/server/Protocol.h"

namespace korvo::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point that starts at `text[at]` and its length in bytes; length 0 if the bytes
// there are no valid UTF-8 (overlong forms and surrogates included).
std::pair<std::uint32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t at) {
  // Unchecked, so `at` must lie inside `text`. The cast keeps bytes from 0x80 up from turning
  // negative where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t point = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and is refused.
  std::uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by six is 0xC0, and 0x29
    // makes it 0xE9.
    point = (point << 6) | (byte(i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
  return {point, length};
}

// Characters that move the cursor, start an escape sequence or reorder the text around them.
bool IsUnsafe(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

void AppendCodePointEscape(std::string& out, std::uint32_t point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xF];
}

// With `quoted`, the result is the inside of a JSON string. The backslash is doubled in both
// modes, so a typed \n stays distinct from a real newline.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t at = 0; at < text.size();) {
    const auto [point, length] = DecodeUtf8(text, at);
    if (length == 0) {
      const auto bad = static_cast<unsigned char>(text[at]);
      if (quoted) {
        // JSON has no \x escape, so the replacement character stands in and the byte's value is
        // lost; unquoted text keeps it, as in \xff.
        out += "\\ufffd";
      } else {
        out += "\\x";
        out += kHex[bad >> 4];
        out += kHex[bad & 0xF];
      }
      // Skips only the bad byte, so what follows is still decoded: C3 41 gives \xc3 and then A.
      ++at;
      continue;
    }
    if (point == '\\') {
      out += "\\\\";
    } else if (point == '"' && quoted) {
      out += "\\\"";
    } else if (point == '\n') {
      out += "\\n";
    } else if (point == '\r') {
      out += "\\r";
    } else if (point == '\t') {
      out += "\\t";
    } else if (IsUnsafe(point)) {
      AppendCodePointEscape(out, point);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
}

}  // namespace

// Whole numbers below 2^53 in magnitude are written without exponent or fraction, so 1e6 gives
// 1000000.
std::string NumberText(double value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < kExact) {
    // Room for a sign and the 16 digits such a number can have, so the conversion cannot run out
    // of space.
    char buffer[24];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
  }
  return server::FormatDouble(value);
}

namespace {

// JSON has no number for infinity or NaN, so those become strings.
std::string DoubleJson(double value) {
  const std::string text = NumberText(value);
  return std::isfinite(value) ? text : "\"" + text + "\"";
}

template <typename Element, typename Format>
std::string ArrayJson(const std::vector<Element>& elements, Format format) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += format(elements[i]);
  }
  return out + "]";
}

}  // namespace

// Uses the decoder that escaping uses, so text accepted here never needs a replacement character.
// Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = DecodeUtf8(text, at).second;
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string ValueJson(const Value& value) {
  switch (value.GetType()) {
    case KORVO_BOOLEAN:
      return value.GetBoolean() ? "true" : "false";
    case KORVO_DOUBLE:
      return DoubleJson(value.GetDouble());
    case KORVO_STRING:
      return QuoteText(value.GetString());
    case KORVO_BOOLEAN_ARRAY:
      return ArrayJson(value.GetBooleanArray(), [](bool b) { return b ? "true" : "false"; });
    case KORVO_DOUBLE_ARRAY:
      return ArrayJson(value.GetDoubleArray(), DoubleJson);
    case KORVO_STRING_ARRAY:
      return ArrayJson(value.GetStringArray(), QuoteText);
    default:
      return "null";
  }
}

// A string is escaped but not quoted, so the string true and the boolean true print alike.
// EntryLine quotes strings and names the type.
std::string PlainValue(const Value& value) {
  if (value.IsString()) return EscapeText(value.GetString());
  if (value.IsDouble()) return NumberText(value.GetDouble());
  return ValueJson(value);
}

// Escaping turns a tab or newline in the key into visible text, so the columns and the one-line
// form hold.
std::string EntryLine(std::string_view key, const Value& value,
                      std::optional<std::chrono::system_clock::time_point> time) {
  std::string line;
  if (time) line += FormatTime(*time) + "\t";
  line += EscapeText(key);
  line += '\t';
  line += server::TypeName(value.GetType());
  line += '\t';
  line += value.IsDouble() ? NumberText(value.GetDouble()) : ValueJson(value);
  return line;
}

std::string EntryJson(std::string_view key, const Value& value,
                      std::optional<std::chrono::system_clock::time_point> time) {
  std::string out = "{";
  if (time) out += "\"time\":\"" + FormatTime(*time) + "\",";
  out += "\"key\":" + QuoteText(key);
  out += ",\"type\":\"" + std::string(server::TypeName(value.GetType())) + "\"";
  out += ",\"value\":" + ValueJson(value) + "}";
  return out;
}

std::string DeletedLine(std::string_view key,
                        std::optional<std::chrono::system_clock::time_point> time) {
  return (time ? FormatTime(*time) + "\t" : std::string()) + EscapeText(key) + "\tdeleted";
}

std::string DeletedJson(std::string_view key,
                        std::optional<std::chrono::system_clock::time_point> time) {
  std::string out = "{";
  if (time) out += "\"time\":\"" + FormatTime(*time) + "\",";
  return out + "\"key\":" + QuoteText(key) + ",\"deleted\":true}";
}

// Gives UTC to the millisecond: 1500 ms after the epoch is 1970-01-01T00:00:01.500Z.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  // Added separately because strftime has no conversion for fractions of a second.
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds % 1000));
  return std::string(text, length) + fraction;
}

}  // namespace korvo::cli
