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
  {
    std::lock_guard lock(m_mutex);
    m_walking.swap(m_ready);
    m_posted = false;
  }
  for (const auto& weak : m_walking) {
    if (auto session = weak.lock()) session->OnChangesReady(m_cache);
  }
  m_walking.clear();
  m_cache.Clear();
}

}  // namespace korvo::server::detail
