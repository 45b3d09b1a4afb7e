// The store of an instance: its entries, the writes and their limits, and the flush that
// queues each change for the peers and listeners it reaches. The peers' side (attaching, the
// snapshot, the changes taken, the subscription) is in InstancePeers.cpp, the listeners and
// their dispatch in InstanceDispatch.cpp, markers and holds in Acknowledgement.cpp.
#include "InstanceState.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace korvo::detail {

void ReportException(const std::string& who) {
  try {
    throw;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvo: %s threw: %s\n", who.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "korvo: %s threw: unknown exception\n", who.c_str());
  }
}

void InstanceState::Start() {
  std::lock_guard lock(m_mutex);
  // The thread shares ownership, so the state outlives it even when the instance is
  // destroyed from one of its own listeners.
  m_thread = std::thread([self = shared_from_this()] { self->Run(); });
  m_notifierId = m_thread.get_id();
}

void InstanceState::Stop() {
  std::vector<std::shared_ptr<PeerState>> peers;
  std::unordered_map<std::uint32_t, std::shared_ptr<ListenerRecord>> listeners;
  std::deque<EntryData> entries;
  std::vector<Notification> queue;
  std::vector<std::shared_ptr<PeerState>> paused;
  std::deque<Notification> deferred;
  bool onNotifier;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_holds.clear();
    deferred.swap(m_deferredMarkers);
    peers.swap(m_peers);
    // Their queues name entries that go with the store.
    for (auto& peer : peers) {
      peer->m_attached = false;
      peer->m_changes = ChangeQueue();
    }
    paused.swap(m_backlogWaiters);
    for (auto& peer : paused) peer->m_waitsForBacklog = false;
    listeners.swap(m_listeners);
    entries.swap(m_entries);
    m_entryByKey.clear();
    m_keyOrder.clear();
    m_closedTables.clear();
    m_valued = 0;
    m_pendingLocal.clear();
    queue.swap(m_queue);
    onNotifier = std::this_thread::get_id() == m_notifierId;
  }
  {
    std::unique_lock lock(m_dispatchMutex);
    for (auto& [index, listener] : listeners) listener->m_removed = true;
    // A listener that a drain runs on another thread finishes before the instance is gone,
    // as one on the notification thread does before the join below; one that stops the
    // instance from inside itself is not waited for.
    m_dispatchDone.wait(
        lock, [&] { return m_running == nullptr || m_runningOn == std::this_thread::get_id(); });
  }
  m_wake.notify_all();
  for (auto& peer : peers) peer->m_changed.notify_all();
  // Paused peers resume, and find their instance gone.
  for (auto& peer : paused) peer->SignalBacklogDrained();
  if (onNotifier) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
  // Callbacks, values and entries are released here, outside every lock.
}

InstanceState::EntryData* InstanceState::FindLocked(std::uint32_t index) {
  if (index == 0 || index > m_entries.size()) return nullptr;
  return &m_entries[index - 1];
}

std::uint32_t InstanceState::FindOrCreateLocked(std::string_view key) {
  if (auto found = m_entryByKey.find(key); found != m_entryByKey.end()) return found->second;
  if (m_entries.size() >= kMaxEntries) return 0;
  m_entries.push_back(EntryData{std::string(key), nullptr, {}, false});
  m_bytes += EntryBytes(key, nullptr);
  auto index = static_cast<std::uint32_t>(m_entries.size());
  m_entryByKey.emplace(key, index);
  m_keyOrder.insert(FirstAtLeastLocked(key), index);
  return index;
}

std::vector<std::uint32_t>::const_iterator InstanceState::FirstAtLeastLocked(
    std::string_view prefix) const {
  return std::lower_bound(m_keyOrder.begin(), m_keyOrder.end(), prefix,
                          [this](std::uint32_t index, std::string_view wanted) {
                            return m_entries[index - 1].m_key < wanted;
                          });
}

EntryHandle InstanceState::GetEntry(std::string_view key) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) return 0;
  std::uint32_t index = FindOrCreateLocked(key);
  return index == 0 ? 0 : MakeHandle(m_id, index);
}

std::string InstanceState::GetEntryName(std::uint32_t index) {
  std::lock_guard lock(m_mutex);
  EntryData* entry = FindLocked(index);
  return entry ? entry->m_key : std::string();
}

std::shared_ptr<Value> InstanceState::GetEntryValue(std::uint32_t index) {
  std::lock_guard lock(m_mutex);
  EntryData* entry = FindLocked(index);
  return entry ? entry->m_value : nullptr;
}

std::vector<EntryInfo> InstanceState::GetEntries(std::string_view prefix) {
  EntryList list = ListEntries(prefix);
  return ReadEntries(list, SIZE_MAX, nullptr);
}

