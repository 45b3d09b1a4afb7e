// The listeners of an instance and their dispatch: registering and removing them, the
// notification queue's dispatchers (the notification thread, or a drain through a peer's
// dispatcher), and the back-pressure on peers that write faster than listeners run.
#include <algorithm>
#include <utility>

#include "InstanceState.h"

namespace korvo::detail {

ListenerHandle InstanceState::AddListener(std::uint32_t entryIndex,
                                          EntryListenerCallback callback) {
  std::lock_guard lock(m_mutex);
  EntryData* entry = FindLocked(entryIndex);
  if (m_stopping || !entry || m_listeners.size() >= kMaxListeners) return 0;
  // Listener numbers go round their range, so a removed handle is not soon reused.
  std::uint32_t number = m_lastListener;
  do {
    number = number + 1 == kMaxListeners ? 0 : number + 1;
  } while (m_listeners.contains(kListenerBase + number));
  m_lastListener = number;
  std::uint32_t index = kListenerBase + number;
  ListenerHandle handle = MakeHandle(m_id, index);
  EntryNotification notification{handle, MakeHandle(m_id, entryIndex), entry->m_key, nullptr,
                                 KORVO_NOTIFY_UPDATE};
  auto record =
      std::make_shared<ListenerRecord>(entryIndex, std::move(notification), std::move(callback));
  entry->m_listeners.push_back(record);
  m_listeners.emplace(index, std::move(record));
  return handle;
}

// Removal during dispatch: RemoveListener marks the record removed under m_dispatchMutex, so
// the notification thread skips every queued notification for it from then on. If the
// listener is running at that moment, a caller on another thread waits until it returns; a
// caller on the notification thread can only be the running listener itself, so it never
// waits. The callable is destroyed before RemoveListener returns, except when a listener
// removes itself: then the notification thread destroys it as soon as the call returns.
bool InstanceState::RemoveListener(std::uint32_t listenerIndex) {
  std::shared_ptr<ListenerRecord> record;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_listeners.find(listenerIndex);
    if (found == m_listeners.end()) return false;
    record = std::move(found->second);
    m_listeners.erase(found);
    auto& entryListeners = FindLocked(record->m_entryIndex)->m_listeners;
    std::erase(entryListeners, record);
  }
  EntryListenerCallback released;  // destroyed outside the lock
  std::unique_lock lock(m_dispatchMutex);
  record->m_removed = true;
  if (m_running == record.get() && m_runningOn == std::this_thread::get_id()) {
    record->m_releaseOnReturn = true;
    return true;
  }
  m_dispatchDone.wait(lock, [&] { return m_running != record.get(); });
  released = std::move(record->m_callback);
  return true;
}

bool InstanceState::PauseForBacklog(const std::shared_ptr<PeerState>& peer) {
  std::lock_guard lock(m_mutex);
  if (!peer->m_attached) return false;
  // Raised before the backlog is read: the notification thread reads the backlog after it
  // shrinks it and the flag after that, so one of the two sees the other.
  m_backlogWaiting.store(true);
  if (BacklogLocked() <= m_limits.maxBacklog) {
    if (m_backlogWaiters.empty()) m_backlogWaiting.store(false);
    return false;
  }
  if (!peer->m_waitsForBacklog) {
    peer->m_waitsForBacklog = true;
    m_backlogWaiters.push_back(peer);
  }
  return true;
}

void InstanceState::WakeBacklogWaiters(std::size_t batchRemaining) {
  Wakeups wakeups;
  {
    std::lock_guard lock(m_mutex);
    if (m_queue.size() + batchRemaining > m_limits.maxBacklog / 2) return;
    wakeups.m_backlogWaiters.swap(m_backlogWaiters);
    for (auto& peer : wakeups.m_backlogWaiters) peer->m_waitsForBacklog = false;
    m_backlogWaiting.store(false);
  }
  Wake(wakeups);
}

void InstanceState::ScheduleDispatchLocked(const Peer::Executor& dispatcher, Wakeups& wakeups) {
  if (m_dispatching) {
    // The notification thread may be waiting for more; a drain takes what is queued anyway.
    if (m_notifierDispatches) wakeups.m_notifier = true;
    return;
  }
  m_dispatching = true;
  if (dispatcher) {
    wakeups.m_drain = dispatcher;
  } else {
    m_notifierDispatches = true;
    wakeups.m_notifier = true;
  }
}

