// The command line's connection to a server: connect, send, read what the server sends.
// Every step ends by its deadline, the close included, and SIGINT or SIGTERM (Ctrl-C) ends
// any step at once, name resolution included: a server that stops answering, or never
// finishes a close it started, only loses its connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace korvo::cli {

using Clock = std::chrono::steady_clock;

// A failed connection, a server that broke off, a deadline passed or an interruption;
// what() says what happened.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  // How Read ended.
  enum class Ending { kDone, kTimedOut, kInterrupted };

  // `token`, when not empty, goes with the upgrade as "Authorization: Bearer".
  explicit Client(std::string token = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves, connects, upgrades and reads the snapshot, all before `deadline`. While nothing
  // listens there yet (a host starting) or every slot is taken, tries again until then.
  std::vector<EntryUpdate> Connect(const server::HostPort& server, Clock::time_point deadline);

  void Send(const std::string& text, Clock::time_point deadline);

  // Reads messages and hands each to `handle` until it returns true (then ends as done), the
  // deadline passes (none: no limit) or SIGINT/SIGTERM arrives; then closes the connection
  // within what is left of the deadline, unless `keepOpen` and it ended as done. A message
  // the server sends that is not valid protocol reaches `handle` with an empty op and the
  // reason in `message`.
  Ending Read(std::optional<Clock::time_point> deadline,
              const std::function<bool(const server::ServerMessage&)>& handle,
              bool keepOpen = false);

  // Closes the connection: politely as far as the server answers by `deadline` (and within a
  // second, or at once after a signal), then by closing the socket.
  void Close(std::optional<Clock::time_point> deadline = std::nullopt);

  // Waits `delay` (or until the deadline or a signal); false if the deadline or a signal
  // came first. Nothing is read meanwhile.
  bool Pause(std::chrono::milliseconds delay, Clock::time_point deadline);

  // "host:port" of the server, escaped, for messages.
  const std::string& Server() const { return m_server; }
  // Whether SIGINT or SIGTERM has arrived.
  bool Interrupted() const { return m_interrupted; }

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  // What an asynchronous operation's handler fills in. Shared with the handler, so that a
  // handler that runs after its step was given up touches nothing of the step.
  using Outcome = std::shared_ptr<std::optional<boost::system::error_code>>;

  // Starts an asynchronous operation and runs the context until it completes. When the
  // deadline passes or a signal arrives first, gives the connection up and throws
  // ClientError, saying `failing` ("cannot connect to ...") and how long it waited.
  template <typename Start>
  boost::system::error_code Run(Start start, Clock::time_point deadline, std::string_view failing);
  // Runs the context until `done` holds, the deadline passes or a signal arrives.
  void RunUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);
  // Closes the socket outright: every operation on it ends, and nothing waits for them.
  void GiveUp();
  // A new stream for a connection attempt.
  void NewStream();
  std::vector<boost::asio::ip::tcp::endpoint> Resolve(const server::HostPort& server,
                                                      Clock::time_point deadline);
  // One attempt to connect and upgrade; false if it was refused in a way worth another try,
  // with `refused` saying how.
  bool TryConnect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                  Clock::time_point deadline, std::string& refused);
  ClientError NoAnswer(std::string_view doing) const;

  Clock::time_point m_start = Clock::now();
  std::string m_token;
  std::string m_server;      // escaped, for messages
  std::string m_hostHeader;  // as the upgrade names the server
  boost::asio::io_context m_context;
  boost::asio::signal_set m_signals;
  bool m_interrupted = false;
  std::unique_ptr<Stream> m_ws;
  boost::beast::flat_buffer m_buffer;
  bool m_open = false;  // upgraded and not yet closed
};

}  // namespace korvo::cli
