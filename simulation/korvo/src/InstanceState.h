// The inside of one instance: the entry store, the pending local changes, the peers' queues,
// the listeners, and the notification thread that dispatches peers' changes to listeners and
// flushes local changes on a fixed period.
//
// Locking: m_mutex guards the store, the pending changes, the peers' queues and the
// notification queue. m_dispatchMutex guards only which listener is running and which have
// been removed. No user code (listener, ChangesReady, callback destructor) ever runs with
// either held.
//
// Dispatch: one dispatcher at a time runs the notification queue, in order (m_dispatching):
// the notification thread, or a drain task posted through the dispatcher (Peer::Executor) of
// the peer whose write or marker found the queue idle. A drain runs one batch, then posts
// itself again while more wait, so that the thread it borrows serves its own work between
// batches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ChangeQueue.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::detail {

// A handle is the instance id in the top bits and an index in the low bits. Instance ids run
// from 1 to kMaxInstanceId, so an instance handle never looks like an entry or listener
// handle. Entry indices and listener indices use disjoint ranges, so one kind of handle is
// never mistaken for the other.
inline constexpr unsigned kIndexBits = 22;
inline constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
inline constexpr std::uint32_t kMaxInstanceId = (std::uint32_t{1} << (32 - kIndexBits)) - 1;
inline constexpr std::uint32_t kListenerBase = std::uint32_t{1} << (kIndexBits - 1);
inline constexpr std::uint32_t kMaxEntries = kListenerBase - 1;
inline constexpr std::uint32_t kMaxListeners = kIndexMask - kListenerBase + 1;

constexpr std::uint32_t MakeHandle(std::uint32_t instanceId, std::uint32_t index) {
  return instanceId << kIndexBits | index;
}
constexpr std::uint32_t InstanceIdOf(std::uint32_t handle) { return handle >> kIndexBits; }
constexpr std::uint32_t IndexOf(std::uint32_t handle) { return handle & kIndexMask; }

// The period at which the notification thread flushes local changes on its own.
inline constexpr std::chrono::milliseconds kAutoFlushPeriod{50};
// Refusals kept for one peer's writes that no marker has claimed yet.
inline constexpr std::size_t kMaxRefusals = 64;

struct ListenerRecord {
  ListenerRecord(std::uint32_t entryIndex, EntryNotification notification,
                 EntryListenerCallback callback)
      : m_entryIndex(entryIndex),
        m_notification(std::move(notification)),
        m_callback(std::move(callback)) {}

  const std::uint32_t m_entryIndex;
  // Filled with each new value and passed to the callback. Only the notification thread
  // touches it after registration, so the key is not copied for every call.
  EntryNotification m_notification;
  // Called only while InstanceState::m_running points here. Emptied by its removal, so that
  // the callable (whose code may live in a library about to be unloaded) is destroyed
  // before RemoveEntryListener returns, not whenever the last queued notification goes.
  EntryListenerCallback m_callback;
  // Guarded by InstanceState::m_dispatchMutex.
  bool m_removed = false;
  // Removed from inside its own call: the notification thread releases it on return.
  bool m_releaseOnReturn = false;
};

// What an instance keeps for one attached peer. Owned jointly by the Peer and the instance.
struct PeerState {
  PeerState(Peer::ChangesReady changesReady, Peer::BacklogDrained backlogDrained,
            Peer::Executor dispatcher)
      : m_dispatcher(std::move(dispatcher)),
        m_changesReady(std::move(changesReady)),
        m_backlogDrained(std::move(backlogDrained)) {}

  // Whether the peer's subscription takes changes of `key`.
  bool Covers(std::string_view key) const;

  // Call the peer's ChangesReady or BacklogDrained unless the peer is closed. Never called
  // with an instance lock held.
  void SignalReady() { Signal(m_changesReady, "change callback of a peer"); }
  void SignalBacklogDrained() { Signal(m_backlogDrained, "back-pressure callback of a peer"); }
  // Waits for the callback calls in progress and prevents any later one.
  void Close();

  // Set once by the Peer's constructor; null if the peer never attached.
  std::shared_ptr<class InstanceState> m_instance;
  // Peer::SetAutomated; read with the instance's m_mutex held.
  std::atomic<bool> m_automated{false};
  // Runs the dispatch that this peer's writes and markers start; none: the notification
  // thread. Set once.
  const Peer::Executor m_dispatcher;

