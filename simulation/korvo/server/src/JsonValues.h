// Reading the protocol's values out of a message's document: entries with their types, and
// request ids. Each reader says what is wrong in a message meant for the client.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/Peer.h"

namespace korvo::server {

// What an entry's size may be: a client's write must fit in a set message of its own, while
// the host's own entries (the console's lines, a robot program's large arrays) may pass that,
// and a client reads them whole.
enum class EntrySize { kFitsInAMessage, kAny };

// One entry object ({"key": K, "value": V, "type": T}, the type optional for a single value)
// as an update; nothing, with `error` set, if it is not a valid entry or, with
// EntrySize::kFitsInAMessage, its set message would pass kMaxMessageBytes.
std::optional<EntryUpdate> ParseEntry(const boost::json::object& entry, std::string& error,
                                      EntrySize size = EntrySize::kFitsInAMessage);
// The entry objects of an "entries" array into `out`; false, with `error` naming the first
// bad entry, if one is not valid.
bool ParseEntryArray(const boost::json::value& entries, std::vector<EntryUpdate>& out,
                     std::string& error, EntrySize size = EntrySize::kFitsInAMessage);
// A message's "id" into `out` as JSON text; false, with `error` set, if it is neither a short
// string nor an integer that a double holds exactly.
bool ParseId(const boost::json::value& id, std::string& out, std::string& error);

// What is wrong with a key that IsValidKey refuses, or a prefix that IsValidPrefix refuses.
std::string InvalidKeyError(std::string_view key);
std::string InvalidPrefixError(std::string_view prefix);

}  // namespace korvo::server
