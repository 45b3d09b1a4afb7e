#include "WebSocketSession.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include "korvo/Instance.h"
#include "korvo/server/MessageHandling.h"
#include "korvo/server/Protocol.h"

namespace korvo::server::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {
// How long the opening and closing handshakes may take.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// A frame that declares more than this is refused by the stream as soon as its header is
// read, whatever follows it; one that declares less but passes kMaxMessageBytes is refused
// here, with a close handshake that the client is sure to see.
constexpr std::size_t kDeclaredMessageLimit = 16 * kMaxMessageBytes;
}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, NetworkThread& thread,
                                   std::shared_ptr<SharedState> state, ConnectionSlot slot)
    : m_ws(std::move(stream)),
      m_thread(thread),
      m_executor(m_ws.get_executor()),
      m_state(std::move(state)),
      m_slot(std::move(slot)),
      m_writeWatch(m_executor),
      m_lastMessageAt(std::chrono::steady_clock::now().time_since_epoch().count()),
      m_will(
          m_executor, [this] { PingForKeepAlive(); }, [this] { PingMessageForKeepAlive(); },
          [this] { DropNow(); }) {}

WebSocketSession::~WebSocketSession() {
  ApplyWill();
  m_peer.reset();
  m_state->RemoveSession(this);
}

void WebSocketSession::Run(beast::http::request<beast::http::string_body> request) {
  if (!m_state->AddSession(this, weak_from_this())) return;
  // A client from which nothing arrives for the idle time, not even the pong to the ping sent
  // halfway through it, is dropped, so that dead peers give their slots back.
  m_ws.set_option(
      websocket::stream_base::timeout{kHandshakeTimeout, m_state->GetOptions().idleTimeout, true});
  // The message limit is checked here rather than by the stream: the stream's own check
  // drops the connection so abruptly that a client still sending may never see the close
  // code. Only frames that no client means honestly are left to it.
  m_ws.read_message_max(kDeclaredMessageLimit);
  m_ws.auto_fragment(false);
  m_ws.async_accept(request, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->OnAccept(ec);
  });
}

void WebSocketSession::Close() {
  net::post(m_executor,
            [self = shared_from_this()] { self->CloseWith(websocket::close_code::going_away); });
}

void WebSocketSession::Drop() {
  net::post(m_executor, [self = shared_from_this()] { self->DropNow(); });
}

std::optional<std::chrono::steady_clock::time_point> WebSocketSession::LastMessageAt() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(m_lastMessageAt.load(std::memory_order_relaxed)));
}

void WebSocketSession::Evict() {
  // The slot goes to the newcomer now; the close handshake may take a while.
  m_slot.Release();
  net::post(m_executor, [self = shared_from_this()] {
    self->CloseWith(websocket::close_code::try_again_later);
  });
}

void WebSocketSession::OnAccept(const boost::system::error_code& ec) {
  if (ec) return;
  m_accepted = true;
  if (m_closing) {
    if (m_closeCode) StartClose();
    return;
  }
  // The listeners that this client's writes reach run on this thread, which then writes their
  // answer itself: no hand-off to the notification thread and back.
  m_peer = std::make_unique<Peer>(
      m_state->GetInstance(), [this] { NotifyChanges(); }, [this] { NotifyBacklogDrained(); },
      [executor = m_executor](std::function<void()> task) {
        net::post(executor, std::move(task));
      });
  m_will.SetOwner(weak_from_this());
  // Pings, pongs and close frames tell that the client is there, as messages do.
  m_ws.control_callback([this](websocket::frame_type, beast::string_view) { m_will.Heard(); });
  // Changes wait in the peer until the snapshot is out.
  SendSnapshot(m_peer->TakeSnapshotList());
  DoRead();
  WatchWrites();
}

void WebSocketSession::WatchWrites() {
  m_writeWatch.expires_after(
      std::max(m_state->GetOptions().idleTimeout / 2, std::chrono::milliseconds(1)));
  m_writeWatch.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // The same write as at the last look, or past the cap at both looks: the client has
    // taken nothing, or too little, for that long.
    if ((self->m_writing && self->m_writesStarted == self->m_writesWatched) ||
        (self->m_readWaitsForRoom && self->m_pastCapAtLastLook)) {
      self->DropNow();
      return;
    }
    self->m_writesWatched = self->m_writesStarted;
    self->m_pastCapAtLastLook = self->m_readWaitsForRoom;
    self->WatchWrites();
  });
}

void WebSocketSession::MaybeRead() {
  if (m_reading || m_closing || m_readWaitsForError || m_readWaitsForBacklog || m_readWaitsForRoom)
    return;
  DoRead();
}

