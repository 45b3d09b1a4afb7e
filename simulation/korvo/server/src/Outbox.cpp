/*
 * Queues a session's replies, snapshots and awaited acks, and keeps one running byte count for all
 * three. Each push adds the item's size plus a flat kItemBytes, and its removal must subtract the
 * same amount, or the count would drift from what is held.
 */
#include "Outbox.h"

#include "korvo/server/Protocol.h"

namespace korvo::server::detail {

namespace {
// What a queued item holds beside its text: its node and bookkeeping, about.
constexpr std::size_t kItemBytes = 64;
}  // namespace

void Outbox::PushReply(std::string text, bool isError) {
  m_bytes += text.size() + kItemBytes;
  m_replies.push_back(Reply{std::move(text), isError});
}

void Outbox::PushSnapshot(EntryList entries, std::string id) {
  // Stored with the item, because FrontSnapshot lets the caller change the entries before
  // PopSnapshot subtracts.
  const std::size_t counted = entries.Bytes() + id.size() + kItemBytes;
  m_bytes += counted;
  m_snapshots.push_back(Snapshot{std::move(entries), std::move(id), false, counted});
}

void Outbox::ExpectAck(std::uint64_t marker, std::string id) {
  m_bytes += id.size() + kItemBytes;
  m_acks.emplace_back(marker, std::move(id));
}

void Outbox::MarkersReturned(std::span<const ReturnedMarker> markers) {
  for (const ReturnedMarker& returned : markers) {
    // Relies on markers being queued in rising order. With 3, 5 and 8 waiting, a returned 5
    // removes 3 and 5, answers 5 and leaves 8.
    while (!m_acks.empty() && m_acks.front().first <= returned.marker) {
      auto [asked, id] = std::move(m_acks.front());
      m_acks.pop_front();
      m_bytes -= id.size() + kItemBytes;
      if (asked == returned.marker) PushReply(EncodeAck(id, returned.refusal), false);
    }
  }
}

// Needs HasReply to be true, since front on an empty deque is undefined.
Outbox::Reply Outbox::TakeReply() {
  Reply reply = std::move(m_replies.front());
  m_replies.pop_front();
  m_bytes -= reply.text.size() + kItemBytes;
  return reply;
}

void Outbox::PopSnapshot() {
  m_bytes -= m_snapshots.front().counted;
  m_snapshots.pop_front();
}

void Outbox::DiscardPending() {
  m_replies.clear();
  m_snapshots.clear();
  m_acks.clear();
  m_bytes = 0;
}

}  // namespace korvo::server::detail