EntryList InstanceState::ListEntries(std::string_view prefix) {
  EntryList list;
  std::lock_guard lock(m_mutex);
  for (auto at = FirstAtLeastLocked(prefix); at != m_keyOrder.end(); ++at) {
    const EntryData& entry = m_entries[*at - 1];
    if (!entry.m_key.starts_with(prefix)) break;
    if (entry.m_value) list.m_indices.push_back(*at);
  }
  return list;
}

std::vector<EntryInfo> InstanceState::ReadEntries(EntryList& list, std::size_t maxBytes,
                                                  PeerState* peer) {
  std::vector<EntryInfo> part;
  std::size_t bytes = 0;
  std::lock_guard lock(m_mutex);
  while (list.m_next < list.m_indices.size() && (part.empty() || bytes < maxBytes)) {
    const std::uint32_t index = list.m_indices[list.m_next++];
    // Gone with a stopped instance.
    const EntryData* entry = FindLocked(index);
    if (!entry || !entry->m_value) continue;
    bytes += EntryBytes(entry->m_key, entry->m_value.get());
    part.push_back({entry->m_key, entry->m_value});
    if (peer) peer->m_changes.Supersede(index);
  }
  if (list.IsEmpty()) list = EntryList();
  return part;
}

void InstanceState::SetLocal(std::uint32_t index, std::shared_ptr<Value> value) {
  std::shared_ptr<Value> old;  // released outside the lock
  std::lock_guard lock(m_mutex);
  old = SetLocalLocked(index, std::move(value));
}

void InstanceState::SetLocalGroup(
    std::span<const std::pair<EntryHandle, std::shared_ptr<Value>>> values, std::uint32_t id) {
  std::vector<std::shared_ptr<Value>> old;  // released outside the lock
  old.reserve(values.size());
  std::lock_guard lock(m_mutex);
  for (const auto& [handle, value] : values) {
    if (value && InstanceIdOf(handle) == id) old.push_back(SetLocalLocked(IndexOf(handle), value));
  }
}

std::shared_ptr<Value> InstanceState::SetLocalLocked(std::uint32_t index,
                                                     std::shared_ptr<Value> value) {
  EntryData* entry = FindLocked(index);
  if (!entry) return value;
  std::shared_ptr<Value> old = std::exchange(entry->m_value, std::move(value));
  m_bytes += EntryBytes(entry->m_key, entry->m_value.get());
  m_bytes -= EntryBytes(entry->m_key, old.get());
  m_valued += std::size_t{entry->m_value != nullptr} - std::size_t{old != nullptr};
  if (!entry->m_published) PublishLocked(*entry);
  if (!entry->m_pendingLocal) {
    entry->m_pendingLocal = true;
    m_pendingLocal.push_back(index);
  }
  return old;
}

void InstanceState::EnqueueLocked(const std::shared_ptr<PeerState>& peerState, std::uint32_t index,
                                  const EntryData& entry, Wakeups& wakeups) {
  PeerState& peer = *peerState;
  // An entry outside the subscription costs the peer nothing.
  if (!peer.Covers(entry.m_key)) return;
  // Only the change that makes the queue non-empty signals: the taker gets everything.
  if (peer.m_changes.Put(index, entry.m_value)) wakeups.m_peers.push_back(peerState);
}

void InstanceState::ApplyPeerWriteLocked(const std::shared_ptr<PeerState>& writerState,
                                         std::uint32_t index, const std::shared_ptr<Value>& value,
                                         Wakeups& wakeups) {
  PeerState& writer = *writerState;
  EntryData& entry = m_entries[index - 1];
  m_bytes += EntryBytes(entry.m_key, value.get());
  m_bytes -= EntryBytes(entry.m_key, entry.m_value.get());
  m_valued += std::size_t{value != nullptr} - std::size_t{entry.m_value != nullptr};
  entry.m_value = value;
  const bool automated = writer.m_automated.load();
  for (const auto& listener : entry.m_listeners) {
    Notification& call = m_queue.emplace_back();
    call.m_listener = listener;
    call.m_value = value;
    call.m_writer = writerState;
    call.m_write = writer.m_writes;
    call.m_automated = automated;
  }
  for (const auto& peer : m_peers) {
    if (peer.get() != &writer) EnqueueLocked(peer, index, entry, wakeups);
  }
  // The writer's own newer value supersedes what it had not taken yet for this entry.
  writer.m_changes.Supersede(index);
  if (!entry.m_listeners.empty()) ScheduleDispatchLocked(writer.m_dispatcher, wakeups);
}

