// How the command line prints keys and values. A key or a string may hold anything a server
// sends, so every text is escaped before it reaches a terminal or a script: no control
// character, no escape sequence and no line break gets through.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvo/Korvo.h"

namespace korvo::cli {

// `text` with backslash, control characters (C0, DEL, C1) and bidirectional formatting
// characters as escapes: \\ \n \r \t, \u00XX (\u202E), and \xNN for a byte that is not UTF-8.
// Printable text, other languages included, stays as it is.
std::string EscapeText(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates): what korvo sends travels
// as WebSocket text, which must be.
bool IsValidUtf8(std::string_view text);

// `text` as a JSON string literal that is also safe on a terminal: quotes, backslash and the
// characters EscapeText escapes as JSON escapes; a byte that is not UTF-8 as \ufffd.
std::string QuoteText(std::string_view text);

// A double as the command line prints it: a whole number below 2^53 in plain digits (100000,
// not the protocol's shortest 1e+05, which a shell cannot compute with), anything else as the
// protocol writes it; NaN, Infinity or -Infinity when not finite.
std::string NumberText(double value);

// The value as JSON: true/false, a number, a quoted string, an array; a double that is not
// finite as the string "NaN", "Infinity" or "-Infinity", as the protocol carries it.
std::string ValueJson(const Value& value);

// The value for a person or a shell variable: booleans and numbers as in JSON, a double that
// is not finite as NaN, Infinity or -Infinity, strings escaped but not quoted, arrays as JSON.
std::string PlainValue(const Value& value);

// "KEY<tab>TYPE<tab>VALUE" with the key escaped, a string value quoted, a double as PlainValue
// shows it and an array as JSON; with a time, "TIME<tab>" first.
std::string EntryLine(std::string_view key, const Value& value,
                      std::optional<std::chrono::system_clock::time_point> time = std::nullopt);

// {"key": ..., "type": ..., "value": ...} on one line; with a time, "time" first.
std::string EntryJson(std::string_view key, const Value& value,
                      std::optional<std::chrono::system_clock::time_point> time = std::nullopt);

// An entry deleted, as `watch` prints it: "KEY<tab>deleted", or {"key": ..., "deleted": true};
// with a time, that first.
std::string DeletedLine(std::string_view key,
                        std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
std::string DeletedJson(std::string_view key,
                        std::optional<std::chrono::system_clock::time_point> time = std::nullopt);

// UTC, to the millisecond: 2026-01-31T18:04:05.123Z.
std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace korvo::cli