  // Guarded by the instance's m_mutex.
  bool m_attached = false;
  bool m_snapshotTaken = false;
  EntryList m_snapshot;
  // Changes not yet taken; a change without a value is the entry's deletion.
  ChangeQueue m_changes;
  // The prefixes of the peer's subscription; none: every key.
  std::optional<std::vector<std::string>> m_prefixes;
  // Markers that came back, each with the sequence number of the first change queued after
  // it (ChangeQueue::NextSequence): it is due once every change before that has been taken.
  struct ReturnedSlot {
    std::uint64_t due;
    ReturnedMarker marker;
  };
  std::deque<ReturnedSlot> m_markers;
  // The peer's writes so far; a listener's notification and a marker name the write they
  // follow by this count.
  std::uint64_t m_writes = 0;
  // Refusals that listeners reported, by write, until the marker after that write comes
  // back; at most kMaxRefusals, the oldest dropped (a writer that never marks claims none).
  std::map<std::uint64_t, std::string> m_refusals;
  // In InstanceState::m_backlogWaiters.
  bool m_waitsForBacklog = false;
  // Waited on with the instance's m_mutex, by m_waiters callers of WaitForChanges (raised
  // under the lock, read after it, so that a change never goes unnoticed and a peer that no one
  // waits on costs no notification).
  std::condition_variable m_changed;
  std::atomic<int> m_waiters{0};

  // Tracks the callback calls in progress, so that Close can wait for them. Close releases
  // the callables, so that nothing of them outlives ~Peer.
  std::mutex m_readyMutex;
  Peer::ChangesReady m_changesReady;
  Peer::BacklogDrained m_backlogDrained;
  std::condition_variable m_readyIdle;
  int m_readyCalls = 0;
  bool m_closed = false;

 private:
  void Signal(const std::function<void()>& callback, const char* what);
};

class InstanceState : public std::enable_shared_from_this<InstanceState> {
 public:
  friend class DrainTask;

  explicit InstanceState(std::uint32_t id) : m_id(id) {}

  std::uint32_t Id() const { return m_id; }

  // Starts the notification thread; called once, before the instance is published.
  void Start();
  // Stops the notification thread, detaches the peers, drops listeners and entries. Called
  // once, after the instance has been unpublished. From the notification thread itself it
  // does not wait: the thread ends after the running listener returns.
  void Stop();

  EntryHandle GetEntry(std::string_view key);
  std::string GetEntryName(std::uint32_t index);
  std::shared_ptr<Value> GetEntryValue(std::uint32_t index);
  std::vector<EntryInfo> GetEntries(std::string_view prefix);
  EntryList ListEntries(std::string_view prefix);
  // Reads the next part of `list`; with a `peer`, drops its untaken changes of what it reads.
  std::vector<EntryInfo> ReadEntries(EntryList& list, std::size_t maxBytes, PeerState* peer);
  void SetLocal(std::uint32_t index, std::shared_ptr<Value> value);
  // Sets the values of the entries of instance `id` under one lock; the others are ignored.
  void SetLocalGroup(std::span<const std::pair<EntryHandle, std::shared_ptr<Value>>> values,
                     std::uint32_t id);
  ListenerHandle AddListener(std::uint32_t entryIndex, EntryListenerCallback callback);
  bool RemoveListener(std::uint32_t listenerIndex);
  void Flush();
  void SetLimits(const InstanceLimits& limits);
  InstanceLimits GetLimits();
  std::size_t GetListenerBacklog();

  // Attaches the peer and gives its snapshot, taken atomically with attaching.
  void Attach(const std::shared_ptr<PeerState>& peer);
  void Detach(PeerState& peer);
  bool IsAttached(const PeerState& peer);
  EntryList TakeSnapshot(PeerState& peer);
  // Keys and values must be valid already.
  WriteResult PeerWrite(const std::shared_ptr<PeerState>& writer,
                        std::span<const EntryUpdate> updates);
  WriteResult Check(std::span<const EntryUpdate> updates);
  // A valid key; a valid prefix.
  DeleteResult PeerDelete(PeerState& peer, std::string_view key);
  DeleteResult PeerDeletePrefix(PeerState& peer, std::string_view prefix);
  std::string ClosedTableOf(std::string_view key);
  // Waits up to `timeout` for changes first unless it is zero; takes about `maxBytes`.
  std::vector<EntryUpdate> TakeChanges(const std::shared_ptr<PeerState>& peer,
                                       std::chrono::milliseconds timeout, std::size_t maxBytes);
  // Prefixes must be valid already.
  EntryList Subscribe(PeerState& peer, std::vector<std::string> prefixes);
  bool Mark(const std::shared_ptr<PeerState>& peer, std::uint64_t marker);
  std::vector<ReturnedMarker> TakeMarkers(PeerState& peer);
  bool PauseForBacklog(const std::shared_ptr<PeerState>& peer);

