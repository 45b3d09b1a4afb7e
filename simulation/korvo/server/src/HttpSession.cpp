#include "HttpSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Token.h"
#include "WebSocketSession.h"
#include "korvo/Instance.h"
#include "korvo/server/Address.h"
#include "korvo/server/Protocol.h"

namespace korvo::server::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Request = http::request<http::string_body>;

constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxRequestBodyBytes = 8 * 1024;
constexpr std::size_t kDrainChunkBytes = 4 * 1024;
// About how many bytes of keys and values one part of GET /api/entries carries, so that what a
// connection holds encoded stays small however large the table.
constexpr std::size_t kEntriesPartBytes = 64 * 1024;
// What the read buffer may hold unparsed: a request at most, and a second one pipelined.
constexpr std::size_t kMaxBufferedBytes = 2 * (kMaxRequestHeaderBytes + kMaxRequestBodyBytes);

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; frame-ancestors 'none'";

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

http::response<http::string_body> MakeResponse(unsigned version, bool keepAlive,
                                               http::status status, std::string_view contentType,
                                               std::string body) {
  http::response<http::string_body> response(status, version);
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

http::response<http::string_body> MakeResponse(const Request& request, http::status status,
                                               std::string_view contentType, std::string body) {
  return MakeResponse(request.version(), request.keep_alive(), status, contentType,
                      std::move(body));
}

http::response<http::string_body> MakeText(const Request& request, http::status status,
                                           std::string text) {
  return MakeResponse(request, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// A refusal after which the connection ends.
http::response<http::string_body> MakeRefusal(unsigned version, http::status status,
                                              std::string text) {
  auto response =
      MakeResponse(version, false, status, "text/plain; charset=utf-8", std::move(text) + "\n");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

// The answer to a request that could not be read whole, if it deserves one.
std::optional<http::response<http::string_body>> AnswerUnreadable(
    const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return MakeRefusal(
        11, http::status::request_header_fields_too_large,
        "the request's header exceeds " + std::to_string(kMaxRequestHeaderBytes) + " bytes");
  }
  if (ec == http::error::body_limit) {
    return MakeRefusal(
        11, http::status::payload_too_large,
        "the request's body exceeds " + std::to_string(kMaxRequestBodyBytes) + " bytes");
  }
  // A request cut short has nobody left to answer.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::partial_message) {
    return MakeRefusal(11, http::status::bad_request, "malformed request: " + ec.message());
  }
  return std::nullopt;
}

// Why a request is refused before anything else, if it is: its Host header (docs/protocol.md,
// Transport). Applies to every request, upgrades included.
std::optional<http::response<http::string_body>> CheckHost(const Request& request,
                                                           const ServerOptions& options) {
  if (request.count(http::field::host) != 1) {
    return MakeRefusal(request.version(), http::status::bad_request,
                       "a request needs exactly one Host header");
  }
  if (!IsAllowedHost(request[http::field::host], options.allowedHosts)) {
    return MakeRefusal(request.version(), http::status::forbidden,
                       "this Host is refused: the server answers requests for an IP address, "
                       "localhost, or a name allowed with --allow-host NAME");
  }
  return std::nullopt;
}

// Why an upgrade is refused, if it is: a page of another origin, or an ambiguous Origin.
// Clients that are no web page send no Origin and are let in.
std::optional<http::response<http::string_body>> CheckOrigin(const Request& request) {
  const auto count = request.count(http::field::origin);
  if (count > 1) {
    return MakeRefusal(request.version(), http::status::forbidden, "more than one Origin header");
  }
  if (count == 1 && !IsSameOrigin(request[http::field::origin], request[http::field::host])) {
    return MakeRefusal(request.version(), http::status::forbidden,
                       "cross-origin WebSocket connections are refused");
  }
  return std::nullopt;
}

http::response<http::string_body> MakeMethodNotAllowed(const Request& request) {
  auto response = MakeText(request, http::status::method_not_allowed, "only GET is served here");
  response.set(http::field::allow, "GET");
  return response;
}

// Why a request is refused for want of the server's token, if it is; otherwise the cookie
// to set on its answer ("" for none). Applies to every request, upgrades included.
std::optional<http::response<http::string_body>> CheckToken(const Request& request,
                                                            const ServerOptions& options,
                                                            std::uint16_t port,
                                                            std::string& cookie) {
  if (options.token.empty()) return std::nullopt;
  switch (ProveToken(request, options.token, port)) {
    case TokenProof::kNone: {
      auto response =
          MakeRefusal(request.version(), http::status::unauthorized, "this server wants its token");
      response.set(http::field::www_authenticate, "Bearer");
      return response;
    }
    case TokenProof::kQuery:
      cookie = TokenCookie(options.token, port);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// `cookie`, if not empty, goes with a page: the token's cookie for what the page loads next.
http::message_generator HandleRequest(const Request& request, const SharedState& state,
                                      const std::string& cookie) {
  const std::string_view path = PathOf(request.target());
  // A GET of it is answered by HttpSession::SendEntries.
  if (path == "/api/entries") return MakeMethodNotAllowed(request);
  if (path == "/ws") {
    return MakeText(request, http::status::upgrade_required,
                    "a WebSocket upgrade is expected here");
  }
  if (auto resource = state.FindStaticResource(path)) {
    if (request.method() != http::verb::get) return MakeMethodNotAllowed(request);
    auto response = MakeResponse(request, http::status::ok, resource->contentType, resource->body);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-cache");
    if (!cookie.empty()) response.set(http::field::set_cookie, cookie);
    return response;
  }
  return MakeText(request, http::status::not_found, "not found");
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, NetworkThread& thread,
                         std::shared_ptr<SharedState> state, ConnectionSlot slot)
    : m_stream(std::move(socket)),
      m_thread(thread),
      m_executor(m_stream.get_executor()),
      m_buffer(kMaxBufferedBytes),
      m_state(std::move(state)),
      m_slot(std::move(slot)) {}

HttpSession::~HttpSession() { m_state->RemoveSession(this); }

void HttpSession::Run() {
  if (!m_state->AddSession(this, weak_from_this())) return;
  // Without room the session ends here, and its socket closes.
  m_phase = m_state->EnterHttpPhase(weak_from_this());
  if (!m_phase) return;
  net::dispatch(m_executor, [self = shared_from_this()] { self->DoRead(); });
}

void HttpSession::Close() {
  net::post(m_executor, [self = shared_from_this()] {
    if (!self->m_upgraded) self->m_stream.close();
  });
}

void HttpSession::DoRead() {
  m_phase.SetWaiting(true);
  m_parser.emplace();
  m_parser->header_limit(kMaxRequestHeaderBytes);
  m_parser->body_limit(kMaxRequestBodyBytes);
  m_headerBytes = 0;
  m_stream.expires_after(m_state->GetOptions().requestTimeout);
  DoReadSome();
}

// Reads piece by piece to bound the header as a whole: the parser's own limit applies to each
// piece it is given, so a header of many short fields would otherwise grow without end.
void HttpSession::DoReadSome() {
  const bool inHeader = !m_parser->is_header_done();
  http::async_read_some(
      m_stream, m_buffer, *m_parser,
      [self = shared_from_this(), inHeader](boost::system::error_code ec, std::size_t parsed) {
        if (!ec && inHeader) {
          self->m_headerBytes += parsed;
          if (self->m_headerBytes > kMaxRequestHeaderBytes) ec = http::error::header_limit;
        }
        if (!ec && !self->m_parser->is_done()) {
          self->DoReadSome();
          return;
        }
        self->OnRead(ec);
      });
}

void HttpSession::OnRead(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream) {
    boost::system::error_code ignored;
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  m_phase.SetWaiting(false);
  if (ec) {
    // Timeouts and resets end the connection; a request that cannot be read is answered.
    if (auto response = AnswerUnreadable(ec)) Send(std::move(*response));
    return;
  }

  const Request& request = m_parser->get();
  if (auto refusal = CheckHost(request, m_state->GetOptions())) {
    Send(std::move(*refusal));
    return;
  }
  std::string cookie;
  boost::system::error_code portError;
  const std::uint16_t port = m_stream.socket().local_endpoint(portError).port();
  if (auto refusal = CheckToken(request, m_state->GetOptions(), port, cookie)) {
    Send(std::move(*refusal));
    return;
  }
  // Taken since the connection came, or made by evicting a client that has long been silent.
  if (!m_slot) m_slot = m_state->TryAcquireConnection();
  if (!m_slot) m_slot = m_state->EvictSilentClient();
  if (!m_slot) {
    Send(MakeRefusal(request.version(), http::status::service_unavailable,
                     "too many connections, try again later"));
    return;
  }
  if (beast::websocket::is_upgrade(request)) {
    if (PathOf(request.target()) != "/ws") {
      Send(MakeText(request, http::status::not_found, "not found"));
      return;
    }
    if (auto refusal = CheckOrigin(request)) {
      Send(std::move(*refusal));
      return;
    }
    m_stream.expires_never();
    m_upgraded = true;
    m_phase.Leave();
    std::make_shared<WebSocketSession>(std::move(m_stream), m_thread, m_state, std::move(m_slot))
        ->Run(m_parser->release());
    return;
  }
  if (PathOf(request.target()) == "/api/entries" && request.method() == http::verb::get) {
    SendEntries(request.version(), request.keep_alive());
    return;
  }
  Send(HandleRequest(request, *m_state, cookie));
}

void HttpSession::SendEntries(unsigned version, bool keepAlive) {
  EntryList entries = ListEntries(m_state->GetInstance());
  std::vector<EntryInfo> part = ReadEntries(m_state->GetInstance(), entries, kEntriesPartBytes);
  if (entries.IsEmpty()) {
    auto response = MakeResponse(version, keepAlive, http::status::ok, "application/json",
                                 "{\"entries\":[" + EncodeEntryObjects(part) + "]}");
    response.set(http::field::cache_control, "no-cache");
    Send(std::move(response));
    return;
  }
  // A larger table goes out part by part, each read and encoded once the one before is out.
  // HTTP/1.0 knows no chunks: its body ends with the connection.
  m_entries = std::make_unique<EntriesResponse>();
  http::response<http::buffer_body>& response = m_entries->response;
  response.version(version);
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(keepAlive && version >= 11);
  if (version >= 11) response.chunked(true);
  m_entries->entries = std::move(entries);
  m_entries->part = "{\"entries\":[" + EncodeEntryObjects(part);
  m_entries->serializer.emplace(response);
  WriteEntriesPart();
}

void HttpSession::WriteEntriesPart() {
  EntriesResponse& entries = *m_entries;
  if (entries.part.empty()) {
    const std::vector<EntryInfo> part =
        ReadEntries(m_state->GetInstance(), entries.entries, kEntriesPartBytes);
    if (!part.empty()) entries.part = "," + EncodeEntryObjects(part);
  }
  const bool last = entries.entries.IsEmpty();
  if (last) entries.part += "]}";
  auto& body = entries.response.body();
  body.data = entries.part.data();
  body.size = entries.part.size();
  body.more = !last;
  // Each part has the request timeout to go out: a client that reads slowly gets the table, one
  // that stops reading is dropped.
  m_stream.expires_after(m_state->GetOptions().requestTimeout);
  http::async_write(m_stream, *entries.serializer,
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (ec == http::error::need_buffer) ec = {};
                      if (ec) return;
                      if (!self->m_entries->serializer->is_done()) {
                        self->m_entries->part.clear();
                        self->WriteEntriesPart();
                        return;
                      }
                      const bool keepAlive = self->m_entries->response.keep_alive();
                      self->m_entries.reset();
                      self->OnWrite(keepAlive, ec);
                    });
}

void HttpSession::Send(http::message_generator response) {
  const bool keepAlive = response.keep_alive();
  beast::async_write(
      m_stream, std::move(response),
      [self = shared_from_this(), keepAlive](const boost::system::error_code& ec, std::size_t) {
        self->OnWrite(keepAlive, ec);
      });
}

void HttpSession::OnWrite(bool keepAlive, const boost::system::error_code& ec) {
  if (ec) return;
  if (keepAlive) {
    DoRead();
    return;
  }
  boost::system::error_code ignored;
  m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  // Closing with unread data would reset the connection, and the client could lose the
  // answer; so what the client still sends is read and dropped until it hangs up.
  m_phase.SetWaiting(true);
  m_buffer.clear();
  m_stream.expires_after(m_state->GetOptions().requestTimeout);
  DoDrain();
}

void HttpSession::DoDrain() {
  m_stream.async_read_some(
      m_buffer.prepare(kDrainChunkBytes),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (!ec) self->DoDrain();
      });
}

}  // namespace korvo::server::detail