void WebSocketSession::DoRead() {
  m_reading = true;
  m_will.SetReading(true);
  // At most one byte past the limit, so that an oversized message is seen as such.
  const std::size_t room = kMaxMessageBytes + 1 - m_readBuffer.size();
  m_ws.async_read_some(m_readBuffer, room,
                       [self = shared_from_this()](const boost::system::error_code& ec,
                                                   std::size_t) { self->OnRead(ec); });
}

void WebSocketSession::OnRead(const boost::system::error_code& ec) {
  m_reading = false;
  m_will.SetReading(false);
  if (ec) {
    // Closed by the client, timed out, failed by the stream, or dropped: nothing more goes out.
    m_closing = true;
    ApplyWill();
    return;
  }
  m_will.Heard();
  if (m_closing) return;
  // The close handshake discards the rest of an unfinished message.
  if (!m_ws.got_text()) {
    CloseWith(websocket::close_code::unknown_data);
    return;
  }
  if (m_readBuffer.size() > kMaxMessageBytes) {
    CloseWith(websocket::close_code::too_big);
    return;
  }
  if (!m_ws.is_message_done()) {
    // With what the frame being read still declares, a message bound to pass the limit is
    // refused now rather than after waiting for its bytes. (Between frames the stream asks
    // for one byte more than may come; a full buffer is left to the check above.)
    if (m_readBuffer.size() < kMaxMessageBytes &&
        m_readBuffer.size() + m_ws.read_size_hint(1) > kMaxMessageBytes) {
      CloseWith(websocket::close_code::too_big);
      return;
    }
    DoRead();
    return;
  }
  m_lastMessageAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
  m_will.HeardMessage();
  const auto data = m_readBuffer.cdata();
  HandleMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
  m_readBuffer.consume(m_readBuffer.size());
  MaybeRead();
}

void WebSocketSession::HandleMessage(std::string_view text) {
  HandledMessage handled =
      HandleClientMessage(*m_peer, text, m_state->GetOptions().readOnlyPrefixes);
  if (handled.error.empty() && handled.ack) {
    if (m_peer->Mark(++m_lastMarker)) {
      m_outbox.ExpectAck(m_lastMarker, handled.id);
    } else {
      handled.error = EncodeError("the table service is gone", handled.id);
    }
  }
  if (!handled.error.empty()) {
    m_readWaitsForError = true;
    SendReply(std::move(handled.error), true);
    return;
  }
  if (handled.snapshot) SendSnapshot(std::move(*handled.snapshot), handled.id);
  if (handled.will) m_will.Replace(std::move(*handled.will));
  UpdateRoom();
  // Writes faster than the instance's listeners run wait until they catch up, so that their
  // queue stays bounded.
  if (m_peer->PauseForBacklog()) {
    m_readWaitsForBacklog = true;
    // Nothing else may be pending meanwhile to keep the session alive.
    m_pausedSelf = shared_from_this();
  }
}

void WebSocketSession::SendSnapshot(EntryList entries, std::string id) {
  if (m_closing) return;
  m_outbox.PushSnapshot(std::move(entries), std::move(id));
  WriteNext();
}

void WebSocketSession::SendReply(std::string text, bool isError) {
  if (m_closing) return;
  m_outbox.PushReply(std::move(text), isError);
  WriteNext();
}

void WebSocketSession::UpdateRoom() {
  const std::size_t queued = QueuedBytes();
  if (!m_readWaitsForRoom && queued > kMaxQueuedBytes) {
    m_readWaitsForRoom = true;
  } else if (m_readWaitsForRoom && queued <= kMaxQueuedBytes / 2) {
    m_readWaitsForRoom = false;
    m_pastCapAtLastLook = false;
    MaybeRead();
  }
}

void WebSocketSession::NotifyChanges() { JoinWalk(); }

void WebSocketSession::JoinWalk() {
  // Only a weak handle travels: a session in the batch is not kept alive by it.
  if (!m_inBatch.exchange(true, std::memory_order_acq_rel)) m_thread.MarkReady(weak_from_this());
}

void WebSocketSession::NotifyBacklogDrained() {
  net::post(m_executor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->OnBacklogDrained();
  });
}

void WebSocketSession::OnChangesReady(UpdateCache& cache) {
  // Cleared before taking: changes that arrive from here on add the session again.
  m_inBatch.store(false, std::memory_order_release);
  m_changesWaiting = true;
  WriteNext(&cache);
}

void WebSocketSession::OnBacklogDrained() {
  if (!m_readWaitsForBacklog) return;
  m_readWaitsForBacklog = false;
  m_pausedSelf.reset();
  MaybeRead();
}

