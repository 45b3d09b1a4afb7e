// The escaping behind halsim/Text.h, with the console's variant.
#pragma once

#include <string>
#include <string_view>

namespace halsim::detail {

// A line of a program's output as the console shows it: control characters (but the tab),
// bidirectional formatting characters and bytes that are not UTF-8 escaped as EscapeText
// does; backslashes and quotes, which a program prints for itself, stay as they are.
std::string ConsoleText(std::string_view line);

// Appends ConsoleText(line) to `out`, reusing its capacity.
void AppendConsoleText(std::string& out, std::string_view line);

// The length of the longest start of `text`, at most `limit` bytes, that does not end inside
// a UTF-8 sequence (so a long line can be cut without splitting a character).
std::size_t Utf8Cut(std::string_view text, std::size_t limit);

}  // namespace halsim::detail
