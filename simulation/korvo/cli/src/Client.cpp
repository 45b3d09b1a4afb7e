#include "Client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/status.hpp>
#include <csignal>
#include <sstream>

namespace korvo::cli {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Client::Client(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_signals(m_context, SIGINT, SIGTERM), m_ws(m_context) {
  m_signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    m_interrupted = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().cancel(ignored);
  });
}

bool Client::RunUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::milliseconds> timeout) {
  m_context.restart();
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    while (!done() && m_context.run_one_until(deadline) != 0) {
    }
  } else {
    while (!done() && m_context.run_one() != 0) {
    }
  }
  return done();
}

template <typename Start>
boost::system::error_code Client::Run(Start start,
                                      std::optional<std::chrono::milliseconds> timeout) {
  std::optional<boost::system::error_code> result;
  start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
  if (RunUntil([&result] { return result.has_value(); }, timeout)) return *result;
  boost::system::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().cancel(ignored);
  RunUntil([&result] { return result.has_value(); }, std::nullopt);
  throw NoAnswer();
}

ClientError Client::NoAnswer() const {
  std::ostringstream message;
  message << "no answer from " << m_server << " within " << m_timeout.count() / 1000.0 << " s";
  return ClientError(message.str());
}

std::vector<EntryUpdate> Client::Connect(const server::HostPort& server) {
  const bool bracketed = server.host.find(':') != std::string::npos;
  m_server =
      (bracketed ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);

  tcp::resolver resolver(m_context);
  tcp::resolver::results_type endpoints;
  auto ec = Run(
      [&](auto handler) {
        resolver.async_resolve(server.host, std::to_string(server.port),
                               [&endpoints, handler](const boost::system::error_code& resolved,
                                                     tcp::resolver::results_type results) mutable {
                                 endpoints = std::move(results);
                                 handler(resolved);
                               });
      },
      m_timeout);
  if (ec) throw ClientError("cannot find " + server.host + ": " + ec.message());
  ec = Run([&](auto handler) { beast::get_lowest_layer(m_ws).async_connect(endpoints, handler); },
           m_timeout);
  if (m_interrupted) throw ClientError("interrupted");
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());
  beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ec);

  // Updates of a whole table can be large; the limit only guards against nonsense.
  m_ws.read_message_max(256 * 1024 * 1024);
  websocket::response_type response;
  ec = Run([&](auto handler) { m_ws.async_handshake(response, m_server, "/ws", handler); },
           m_timeout);
  if (m_interrupted) throw ClientError("interrupted");
  if (ec == websocket::error::upgrade_declined) {
    throw ClientError(m_server + " refused the connection: " +
                      std::to_string(response.result_int()) + " " + std::string(response.reason()));
  }
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());

  server::ServerMessage snapshot = server::ParseServerMessage(ReadText(m_timeout));
  if (snapshot.op != "snapshot") {
    throw ClientError(m_server + " sent no snapshot: " + snapshot.message);
  }
  return std::move(snapshot.entries);
}

void Client::Send(const std::string& text) {
  m_ws.text(true);
  const auto ec =
      Run([&](auto handler) { m_ws.async_write(net::buffer(text), handler); }, m_timeout);
  if (m_interrupted) throw ClientError("interrupted");
  if (ec) throw ClientError("lost the connection to " + m_server + ": " + ec.message());
}

std::optional<std::string> Client::Finish() {
  // The server reads a connection's frames in order and answers a refused message before it
  // reads the next frame; so once the pong to this ping arrives, every refusal has too.
  bool closing = false;
  std::optional<boost::system::error_code> closed;
  m_ws.control_callback([this, &closing, &closed](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong || closing) return;
    closing = true;
    m_ws.async_close(websocket::close_code::normal,
                     [&closed](const boost::system::error_code& ec) { closed = ec; });
  });
  auto ec = Run([&](auto handler) { m_ws.async_ping({}, handler); }, m_timeout);
  std::optional<std::string> refusal;
  // Reading ends with an error once the close that the pong started is under way.
  while (!ec) {
    ec = Run([&](auto handler) { m_ws.async_read(m_buffer, handler); }, m_timeout);
    if (ec) break;
    const auto message = server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
    m_buffer.consume(m_buffer.size());
    if (message.op == "error") {
      refusal = message.message;
      break;
    }
  }
  if (closing && !RunUntil([&closed] { return closed.has_value(); }, m_timeout)) {
    throw NoAnswer();
  }
  m_ws.control_callback();
  if (m_interrupted) throw ClientError("interrupted");
  if (refusal) {
    if (!closing) Close();
    return refusal;
  }
  if (!closed || *closed) {
    throw ClientError("lost the connection to " + m_server + ": " +
                      (closed ? *closed : ec).message());
  }
  return std::nullopt;
}

void Client::Close() {
  // Best effort: the work is done, only the goodbye may fail.
  try {
    Run([&](auto handler) { m_ws.async_close(websocket::close_code::normal, handler); }, m_timeout);
  } catch (const ClientError&) {
  }
}

std::optional<server::ServerMessage> Client::Next() {
  if (m_interrupted) return std::nullopt;
  const auto ec = Run([&](auto handler) { m_ws.async_read(m_buffer, handler); }, std::nullopt);
  if (m_interrupted) return std::nullopt;
  if (ec == websocket::error::closed) throw ClientError(m_server + " closed the connection");
  if (ec) throw ClientError("lost the connection to " + m_server + ": " + ec.message());
  auto message = server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
  m_buffer.consume(m_buffer.size());
  return message;
}

std::string Client::ReadText(std::optional<std::chrono::milliseconds> timeout) {
  const auto ec = Run([&](auto handler) { m_ws.async_read(m_buffer, handler); }, timeout);
  if (m_interrupted) throw ClientError("interrupted");
  if (ec) throw ClientError("lost the connection to " + m_server + ": " + ec.message());
  std::string text = beast::buffers_to_string(m_buffer.cdata());
  m_buffer.consume(m_buffer.size());
  return text;
}

}  // namespace korvo::cli
