#include "HttpSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>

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

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; frame-ancestors 'none'";

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

http::response<http::string_body> MakeResponse(const Request& request, http::status status,
                                               std::string_view contentType, std::string body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

http::response<http::string_body> MakeText(const Request& request, http::status status,
                                           std::string text) {
  return MakeResponse(request, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

http::response<http::string_body> MakeMethodNotAllowed(const Request& request) {
  auto response = MakeText(request, http::status::method_not_allowed, "only GET is served here");
  response.set(http::field::allow, "GET");
  return response;
}

http::message_generator HandleRequest(const Request& request, const SharedState& state) {
  const std::string_view path = PathOf(request.target());
  if (path == "/api/entries") {
    if (request.method() != http::verb::get) return MakeMethodNotAllowed(request);
    auto response = MakeResponse(request, http::status::ok, "application/json",
                                 EncodeEntryList(GetEntries(state.GetInstance())));
    response.set(http::field::cache_control, "no-cache");
    return response;
  }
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
    return response;
  }
  return MakeText(request, http::status::not_found, "not found");
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<SharedState> state,
                         ConnectionSlot slot)
    : m_stream(std::move(socket)),
      m_executor(m_stream.get_executor()),
      m_state(std::move(state)),
      m_slot(std::move(slot)) {}

HttpSession::~HttpSession() { m_state->RemoveSession(this); }

void HttpSession::Run() {
  if (!m_state->AddSession(this, weak_from_this())) return;
  net::dispatch(m_executor, [self = shared_from_this()] { self->DoRead(); });
}

void HttpSession::Close() {
  net::post(m_executor, [self = shared_from_this()] {
    if (!self->m_upgraded) self->m_stream.close();
  });
}

void HttpSession::DoRead() {
  m_parser.emplace();
  m_parser->header_limit(kMaxRequestHeaderBytes);
  m_parser->body_limit(kMaxRequestBodyBytes);
  m_stream.expires_after(m_state->GetOptions().requestTimeout);
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->OnRead(ec);
                   });
}

void HttpSession::OnRead(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream) {
    boost::system::error_code ignored;
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  // Timeouts, resets and malformed requests end the connection.
  if (ec) return;

  const Request& request = m_parser->get();
  if (!m_slot) {
    auto response = MakeText(request, http::status::service_unavailable,
                             "too many connections, try again later");
    response.keep_alive(false);
    Send(std::move(response));
    return;
  }
  if (beast::websocket::is_upgrade(request)) {
    if (PathOf(request.target()) != "/ws") {
      Send(MakeText(request, http::status::not_found, "not found"));
      return;
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && !IsSameOrigin(origin->value(), request[http::field::host])) {
      auto response = MakeText(request, http::status::forbidden,
                               "cross-origin WebSocket connections are refused");
      response.keep_alive(false);
      Send(std::move(response));
      return;
    }
    m_stream.expires_never();
    m_upgraded = true;
    std::make_shared<WebSocketSession>(std::move(m_stream), m_state, std::move(m_slot))
        ->Run(m_parser->release());
    return;
  }
  Send(HandleRequest(request, *m_state));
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
  if (!keepAlive) {
    boost::system::error_code ignored;
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  DoRead();
}

}  // namespace korvo::server::detail
