/*
 * Connects a blocking WebSocket client to a loopback port and exchanges whole text messages with
 * the server.
 */
#include "BenchClient.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bench {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

BenchClient::BenchClient(std::uint16_t port) : m_ws(m_context) {
  beast::get_lowest_layer(m_ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true));
  m_ws.auto_fragment(false);
  // Zero lifts the limit on the size of a received message.
  m_ws.read_message_max(0);
  m_ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  m_ws.text(true);
}

void BenchClient::Send(std::string_view text) { m_ws.write(net::buffer(text)); }

std::string_view BenchClient::Receive() {
  // Drops the previous message, so a view returned earlier is invalid from here on.
  m_buffer.consume(m_buffer.size());
  m_ws.read(m_buffer);
  return {static_cast<const char*>(m_buffer.cdata().data()), m_buffer.size()};
}

}  // namespace bench