  // A hold of the notification being dispatched on this thread, if it is this instance's
  // (HoldNotification); 0 otherwise.
  std::uint64_t HoldDispatching();
  void ReleaseHold(std::uint64_t hold, std::string refusal);
  // The instance whose listener runs on this thread, or null.
  static std::shared_ptr<InstanceState> Dispatching();

 private:
  struct EntryData {
    std::string m_key;
    std::shared_ptr<Value> m_value;
    std::vector<std::shared_ptr<ListenerRecord>> m_listeners;
    bool m_pendingLocal = false;
    // The instance's own code has written a value: the entry is its own, and its table
    // closed.
    bool m_published = false;
  };

  // A listener's call, or a peer's marker when m_listener is empty.
  struct Notification {
    std::shared_ptr<ListenerRecord> m_listener;
    std::shared_ptr<Value> m_value;
    // A call's writer and which of its writes brought it (PeerState::m_writes).
    std::weak_ptr<PeerState> m_writer;
    std::uint64_t m_write = 0;
    std::shared_ptr<PeerState> m_markerPeer;
    std::uint64_t m_marker = 0;
    // A call's writer was automated (Peer::SetAutomated).
    bool m_automated = false;
    // A marker's count of its peer's writes when it was queued.
    std::uint64_t m_markerWrites = 0;
    // A deferred marker's last hold to wait for.
    std::uint64_t m_waitsFor = 0;
  };

  // A hold of a notification not yet released: what its refusal would be reported to.
  struct HoldRecord {
    std::weak_ptr<PeerState> writer;
    std::uint64_t write = 0;
  };

  // What a write or flush must do once m_mutex is released.
  struct Wakeups {
    bool m_notifier = false;
    // Post a drain through this (ScheduleDispatchLocked).
    Peer::Executor m_drain;
    std::vector<std::shared_ptr<PeerState>> m_peers;
    std::vector<std::shared_ptr<PeerState>> m_backlogWaiters;
  };

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  EntryData* FindLocked(std::uint32_t index);
  // Sets the entry's value; returns the one it held (or `value` for no such entry), to be
  // released outside the lock.
  std::shared_ptr<Value> SetLocalLocked(std::uint32_t index, std::shared_ptr<Value> value);
  // The entry's index, created if needed; 0 if the store is full.
  std::uint32_t FindOrCreateLocked(std::string_view key);
  // The indices of m_keyOrder from the first key not below `prefix`.
  std::vector<std::uint32_t>::const_iterator FirstAtLeastLocked(std::string_view prefix) const;
  // Refuses a peer's batch that would pass m_limits, before anything changes.
  WriteResult CheckLimitsLocked(std::span<const EntryUpdate> updates);
  // Refuses a batch that would create a key in a closed table (with the keys of that table in
  // `candidates`, to suggest one from), or pass m_limits.
  WriteResult CheckWriteLocked(std::span<const EntryUpdate> updates,
                               std::vector<std::string>& candidates);
  // The nearest of `candidates` to a refusal's key, into its suggestion.
  static void Suggest(WriteResult& refused, const std::vector<std::string>& candidates);
  // Marks the entry the instance's own and closes its table.
  void PublishLocked(EntryData& entry);
  std::string ClosedTableLocked(std::string_view key) const;
  // Deletes a live entry: its value goes, and every covering peer receives the deletion.
  void DeleteLocked(std::uint32_t index, Wakeups& wakeups);

