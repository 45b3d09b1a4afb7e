/*
 * Decides which byte strings may name an entry or select a group of them. IsValidKey tests length
 * and outer slashes first and walks the UTF-8 last; IsValidPrefix reduces a prefix to a key and
 * reuses those rules.
 */
#include <algorithm>
#include <cstddef>

#include "korvo/Instance.h"

namespace korvo {

namespace {

constexpr std::size_t kMaxKeyBytes = 1024;

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

// `at` must lie within `text`, since the lead byte is read unchecked. Returns 0 for a malformed or
// cut-off sequence, which a caller must test before advancing by the result.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has narrower bounds: E0 80 would start an overlong form, ED A0 a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool IsValidPrefix(std::string_view prefix) {
  // Dropping the slash from "/" would leave nothing for IsValidKey to accept, so the root is let
  // through first.
  if (prefix == "/") return true;
  if (prefix.size() > kMaxKeyBytes) return false;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return IsValidKey(prefix);
}

bool IsValidKey(std::string_view key) {
  if (key.size() < 2 || key.size() > kMaxKeyBytes || key.front() != '/' || key.back() == '/') {
    return false;
  }
  // Control characters would let a key forge lines or escape sequences where it is printed.
  const bool hasControl = std::any_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return !hasControl && key.find("//") == std::string_view::npos && IsValidUtf8(key);
}

}  // namespace korvo