// A drain task in a dispatcher's queue; if the dispatcher destroys it unrun (its event loop
// ends first), the notification thread takes the dispatch over, so that it is never lost.
class DrainTask {
 public:
  DrainTask(std::shared_ptr<InstanceState> state, Peer::Executor dispatcher)
      : m_state(std::move(state)), m_dispatcher(std::move(dispatcher)) {}
  DrainTask(const DrainTask&) = delete;
  DrainTask& operator=(const DrainTask&) = delete;
  ~DrainTask() {
    if (m_state) m_state->HandDispatchToNotifier();
  }
  void Run() { std::exchange(m_state, nullptr)->Drain(m_dispatcher); }

 private:
  std::shared_ptr<InstanceState> m_state;
  const Peer::Executor m_dispatcher;
};

void InstanceState::PostDrain(const Peer::Executor& dispatcher) {
  auto task = std::make_shared<DrainTask>(shared_from_this(), dispatcher);
  try {
    dispatcher([task] { task->Run(); });
  } catch (...) {
    // Refused: the task's end hands the dispatch to the notification thread.
  }
}

void InstanceState::HandDispatchToNotifier() {
  {
    std::lock_guard lock(m_mutex);
    m_notifierDispatches = true;
  }
  m_wake.notify_one();
}

void InstanceState::Drain(const Peer::Executor& dispatcher) {
  std::vector<Notification> batch;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    batch.swap(m_queue);
    // Under the lock with the swap, so that the backlog never reads as empty between them.
    m_batchRemaining.store(batch.size());
  }
  DispatchBatch(batch);
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    if (m_queue.empty()) {
      m_dispatching = false;
      return;
    }
  }
  PostDrain(dispatcher);
}

void InstanceState::DispatchBatch(std::vector<Notification>& batch) {
  for (Notification& notification : batch) {
    Dispatch(notification);
    const std::size_t remaining = m_batchRemaining.fetch_sub(1) - 1;
    if (m_backlogWaiting.load()) WakeBacklogWaiters(remaining);
  }
  batch.clear();
}

void InstanceState::Run() {
  std::vector<Notification> batch;
  auto nextFlush = std::chrono::steady_clock::now() + kAutoFlushPeriod;
  std::unique_lock lock(m_mutex);
  const auto mine = [&] { return m_notifierDispatches && !m_queue.empty(); };
  while (!m_stopping) {
    if (!mine()) {
      m_wake.wait_until(lock, nextFlush, [&] { return m_stopping || mine(); });
      if (m_stopping) break;
    }
    if (std::chrono::steady_clock::now() >= nextFlush) {
      Wakeups wakeups;
      FlushLocked(wakeups);
      lock.unlock();
      Wake(wakeups);
      lock.lock();
      nextFlush = std::chrono::steady_clock::now() + kAutoFlushPeriod;
      continue;
    }
    if (!mine()) continue;
    // The whole queue is taken at once; its order is the order the changes arrived.
    batch.swap(m_queue);
    m_batchRemaining.store(batch.size());
    lock.unlock();
    DispatchBatch(batch);
    lock.lock();
    if (m_queue.empty()) {
      m_notifierDispatches = false;
      m_dispatching = false;
    }
  }
}

void InstanceState::Dispatch(Notification& notification) {
  if (!notification.m_listener) {
    ReturnMarker(notification);
    return;
  }
  ListenerRecord& listener = *notification.m_listener;
  {
    std::lock_guard lock(m_dispatchMutex);
    if (listener.m_removed) return;
    m_running = &listener;
    m_runningOn = std::this_thread::get_id();
  }
  listener.m_notification.value = std::move(notification.m_value);
  listener.m_notification.flags =
      KORVO_NOTIFY_UPDATE | (notification.m_automated ? KORVO_NOTIFY_AUTOMATED : 0);
  BeginDispatch(notification);
  try {
    listener.m_callback(listener.m_notification);
  } catch (...) {
    ReportException("listener for " + listener.m_notification.name);
  }
  EndDispatch();
  listener.m_notification.value.reset();
  EntryListenerCallback released;  // destroyed outside the lock
  std::lock_guard lock(m_dispatchMutex);
  m_running = nullptr;
  if (listener.m_releaseOnReturn) released = std::move(listener.m_callback);
  m_dispatchDone.notify_all();
}

}  // namespace korvo::detail
