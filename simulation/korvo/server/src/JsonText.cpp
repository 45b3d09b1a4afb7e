/*
 * Writes protocol messages by appending JSON pieces to one string. AppendEntries calls
 * AppendEntry, which picks the writer for the value's type and passes AppendQuoted, AppendDouble
 * or AppendBoolean on to AppendArray for arrays. The functions that return a string wrap the same
 * writers, so text and numbers look alike in messages and in errors.
 */
#include "JsonText.h"

#include <charconv>
#include <cmath>

#include "korvo/Instance.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

// Error messages quote at most this much of a client's text.
constexpr std::size_t kQuoteLimit = 80;

}  // namespace

// Copies unescaped text in runs: start marks the first byte not yet copied, and a run is flushed
// only when a byte needs an escape or the text ends.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      if (const std::size_t length = Utf8SequenceLength(text, i); length > 0) {
        // The loop's own ++i takes the last step: a three-byte character at 5 sets i to 7, and the
        // next byte looked at is 8. start stays, so the character is copied with its run.
        i += length - 1;
        continue;
      }
    }
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // A byte that is no UTF-8 (which a WebSocket text frame must be: a client would drop
        // the connection) travels as U+FFFD, the replacement character.
        if (c >= 0x80) {
          out += "\\ufffd";
          break;
        }
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so to_chars cannot run out of room and its error code is not tested.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

void AppendBoolean(std::string& out, bool value) { out += value ? "true" : "false"; }

void AppendEntry(std::string& out, std::string_view key, const Value& value) {
  out += "{\"key\":";
  AppendQuoted(out, key);
  out += ",\"type\":\"";
  out += TypeName(value.GetType());
  out += "\",\"value\":";
  switch (value.GetType()) {
    case KORVO_BOOLEAN:
      AppendBoolean(out, value.GetBoolean());
      break;
    case KORVO_DOUBLE:
      AppendDouble(out, value.GetDouble());
      break;
    case KORVO_STRING:
      AppendQuoted(out, value.GetString());
      break;
    case KORVO_BOOLEAN_ARRAY:
      AppendArray(out, value.GetBooleanArray(), AppendBoolean);
      break;
    case KORVO_DOUBLE_ARRAY:
      AppendArray(out, value.GetDoubleArray(), AppendDouble);
      break;
    case KORVO_STRING_ARRAY:
      AppendArray(out, value.GetStringArray(), AppendQuoted);
      break;
    default:
      out += "null";
  }
  out += '}';
}

// first changes only when an entry is written, so a skipped one leaves no stray comma, even at the
// front.
void AppendEntries(std::string& out, std::span<const EntryUpdate> entries) {
  out += '[';
  bool first = true;
  for (const auto& entry : entries) {
    if (!entry.value) continue;
    if (!first) out += ',';
    first = false;
    AppendEntry(out, entry.key, *entry.value);
  }
  out += ']';
}

// Starts with a comma, so the message must already hold a member. The id is copied without
// escaping.
void AppendId(std::string& out, std::string_view id) {
  if (id.empty()) return;
  out += ",\"id\":";
  out += id;
}

// The limit counts bytes before escaping. If a two-byte character fills bytes 79 and 80, text[80]
// is a continuation byte, so end steps back to 79 and the whole character is left out. The dots go
// after the closing quote.
std::string QuoteForMessage(std::string_view text) {
  if (text.size() <= kQuoteLimit) return QuoteJson(text);
  std::size_t end = kQuoteLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return QuoteJson(text.substr(0, end)) + "...";
}

std::string_view TypeName(ValueType type) {
  switch (type) {
    case KORVO_BOOLEAN:
      return "boolean";
    case KORVO_DOUBLE:
      return "double";
    case KORVO_STRING:
      return "string";
    case KORVO_BOOLEAN_ARRAY:
      return "boolean[]";
    case KORVO_DOUBLE_ARRAY:
      return "double[]";
    case KORVO_STRING_ARRAY:
      return "string[]";
    default:
      return "unassigned";
  }
}

// Only the words for values that are not finite come back quoted; their quotes are cut off, so
// "NaN" gives NaN.
std::string FormatDouble(double value) {
  std::string out;
  AppendDouble(out, value);
  if (out.front() == '"') return out.substr(1, out.size() - 2);
  return out;
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace korvo::server
