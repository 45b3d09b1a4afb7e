// The messages a client sends (docs/protocol.md): read as the server reads them, and written as
// a client writes them.
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "JsonDocument.h"
#include "JsonText.h"
#include "JsonValues.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

namespace json = boost::json;

// Reads a subscribe's "prefixes" into `out`; on failure sets `error`.
bool ParsePrefixes(const json::value* prefixes, std::vector<std::string>& out, std::string& error) {
  // The caller passes the result of the member lookup unchecked, so a null pointer here means the
  // member is absent.
  if (prefixes == nullptr) {
    error = "a subscribe needs \"prefixes\"";
    return false;
  }
  const json::array* array = prefixes->if_array();
  if (array == nullptr) {
    error = "\"prefixes\" must be an array of strings";
    return false;
  }
  // Checked before the reserve, so that the message cannot make the server set aside room for more
  // than kMaxPrefixes strings.
  if (array->size() > kMaxPrefixes) {
    error = "a subscribe has at most " + std::to_string(kMaxPrefixes) + " prefixes, not " +
            std::to_string(array->size());
    return false;
  }
  out.reserve(array->size());
  for (const json::value& prefix : *array) {
    if (!prefix.is_string()) {
      error = "\"prefixes\" must be an array of strings";
      return false;
    }
    // A bad prefix refuses the whole list, but the ones before it are already in `out`;
    // ParseClientMessage clears them.
    if (!IsValidPrefix(prefix.get_string())) {
      error = InvalidPrefixError(prefix.get_string());
      return false;
    }
    out.emplace_back(prefix.get_string());
  }
  return true;
}

// A will's "keepalive_ms" or "answer_ms", when it has one, into `out`; on failure sets `error`.
void ParseWillPeriod(const json::object& message, std::string_view name,
                     std::optional<std::chrono::milliseconds>& out, std::string& error) {
  const json::value* period = message.if_contains(name);
  if (period == nullptr) return;
  const auto low = static_cast<std::int64_t>(kMinKeepAlive.count());
  const auto high = static_cast<std::int64_t>(kMaxKeepAlive.count());
  const std::string quoted = "\"" + std::string(name) + "\"";
  // Boost.JSON keeps a number written with a fraction as a double, so 5000.0 is refused here just
  // as a string is.
  if (!period->is_int64() && !period->is_uint64()) {
    error = quoted + " must be a whole number of milliseconds";
  } else if (period->is_uint64() || period->get_int64() < low || period->get_int64() > high) {
    error = quoted + " must be from " + std::to_string(low) + " to " + std::to_string(high);
  } else {
    out = std::chrono::milliseconds(period->get_int64());
  }
}

// A will: {"entries": [...], "keepalive_ms": N, "answer_ms": N}, the entries as a batch set's.
void ParseWill(const json::object& message, ClientMessage& result) {
  // Set before anything can fail, so that a refused will is still known as one.
  result.op = ClientMessage::Op::kWill;
  const json::value* entries = message.if_contains("entries");
  if (entries == nullptr) {
    result.error = "a will needs \"entries\" (an empty array clears it)";
    return;
  }
  // Entries read before a bad one are dropped, so that a refused will never carries part of its
  // list.
  if (!ParseEntryArray(*entries, result.entries, result.error)) {
    result.entries.clear();
    return;
  }
  ParseWillPeriod(message, "keepalive_ms", result.keepAlive, result.error);
  // Skipped once "keepalive_ms" has failed, so that the first error is the one reported. If only
  // "answer_ms" fails, the keepAlive already read stays in the result, so look at `error` before
  // using it.
  if (result.error.empty()) ParseWillPeriod(message, "answer_ms", result.answer, result.error);
  if (!result.error.empty()) result.entries.clear();
}

// A delete: {"key": K} or {"prefix": P}.
void ParseDelete(const json::object& message, ClientMessage& result) {
  result.op = ClientMessage::Op::kDelete;
  const json::value* key = message.if_contains("key");
  const json::value* prefix = message.if_contains("prefix");
  // The two tests are equal when both members are there or both are missing, so this refuses
  // either case, and exactly one pointer is non-null from here on.
  if ((key == nullptr) == (prefix == nullptr)) {
    result.error = "a delete has either \"key\" or \"prefix\"";
    return;
  }
  const json::value& target = key != nullptr ? *key : *prefix;
  if (!target.is_string()) {
    result.error = std::string(key != nullptr ? "\"key\"" : "\"prefix\"") + " must be a string";
    return;
  }
  const std::string_view text = target.get_string();
  // Stored before the check because it also picks the rule and the wording: a prefix and a key are
  // validated by different functions.
  result.byPrefix = prefix != nullptr;
  if (result.byPrefix ? !IsValidPrefix(text) : !IsValidKey(text)) {
    result.error = result.byPrefix ? InvalidPrefixError(text) : InvalidKeyError(text);
    return;
  }
  result.target = text;
}

