// The command line's connection to a server: connect, send, wait for the server to have
// handled what was sent, read what it sends. Every step but Next is bounded by a timeout.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace korvo::cli {

// A failed connection or a server that broke off; what() says what happened.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);

  // Connects, upgrades and reads the snapshot.
  std::vector<EntryUpdate> Connect(const server::HostPort& server);

  void Send(const std::string& text);

  // Waits until the server has handled every message sent so far, then closes. Returns the
  // first error message the server sent back meanwhile, if any.
  std::optional<std::string> Finish();

  // Closes the connection, as far as the server answers.
  void Close();

  // The next message from the server, waiting as long as it takes; nothing once SIGINT or
  // SIGTERM has arrived.
  std::optional<server::ServerMessage> Next();

 private:
  // Starts an asynchronous operation and runs the context until it completes; throws
  // ClientError when `timeout` passes first (no timeout: wait until interrupted).
  template <typename Start>
  boost::system::error_code Run(Start start, std::optional<std::chrono::milliseconds> timeout);
  // Runs the context until `done` holds or `timeout` passes; returns `done()`.
  bool RunUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> timeout);
  ClientError NoAnswer() const;
  std::string ReadText(std::optional<std::chrono::milliseconds> timeout);

  const std::chrono::milliseconds m_timeout;
  std::string m_server;  // "host:port", for messages
  boost::asio::io_context m_context;
  boost::asio::signal_set m_signals;
  bool m_interrupted = false;
  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  boost::beast::flat_buffer m_buffer;
};

}  // namespace korvo::cli
