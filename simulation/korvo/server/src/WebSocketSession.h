// One WebSocket connection, one korvo::Peer. Everything runs on the connection's thread:
// reading and applying the client's messages, and writing the snapshot, the updates and the
// error messages, one write in flight at a time with the rest queued.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SharedState.h"
#include "korvo/Peer.h"

namespace korvo::server::detail {

class WebSocketSession : public Session, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream&& stream, std::shared_ptr<SharedState> state,
                   ConnectionSlot slot);
  ~WebSocketSession() override;

  // Completes the upgrade that `request` asked for.
  void Run(boost::beast::http::request<boost::beast::http::string_body> request);
  void Close() override;

 private:
  struct Outgoing {
    std::string text;
    // An error message: reading the client's next message waits until it is written, so
    // that a client never has more than one refusal queued and its replies keep their order.
    bool resumesReading = false;
  };

  void OnAccept(const boost::system::error_code& ec);
  void DoRead();
  void OnRead(const boost::system::error_code& ec);
  // Applies one complete client message and queues what it is answered with.
  void HandleMessage(std::string_view text);
  // Called through ChangesReady on the writer's thread: posts TakePendingChanges once.
  void NotifyChanges();
  void TakePendingChanges();
  void Send(std::string text, bool resumesReading);
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec);
  // Closes with a close frame once the message being written is out.
  void CloseWith(boost::beast::websocket::close_code code);
  void StartClose();
  // Closes the socket at once.
  void Drop();

  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  // The connection's executor, copied once so that NotifyChanges can post to it from any
  // thread without touching m_ws.
  const boost::asio::any_io_executor m_executor;
  std::shared_ptr<SharedState> m_state;
  ConnectionSlot m_slot;
  boost::beast::flat_buffer m_readBuffer;
  std::deque<Outgoing> m_queue;   // front() is being written while m_writing
  std::size_t m_unsentBytes = 0;  // queued behind the message being written
  bool m_writing = false;
  bool m_readWaitsForWrite = false;
  bool m_closing = false;
  std::optional<boost::beast::websocket::close_code> m_closeCode;  // to send once m_writing ends
  std::atomic<bool> m_changesPosted{false};
  // Acks due once their markers come back (Peer::Mark), in the order they were asked for:
  // the marker and the id to answer with.
  std::deque<std::pair<std::uint64_t, std::string>> m_acks;
  std::uint64_t m_lastMarker = 0;
  // Last member: destroyed first, so ChangesReady is never running once the rest goes.
  std::unique_ptr<Peer> m_peer;
};

}  // namespace korvo::server::detail
