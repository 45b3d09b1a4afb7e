// A peer of an instance: what a network client is, seen from the instance. The network
// server holds one per connection, and tests use it to play a client in-process.
//
// A peer's writes are a peer's changes: they notify the instance's listeners and reach the
// other peers, never the peer that made them. A peer receives the entries that hold a value
// when it attaches (its snapshot, each entry with the value it holds when the snapshot is
// read), then changes: the instance's flushes and the other peers' writes, coalesced per
// entry while the peer has not taken them (last value wins, in order of first change). A
// subscription narrows what a peer receives to the keys under its prefixes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"

namespace korvo {

// A change as a peer writes or receives it; a change a peer receives without a value is the
// entry's deletion.
using EntryUpdate = EntryInfo;

// What became of a peer's delete.
struct DeleteResult {
  enum class Status {
    kDeleted,
    kInvalid,    // an invalid key or prefix
    kDetached,   // the peer is not attached (its instance is gone)
    kNoEntry,    // no entry of that key holds a value
    kPublished,  // the instance's own code published the entry
  };
  Status status = Status::kDeleted;
  std::size_t count = 0;  // entries deleted
  // For kNoEntry: the nearest existing key, if one is close.
  std::string suggestion{};

  explicit operator bool() const { return status == Status::kDeleted; }
};

// A marker that came back (Peer::Mark), with what a listener reported of the write just
// before it: empty if nothing, else why the listener refused the value it then wrote back
// (NotificationHold::Release).
struct ReturnedMarker {
  std::uint64_t marker = 0;
  std::string refusal;

  bool operator==(const ReturnedMarker&) const = default;
};

// What became of a peer's write.
struct WriteResult {
  enum class Status {
    kWritten,
    kInvalid,   // an invalid key or an empty value
    kDetached,  // the peer is not attached (its instance is gone)
    kTooManyEntries,
    kTooManyBytes,
    // Deleted entries the instance keeps until it is destroyed, at most as many as its
    // maxEntries: a new key past them is refused.
    kTooManyDeleted,
    // The write would create a key in a table that the instance's own code publishes
    // (IsClosedKey).
    kClosed,
  };
  Status status = Status::kWritten;
  // For kTooManyEntries, kTooManyBytes and kTooManyDeleted: the limit that the write would
  // pass.
  std::size_t limit = 0;
  // For kClosed: the first entry of the batch refused, its key, the closed table (a prefix
  // ending in "/") and the nearest existing key in that table, if one is close.
  std::size_t entry = 0;
  std::string key{};
  std::string table{};
  std::string suggestion{};

  explicit operator bool() const { return status == Status::kWritten; }
};

class KORVO_API Peer {
 public:
  // Called when changes are waiting to be taken, on the thread whose write or flush brought
  // them, outside every lock of the instance. It must return quickly and must not destroy
  // the peer; typically it wakes whoever calls TakeChanges.
  using ChangesReady = std::function<void()>;
  // Called once the instance's listeners have caught up, after PauseForBacklog returned
  // true; same rules as ChangesReady.
  using BacklogDrained = std::function<void()>;
  // Runs `task` soon on a thread of the caller's, never inside the call itself: an event
  // loop's post.
  using Executor = std::function<void(std::function<void()> task)>;

  // Attaches to the instance. If the instance does not exist the peer stays detached: its
  // writes fail and it receives nothing.
  //
  // With a `dispatcher`, the instance's listeners for what this peer's writes and markers
  // queue run through it rather than on the instance's notification thread, when no dispatch
  // is under way already: a network server's own thread then runs the listener and writes its
  // answer without handing either to another thread. The guarantees stay: one listener at a
  // time per instance, in the order the changes came, never inside the writer's call. A task
  // that the executor destroys without running hands the dispatch back to the notification
  // thread. The executor must accept tasks for as long as the peer exists.
  explicit Peer(InstanceHandle instance, ChangesReady changesReady = {},
                BacklogDrained backlogDrained = {}, Executor dispatcher = {});
  // Detaches; after it returns neither callback is running, and neither is called again.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool IsAttached() const;

  // From now on the peer's writes are automated: made by a part of the host that drives the
  // tables as a client does (the practice match), following from what clients did. Listeners
  // see KORVO_NOTIFY_AUTOMATED on them, so that a recording of what clients did leaves them
  // out.
  void SetAutomated();

