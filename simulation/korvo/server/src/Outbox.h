// What a WebSocket session owes its client beside the peer's changes: replies (errors and
// acks), snapshots still to send (the first one and subscribe answers), and acks that wait for
// their markers. It counts what all of it holds, against the session's cap. A value type,
// used on the session's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>

#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace korvo::server::detail {

class Outbox {
 public:
  struct Reply {
    std::string text;
    bool isError = false;
  };
  // A snapshot not yet sent whole: its entries still to go, the first part as a snapshot
  // message carrying `id` unless one was sent.
  struct Snapshot {
    EntryList entries;
    std::string id;
    bool started = false;
    std::size_t counted = 0;  // what Bytes counts for it
  };

  void PushReply(std::string text, bool isError);
  void PushSnapshot(EntryList entries, std::string id);
  // An ack owed once `marker` comes back (Peer::Mark).
  void ExpectAck(std::uint64_t marker, std::string id);
  // Turns the acks of the markers that came back, in the order asked for, into replies,
  // each with the refusal its marker carries.
  void MarkersReturned(std::span<const ReturnedMarker> markers);
  bool ExpectsAcks() const { return !m_acks.empty(); }

  bool HasReply() const { return !m_replies.empty(); }
  Reply TakeReply();
  bool HasSnapshot() const { return !m_snapshots.empty(); }
  // Whether a snapshot's parts are going out: nothing may come between them.
  bool SnapshotStarted() const { return HasSnapshot() && m_snapshots.front().started; }
  Snapshot& FrontSnapshot() { return m_snapshots.front(); }
  void PopSnapshot();

  // About what the outbox holds in memory: texts, lists and ids, with a little for each item.
  std::size_t Bytes() const { return m_bytes; }

  // Drops everything, the acks still waiting included: the connection is closing.
  void DiscardPending();

 private:
  std::deque<Reply> m_replies;
  std::deque<Snapshot> m_snapshots;
  // The marker and the id to answer with.
  std::deque<std::pair<std::uint64_t, std::string>> m_acks;
  std::size_t m_bytes = 0;
};

}  // namespace korvo::server::detail
