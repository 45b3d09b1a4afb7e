#include "Client.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cmath>
#include <csignal>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "Format.h"

namespace korvo::cli {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// How long a close may take once the command is over, before the socket is just closed.
constexpr std::chrono::seconds kCloseGrace{1};
// The same once a signal asked to stop: at once, as far as a person can tell.
constexpr std::chrono::milliseconds kInterruptedCloseGrace{200};
// Waits between attempts to connect to a server that refuses for now; the last one repeats.
constexpr std::chrono::milliseconds kRetryDelays[] = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(250)};

// A name being resolved on a thread of its own. The thread fills in the outcome and wakes
// the client, unless the client stopped waiting first (then `wake` is empty).
struct Resolution {
  std::mutex mutex;
  std::function<void()> wake;
  bool done = false;
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
};

// Why a server closed the connection, as it said: " (close code 1013: try again later)" for
// a client evicted to make room; nothing when it gave no code.
std::string CloseReasonText(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "";
  std::string text = " (close code " + std::to_string(reason.code);
  if (!reason.reason.empty()) {
    text += ": " + EscapeText(std::string_view(reason.reason.data(), reason.reason.size()));
  }
  return text + ")";
}

}  // namespace

Client::Client(std::string token)
    : m_token(std::move(token)), m_signals(m_context, SIGINT, SIGTERM) {
  m_signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) m_interrupted = true;
  });
  NewStream();
}

Client::~Client() = default;

void Client::NewStream() {
  m_ws = std::make_unique<Stream>(m_context);
  // Updates of a whole table can be large; the limit only guards against nonsense.
  m_ws->read_message_max(256 * 1024 * 1024);
  if (!m_token.empty()) {
    m_ws->set_option(
        websocket::stream_base::decorator([token = m_token](websocket::request_type& request) {
          request.set(http::field::authorization, "Bearer " + token);
        }));
  }
}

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

void Client::GiveUp() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*m_ws).socket().close(ignored);
  m_open = false;
}

template <typename Start>
boost::system::error_code Client::Run(Start start, Clock::time_point deadline,
                                      std::string_view failing) {
  const Outcome result = std::make_shared<std::optional<boost::system::error_code>>();
  start([result](const boost::system::error_code& ec, auto&&...) { *result = ec; });
  RunUntil([&] { return result->has_value() || m_interrupted; }, deadline);
  if (*result) return **result;
  GiveUp();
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
  const std::string name = EscapeText(server.host);
  if (!resolution->done) {
    if (m_interrupted) throw ClientError("interrupted");
    throw NoAnswer("cannot find " + name + ": no answer");
  }
  if (resolution->error) {
    throw ClientError("cannot find " + name + ": " + resolution->error.message());
  }
  return std::move(resolution->endpoints);
}

bool Client::Pause(std::chrono::milliseconds delay, Clock::time_point deadline) {
  if (Clock::now() + delay >= deadline) return false;
  net::steady_timer timer(m_context, delay);
  const Outcome waited = std::make_shared<std::optional<boost::system::error_code>>();
  timer.async_wait([waited](const boost::system::error_code& ec) { *waited = ec; });
  RunUntil([&] { return waited->has_value() || m_interrupted; }, deadline);
  if (!*waited) {
    timer.cancel();
    RunUntil([&] { return waited->has_value(); }, std::nullopt);
  }
  return !m_interrupted;
}

bool Client::TryConnect(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline,
                        std::string& refused) {
  const std::string connecting = "cannot connect to " + m_server;
  auto ec =
      Run([&](auto handler) { beast::get_lowest_layer(*m_ws).async_connect(endpoints, handler); },
          deadline, connecting);
  if (ec == net::error::connection_refused) {
    refused = "cannot connect to " + m_server + ": " + ec.message();
    return false;
  }
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());
  beast::get_lowest_layer(*m_ws).socket().set_option(tcp::no_delay(true), ec);

  websocket::response_type response;
  ec = Run([&](auto handler) { m_ws->async_handshake(response, m_hostHeader, "/ws", handler); },
           deadline, connecting);
  if (ec == websocket::error::upgrade_declined) {
    std::string reason = m_server +
                         " refused the connection: " + std::to_string(response.result_int()) + " " +
                         EscapeText(std::string(response.reason()));
    if (response.result() == http::status::unauthorized) {
      reason += m_token.empty() ? " (it wants its token: --token or KORVO_TOKEN)"
                                : " (the token given is not its token)";
    }
    if (response.result() != http::status::service_unavailable) throw ClientError(reason);
    refused = reason;
    return false;
  }
  if (ec) throw ClientError("cannot connect to " + m_server + ": " + ec.message());
  return true;
}

