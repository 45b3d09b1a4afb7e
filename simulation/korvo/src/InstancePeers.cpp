// The peers' side of an instance: a peer attached with its snapshot, the changes it takes,
// what its subscription covers, and the calls that tell it of changes.
#include <algorithm>
#include <optional>
#include <utility>

#include "InstanceState.h"

namespace korvo::detail {

// With no subscription every key is covered, while an empty prefix list covers none. Prefixes
// match as plain text: "ab" covers "abc" as well as "ab/c".
bool PeerState::Covers(std::string_view key) const {
  if (!m_prefixes) return true;
  return std::any_of(m_prefixes->begin(), m_prefixes->end(),
                     [&](const std::string& prefix) { return key.starts_with(prefix); });
}

void PeerState::Signal(const std::function<void()>& callback, const char* what) {
  {
    std::lock_guard lock(m_readyMutex);
    if (m_closed || !callback) return;
    ++m_readyCalls;
  }
  // The callable is not released while a call is counted, so it outlives this one.
  try {
    callback();
  } catch (...) {
    // Swallowed here so that the count below is still lowered; otherwise Close would wait forever.
    ReportException(what);
  }
  std::lock_guard lock(m_readyMutex);
  if (--m_readyCalls == 0 && m_closed) m_readyIdle.notify_all();
}

void PeerState::Close() {
  Peer::ChangesReady changesReady;  // destroyed outside the lock
  Peer::BacklogDrained backlogDrained;
  std::unique_lock lock(m_readyMutex);
  // Set before the wait, so that later signals turn back at their check and the count can only
  // fall.
  m_closed = true;
  m_readyIdle.wait(lock, [&] { return m_readyCalls == 0; });
  // Signal calls these members without the lock, so they may be moved from only once no call is
  // counted.
  changesReady = std::move(m_changesReady);
  backlogDrained = std::move(m_backlogDrained);
}

void InstanceState::Attach(const std::shared_ptr<PeerState>& peer) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    for (std::uint32_t index : m_keyOrder) {
      // Indices start at 1, and records without a value are left out. A local value not flushed
      // yet is included, and its flush queues it for this peer as well.
      if (m_entries[index - 1].m_value) peer->m_snapshot.m_indices.push_back(index);
    }
    peer->m_attached = true;
    m_peers.push_back(peer);
  }
}

void InstanceState::Detach(PeerState& peer) {
  std::shared_ptr<PeerState> owned;  // released outside the lock
  {
    std::lock_guard lock(m_mutex);
    peer.m_attached = false;
    auto found = std::find_if(m_peers.begin(), m_peers.end(),
                              [&](const auto& candidate) { return candidate.get() == &peer; });
    if (found != m_peers.end()) {
      // Keeps the peer alive until after the notification below. After Stop has emptied m_peers
      // nothing is found, and the rest still holds.
      owned = std::move(*found);
      m_peers.erase(found);
    }
    if (peer.m_waitsForBacklog) {
      peer.m_waitsForBacklog = false;
      std::erase_if(m_backlogWaiters,
                    [&](const auto& candidate) { return candidate.get() == &peer; });
    }
  }
  // Ends a wait in TakeChanges, whose condition also looks at m_attached.
  peer.m_changed.notify_all();
}

bool InstanceState::IsAttached(const PeerState& peer) {
  std::lock_guard lock(m_mutex);
  return peer.m_attached;
}

EntryList InstanceState::TakeSnapshot(PeerState& peer) {
  std::lock_guard lock(m_mutex);
  if (peer.m_snapshotTaken) return {};
  // From here on Subscribe no longer trims the snapshot.
  peer.m_snapshotTaken = true;
  return std::move(peer.m_snapshot);
}

std::vector<EntryUpdate> InstanceState::TakeChanges(const std::shared_ptr<PeerState>& peerState,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t maxBytes) {
  PeerState& peer = *peerState;
  std::vector<EntryUpdate> result;
  bool left = false;
  {
    std::unique_lock lock(m_mutex);
    if (timeout.count() > 0) {
      ++peer.m_waiters;
      peer.m_changed.wait_for(lock, timeout,
                              [&] { return !peer.m_changes.IsEmpty() || !peer.m_attached; });
      --peer.m_waiters;
    }
    result = peer.m_changes.Take(maxBytes, [this](std::uint32_t index) -> const std::string& {
      return m_entries[index - 1].m_key;
    });
    // EnqueueLocked signals only when an empty queue gains a change, so a partial take must signal
    // again: with five changes queued and two taken, the other three would otherwise go
    // unannounced.
    left = !result.empty() && !peer.m_changes.IsEmpty();
  }
  if (left) peer.SignalReady();
  return result;
}

EntryList InstanceState::Subscribe(PeerState& peer, std::vector<std::string> prefixes) {
  EntryList fresh;
  std::optional<std::vector<std::string>> previous;  // released outside the lock
  std::lock_guard lock(m_mutex);
  if (!peer.m_attached) return {};
  // On the first subscription `previous` is empty, which counts as covering every key, so nothing
  // is fresh: the snapshot already has those entries. Going from "a/" to "a/" and "b/" returns
  // just the entries under "b/" that hold a value.
  previous = std::exchange(peer.m_prefixes, std::move(prefixes));
  const auto coveredBefore = [&](std::string_view key) {
    return !previous || std::any_of(previous->begin(), previous->end(),
                                    [&](const std::string& p) { return key.starts_with(p); });
  };
  // Under the same lock as the writes, so no change falls between these entries and the
  // changes that follow them.
  for (std::uint32_t index : m_keyOrder) {
    const EntryData& entry = m_entries[index - 1];
    if (entry.m_value && peer.Covers(entry.m_key) && !coveredBefore(entry.m_key)) {
      fresh.m_indices.push_back(index);
    }
  }
  const auto uncovered = [&](std::uint32_t index) {
    return !peer.Covers(m_entries[index - 1].m_key);
  };
  peer.m_changes.DropIf(uncovered);
  // A snapshot not taken yet must shrink with the subscription, or it would still deliver keys the
  // peer has given up.
  if (!peer.m_snapshotTaken) std::erase_if(peer.m_snapshot.m_indices, uncovered);
  return fresh;
}

}  // namespace korvo::detail
