// A Beast client for the server tests: every operation is bounded by a timeout.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvo/server/Protocol.h"

namespace korvo::server::testing {

inline constexpr std::chrono::milliseconds kTimeout{5000};

class TestClient {
 public:
  TestClient();
  // With `receiveBuffer`, the socket's receive buffer is that small, so that what the client
  // does not read backs up into the server soon.
  explicit TestClient(int receiveBuffer);

  // Connects to 127.0.0.1:`port` and upgrades at `target`; `origin`, if given, is sent as the
  // Origin header. On a refused upgrade the error is websocket::error::upgrade_declined and
  // UpgradeStatus() tells the HTTP status.
  boost::system::error_code Connect(std::uint16_t port, std::optional<std::string> origin = {},
                                    std::string target = "/ws");
  boost::beast::http::status UpgradeStatus() const { return m_response.result(); }

  // net::error::timed_out if the message cannot be written within `timeout` (the server reads
  // nothing more, say); the client is of no use after that.
  boost::system::error_code Send(std::string_view text,
                                 std::chrono::milliseconds timeout = kTimeout);
  // The close handshake, as a polite client ends.
  boost::system::error_code Close();
  boost::system::error_code SendBinary(std::string_view data);

  struct Received {
    boost::system::error_code ec;
    std::string text;
  };
  // The next message; net::error::timed_out if none comes within `timeout`.
  Received Read(std::chrono::milliseconds timeout = kTimeout);
  // The next message, parsed; an empty op with the cause in `message` on failure.
  ServerMessage ReadMessage(std::chrono::milliseconds timeout = kTimeout);

  // Reads and drops raw bytes until the server ends the TCP connection (net::error::eof or
  // connection_reset) or `timeout` passes (net::error::timed_out); works after a failed Send.
  boost::system::error_code WaitForEnd(std::chrono::milliseconds timeout = kTimeout);

  // The close frame's reason once a read has returned websocket::error::closed.
  boost::beast::websocket::close_reason CloseReason() const { return m_ws.reason(); }

  boost::beast::tcp_stream& Stream() { return boost::beast::get_lowest_layer(m_ws); }

 private:
  // Starts an asynchronous operation and runs it to completion or until `timeout`.
  template <typename Start>
  boost::system::error_code Run(Start start, std::chrono::milliseconds timeout);

  boost::asio::io_context m_context;
  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  boost::beast::websocket::response_type m_response;
  boost::beast::flat_buffer m_buffer;
};

// One HTTP request on a connection of its own.
boost::beast::http::response<boost::beast::http::string_body> HttpRequest(
    std::uint16_t port, boost::beast::http::verb method, std::string target,
    const std::map<std::string, std::string>& headers = {});

// A plain connection to 127.0.0.1 that sends bytes as they are given; every operation is
// bounded by a timeout.
class RawConnection {
 public:
  // Connects; throws on failure.
  explicit RawConnection(std::uint16_t port);

  // Sends `request` and reads one response; throws when none comes (the connection is reset,
  // for instance).
  boost::beast::http::response<boost::beast::http::string_body> Exchange(std::string_view request);
  // Sends `bytes` and waits for nothing else.
  void Send(std::string_view bytes);
  // Reads and drops what arrives until the server closes the connection (net::error::eof) or
  // `timeout` passes (net::error::timed_out).
  boost::system::error_code WaitForClose(std::chrono::milliseconds timeout = kTimeout);

 private:
  boost::asio::io_context m_context;
  boost::beast::tcp_stream m_stream;
  boost::beast::flat_buffer m_buffer;
};

// Sends `request` as it is (any bytes) on a connection of its own and reads one response.
// Throws when none comes.
boost::beast::http::response<boost::beast::http::string_body> RawHttpRequest(
    std::uint16_t port, std::string_view request);

// A plain TCP connection to 127.0.0.1:`port`; throws on failure.
boost::asio::ip::tcp::socket ConnectTcp(boost::asio::io_context& context, std::uint16_t port);

// The last value each key received in `message` (snapshot or update).
std::map<std::string, std::shared_ptr<Value>> ByKey(const ServerMessage& message);

}  // namespace korvo::server::testing
