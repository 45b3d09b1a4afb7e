// The protocol's JSON text as the encoders write it: pieces appended to the message being
// built, so that a message is written in one string without a document in between.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::server {

// `text` as a JSON string literal, quotes included; a byte that is not UTF-8 (text that the
// host's own code wrote) as \ufffd, so that every message is valid UTF-8.
void AppendQuoted(std::string& out, std::string_view text);
// The shortest number that reads back as `value`; "NaN", "Infinity" or "-Infinity", quoted,
// for a value that is not finite.
void AppendDouble(std::string& out, double value);
void AppendBoolean(std::string& out, bool value);

// [a,b,...], each element written by `appendElement(out, element)`.
template <typename Elements, typename AppendElement>
void AppendArray(std::string& out, const Elements& elements, AppendElement appendElement) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out += ',';
    first = false;
    appendElement(out, element);
  }
  out += ']';
}

// {"key":...,"type":...,"value":...}
void AppendEntry(std::string& out, std::string_view key, const Value& value);
// The array of the entries that hold a value, in order.
void AppendEntries(std::string& out, std::span<const EntryUpdate> entries);
// ,"id":... for a message that carries `id` (JSON text already); nothing for an empty one.
void AppendId(std::string& out, std::string_view id);

// A client's text inside an error message: quoted, shortened on a character boundary.
std::string QuoteForMessage(std::string_view text);

}  // namespace korvo::server
