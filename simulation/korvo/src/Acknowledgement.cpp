// Markers and holds: how an instance tells a peer that its write has been handled, by the
// listeners on the notification thread and by whatever thread a listener handed it to.
#include <algorithm>
#include <limits>
#include <utility>

#include "InstanceState.h"

namespace korvo {
namespace detail {

namespace {

// The listener call that the notification thread is making, if any.
struct Dispatch {
  InstanceState* instance = nullptr;
  const void* notification = nullptr;
};
thread_local Dispatch t_dispatch;

}  // namespace

void InstanceState::BeginDispatch(const Notification& notification) {
  t_dispatch = {this, &notification};
}

void InstanceState::EndDispatch() { t_dispatch = {}; }

std::shared_ptr<InstanceState> InstanceState::Dispatching() {
  return t_dispatch.instance != nullptr ? t_dispatch.instance->shared_from_this() : nullptr;
}

std::uint64_t InstanceState::HoldDispatching() {
  if (t_dispatch.instance != this) return 0;
  const auto& notification = *static_cast<const Notification*>(t_dispatch.notification);
  std::lock_guard lock(m_mutex);
  if (m_stopping) return 0;
  const std::uint64_t id = ++m_lastHold;
  m_holds.emplace(id, HoldRecord{notification.m_writer, notification.m_write});
  return id;
}

void InstanceState::ReleaseHold(std::uint64_t hold, std::string refusal) {
  Wakeups wakeups;
  std::vector<Notification> returned;  // their peers are let go outside the lock
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_holds.find(hold);
    if (found == m_holds.end()) return;
    if (!refusal.empty()) {
      if (const auto writer = found->second.writer.lock(); writer && writer->m_attached) {
        writer->m_refusals.try_emplace(found->second.write, std::move(refusal));
        if (writer->m_refusals.size() > kMaxRefusals) {
          writer->m_refusals.erase(writer->m_refusals.begin());
        }
      }
    }
    m_holds.erase(found);
    // What the holder wrote back reaches the peers ahead of the markers that waited for it.
    FlushLocked(wakeups);
    const std::uint64_t oldest =
        m_holds.empty() ? std::numeric_limits<std::uint64_t>::max() : m_holds.begin()->first;
    while (!m_deferredMarkers.empty() && m_deferredMarkers.front().m_waitsFor < oldest) {
      HandBackLocked(m_deferredMarkers.front(), wakeups);
      returned.push_back(std::move(m_deferredMarkers.front()));
      m_deferredMarkers.pop_front();
    }
  }
  Wake(wakeups);
}

bool InstanceState::Mark(const std::shared_ptr<PeerState>& peer, std::uint64_t marker) {
  Wakeups wakeups;
  {
    std::lock_guard lock(m_mutex);
    if (!peer->m_attached) return false;
    Notification notification;
    notification.m_markerPeer = peer;
    notification.m_marker = marker;
    notification.m_markerWrites = peer->m_writes;
    m_queue.push_back(std::move(notification));
    ScheduleDispatchLocked(peer->m_dispatcher, wakeups);
  }
  Wake(wakeups);
  return true;
}

std::vector<ReturnedMarker> InstanceState::TakeMarkers(PeerState& peer) {
  std::vector<ReturnedMarker> due;
  std::lock_guard lock(m_mutex);
  while (!peer.m_markers.empty() && peer.m_changes.TakenBefore(peer.m_markers.front().due)) {
    due.push_back(std::move(peer.m_markers.front().marker));
    peer.m_markers.pop_front();
  }
  return due;
}

void InstanceState::ReturnMarker(Notification& notification) {
  Wakeups wakeups;
  {
    std::lock_guard lock(m_mutex);
    // A marker waits for the holds taken before it, and keeps its place behind the markers
    // that wait already.
    if (!m_holds.empty() || !m_deferredMarkers.empty()) {
      notification.m_waitsFor = m_lastHold;
      m_deferredMarkers.push_back(std::move(notification));
      return;
    }
    // What the listeners before the marker wrote reaches the peer ahead of it.
    FlushLocked(wakeups);
    HandBackLocked(notification, wakeups);
  }
  Wake(wakeups);
  notification.m_markerPeer.reset();
}

void InstanceState::HandBackLocked(Notification& notification, Wakeups& wakeups) {
  PeerState& peer = *notification.m_markerPeer;
  if (!peer.m_attached) return;
  ReturnedMarker marker{notification.m_marker, {}};
  // Only the write right before the marker is the one it answers for; refusals of earlier
  // writes had no marker of their own and are dropped.
  if (const auto found = peer.m_refusals.find(notification.m_markerWrites);
      found != peer.m_refusals.end()) {
    marker.refusal = std::move(found->second);
  }
  peer.m_refusals.erase(peer.m_refusals.begin(),
                        peer.m_refusals.upper_bound(notification.m_markerWrites));
  peer.m_markers.push_back({peer.m_changes.NextSequence(), std::move(marker)});
  if (std::find(wakeups.m_peers.begin(), wakeups.m_peers.end(), notification.m_markerPeer) ==
      wakeups.m_peers.end()) {
    wakeups.m_peers.push_back(notification.m_markerPeer);
  }
}

}  // namespace detail

NotificationHold::NotificationHold(NotificationHold&& other) noexcept
    : m_instance(std::move(other.m_instance)), m_id(std::exchange(other.m_id, 0)) {}

NotificationHold& NotificationHold::operator=(NotificationHold&& other) noexcept {
  if (this != &other) {
    Release();
    m_instance = std::move(other.m_instance);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

void NotificationHold::Release(std::string refusal) {
  if (!m_instance) return;
  const auto instance = std::move(m_instance);
  instance->ReleaseHold(std::exchange(m_id, 0), std::move(refusal));
}

NotificationHold HoldNotification() {
  auto instance = detail::InstanceState::Dispatching();
  if (!instance) return {};
  const std::uint64_t id = instance->HoldDispatching();
  if (id == 0) return {};
  return NotificationHold(std::move(instance), id);
}

}  // namespace korvo
