// A blocking Beast WebSocket client for the benchmarks, the same for the server measured and
// for its baseline.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class BenchClient {
 public:
  explicit BenchClient(std::uint16_t port);

  void Send(std::string_view text);
  // Blocks until the next message arrives.
  std::string_view Receive();

 private:
  boost::asio::io_context m_context;
  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  boost::beast::flat_buffer m_buffer;
};

}  // namespace bench
