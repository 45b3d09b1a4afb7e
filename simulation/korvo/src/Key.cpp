#include <algorithm>
#include <cstddef>

#include "korvo/Instance.h"

namespace korvo {

namespace {

constexpr std::size_t kMaxKeyBytes = 1024;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool IsValidPrefix(std::string_view prefix) {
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
