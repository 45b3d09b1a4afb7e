/*
 * Keeps the books that connections on different network threads share: connection slots in an
 * atomic counter, and the static resources, HTTP phase and sessions each under a mutex of their
 * own. No function here holds two of these mutexes at once, and Close, Evict and Drop are called
 * on sessions only after the lock is released. Stopping runs CloseAll, WaitForSessions and DropAll
 * in that order; a session counts as ended once it has called RemoveSession.
 */
#include "SharedState.h"

#include <algorithm>
#include <vector>

namespace korvo::server::detail {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first, while m_state still points to the server it belongs
    // to.
    Release();
    m_state = std::move(other.m_state);
    m_held = other.m_held.exchange(false);
  }
  return *this;
}

void ConnectionSlot::Release() {
  // Only one caller gets true from the exchange, so an eviction and a destructor on different
  // threads lower the count once between them.
  if (m_held.exchange(false)) m_state->m_connections.fetch_sub(1, std::memory_order_relaxed);
}

void SharedState::AddStaticResource(std::string path, std::string contentType, std::string body) {
  // Shared and immutable, so a request that already found a resource keeps it when the path is
  // given a new one.
  auto resource = std::make_shared<const StaticResource>(
      StaticResource{std::move(contentType), std::move(body)});
  std::lock_guard lock(m_resourceMutex);
  m_resources.insert_or_assign(std::move(path), std::move(resource));
}

std::shared_ptr<const StaticResource> SharedState::FindStaticResource(std::string_view path) const {
  std::lock_guard lock(m_resourceMutex);
  const auto found = m_resources.find(path);
  return found == m_resources.end() ? nullptr : found->second;
}

ConnectionSlot SharedState::TryAcquireConnection() {
  std::size_t taken = m_connections.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `taken`, so the limit is checked again: of two threads that both
    // read 255, one takes the last slot and the other sees 256.
    if (taken >= kMaxConnections) return ConnectionSlot();
  } while (!m_connections.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return ConnectionSlot(shared_from_this());
}

ConnectionSlot SharedState::EvictSilentClient() {
  // Declared outside the locked block: if this became the last reference, the session's destructor
  // would call RemoveSession, which takes the same mutex.
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(m_sessionMutex);
    const auto silentSince = std::chrono::steady_clock::now() - m_options.evictAfterSilence;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    SessionRecord* chosen = nullptr;
    for (auto& [session, record] : m_sessions) {
      // It has given its slot back already but stays listed until it ends; choosing it again would
      // free nothing.
      if (record.evicted) continue;
      const auto at = session->LastMessageAt();
      if (!at || *at >= silentSince || (oldest && *at >= *oldest)) continue;
      chosen = &record;
      oldest = at;
    }
    if (chosen) evicted = chosen->handle.lock();
    if (!evicted) return {};
    chosen->evicted = true;
  }
  // Outside the lock: the session posts its close to its own thread.
  evicted->Evict();
  // The freed slot is not reserved, so another connection may take it first and leave this result
  // empty.
  return TryAcquireConnection();
}

HttpPhaseSlot::HttpPhaseSlot(HttpPhaseSlot&& other) noexcept
    : m_state(std::move(other.m_state)), m_entry(other.m_entry) {}

HttpPhaseSlot& HttpPhaseSlot::operator=(HttpPhaseSlot&& other) noexcept {
  if (this != &other) {
    Leave();
    m_state = std::move(other.m_state);
    m_entry = other.m_entry;
  }
  return *this;
}

void HttpPhaseSlot::SetWaiting(bool waiting) {
  if (!m_state) return;
  std::lock_guard lock(m_state->m_httpMutex);
  m_entry->waiting = waiting;
}

void HttpPhaseSlot::Leave() {
  if (!m_state) return;
  {
    std::lock_guard lock(m_state->m_httpMutex);
    // EnterHttpPhase already took a closing entry off the count.
    if (!m_entry->closing) --m_state->m_httpConnections;
    m_state->m_httpPhase.erase(m_entry);
  }
  // After the unlock, since this may be the last reference to the state that owns the mutex.
  m_state.reset();
}

HttpPhaseSlot SharedState::EnterHttpPhase(std::weak_ptr<Session> session) {
  std::shared_ptr<Session> evicted;
  std::list<HttpPhaseSlot::Entry>::iterator entry;
  {
    std::lock_guard lock(m_httpMutex);
    if (m_httpConnections >= m_options.maxHttpConnections) {
      const auto oldest =
          std::find_if(m_httpPhase.begin(), m_httpPhase.end(),
                       [](const auto& other) { return other.waiting && !other.closing; });
      if (oldest == m_httpPhase.end()) return {};
      // The count drops now, the entry only when its session leaves. With a maximum of 8 the count
      // goes 8, 7, 8 while the list briefly holds 9.
      oldest->closing = true;
      --m_httpConnections;
      evicted = oldest->session.lock();
    }
    entry = m_httpPhase.insert(m_httpPhase.end(), HttpPhaseSlot::Entry{std::move(session)});
    ++m_httpConnections;
  }
  // Outside the lock: the evicted session leaves its slot once it has ended.
  if (evicted) evicted->Close();
  return HttpPhaseSlot(shared_from_this(), entry);
}

bool SharedState::AddSession(Session* session, std::weak_ptr<Session> handle) {
  std::lock_guard lock(m_sessionMutex);
  // Checked under the mutex that CloseAll sets it under, so a session is either in CloseAll's copy
  // or refused.
  if (m_stopping) return false;
  m_sessions.emplace(session, SessionRecord{std::move(handle)});
  return true;
}

void SharedState::RemoveSession(Session* session) {
  std::lock_guard lock(m_sessionMutex);
  // Does nothing for a session that AddSession refused, whose destructor calls this as well.
  m_sessions.erase(session);
  if (m_sessions.empty()) m_sessionsEnded.notify_all();
}

void SharedState::CloseAll() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(m_sessionMutex);
    m_stopping = true;
    sessions.reserve(m_sessions.size());
    for (const auto& [session, record] : m_sessions) sessions.push_back(record.handle);
  }
  // Outside the lock: a session that ends here removes itself.
  for (const auto& handle : sessions) {
    if (auto session = handle.lock()) session->Close();
  }
}

void SharedState::WaitForSessions(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_sessionMutex);
  m_sessionsEnded.wait_until(lock, deadline, [&] { return m_sessions.empty(); });
}

// Relies on CloseAll having run: no session can register any more, so the copy misses none.
void SharedState::DropAll() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(m_sessionMutex);
    for (const auto& [session, record] : m_sessions) sessions.push_back(record.handle);
  }
  for (const auto& handle : sessions) {
    if (auto session = handle.lock()) session->Drop();
  }
}

}  // namespace korvo::server::detail
