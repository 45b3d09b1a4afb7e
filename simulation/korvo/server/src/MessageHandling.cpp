/*
 * Applies one client message to the session's Peer and reports the outcome as a HandledMessage.
 * HandleClientMessage parses the text, then refuses in a fixed order: a malformed message first, a
 * read-only target next, and last whatever the peer itself rejects, so the first two kinds never
 * reach the tables. The helpers before it word those refusals for the client. They share one
 * convention: nothing, or an empty string, means there is no objection.
 */
#include "korvo/server/MessageHandling.h"

#include "JsonText.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

// Why a write (or will, or delete) naming `key` is refused for a read-only prefix, if it is.
std::optional<std::string> ReadOnlyRefusal(std::string_view what, std::string_view key,
                                           std::span<const std::string> readOnlyPrefixes) {
  for (const std::string& prefix : readOnlyPrefixes) {
    if (!key.starts_with(prefix)) continue;
    // A key equal to the prefix is not written "under" it: for the prefix "/a", the key "/a" gives
    // "writes it", while "/a/b" gives "writes under" and the quoted prefix.
    const std::string writer = key == prefix ? "it" : "under " + QuoteForMessage(prefix);
    return std::string(what) + " " + QuoteForMessage(key) +
           " is read-only (the service alone writes " + writer + ")";
  }
  return std::nullopt;
}

// A set or a will: refused whole if it names a read-only key.
std::optional<std::string> EntriesReadOnly(std::span<const EntryUpdate> entries,
                                           std::span<const std::string> readOnlyPrefixes) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto reason = ReadOnlyRefusal("key", entries[i].key, readOnlyPrefixes)) {
      // The index helps only in a batch, so a lone entry's reason goes out without one. The first
      // read-only entry decides, and later ones are not reported.
      return entries.size() > 1 ? "entry " + std::to_string(i) + ": " + *reason : *reason;
    }
  }
  return std::nullopt;
}

// Why a peer's write, or a check of one, was refused; empty when it was not.
std::string WriteRefusal(const WriteResult& written, std::size_t entries) {
  switch (written.status) {
    case WriteResult::Status::kWritten:
      return {};
    case WriteResult::Status::kTooManyEntries:
      return "refused: the table service holds at most " + std::to_string(written.limit) +
             " entries";
    case WriteResult::Status::kTooManyBytes:
      return "refused: the table service holds at most " + std::to_string(written.limit) +
             " bytes of keys and values";
    case WriteResult::Status::kTooManyDeleted:
      return "refused: the table service keeps at most " + std::to_string(written.limit) +
             " entries without a value (deleted, or looked up and not written yet) until the "
             "host restarts; such a key may be written";
    case WriteResult::Status::kClosed: {
      std::string reason = "no entry " + QuoteForMessage(written.key) +
                           " (a table that the host publishes, " + QuoteForMessage(written.table) +
                           ", takes no new entries)";
      if (!written.suggestion.empty()) {
        reason += "; did you mean " + QuoteForMessage(written.suggestion) + "?";
      }
      if (entries > 1) reason = "entry " + std::to_string(written.entry) + ": " + reason;
      return reason;
    }
    // A status without a text of its own must still give a non-empty string, since callers take an
    // empty one for success.
    default:
      return "the table service refused the write";
  }
}

// Why a delete was refused; empty when it was not.
std::string DeleteRefusal(const DeleteResult& deleted, const ClientMessage& message) {
  switch (deleted.status) {
    case DeleteResult::Status::kDeleted:
      return {};
    case DeleteResult::Status::kNoEntry: {
      std::string reason = "no entry " + QuoteForMessage(message.target) + " to delete";
      if (!deleted.suggestion.empty()) {
        reason += "; did you mean " + QuoteForMessage(deleted.suggestion) + "?";
      }
      return reason;
    }
    case DeleteResult::Status::kPublished:
      return QuoteForMessage(message.target) +
             " is an extension's own entry (the host publishes it) and cannot be deleted";
    default:
      return "the table service is gone";
  }
}

}  // namespace

HandledMessage HandleClientMessage(Peer& peer, std::string_view text,
                                   std::span<const std::string> readOnlyPrefixes) {
  ClientMessage message = ParseClientMessage(text);
  HandledMessage handled;
  handled.id = message.id;
  handled.ack = message.ack;
  // The error already answers the message, so the ack is dropped and the client does not get both.
  // The id goes into the error text, which lets the client match it to its request. The lambda
  // returns a copy of handled, so it has to set the fields first.
  auto refuse = [&](std::string_view reason) {
    handled.error = EncodeError(reason, message.id);
    handled.ack = false;
    return handled;
  };
  if (!message.error.empty()) return refuse(message.error);

  switch (message.op) {
    case ClientMessage::Op::kSubscribe:
      // Asked before subscribing, so that a peer without its service yields an error rather than a
      // snapshot.
      if (!peer.IsAttached()) return refuse("the table service is gone");
      handled.snapshot = peer.SubscribeList(std::move(message.prefixes));
      return handled;
    case ClientMessage::Op::kDelete: {
      // Comes before the peer is called, because a delete cannot be taken back once it has been
      // carried out.
      if (auto reason = ReadOnlyRefusal(message.byPrefix ? "prefix" : "key", message.target,
                                        readOnlyPrefixes)) {
        return refuse(*reason);
      }
      const DeleteResult deleted =
          message.byPrefix ? peer.DeletePrefix(message.target) : peer.Delete(message.target);
      if (std::string reason = DeleteRefusal(deleted, message); !reason.empty()) {
        return refuse(reason);
      }
      return handled;
    }
    case ClientMessage::Op::kWill: {
      if (auto reason = EntriesReadOnly(message.entries, readOnlyPrefixes)) return refuse(*reason);
      // Checked now, so that what the client is told it left is what will be written; the
      // store's limits apply when it is.
      if (std::string reason = WriteRefusal(peer.Check(message.entries), message.entries.size());
          !reason.empty()) {
        return refuse(reason);
      }
      // The entries are moved out only here, after both checks have read them.
      handled.will = ConnectionWill{std::move(message.entries), message.keepAlive, message.answer};
      return handled;
    }
    case ClientMessage::Op::kPong:
      // What it tells, that the client is there, the session has taken from its arrival.
      return handled;
    case ClientMessage::Op::kSet:
      break;
  }
  // Only a set gets this far, as the other operations return inside the switch. One read-only key
  // refuses the whole batch before the peer has seen any of it.
  if (auto reason = EntriesReadOnly(message.entries, readOnlyPrefixes)) return refuse(*reason);
  // An empty batch succeeds without a call to the peer, and an ack that was asked for is still
  // owed.
  if (message.entries.empty()) return handled;
  if (std::string reason = WriteRefusal(peer.Write(message.entries), message.entries.size());
      !reason.empty()) {
    return refuse(reason);
  }
  return handled;
}

}  // namespace korvo::server
