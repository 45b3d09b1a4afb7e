#include "Client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/status.hpp>
#include <csignal>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Format.h"

namespace korvo::cli {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// How long a close may take once the command is over, before the socket is just dropped.
constexpr std::chrono::seconds kCloseGrace{1};

// A name being resolved on a thread of its own. The thread fills in the outcome and wakes
// the client, unless the client stopped waiting first (then `wake` is empty).
struct Resolution {
  std::mutex mutex;
  std::function<void()> wake;
  bool done = false;
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
};

}  // namespace

Client::Client() : m_signals(m_context, SIGINT, SIGTERM), m_ws(m_context), m_linger(m_context) {
  m_signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) m_interrupted = true;
  });
}

Client::~Client() = default;

void Client::RunUntil(const std::function<bool()>& done,
                      std::optional<Clock::time_point> deadline) {
  m_context.restart();
  if (deadline) {
    while (!done() && m_context.run_one_until(*deadline) != 0) {
    }
  } else {
    while (!done() && m_context.run_one() != 0) {
    }
  }
}

template <typename Start>
boost::system::error_code Client::Run(Start start, Clock::time_point deadline,
                                      std::string_view failing) {
  std::optional<boost::system::error_code> result;
  start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
  RunUntil([&] { return result.has_value() || m_interrupted; }, deadline);
  if (result) return *result;
  // Cancelled operations complete at once; their handlers refer to `result`.
  beast::get_lowest_layer(m_ws).cancel();
  RunUntil([&result] { return result.has_value(); }, std::nullopt);
  m_open = false;
  if (m_interrupted) throw ClientError("interrupted");
  throw NoAnswer(std::string(failing) + ": no answer");
}

ClientError Client::NoAnswer(std::string_view doing) const {
  std::ostringstream message;
  const auto elapsed = std::chrono::duration<double>(Clock::now() - m_start);
  message << doing << " within " << std::round(elapsed.count() * 10) / 10 << " s";
  return ClientError(message.str());
}

std::vector<tcp::endpoint> Client::Resolve(const server::HostPort& server,
                                           Clock::time_point deadline) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(server.host, ec);
  if (!ec) return {tcp::endpoint(address, server.port)};

  // Asio resolves names on a hidden thread that cannot be interrupted, and destroying the
  // context waits for it. A thread of our own can be left behind when the deadline passes or
  // a signal arrives: the command ends at once, and the thread with the process.
  auto resolution = std::make_shared<Resolution>();
  resolution->wake = [this] { net::post(m_context, [] {}); };
  std::thread([resolution, host = server.host, port = std::to_string(server.port)] {
    net::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code error;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolver.resolve(host, port, error)) {
      endpoints.push_back(entry.endpoint());
    }
    const std::lock_guard lock(resolution->mutex);
    resolution->done = true;
    resolution->error = error;
    resolution->endpoints = std::move(endpoints);
    if (resolution->wake) resolution->wake();
  }).detach();

  const auto resolved = [&resolution] {
    const std::lock_guard lock(resolution->mutex);
    return resolution->done;
  };
  RunUntil([&] { return m_interrupted || resolved(); }, deadline);
  const std::lock_guard lock(resolution->mutex);
  resolution->wake = nullptr;
  if (!resolution->done) {
    if (m_interrupted) throw ClientError("interrupted");
    throw NoAnswer("cannot find " + server.host + ": no answer");
  }
  if (resolution->error) {
    throw ClientError("cannot find " + server.host + ": " + resolution->error.message());
  }
  return std::move(resolution->endpoints);
}

