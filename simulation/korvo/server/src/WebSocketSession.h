// One WebSocket connection, one korvo::Peer. Everything runs on the connection's network
// thread: reading and applying the client's messages, and writing the snapshot, the updates
// and the replies (errors, acks), one write in flight at a time.
//
// Entries are encoded only when the write in flight is done: the snapshot part by part, then
// whatever changes the peer holds by then. So a client that reads slowly gets the latest value
// of each key in its next message instead of every stale one. What the session holds for its
// client beside the peer's coalesced changes (the message being written and the outbox:
// replies, snapshots still to send as entry lists, acks still due) counts against
// kMaxQueuedBytes; past it the session reads nothing more from the client, and drops it if it
// stays past it.
//
// The peer's changes are taken only in the network thread's walk of its ready sessions
// (NetworkThread), so that sessions that take the same changes share one encoded update. A
// client gets its next update as soon as its previous write has gone out; what changed
// meanwhile coalesces in the peer, so a client that cannot keep up, or a thread that cannot
// write as fast as changes come, skips stale values rather than queueing them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LastWill.h"
#include "NetworkThread.h"
#include "Outbox.h"
#include "SharedState.h"
#include "korvo/Peer.h"

namespace korvo::server::detail {

// About how many bytes of keys and values one snapshot or update message carries at most
// (one entry more may pass it).
inline constexpr std::size_t kMessagePartBytes = 256 * 1024;

class WebSocketSession : public Session, public std::enable_shared_from_this<WebSocketSession> {
 public:
  // `stream` runs on `thread`'s context.
  WebSocketSession(boost::beast::tcp_stream&& stream, NetworkThread& thread,
                   std::shared_ptr<SharedState> state, ConnectionSlot slot);
  ~WebSocketSession() override;

  // Completes the upgrade that `request` asked for.
  void Run(boost::beast::http::request<boost::beast::http::string_body> request);
  // Sends close 1001 (going away) once the message being written is out.
  void Close() override;
  void Drop() override;
  std::optional<std::chrono::steady_clock::time_point> LastMessageAt() const override;
  void Evict() override;

  // The network thread's walk of its ready sessions: takes the peer's changes unless a write
  // is in flight, encoding them through `cache`.
  void OnChangesReady(UpdateCache& cache);

 private:
  void OnAccept(const boost::system::error_code& ec);
  // Drops the client once a write has made no progress for half the idle timeout, or once it
  // has stayed past kMaxQueuedBytes for as long: one that never reads is gone even if it keeps
  // sending (and so never times out as idle).
  void WatchWrites();
  // Reads the next message unless reading waits: for an error to be written, for the
  // instance's listeners to catch up, or for the client to take what is queued for it.
  void MaybeRead();
  void DoRead();
  void OnRead(const boost::system::error_code& ec);
  // Applies one complete client message and queues what it is answered with.
  void HandleMessage(std::string_view text);

  // Sends `entries` before any later change: the first part as a snapshot carrying `id`,
  // the rest as updates. The one way a snapshot goes out.
  void SendSnapshot(EntryList entries, std::string id = {});
  // Queues a reply; replies go out before entries, though never between the parts of a
  // snapshot.
  void SendReply(std::string text, bool isError);
  // What the session holds for its client, the message being written included.
  std::size_t QueuedBytes() const {
    return (m_outgoing ? m_outgoing->size() : 0) + m_outbox.Bytes();
  }
  // Reading waits while QueuedBytes passes kMaxQueuedBytes, and resumes below half of it.
  void UpdateRoom();

  // Called through the peer's callbacks on other threads.
  void NotifyChanges();
  void NotifyBacklogDrained();
  void OnBacklogDrained();
  // Joins the network thread's next walk of its ready sessions, unless it has already.
  void JoinWalk();
  // Starts the next write unless one is in flight: a reply, the snapshot's next part, or the
  // peer's changes, which are taken in a walk (`cache`) or wait for the next one.
  void WriteNext(UpdateCache* cache = nullptr);
  void WriteSnapshotPart();
  void TakeChangesAndAcks(UpdateCache& cache);
  void Write(std::shared_ptr<const std::string> text, bool isError);
  void OnWrite(const boost::system::error_code& ec);

  // Closes with a close frame once the message being written is out.
  void CloseWith(boost::beast::websocket::close_code code);
  void StartClose();
  // Closes the socket at once.
  void DropNow();
  // What both ways of closing do first: nothing queued goes out any more.
  void DiscardPending();

  // Pings the client for its will's keep-alive, unless a ping is on its way.
  void PingForKeepAlive();
  // Writes the client a ping message for its will's "answer_ms", before anything else due.
  void PingMessageForKeepAlive();
  // Writes the will now that the connection ends; at most once, however it ends.
  void ApplyWill();

  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  NetworkThread& m_thread;
  // The connection's executor, copied once so that the peer's callbacks can post to it from
  // any thread without touching m_ws.
  const boost::asio::any_io_executor m_executor;
  std::shared_ptr<SharedState> m_state;
  ConnectionSlot m_slot;
  boost::beast::flat_buffer m_readBuffer;

  bool m_accepted = false;
  bool m_writing = false;
  std::uint64_t m_writesStarted = 0;
  std::uint64_t m_writesWatched = 0;  // m_writesStarted at WatchWrites' last look
  bool m_pastCapAtLastLook = false;
  boost::asio::steady_timer m_writeWatch;
  // The message being written, shared with the other sessions that write the same update.
  std::shared_ptr<const std::string> m_outgoing;
  bool m_outgoingIsError = false;
  Outbox m_outbox;
  // The peer has changes or acks that were not taken yet.
  bool m_changesWaiting = false;
  // The session is in its network thread's batch of ready sessions; cleared by the walk, so
  // that changes arriving from then on add it again. Set from other threads.
  std::atomic<bool> m_inBatch{false};
  // Reading waits for an error to be written, so that a client never has more than one
  // refusal queued; for the instance's listeners (Peer::PauseForBacklog); or for the client
  // to take what is queued for it (UpdateRoom).
  bool m_readWaitsForError = false;
  bool m_readWaitsForBacklog = false;
  bool m_readWaitsForRoom = false;
  // A read is in flight. Room may run out and come back while one is (a large update written
  // after the first read started): the stream takes one read at a time, and a second one
  // started then would wait for ever once the connection closes, holding the server's stop.
  bool m_reading = false;
  std::shared_ptr<WebSocketSession> m_pausedSelf;  // while reading waits for the backlog
  bool m_closing = false;
  std::optional<boost::beast::websocket::close_code> m_closeCode;  // to send once the write ends
  std::uint64_t m_lastMarker = 0;
  // When the client's last message (or its upgrade) arrived, for SharedState's eviction of the
  // longest silent client; read from other threads.
  std::atomic<std::chrono::steady_clock::rep> m_lastMessageAt;
  LastWill m_will;
  bool m_pinging = false;
  // A ping message is to be written next; the one being written is one.
  bool m_pingDue = false;
  bool m_outgoingIsPing = false;
  // Last member: destroyed first, so no callback of it is running once the rest goes.
  std::unique_ptr<Peer> m_peer;
};

}  // namespace korvo::server::detail
