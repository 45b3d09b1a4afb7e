// One WebSocket connection, one korvo::Peer. Everything runs on the connection's thread:
// reading and applying the client's messages, and writing the snapshot, the updates and the
// replies (errors, acks), one write in flight at a time.
//
// Entries are encoded only when the write in flight is done: the snapshot part by part, then
// whatever changes the peer holds by then. So a client that reads slowly gets the latest value
// of each key in its next message instead of every stale one, and what the server holds for
// it stays bounded by the entries (coalesced in the peer) plus one message.
//
// Under load, updates are also paced: one client gets at most one update message per
// SharedState::UpdateInterval, the changes in between coalescing in the peer. An update that
// comes after a quieter spell goes at once.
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

#include "SharedState.h"
#include "korvo/Peer.h"

namespace korvo::server::detail {

// About how many bytes of keys and values one snapshot or update message carries at most
// (one entry more may pass it).
inline constexpr std::size_t kMessagePartBytes = 256 * 1024;

class WebSocketSession : public Session, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream&& stream, std::shared_ptr<SharedState> state,
                   ConnectionSlot slot);
  ~WebSocketSession() override;

  // Completes the upgrade that `request` asked for.
  void Run(boost::beast::http::request<boost::beast::http::string_body> request);
  // Sends close 1001 (going away) once the message being written is out.
  void Close() override;
  void Drop() override;

 private:
  void OnAccept(const boost::system::error_code& ec);
  // Drops the client once a write has made no progress for half the idle timeout: one that
  // never reads is gone even if it keeps sending (and so never times out as idle).
  void WatchWrites();
  // Reads the next message unless reading waits: for an error to be written, or for the
  // instance's listeners to catch up.
  void MaybeRead();
  void DoRead();
  void OnRead(const boost::system::error_code& ec);
  // Applies one complete client message and queues what it is answered with.
  void HandleMessage(std::string_view text);

  // Sends `entries` before any later change: the first part as a snapshot carrying `id`,
  // the rest as updates. The one way a snapshot goes out.
  void SendSnapshot(std::vector<EntryUpdate> entries, std::string id = {});
  // Queues a reply; replies go out before entries, though never between the parts of a
  // snapshot.
  void SendReply(std::string text, bool isError);
  // Drops the client if what is encoded for it and unsent passes kMaxUnsentBytes.
  bool DropIfOverCap();

  // Called through the peer's callbacks on other threads: post to the connection's thread.
  void NotifyChanges();
  void NotifyBacklogDrained();
  void OnChangesReady();
  void OnBacklogDrained();
  // Starts the next write unless one is in flight: a reply, the snapshot's next part, or the
  // peer's changes.
  void WriteNext();
  void WriteSnapshotPart();
  // Whether the peer's changes must wait for this client's next turn (and a timer is set for
  // it), the last update having gone out less than an update interval ago.
  bool WaitForUpdateTurn();
  void TakeChangesAndAcks();
  void Write(std::string text, bool isError);
  void OnWrite(const boost::system::error_code& ec);

  // Closes with a close frame once the message being written is out.
  void CloseWith(boost::beast::websocket::close_code code);
  void StartClose();
  // Closes the socket at once.
  void DropNow();

  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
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
  boost::asio::steady_timer m_writeWatch;
  std::chrono::steady_clock::time_point m_lastUpdateAt;  // when the last update was written
  boost::asio::steady_timer m_updateTurn;
  bool m_waitingForTurn = false;
  std::string m_outgoing;  // the message being written
  bool m_outgoingIsError = false;
  struct Reply {
    std::string text;
    bool isError;
  };
  std::deque<Reply> m_replies;
  std::size_t m_unsentBytes = 0;  // of m_outgoing and m_replies
  // Snapshots not yet sent whole: entries [next, end) are still to go, the first part as a
  // snapshot message unless one was sent.
  struct Snapshot {
    std::vector<EntryUpdate> entries;
    std::size_t next = 0;
    std::string id;
    bool started = false;
  };
  std::deque<Snapshot> m_snapshots;
  // The peer has changes or acks that were not taken yet.
  bool m_changesWaiting = false;
  // Reading waits for an error to be written, so that a client never has more than one
  // refusal queued; or for the instance's listeners (Peer::PauseForBacklog).
  bool m_readWaitsForError = false;
  bool m_readWaitsForBacklog = false;
  std::shared_ptr<WebSocketSession> m_pausedSelf;  // while reading waits for the backlog
  bool m_closing = false;
  std::optional<boost::beast::websocket::close_code> m_closeCode;  // to send once the write ends
  std::atomic<bool> m_changesPosted{false};
  // Acks due once their markers come back (Peer::Mark), in the order they were asked for:
  // the marker and the id to answer with.
  std::deque<std::pair<std::uint64_t, std::string>> m_acks;
  std::uint64_t m_lastMarker = 0;
  // Last member: destroyed first, so no callback of it is running once the rest goes.
  std::unique_ptr<Peer> m_peer;
};

}  // namespace korvo::server::detail
