// The messages of the network protocol (docs/protocol.md), as plain functions with no socket:
// the server, the command line, the tests and the fuzz target all call these.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::server {

// Largest message a client may send; longer ones close the connection with 1009.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// What a client's message asks for: the entries to write in order, or why it is refused.
struct ClientMessage {
  std::vector<EntryUpdate> entries;
  std::string error;  // empty when the message is accepted
};

// Parses and checks one client text message. Keys are checked with IsValidKey.
KORVO_API ClientMessage ParseClientMessage(std::string_view text);

// Parses one client message and writes its entries through `peer`, all or nothing. Returns
// the error message to send back when the message is refused, nothing when it was applied.
KORVO_API std::optional<std::string> HandleClientMessage(Peer& peer, std::string_view text);

// {"op": "snapshot", "entries": [...]} and {"op": "update", "entries": [...]}.
KORVO_API std::string EncodeSnapshot(std::span<const EntryUpdate> entries);
KORVO_API std::string EncodeUpdate(std::span<const EntryUpdate> entries);
// {"op": "error", "message": ...}
KORVO_API std::string EncodeError(std::string_view message);
// {"entries": [...]}, the body of GET /api/entries.
KORVO_API std::string EncodeEntryList(std::span<const EntryInfo> entries);
// A client's set: the single form for one entry, the batch form otherwise. Every entry
// carries its type.
KORVO_API std::string EncodeSet(std::span<const EntryUpdate> entries);

// A message from the server, as a client reads it.
struct ServerMessage {
  std::string op;  // "snapshot", "update" or "error"; empty if the text is no server message
  std::vector<EntryUpdate> entries;
  std::string message;  // an error's message, or what is wrong with the text
};

KORVO_API ServerMessage ParseServerMessage(std::string_view text);

// "boolean", "double", "string", "boolean[]", "double[]" or "string[]"; "unassigned" for
// anything else.
KORVO_API std::string_view TypeName(ValueType type);
// The shortest text that reads back as the same double; "NaN", "Infinity" or "-Infinity"
// for values that are not finite.
KORVO_API std::string FormatDouble(double value);
// `text` as a JSON string literal, quotes included.
KORVO_API std::string QuoteJson(std::string_view text);

}  // namespace korvo::server
