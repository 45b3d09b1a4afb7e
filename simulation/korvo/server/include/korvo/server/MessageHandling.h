// How the server applies a client's message (docs/protocol.md) through the client's peer, with
// the server's policy: read-only prefixes, and the table service's refusals turned into the
// text the client is told. The messages themselves are in Protocol.h.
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

// A connection's last will (docs/protocol.md, Last will): the entries the server writes for
// the client when its connection ends, however it ends; none: the will is cleared.
struct ConnectionWill {
  std::vector<EntryUpdate> entries;
  // The longest the client may stay silent (no message, ping or pong) before its connection
  // is ended and the will written; none: only the connection's end.
  std::optional<std::chrono::milliseconds> keepAlive;
  // The longest the client may take to answer the server's {"op": "ping"} messages, which it
  // is then sent, before its connection is ended and the will written: no message at all
  // from it for that long. A client whose library answers WebSocket pings by itself (a
  // browser) is found out so when its own code stops; none: no such pings.
  std::optional<std::chrono::milliseconds> answer;
};

// What the server owes the client for one message, in this order.
struct HandledMessage {
  // The encoded error (carrying the message's id) when the message was refused; nothing of
  // it was applied and nothing else is due.
  std::string error;
  // A subscribe's fresh snapshot (Peer::SubscribeList), to read with Peer::ReadEntries and
  // send as EncodeSnapshot(part, id), in parts if it is large.
  std::optional<EntryList> snapshot;
  std::string id;    // as in ClientMessage
  bool ack = false;  // an ack is due once the instance's listeners have handled the message
  // A will to keep for the connection in place of the one before, checked already.
  std::optional<ConnectionWill> will;
};

// Parses one client message and applies it through `peer`: a set is written all or nothing,
// a subscribe replaces the peer's subscription, a delete deletes. A will is checked as a set
// is and handed back to keep. A set, will or delete naming a key under one of
// `readOnlyPrefixes` is refused whole.
KORVO_API HandledMessage HandleClientMessage(Peer& peer, std::string_view text,
                                             std::span<const std::string> readOnlyPrefixes = {});

}  // namespace korvo::server
