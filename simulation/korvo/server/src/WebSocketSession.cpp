#include "WebSocketSession.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string_view>

#include "korvo/server/Protocol.h"

namespace korvo::server::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {
// How long the opening and closing handshakes may take.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, std::shared_ptr<SharedState> state,
                                   ConnectionSlot slot)
    : m_ws(std::move(stream)),
      m_executor(m_ws.get_executor()),
      m_state(std::move(state)),
      m_slot(std::move(slot)) {}

WebSocketSession::~WebSocketSession() {
  m_peer.reset();
  m_state->RemoveSession(this);
}

void WebSocketSession::Run(beast::http::request<beast::http::string_body> request) {
  if (!m_state->AddSession(this, weak_from_this())) return;
  // Idle clients are fine; only the handshakes are timed.
  m_ws.set_option(
      websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  // The message limit is checked here rather than by the stream: the stream's own check
  // drops the connection so abruptly that the client may never see the close code.
  m_ws.read_message_max(0);
  m_ws.auto_fragment(false);
  m_ws.async_accept(request, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->OnAccept(ec);
  });
}

void WebSocketSession::Close() {
  net::post(m_executor, [self = shared_from_this()] { self->Drop(); });
}

void WebSocketSession::OnAccept(const boost::system::error_code& ec) {
  if (ec || m_closing) return;
  m_peer = std::make_unique<Peer>(m_state->GetInstance(), [this] { NotifyChanges(); });
  // Posted notifications run after this handler, so the snapshot goes out first.
  Send(EncodeSnapshot(m_peer->TakeSnapshot()), false);
  DoRead();
}

void WebSocketSession::DoRead() {
  // At most one byte past the limit, so that an oversized message is seen as such.
  const std::size_t room = kMaxMessageBytes + 1 - m_readBuffer.size();
  m_ws.async_read_some(m_readBuffer, room,
                       [self = shared_from_this()](const boost::system::error_code& ec,
                                                   std::size_t) { self->OnRead(ec); });
}

void WebSocketSession::OnRead(const boost::system::error_code& ec) {
  if (ec) {
    // Closed by the client, failed by the stream, or dropped: nothing more goes out.
    m_closing = true;
    return;
  }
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
    DoRead();
    return;
  }
  const auto data = m_readBuffer.cdata();
  HandleMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
  m_readBuffer.consume(m_readBuffer.size());
  if (!m_readWaitsForWrite) DoRead();
}

void WebSocketSession::HandleMessage(std::string_view text) {
  HandledMessage handled =
      HandleClientMessage(*m_peer, text, m_state->GetOptions().readOnlyPrefixes);
  if (handled.error.empty() && handled.ack) {
    if (m_peer->Mark(++m_lastMarker)) {
      m_acks.emplace_back(m_lastMarker, handled.id);
    } else {
      handled.error = EncodeError("the table service is gone", handled.id);
    }
  }
  if (!handled.error.empty()) {
    m_readWaitsForWrite = true;
    Send(std::move(handled.error), true);
    return;
  }
  if (handled.snapshot) Send(EncodeSnapshot(*handled.snapshot, handled.id), false);
}

void WebSocketSession::NotifyChanges() {
  if (m_changesPosted.exchange(true, std::memory_order_acq_rel)) return;
  // Only a weak handle travels: a pending notification does not keep the session alive.
  net::post(m_executor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TakePendingChanges();
  });
}

void WebSocketSession::TakePendingChanges() {
  // Cleared before taking: changes that arrive from here on post again.
  m_changesPosted.store(false, std::memory_order_release);
  if (m_closing) return;
  auto changes = m_peer->TakeChanges();
  if (!changes.empty()) Send(EncodeUpdate(changes), false);
  // After the changes: every update that reached the peer before a marker goes out first.
  for (std::uint64_t marker : m_peer->TakeMarkers()) {
    while (!m_acks.empty() && m_acks.front().first <= marker) {
      if (m_acks.front().first == marker) Send(EncodeAck(m_acks.front().second), false);
      m_acks.pop_front();
    }
  }
}

void WebSocketSession::Send(std::string text, bool resumesReading) {
  if (m_closing) return;
  if (m_writing) {
    m_unsentBytes += text.size();
    m_queue.push_back(Outgoing{std::move(text), resumesReading});
    // A client that does not keep up is dropped rather than buffered without bound.
    if (m_unsentBytes > kMaxUnsentBytes) Drop();
    return;
  }
  m_queue.push_back(Outgoing{std::move(text), resumesReading});
  DoWrite();
}

void WebSocketSession::DoWrite() {
  m_writing = true;
  m_ws.text(true);
  m_ws.async_write(net::buffer(m_queue.front().text),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->OnWrite(ec);
                   });
}

void WebSocketSession::OnWrite(const boost::system::error_code& ec) {
  m_writing = false;
  if (ec) {
    Drop();
    return;
  }
  const bool resumesReading = m_queue.front().resumesReading;
  m_queue.pop_front();
  if (m_closing) {
    if (m_closeCode) StartClose();
    return;
  }
  if (!m_queue.empty()) {
    m_unsentBytes -= m_queue.front().text.size();
    DoWrite();
  }
  if (resumesReading && m_readWaitsForWrite) {
    m_readWaitsForWrite = false;
    DoRead();
  }
}

void WebSocketSession::CloseWith(websocket::close_code code) {
  if (m_closing) return;
  m_closing = true;
  m_closeCode = code;
  // Queued messages are dropped; the one being written finishes first.
  if (m_writing) {
    m_queue.erase(m_queue.begin() + 1, m_queue.end());
  } else {
    m_queue.clear();
    StartClose();
  }
  m_unsentBytes = 0;
}

void WebSocketSession::StartClose() {
  const websocket::close_reason reason(*m_closeCode);
  m_closeCode.reset();
  m_ws.async_close(reason, [self = shared_from_this()](const boost::system::error_code&) {});
}

void WebSocketSession::Drop() {
  m_closing = true;
  m_closeCode.reset();
  if (m_writing) {
    m_queue.erase(m_queue.begin() + 1, m_queue.end());
  } else {
    m_queue.clear();
  }
  m_unsentBytes = 0;
  beast::get_lowest_layer(m_ws).close();
}

}  // namespace korvo::server::detail
