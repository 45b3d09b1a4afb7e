// The messages of the network protocol (docs/protocol.md), as plain functions with no socket:
// the server and its clients (the command line, the tests, the fuzz target) share these. How
// the server applies a client's message is in MessageHandling.h.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::server {

// The protocol version that the server announces in its snapshots.
inline constexpr std::string_view kProtocolVersion = "1.3";

// Largest message a client may send; longer ones close the connection with 1009.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// Longest string a client may give as a message's "id", in bytes.
inline constexpr std::size_t kMaxIdBytes = 128;
// Most prefixes one subscribe may name.
inline constexpr std::size_t kMaxPrefixes = 64;
// The shortest and longest keep-alive (and answer time) a will may ask for.
inline constexpr std::chrono::milliseconds kMinKeepAlive{200};
inline constexpr std::chrono::milliseconds kMaxKeepAlive{3'600'000};

// Whether `text` holds only characters that a server's token may have: letters, digits and
// - . _ ~, which travel unchanged in a URL, a cookie and a header.
KORVO_API bool IsTokenText(std::string_view text);

// What a client's message asks for, or why it is refused.
struct ClientMessage {
  enum class Op { kSet, kSubscribe, kWill, kDelete, kPong };
  Op op = Op::kSet;
  std::vector<EntryUpdate> entries;   // a set's entries, to write in order; a will's
  std::vector<std::string> prefixes;  // a subscribe's prefixes
  std::optional<std::chrono::milliseconds> keepAlive;  // a will's
  std::optional<std::chrono::milliseconds> answer;     // a will's "answer_ms"
  // A delete's key, or its prefix when `byPrefix`.
  std::string target;
  bool byPrefix = false;
  // The message's "id" as JSON text ("7", "\"a\""), empty if it has none; read first, so it
  // is set for a refused message too unless the id itself is what is wrong.
  std::string id;
  bool ack = false;   // "ack": true
  std::string error;  // empty when the message is accepted
};

// Parses and checks one client text message. Keys are checked with IsValidKey, prefixes with
// IsValidPrefix.
KORVO_API ClientMessage ParseClientMessage(std::string_view text);

// Identifiers (`id`) below are JSON text, as in ClientMessage; an empty one is left out.
// {"op": "snapshot", "version": "1.3", "id": ..., "entries": [...]} and
// {"op": "update", "entries": [...], "deleted": [...]}: an update's entries without a value
// are its deletions. With `more`, the message carries "more": true: it is a part of a
// snapshot sent in parts, and the next part follows it.
KORVO_API std::string EncodeSnapshot(std::span<const EntryUpdate> entries, std::string_view id = {},
                                     bool more = false);
KORVO_API std::string EncodeUpdate(std::span<const EntryUpdate> entries, bool more = false);
// {"op": "error", "id": ..., "message": ...}
KORVO_API std::string EncodeError(std::string_view message, std::string_view id = {});
// {"op": "ack", "id": ...}, with "refused": `refusal` when the host's handler of the write
// refused the value and wrote back the one in force.
KORVO_API std::string EncodeAck(std::string_view id, std::string_view refusal = {});
// {"op": "ping"}: the server's ping to a client whose will asks to answer it ("answer_ms").
KORVO_API std::string EncodePing();
// {"entries": [...]}, the body of GET /api/entries.
KORVO_API std::string EncodeEntryList(std::span<const EntryInfo> entries);
// The entry objects of `entries` joined by commas, as inside the array of EncodeEntryList:
// for a body sent in parts.
KORVO_API std::string EncodeEntryObjects(std::span<const EntryInfo> entries);
// A client's set: the single form for one entry, the batch form otherwise. Every entry
// carries its type.
KORVO_API std::string EncodeSet(std::span<const EntryUpdate> entries, std::string_view id = {},
                                bool ack = false);
// A client's subscribe.
KORVO_API std::string EncodeSubscribe(std::span<const std::string> prefixes,
                                      std::string_view id = {}, bool ack = false);
// A client's will; no keep-alive when `keepAliveMs` is 0.
KORVO_API std::string EncodeWill(std::span<const EntryUpdate> entries, int keepAliveMs,
                                 std::string_view id = {}, bool ack = false);
// A client's answer to the server's ping: {"op": "pong"}.
KORVO_API std::string EncodePong();
// A client's delete of the entry `target`, or of every client-created entry under it with
// `byPrefix`.
KORVO_API std::string EncodeDelete(std::string_view target, bool byPrefix, std::string_view id = {},
                                   bool ack = false);

// A message from the server, as a client reads it.
struct ServerMessage {
  // "snapshot", "update", "error", "ack" or "ping"; empty if the text is no server message
  std::string op;
  std::vector<EntryUpdate> entries;
  std::string message;  // an error's message, or what is wrong with the text
  std::string id;       // the request id it answers, as JSON text; empty if none
  // An ack's "refused": why the host refused the value it then wrote back; empty if none.
  std::string refused;
  // An update's deletions, to apply before its entries.
  std::vector<std::string> deleted;
  std::string version;  // a snapshot's protocol version; empty from a 1.0 server
  // A snapshot or update that is a part of a snapshot, not its last: the next part follows.
  bool more = false;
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
