// The messages the server sends (docs/protocol.md): written as the server writes them, and read
// as a client reads them.
#include <boost/json.hpp>

#include "JsonDocument.h"
#include "JsonText.h"
#include "JsonValues.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

namespace json = boost::json;

// ,"deleted":[...] with the keys of the entries that hold no value, if there are any.
void AppendDeleted(std::string& out, std::span<const EntryUpdate> entries) {
  bool first = true;
  for (const auto& entry : entries) {
    // An entry without a value is a deletion. One with an empty key is never listed, so a batch
    // without real deletions adds no member at all.
    if (entry.value || entry.key.empty()) continue;
    // `first` also tells whether the array was opened: deleting a and b appends
    // ,"deleted":["a","b"], and the bracket is closed below only if one was written.
    out += first ? ",\"deleted\":[" : ",";
    first = false;
    AppendQuoted(out, entry.key);
  }
  if (!first) out += ']';
}

// `op` is copied in unescaped, so it must be a plain literal such as the two callers pass; a
// version goes out with a snapshot only.
std::string EncodeEntriesMessage(std::string_view op, std::span<const EntryUpdate> entries,
                                 std::string_view id, bool more) {
  std::string out;
  // Only an estimate, to save reallocations: 10 entries reserve 48 + 640 = 688 bytes, and longer
  // text still grows the string.
  out.reserve(48 + entries.size() * 64);
  out += "{\"op\":\"";
  out += op;
  out += '"';
  if (op == "snapshot") {
    out += ",\"version\":";
    AppendQuoted(out, kProtocolVersion);
  }
  AppendId(out, id);
  out += ",\"entries\":";
  AppendEntries(out, entries);
  if (op == "update") AppendDeleted(out, entries);
  if (more) out += ",\"more\":true";
  out += '}';
  return out;
}

// A snapshot's or an update's members after "op" and "id" into `result`; false, with
// `result.message` set and no entry or deletion kept, if one is wrong.
bool ParseEntriesMessage(const json::object& message, std::string_view op, ServerMessage& result) {
  if (op == "snapshot") {
    // A 1.0 server sends none.
    if (const json::value* version = message.if_contains("version")) {
      // A missing version is accepted, one of the wrong type is not.
      if (!version->is_string()) {
        result.message = "\"version\" must be a string";
        return false;
      }
      result.version = version->get_string();
    }
  }
  if (const json::value* more = message.if_contains("more")) {
    if (!more->is_bool()) {
      result.message = "\"more\" must be true or false";
      return false;
    }
    result.more = more->get_bool();
  }
  if (const json::value* deleted = message.if_contains("deleted")) {
    const json::array* keys = deleted->if_array();
    if (keys == nullptr) {
      result.message = "\"deleted\" must be an array of keys";
      return false;
    }
    // One bad key refuses the whole message, and the keys taken before it are dropped, so the
    // caller never gets half a list.
    for (const json::value& key : *keys) {
      if (!key.is_string() || !IsValidKey(key.get_string())) {
        result.message = "\"deleted\" must be an array of keys";
        result.deleted.clear();
        return false;
      }
      result.deleted.emplace_back(key.get_string());
    }
  }
  // Required even in an update that only deletes; without it the deletions read above are thrown
  // away.
  const json::value* entries = message.if_contains("entries");
  if (entries == nullptr) {
    result.message = "a " + std::string(op) + " without \"entries\"";
    result.deleted.clear();
    return false;
  }
  // Both lists are emptied on failure, whatever was added by then; the reason is left in
  // `result.message`.
  if (!ParseEntryArray(*entries, result.entries, result.message, EntrySize::kAny)) {
    result.entries.clear();
    result.deleted.clear();
    return false;
  }
  return true;
}

}  // namespace

// A session sends the first part of a snapshot this way, with the request's id, and the later
// parts through EncodeUpdate without one; `more` is true on all parts but the last.
std::string EncodeSnapshot(std::span<const EntryUpdate> entries, std::string_view id, bool more) {
  return EncodeEntriesMessage("snapshot", entries, id, more);
}

std::string EncodeUpdate(std::span<const EntryUpdate> entries, bool more) {
  return EncodeEntriesMessage("update", entries, {}, more);
}

std::string EncodeError(std::string_view message, std::string_view id) {
  std::string out = "{\"op\":\"error\"";
  AppendId(out, id);
  out += ",\"message\":";
  AppendQuoted(out, message);
  out += '}';
  return out;
}

std::string EncodePing() { return R"({"op":"ping"})"; }

// An empty `refusal` means the write was accepted and leaves "refused" out, so a refusal must
// always come with a reason.
std::string EncodeAck(std::string_view id, std::string_view refusal) {
  std::string out = "{\"op\":\"ack\"";
  AppendId(out, id);
  if (!refusal.empty()) {
    out += ",\"refused\":";
    AppendQuoted(out, refusal);
  }
  out += '}';
  return out;
}

// Gives the bare objects without brackets, and an empty string if no entry holds a value. The
// comma depends on what was written rather than on the index, because the first entries may be
// skipped.
std::string EncodeEntryObjects(std::span<const EntryInfo> entries) {
  std::string out;
  for (const EntryInfo& entry : entries) {
    if (!entry.value) continue;
    if (!out.empty()) out += ',';
    AppendEntry(out, entry.key, *entry.value);
  }
  return out;
}

std::string EncodeEntryList(std::span<const EntryInfo> entries) {
  std::string out;
  out.reserve(16 + entries.size() * 64);
  out += "{\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

// `op` is assigned only at the very end, so on every failure it keeps its initial value and
// `message` holds the reason. For an "error" message that parsed, `message` is the server's own
// text, so a caller must look at `op` first.
ServerMessage ParseServerMessage(std::string_view text) {
  const JsonDocument document(text);
  ServerMessage result;
  if (document.GetError()) {
    result.message = "not valid JSON: " + document.GetError().message();
    return result;
  }
  // if_object gives null for an array, a number or any other non-object, which then fails in the
  // same way as a missing "op".
  const json::object* message = document.GetValue().if_object();
  const json::value* op = message != nullptr ? message->if_contains("op") : nullptr;
  if (op == nullptr || !op->is_string()) {
    result.message = "not a message: no \"op\"";
    return result;
  }
  const std::string_view name = op->get_string();
  if (name != "snapshot" && name != "update" && name != "error" && name != "ack" &&
      name != "ping") {
    result.message = "unknown op " + QuoteForMessage(name);
    return result;
  }
  if (const json::value* id = message->if_contains("id")) {
    std::string error;
    if (!ParseId(*id, result.id, error)) {
      result.message = error;
      return result;
    }
  }
  // A ping has no members of its own to read and passes straight through; snapshots and updates go
  // to ParseEntriesMessage in the last branch.
  if (name == "ack") {
    if (const json::value* refused = message->if_contains("refused")) {
      if (!refused->is_string()) {
        result.message = "\"refused\" must be a string";
        return result;
      }
      result.refused = refused->get_string();
    }
  } else if (name == "error") {
    const json::value* reason = message->if_contains("message");
    if (reason == nullptr || !reason->is_string()) {
      result.message = "an error without a \"message\"";
      return result;
    }
    result.message = reason->get_string();
  } else if (name != "ping" && !ParseEntriesMessage(*message, name, result)) {
    return result;
  }
  result.op = name;
  return result;
}

}  // namespace korvo::server
