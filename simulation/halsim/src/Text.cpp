// Escaping text for terminals and the console: one pass over the UTF-8 sequences of the text,
// each kept or written as an escape.
#include "halsim/Text.h"

#include <cstdint>

#include "TextEscape.h"

namespace halsim {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the start of `text` and its code point; length 0
// when the bytes there are not one (a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate or a point past U+10FFFF).
struct Sequence {
  std::size_t length;
  std::uint32_t point;
};

Sequence NextSequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead};
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                                                            : 0;
  if (length == 0 || text.size() < length) return {0, 0};
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    point = (point << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
  return {length, point};
}

// Characters that move the cursor, start an escape sequence or reorder the text around them.
bool IsUnsafe(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

enum class Style { kQuoted, kConsole };

void Append(std::string& out, std::string_view text, Style style) {
  while (!text.empty()) {
    const Sequence sequence = NextSequence(text);
    if (sequence.length == 0) {
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      text.remove_prefix(1);
      continue;
    }
    const std::uint32_t point = sequence.point;
    const bool quoted = style == Style::kQuoted;
    if (quoted && (point == '\\' || point == '"')) {
      out += '\\';
      out += static_cast<char>(point);
    } else if (point == '\t' && !quoted) {
      out += '\t';
    } else if (point == '\n' || point == '\r' || point == '\t') {
      out += point == '\n' ? "\\n" : point == '\r' ? "\\r" : "\\t";
    } else if (IsUnsafe(point)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xF];
    } else {
      out.append(text.substr(0, sequence.length));
    }
    text.remove_prefix(sequence.length);
  }
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Append(out, text, Style::kQuoted);
  return out;
}

namespace detail {

std::string ConsoleText(std::string_view line) {
  std::string out;
  AppendConsoleText(out, line);
  return out;
}

void AppendConsoleText(std::string& out, std::string_view line) {
  Append(out, line, Style::kConsole);
}

std::size_t Utf8Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Back up over continuation bytes to the start of the character that crosses the limit; a
  // run longer than a sequence can be is not UTF-8 anyway, and is cut where it stands.
  std::size_t cut = limit;
  for (std::size_t back = 0; back < 4 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
    --cut;
  }
  return limit;
}

}  // namespace detail
}  // namespace halsim