void WebSocketSession::WriteNext(UpdateCache* cache) {
  if (m_writing || m_closing || !m_peer) return;
  // A ping message goes first, between a snapshot's parts too: its answer is due from its
  // writing on, so it waits behind one message at most.
  if (m_pingDue) {
    static const auto kPing = std::make_shared<const std::string>(EncodePing());
    m_pingDue = false;
    m_outgoingIsPing = true;
    Write(kPing, false);
    return;
  }
  // Other than that, a snapshot's parts follow each other with nothing between them.
  if (m_outbox.SnapshotStarted()) {
    WriteSnapshotPart();
    return;
  }
  if (m_outbox.HasReply()) {
    Outbox::Reply reply = m_outbox.TakeReply();
    Write(std::make_shared<const std::string>(std::move(reply.text)), reply.isError);
    return;
  }
  if (m_outbox.HasSnapshot()) {
    WriteSnapshotPart();
    return;
  }
  if (!m_changesWaiting) return;
  if (!cache) {
    JoinWalk();
    return;
  }
  m_changesWaiting = false;
  TakeChangesAndAcks(*cache);
}

void WebSocketSession::WriteSnapshotPart() {
  Outbox::Snapshot& snapshot = m_outbox.FrontSnapshot();
  const std::vector<EntryUpdate> part = m_peer->ReadEntries(snapshot.entries, kMessagePartBytes);
  const bool more = !snapshot.entries.IsEmpty();
  std::string text =
      snapshot.started ? EncodeUpdate(part, more) : EncodeSnapshot(part, snapshot.id, more);
  snapshot.started = true;
  if (!more) m_outbox.PopSnapshot();
  Write(std::make_shared<const std::string>(std::move(text)), false);
}

void WebSocketSession::TakeChangesAndAcks(UpdateCache& cache) {
  auto changes = m_peer->TakeChanges(kMessagePartBytes);
  // Acks go after the changes that reached the peer before their markers.
  if (m_outbox.ExpectsAcks()) m_outbox.MarkersReturned(m_peer->TakeMarkers());
  if (!changes.empty()) {
    Write(cache.Encode(std::move(changes)), false);
  } else {
    WriteNext(&cache);
  }
}

void WebSocketSession::Write(std::shared_ptr<const std::string> text, bool isError) {
  m_writing = true;
  ++m_writesStarted;
  m_outgoing = std::move(text);
  m_outgoingIsError = isError;
  m_ws.text(true);
  m_ws.async_write(net::buffer(*m_outgoing),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->OnWrite(ec);
                   });
}

void WebSocketSession::OnWrite(const boost::system::error_code& ec) {
  m_writing = false;
  m_outgoing.reset();
  if (ec) {
    DropNow();
    return;
  }
  if (m_closing) {
    if (m_closeCode) StartClose();
    return;
  }
  const bool wasError = m_outgoingIsError;
  if (std::exchange(m_outgoingIsPing, false)) m_will.PingWritten();
  WriteNext();
  UpdateRoom();
  if (wasError && m_readWaitsForError) {
    m_readWaitsForError = false;
    MaybeRead();
  }
}

void WebSocketSession::CloseWith(websocket::close_code code) {
  if (m_closing) return;
  m_closing = true;
  // Nothing more is read from the client: its connection ends here.
  ApplyWill();
  m_closeCode = code;
  // The message being written finishes first.
  DiscardPending();
  if (m_accepted && !m_writing) StartClose();
}

void WebSocketSession::StartClose() {
  const websocket::close_reason reason(*m_closeCode);
  m_closeCode.reset();
  m_ws.async_close(reason, [self = shared_from_this()](const boost::system::error_code&) {});
}

void WebSocketSession::DropNow() {
  m_closing = true;
  m_writeWatch.cancel();
  m_closeCode.reset();
  DiscardPending();
  beast::get_lowest_layer(m_ws).close();
  ApplyWill();
}

void WebSocketSession::PingForKeepAlive() {
  if (m_pinging || m_closing) return;
  m_pinging = true;
  m_ws.async_ping({}, [self = shared_from_this()](const boost::system::error_code&) {
    self->m_pinging = false;
  });
}

void WebSocketSession::PingMessageForKeepAlive() {
  if (m_closing) return;
  m_pingDue = true;
  WriteNext();
}

void WebSocketSession::ApplyWill() {
  std::vector<EntryUpdate> entries = m_will.Take();
  // The client's last write: after every message of its that was read, and checked when it
  // was given, so only the store's limits can refuse it now.
  if (!entries.empty() && m_peer) m_peer->Write(entries);
}

void WebSocketSession::DiscardPending() {
  m_outbox.DiscardPending();
  // Always called by a handler that holds the session.
  m_pausedSelf.reset();
}

}  // namespace korvo::server::detail