  // The entries that held a value when the peer attached, sorted by key. Taken once: later
  // calls return nothing. Read at once, as ReadEntries reads it.
  std::vector<EntryUpdate> TakeSnapshot();
  // The same as a list to read part by part with ReadEntries, for a peer that sends its
  // snapshot over a slow link and must not hold every value meanwhile.
  EntryList TakeSnapshotList();

  // The next part of `list` (a snapshot or a subscribe's fresh entries), as the instance's
  // ReadEntries reads it. The peer's untaken changes of the entries read are dropped: the part
  // carries their latest value, so that no older value follows it.
  std::vector<EntryUpdate> ReadEntries(EntryList& list, std::size_t maxBytes);

  // Writes one entry. Returns false, changing nothing, for an invalid key, an empty value, a
  // detached peer or a write past the instance's limits.
  bool Set(std::string_view key, std::shared_ptr<Value> value);

  // Writes the entries in order, all or nothing: if any key or value is invalid, or the
  // batch as a whole would pass the instance's limits, nothing is written and false is
  // returned. Other peers and listeners see the writes in this order.
  bool Set(std::span<const EntryUpdate> entries);

  // Set, telling why a write was refused.
  WriteResult Write(std::span<const EntryUpdate> entries);
  // What Write would answer now, writing nothing.
  WriteResult Check(std::span<const EntryUpdate> entries);

  // Deletes the entry of `key`, which a peer created: it holds no value from then on, and
  // every peer whose subscription covers it receives the deletion, this one too (no listener
  // is called). An entry that the instance's own code has published is not deleted.
  DeleteResult Delete(std::string_view key);
  // Deletes every entry under `prefix` (a valid prefix) that a peer created; the instance's
  // own entries there stay. Succeeds with a count of 0 when there is none.
  DeleteResult DeletePrefix(std::string_view prefix);

  // The changes waiting for this peer, in order of first change; empty if there are none.
  std::vector<EntryUpdate> TakeChanges();

  // The first of the waiting changes, as many as fit in about `maxBytes` of keys and values
  // (at least one); the rest keep waiting and coalescing, and ChangesReady is called for
  // them again.
  std::vector<EntryUpdate> TakeChanges(std::size_t maxBytes);

  // Like TakeChanges, but waits up to `timeout` for changes to arrive first.
  std::vector<EntryUpdate> WaitForChanges(std::chrono::milliseconds timeout);

  // From now on the peer receives only changes of keys that start with one of `prefixes`
  // (none at all for an empty list); a peer that never subscribed receives every key.
  // Replaces the previous subscription. Returns the entries that hold a value and that the
  // new prefixes cover but the previous subscription did not, sorted by key: with them the
  // peer holds every covered entry, and the changes that follow are those made after them.
  // Untaken changes of keys no longer covered are dropped. Prefixes must be valid
  // (IsValidPrefix); returns nothing, changing nothing, if any is not.
  std::vector<EntryUpdate> Subscribe(std::vector<std::string> prefixes);
  // The same with the fresh entries as a list to read with ReadEntries.
  EntryList SubscribeList(std::vector<std::string> prefixes);

  // Queues `marker` behind every listener notification of the instance queued so far. Once
  // those have been dispatched and every hold they took has been released
  // (HoldNotification), the instance's local changes are flushed and the marker comes back
  // through TakeMarkers, after every change that reached this peer before it (a listener's
  // write-back of this peer's write included, whichever thread wrote it under a hold);
  // ChangesReady is called then. Returns false for a detached peer.
  bool Mark(std::uint64_t marker);

  // The markers that came back, in the order they were queued, whose preceding changes have
  // all been taken already. So a taker calls TakeChanges first, handles the changes, then
  // TakeMarkers; a marker that needs a further TakeChanges first waits for the next round.
  // A marker queued right after a write carries the refusal a listener reported for it.
  std::vector<ReturnedMarker> TakeMarkers();
  // Back-pressure for a peer that writes faster than the instance's listeners run: true if
  // more notifications than the instance's maxBacklog wait for them; `backlogDrained` is then
  // called once, when no more than half of it is left (or the instance goes). A peer that
  // pauses its writes until then keeps the queue bounded. False, and no call, otherwise.
  bool PauseForBacklog();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace korvo