  std::size_t BacklogLocked() const { return m_queue.size() + m_batchRemaining.load(); }
  // After a dispatch: wakes the peers paused for the backlog once it is low enough.
  void WakeBacklogWaiters(std::size_t batchRemaining);
  void ApplyPeerWriteLocked(const std::shared_ptr<PeerState>& writer, std::uint32_t index,
                            const std::shared_ptr<Value>& value, Wakeups& wakeups);
  void FlushLocked(Wakeups& wakeups);
  static void EnqueueLocked(const std::shared_ptr<PeerState>& peer, std::uint32_t index,
                            const EntryData& entry, Wakeups& wakeups);
  void Wake(Wakeups& wakeups);
  // Starts a dispatch of the queue unless one is under way: through `dispatcher`, or on the
  // notification thread without one.
  void ScheduleDispatchLocked(const Peer::Executor& dispatcher, Wakeups& wakeups);
  void PostDrain(const Peer::Executor& dispatcher);
  // A drain task: dispatches one batch, then posts itself again while more wait.
  void Drain(const Peer::Executor& dispatcher);
  // A drain task that will not run: the notification thread takes the dispatch over.
  void HandDispatchToNotifier();
  // Dispatches a batch taken from m_queue with m_batchRemaining set to its size.
  void DispatchBatch(std::vector<Notification>& batch);
  void Run();
  void Dispatch(Notification& notification);
  // Marks the listener call in progress on this thread, for HoldDispatching.
  void BeginDispatch(const Notification& notification);
  static void EndDispatch();
  // Flushes, then hands the marker to its peer behind the changes that reached it so far;
  // defers it while holds taken before it are outstanding.
  void ReturnMarker(Notification& notification);
  // Gives the marker to its peer, with the refusal reported for the write before it.
  static void HandBackLocked(Notification& notification, Wakeups& wakeups);

  const std::uint32_t m_id;

  std::mutex m_mutex;
  bool m_stopping = false;
  // Entry index i lives at m_entries[i - 1]; a deque so that growing it moves nothing.
  std::deque<EntryData> m_entries;
  std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> m_entryByKey;
  // Every entry index, in key order, so that lists and snapshots need no sorting.
  std::vector<std::uint32_t> m_keyOrder;
  std::vector<std::uint32_t> m_pendingLocal;
  InstanceLimits m_limits;
  // What every entry counts towards m_limits.maxBytes, summed.
  std::size_t m_bytes = 0;
  // The entries that hold a value, which m_limits.maxEntries bounds.
  std::size_t m_valued = 0;
  // The closed tables (ClosedTableOf), each a prefix ending in "/".
  std::set<std::string, std::less<>> m_closedTables;
  std::unordered_map<std::uint32_t, std::shared_ptr<ListenerRecord>> m_listeners;
  std::uint32_t m_lastListener = 0;
  std::vector<std::shared_ptr<PeerState>> m_peers;
  std::vector<Notification> m_queue;
  // Notifications of the batch being dispatched, not yet dispatched; set with m_mutex held as
  // the batch leaves m_queue, then counted down by the dispatcher alone.
  std::atomic<std::size_t> m_batchRemaining{0};
  // Holds not yet released, by id; ids only grow, so the first is the oldest.
  std::map<std::uint64_t, HoldRecord> m_holds;
  std::uint64_t m_lastHold = 0;
  // Markers dispatched while holds before them were outstanding, in order; each comes back
  // once every hold up to its m_waitsFor is released and those before it have come back.
  std::deque<Notification> m_deferredMarkers;
  // Peers that PauseForBacklog paused; m_backlogWaiting is true while there may be any, so
  // that the notification thread looks only then.
  std::vector<std::shared_ptr<PeerState>> m_backlogWaiters;
  std::atomic<bool> m_backlogWaiting{false};
  // A dispatcher owns the queue; m_notifierDispatches: the notification thread is it.
  bool m_dispatching = false;
  bool m_notifierDispatches = false;
  std::condition_variable m_wake;
  std::thread m_thread;
  std::thread::id m_notifierId;

  std::mutex m_dispatchMutex;
  std::condition_variable m_dispatchDone;
  const ListenerRecord* m_running = nullptr;
  std::thread::id m_runningOn;  // the thread that runs m_running
};

// Reports the exception being handled, which escaped user code (`who`); the service keeps
// running. Written with stdio so that it works while static destructors run at exit.
void ReportException(const std::string& who);

// The running instance with this handle, or null.
std::shared_ptr<InstanceState> FindInstance(InstanceHandle instance);

}  // namespace korvo::detail