WriteResult InstanceState::CheckLimitsLocked(std::span<const EntryUpdate> updates) {
  // The batch is judged by what it leaves; its own earlier writes count as an entry's old
  // value.
  std::unordered_map<std::string_view, std::size_t> written;
  // Keys that would come to hold a value, and those the store has no record of yet.
  std::size_t newEntries = 0;
  std::size_t newRecords = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
  for (const EntryUpdate& update : updates) {
    std::size_t before;
    if (auto earlier = written.find(update.key); earlier != written.end()) {
      before = earlier->second;
    } else if (auto found = m_entryByKey.find(update.key); found != m_entryByKey.end()) {
      const EntryData& entry = m_entries[found->second - 1];
      before = EntryBytes(update.key, entry.m_value.get());
      // An entry that holds no value (looked up or listened to, never written) is not one of
      // the entries a client sees; the write makes it one.
      newEntries += entry.m_value == nullptr;
    } else {
      ++newEntries;
      ++newRecords;
      before = 0;
    }
    const std::size_t after = EntryBytes(update.key, update.value.get());
    if (updates.size() > 1) written[update.key] = after;
    added += after;
    removed += before;
  }
  using Status = WriteResult::Status;
  if (newEntries > 0 && m_valued + newEntries > m_limits.maxEntries) {
    return {.status = Status::kTooManyEntries, .limit = m_limits.maxEntries};
  }
  // Records without a value (entries deleted, or looked up but never written) are kept
  // while the instance lives, so that their handles stay valid. Once there are maxEntries of
  // them no key is added that could be deleted too; a deleted key can be written again.
  if (newRecords > 0 && m_entries.size() - m_valued >= m_limits.maxEntries) {
    return {.status = Status::kTooManyDeleted, .limit = m_limits.maxEntries};
  }
  if (added > removed && m_bytes + (added - removed) > m_limits.maxBytes) {
    return {.status = Status::kTooManyBytes, .limit = m_limits.maxBytes};
  }
  return {};
}

WriteResult InstanceState::PeerWrite(const std::shared_ptr<PeerState>& writer,
                                     std::span<const EntryUpdate> updates) {
  Wakeups wakeups;
  std::vector<std::string> candidates;  // for a suggestion, looked for outside the lock
  WriteResult refused;
  {
    std::lock_guard lock(m_mutex);
    if (!writer->m_attached) return {WriteResult::Status::kDetached};
    refused = CheckWriteLocked(updates, candidates);
    if (refused) {
      // Resolve every key first, so that a full index space fails the batch before anything
      // changes.
      std::vector<std::uint32_t> indices;
      indices.reserve(updates.size());
      for (const EntryUpdate& update : updates) {
        std::uint32_t index = FindOrCreateLocked(update.key);
        if (index == 0) {
          return {.status = WriteResult::Status::kTooManyEntries, .limit = kMaxEntries};
        }
        indices.push_back(index);
      }
      ++writer->m_writes;
      for (std::size_t i = 0; i < updates.size(); ++i) {
        ApplyPeerWriteLocked(writer, indices[i], updates[i].value, wakeups);
      }
    }
  }
  Wake(wakeups);
  if (!refused) Suggest(refused, candidates);
  return refused;
}

WriteResult InstanceState::Check(std::span<const EntryUpdate> updates) {
  std::vector<std::string> candidates;
  WriteResult result;
  {
    std::lock_guard lock(m_mutex);
    result = CheckWriteLocked(updates, candidates);
  }
  if (!result) Suggest(result, candidates);
  return result;
}

void InstanceState::FlushLocked(Wakeups& wakeups) {
  for (std::uint32_t index : m_pendingLocal) {
    EntryData& entry = m_entries[index - 1];
    entry.m_pendingLocal = false;
    for (const auto& peer : m_peers) EnqueueLocked(peer, index, entry, wakeups);
  }
  m_pendingLocal.clear();
}

void InstanceState::Flush() {
  Wakeups wakeups;
  {
    std::lock_guard lock(m_mutex);
    FlushLocked(wakeups);
  }
  Wake(wakeups);
}

void InstanceState::SetLimits(const InstanceLimits& limits) {
  std::lock_guard lock(m_mutex);
  m_limits = limits;
}

InstanceLimits InstanceState::GetLimits() {
  std::lock_guard lock(m_mutex);
  return m_limits;
}

std::size_t InstanceState::GetListenerBacklog() {
  std::lock_guard lock(m_mutex);
  return BacklogLocked();
}

void InstanceState::Wake(Wakeups& wakeups) {
  if (wakeups.m_notifier) m_wake.notify_one();
  if (wakeups.m_drain) PostDrain(wakeups.m_drain);
  for (const auto& peer : wakeups.m_peers) {
    if (peer->m_waiters.load() > 0) peer->m_changed.notify_all();
    peer->SignalReady();
  }
  for (const auto& peer : wakeups.m_backlogWaiters) peer->SignalBacklogDrained();
}

}  // namespace korvo::detail
