#include "NetworkThread.h"

#include <boost/asio/post.hpp>
#include <functional>

#include "WebSocketSession.h"
#include "korvo/server/Protocol.h"

namespace korvo::server::detail {

namespace {

bool SameChanges(const std::vector<EntryUpdate>& a, const std::vector<EntryUpdate>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].value != b[i].value || a[i].key != b[i].key) return false;
  }
  return true;
}

std::size_t HashOf(const std::vector<EntryUpdate>& changes) {
  std::size_t hash = changes.size();
  for (const EntryUpdate& change : changes) {
    hash = hash * 31 + std::hash<const Value*>{}(change.value.get());
  }
  return hash;
}

}  // namespace

std::shared_ptr<const std::string> UpdateCache::Encode(std::vector<EntryUpdate> changes) {
  const std::size_t hash = HashOf(changes);
  for (const Encoded& encoded : m_encoded) {
    if (encoded.hash == hash && SameChanges(encoded.changes, changes)) return encoded.text;
  }
  auto text = std::make_shared<const std::string>(EncodeUpdate(changes));
  if (m_encoded.size() < kMaxEncoded) m_encoded.push_back({hash, std::move(changes), text});
  return text;
}

void NetworkThread::MarkReady(std::weak_ptr<WebSocketSession> session) {
  bool post = false;
  {
    std::lock_guard lock(m_mutex);
    m_ready.push_back(std::move(session));
    post = !std::exchange(m_posted, true);
  }
  // Outside the lock: the post may wake the thread, which takes the lock at once.
  if (post) boost::asio::post(m_context, [this] { RunReady(); });
}

void NetworkThread::RunReady() {
  if (m_next == m_walking.size()) {
    m_walking.clear();
    m_next = 0;
    std::lock_guard lock(m_mutex);
    m_walking.swap(m_ready);
    m_posted = false;
  }
  const auto sliceEnd = std::chrono::steady_clock::now() + kWalkSlice;
  while (m_next < m_walking.size()) {
    // Moved out first: the session may join the next batch from inside its call.
    auto session = m_walking[m_next++].lock();
    if (session) session->OnChangesReady(m_cache);
    if (m_next < m_walking.size() && std::chrono::steady_clock::now() >= sliceEnd) {
      // The rest of the walk after what is queued now.
      boost::asio::post(m_context, [this] { RunReady(); });
      return;
    }
  }
  m_cache.Clear();
}

}  // namespace korvo::server::detail