std::vector<EntryUpdate> Client::Connect(const server::HostPort& server,
                                         Clock::time_point deadline) {
  const bool bracketed = server.host.find(':') != std::string::npos;
  m_hostHeader =
      (bracketed ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
  m_server = EscapeText(m_hostHeader);

  const auto endpoints = Resolve(server, deadline);
  // A host that is starting refuses connections until it listens: tried again until the
  // deadline, so that a script can start the host and go on at once.
  for (std::size_t attempt = 0;; ++attempt) {
    std::string refused;
    if (TryConnect(endpoints, deadline, refused)) break;
    const auto delay = kRetryDelays[std::min(attempt, std::size(kRetryDelays) - 1)];
    GiveUp();
    if (!Pause(delay, deadline)) {
      if (m_interrupted) throw ClientError("interrupted");
      std::ostringstream message;
      message << refused << " (tried for "
              << std::round(std::chrono::duration<double>(Clock::now() - m_start).count() * 10) / 10
              << " s)";
      throw ClientError(message.str());
    }
    NewStream();
  }
  m_open = true;

  const auto readMessage = [&] {
    const auto readEc = Run([&](auto handler) { m_ws->async_read(m_buffer, handler); }, deadline,
                            m_server + " sent no snapshot");
    if (readEc) {
      GiveUp();
      throw ClientError("lost the connection to " + m_server + ": " + readEc.message());
    }
    server::ServerMessage message =
        server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
    m_buffer.consume(m_buffer.size());
    return message;
  };
  server::ServerMessage snapshot = readMessage();
  if (snapshot.op != "snapshot") {
    GiveUp();
    throw ClientError(m_server + " sent no snapshot: " + EscapeText(snapshot.message));
  }
  // Without acks a write's answer could not be told from a silent server.
  if (snapshot.version.empty()) {
    GiveUp();
    throw ClientError(m_server + " speaks protocol 1.0; korvo needs 1.1 (acks)");
  }
  // A large snapshot comes in parts, the later ones as updates; together they are sorted.
  for (bool more = snapshot.more; more;) {
    server::ServerMessage part = readMessage();
    if (part.op != "update") {
      GiveUp();
      throw ClientError(m_server + " sent no rest of its snapshot: " + EscapeText(part.message));
    }
    std::move(part.entries.begin(), part.entries.end(), std::back_inserter(snapshot.entries));
    more = part.more;
  }
  return std::move(snapshot.entries);
}

void Client::Send(const std::string& text, Clock::time_point deadline) {
  m_ws->text(true);
  const auto ec = Run([&](auto handler) { m_ws->async_write(net::buffer(text), handler); },
                      deadline, "cannot send to " + m_server);
  if (ec) {
    GiveUp();
    throw ClientError("lost the connection to " + m_server + ": " + ec.message());
  }
}

Client::Ending Client::Read(std::optional<Clock::time_point> deadline,
                            const std::function<bool(const server::ServerMessage&)>& handle,
                            bool keepOpen) {
  for (;;) {
    const Outcome read = std::make_shared<std::optional<boost::system::error_code>>();
    m_ws->async_read(m_buffer,
                     [read](const boost::system::error_code& ec, std::size_t) { *read = ec; });
    RunUntil([&] { return read->has_value() || m_interrupted; }, deadline);
    if (!*read) {
      // Closing completes the pending read too; a server that does not answer the close in
      // time loses its connection.
      const Ending ending = m_interrupted ? Ending::kInterrupted : Ending::kTimedOut;
      Close(deadline);
      return ending;
    }
    if (**read == websocket::error::closed) {
      m_open = false;
      throw ClientError(m_server + " closed the connection" + CloseReasonText(m_ws->reason()));
    }
    if (**read) {
      // A bad frame, a reset: the stream may be waiting for a close that never comes.
      GiveUp();
      throw ClientError("lost the connection to " + m_server + ": " + read->value().message());
    }
    const auto message = server::ParseServerMessage(beast::buffers_to_string(m_buffer.cdata()));
    m_buffer.consume(m_buffer.size());
    if (handle(message)) {
      if (!keepOpen) Close(deadline);
      return Ending::kDone;
    }
  }
}

void Client::Close(std::optional<Clock::time_point> deadline) {
  if (!m_open) return;
  // Best effort: the work is done, only the goodbye may fail.
  auto limit = Clock::now() +
               (m_interrupted ? std::chrono::duration_cast<Clock::duration>(kInterruptedCloseGrace)
                              : std::chrono::duration_cast<Clock::duration>(kCloseGrace));
  if (deadline) limit = std::min(limit, *deadline);
  const bool interrupted = m_interrupted;
  const Outcome closed = std::make_shared<std::optional<boost::system::error_code>>();
  m_ws->async_close(websocket::close_code::normal,
                    [closed](const boost::system::error_code& ec) { *closed = ec; });
  RunUntil([&] { return closed->has_value() || m_interrupted != interrupted; }, limit);
  GiveUp();
}

}  // namespace korvo::cli