// A set: one entry's members in the message itself, or a batch in "entries".
void ParseSet(const json::object& message, ClientMessage& result) {
  // `op` is not assigned for a set, which keeps the value a new ClientMessage starts with.
  const json::value* entries = message.if_contains("entries");
  if (entries != nullptr && message.contains("key")) {
    result.error = "a set has either \"key\" or \"entries\", not both";
    return;
  }
  if (entries != nullptr) {
    if (!ParseEntryArray(*entries, result.entries, result.error)) result.entries.clear();
    return;
  }
  // The single form ends up as a list of one entry, so that whoever uses the result handles both
  // forms alike.
  if (auto entry = ParseEntry(message, result.error)) result.entries.push_back(*entry);
}

// Writes the members that requests share, right after "op". It leaves no trailing comma, so each
// caller begins its next member with one.
void AppendRequest(std::string& out, std::string_view id, bool ack) {
  AppendId(out, id);
  if (ack) out += ",\"ack\":true";
}

}  // namespace

// These characters need no escaping in a URL's query or in a cookie, two of the places where a
// token travels. Empty text passes, so a caller that needs a token must check for that itself.
bool IsTokenText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// Failure is reported in `error`, not by a separate return value. Test it before `op`: malformed
// JSON, a bad id or an unknown op returns with `op` as it was initialized. Members are checked in
// the order id, ack, op, and the first problem ends the reading.
ClientMessage ParseClientMessage(std::string_view text) {
  const JsonDocument document(text);
  ClientMessage result;
  if (document.GetError()) {
    result.error = "not valid JSON: " + document.GetError().message();
    return result;
  }
  const json::object* message = document.GetValue().if_object();
  if (message == nullptr) {
    result.error = "a message must be a JSON object";
    return result;
  }
  // The id first, so that every later refusal can carry it.
  if (const json::value* id = message->if_contains("id")) {
    if (!ParseId(*id, result.id, result.error)) return result;
  }
  if (const json::value* ack = message->if_contains("ack")) {
    if (!ack->is_bool()) {
      result.error = "\"ack\" must be true or false";
      return result;
    }
    result.ack = ack->get_bool();
  }
  const json::value* op = message->if_contains("op");
  if (op == nullptr) {
    result.error = "a message needs an \"op\"";
    return result;
  }
  // An op that is not a string goes to the last branch, which tests the type again to word its
  // error.
  const std::string_view name = op->is_string() ? std::string_view(op->get_string()) : "";
  if (name == "subscribe") {
    result.op = ClientMessage::Op::kSubscribe;
    if (!ParsePrefixes(message->if_contains("prefixes"), result.prefixes, result.error)) {
      result.prefixes.clear();
    }
  } else if (name == "will") {
    ParseWill(*message, result);
  } else if (name == "delete") {
    ParseDelete(*message, result);
  } else if (name == "set") {
    ParseSet(*message, result);
  } else if (name == "pong") {
    result.op = ClientMessage::Op::kPong;
  } else {
    result.error = "unknown op " +
                   (op->is_string() ? QuoteForMessage(name) : std::string("(not a string)")) +
                   " (a client sends \"set\", \"subscribe\", \"will\", \"delete\" or \"pong\")";
  }
  return result;
}

// One entry with a value is written as members of the message itself. Several entries, none, or a
// single one without a value take the "entries" form.
std::string EncodeSet(std::span<const EntryUpdate> entries, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"set\"";
  AppendRequest(out, id, ack);
  out += ',';
  if (entries.size() == 1 && entries.front().value) {
    std::string entry;
    AppendEntry(entry, entries.front().key, *entries.front().value);
    // The entry object's members, without its braces, make the single form.
    out.append(entry, 1, entry.size() - 1);
    // The append skipped the entry's opening brace but copied its closing one, which now ends the
    // message; adding another would make the JSON invalid.
    return out;
  }
  out += "\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

// The number and form of the prefixes are not checked here; ParsePrefixes refuses a list longer
// than kMaxPrefixes or with an invalid prefix.
std::string EncodeSubscribe(std::span<const std::string> prefixes, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"subscribe\"";
  AppendRequest(out, id, ack);
  out += ",\"prefixes\":";
  AppendArray(out, prefixes, AppendQuoted);
  out += '}';
  return out;
}

// A `keepAliveMs` of zero or less leaves the member out. A positive one is written as given, and
// ParseWillPeriod refuses it outside kMinKeepAlive to kMaxKeepAlive. "entries" is written even for
// an empty span, because ParseWill requires it and takes an empty array as clearing the will.
std::string EncodeWill(std::span<const EntryUpdate> entries, int keepAliveMs, std::string_view id,
                       bool ack) {
  std::string out = "{\"op\":\"will\"";
  AppendRequest(out, id, ack);
  if (keepAliveMs > 0) out += ",\"keepalive_ms\":" + std::to_string(keepAliveMs);
  out += ",\"entries\":";
  AppendEntries(out, entries);
  out += '}';
  return out;
}

std::string EncodePong() { return R"({"op":"pong"})"; }

// `byPrefix` selects one member name, which keeps ParseDelete's rule that a delete has a key or a
// prefix but not both. The target is quoted without being validated.
std::string EncodeDelete(std::string_view target, bool byPrefix, std::string_view id, bool ack) {
  std::string out = "{\"op\":\"delete\"";
  AppendRequest(out, id, ack);
  out += byPrefix ? ",\"prefix\":" : ",\"key\":";
  AppendQuoted(out, target);
  out += '}';
  return out;
}

}  // namespace korvo::server