std::vector<EntryUpdate> Client::Connect(const server::HostPort& server,
                                         Clock::time_point deadline) {
  const bool bracketed = server.host.find(':') != std::string::npos;
  m_server =
      (bracketed ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);

  const auto endpoints = Resolve(server, deadline);
  const std::string connecting = "cannot connect to " + m_server;
  auto ec =
      Run([&](auto handler) { beast::get_lowest_layer(m_ws).async_connect(endpoints, handler); },
          deadline, connecting);
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());
  beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ec);

  // Updates of a whole table can be large; the limit only guards against nonsense.
  m_ws.read_message_max(256 * 1024 * 1024);
  websocket::response_type response;
  ec = Run([&](auto handler) { m_ws.async_handshake(response, m_server, "/ws", handler); },
           deadline, connecting);
  if (ec == websocket::error::upgrade_declined) {
    throw ClientError(m_server +
                      " refused the connection: " + std::to_string(response.result_int()) + " " +
                      EscapeText(std::string(response.reason())));
  }
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());
  m_open = true;

  const auto readMessage = [&] {
    const auto readEc = Run([&](auto handler) { m_ws.async_read(m_buffer, handler); }, deadline,
                            m_server + " sent no snapshot");
    if (readEc) {
      throw ClientError("lost the connection to " + m_server + ": " + readEc.message());
    }
    server::ServerMessage message =
        server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
    m_buffer.consume(m_buffer.size());
    return message;
  };
  server::ServerMessage snapshot = readMessage();
  if (snapshot.op != "snapshot") {
    throw ClientError(m_server + " sent no snapshot: " + EscapeText(snapshot.message));
  }
  m_version = snapshot.version;
  // A large snapshot comes in parts, the later ones as updates; together they are sorted.
  for (bool more = snapshot.more; more;) {
    server::ServerMessage part = readMessage();
    if (part.op != "update") {
      throw ClientError(m_server + " sent no rest of its snapshot: " + EscapeText(part.message));
    }
    std::move(part.entries.begin(), part.entries.end(), std::back_inserter(snapshot.entries));
    more = part.more;
  }
  return std::move(snapshot.entries);
}

void Client::Send(const std::string& text, Clock::time_point deadline) {
  m_ws.text(true);
  const auto ec = Run([&](auto handler) { m_ws.async_write(net::buffer(text), handler); }, deadline,
                      "cannot send to " + m_server);
  if (ec) throw ClientError("lost the connection to " + m_server + ": " + ec.message());
}

void Client::Ping(std::chrono::milliseconds linger, Clock::time_point deadline) {
  m_ws.control_callback([this, linger](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong || m_lingerArmed) return;
    m_lingerArmed = true;
    m_linger.expires_after(linger);
    m_linger.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) m_lingerOver = true;
    });
  });
  const auto ec = Run([&](auto handler) { m_ws.async_ping({}, handler); }, deadline,
                      "cannot send to " + m_server);
  if (ec) throw ClientError("lost the connection to " + m_server + ": " + ec.message());
}

Client::Ending Client::Read(std::optional<Clock::time_point> deadline,
                            const std::function<bool(const server::ServerMessage&)>& handle) {
  for (;;) {
    std::optional<boost::system::error_code> read;
    m_ws.async_read(m_buffer,
                    [&read](const boost::system::error_code& ec, std::size_t) { read = ec; });
    RunUntil([&] { return read.has_value() || m_interrupted || m_lingerOver; }, deadline);
    if (!read) {
      // Closing completes the pending read too; both handlers refer to this frame.
      std::optional<boost::system::error_code> closed;
      m_ws.async_close(websocket::close_code::normal,
                       [&closed](const boost::system::error_code& ec) { closed = ec; });
      RunUntil([&] { return read && closed; }, Clock::now() + kCloseGrace);
      if (!read || !closed) beast::get_lowest_layer(m_ws).cancel();
      RunUntil([&] { return read && closed; }, std::nullopt);
      m_open = false;
      if (m_interrupted) return Ending::kInterrupted;
      return m_lingerOver ? Ending::kDone : Ending::kTimedOut;
    }
    if (*read == websocket::error::closed) {
      m_open = false;
      throw ClientError(m_server + " closed the connection");
    }
    if (*read) {
      m_open = false;
      throw ClientError("lost the connection to " + m_server + ": " + read->message());
    }
    const auto message = server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
    m_buffer.consume(m_buffer.size());
    if (handle(message)) {
      Close();
      return Ending::kDone;
    }
  }
}

void Client::Close() {
  if (!m_open) return;
  // Best effort: the work is done, only the goodbye may fail.
  try {
    Run([&](auto handler) { m_ws.async_close(websocket::close_code::normal, handler); },
        Clock::now() + kCloseGrace, "closing");
  } catch (const ClientError&) {
  }
  m_open = false;
}

}  // namespace korvo::cli
