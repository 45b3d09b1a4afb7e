/*
 * Gives the tests blocking calls over asynchronous sockets on the loopback address. Each client
 * object owns its io_context and runs it only inside a call, on the caller's thread, so between
 * calls nothing is read and no WebSocket ping is answered. WebSocket operations go through one
 * helper that starts an operation, runs the context until its handler has fired and cancels it at
 * the deadline. Plain HTTP requests are turned into bytes and sent over a raw connection, whose
 * asynchronous operations rely on the stream's own timer instead.
 */
#include "TestClient.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvo::server::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

TestClient::TestClient() : m_ws(m_context) {}

TestClient::TestClient(int receiveBuffer) : m_ws(m_context) {
  // Opened ahead of Connect so that the buffer size is already in force when TCP negotiates its
  // window.
  Stream().socket().open(tcp::v4());
  Stream().socket().set_option(net::socket_base::receive_buffer_size(receiveBuffer));
}

template <typename Start>
boost::system::error_code TestClient::Run(Start start, std::chrono::milliseconds timeout) {
  // Empty while the operation is pending; the handler writes into this stack variable, so Run must
  // not return before it has fired.
  std::optional<boost::system::error_code> result;
  start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
  // A context that ran out of work stays stopped, and without the restart the next run_one_until
  // would return 0 at once.
  m_context.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One operation may take several handlers, hence the loop; 0 means that the deadline passed.
  while (!result && m_context.run_one_until(deadline) != 0) {
  }
  if (result) return *result;
  // Timed out: cancel, and let the cancelled operation finish.
  boost::system::error_code ignored;
  Stream().socket().cancel(ignored);
  // Waits without a deadline, since the handler still refers to `result` and to the caller's
  // buffers. Whatever it reports now is dropped in favour of timed_out.
  while (!result && m_context.run_one() != 0) {
  }
  return net::error::timed_out;
}

boost::system::error_code TestClient::Connect(std::uint16_t port, std::optional<std::string> origin,
                                              std::string target) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  auto ec = Run([&](auto handler) { Stream().async_connect(endpoint, handler); }, kTimeout);
  if (ec) return ec;
  Stream().socket().set_option(tcp::no_delay(true));
  if (origin) {
    // Must be set before the handshake, which calls the decorator while building the upgrade
    // request.
    m_ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(http::field::origin, *origin); }));
  }
  m_ws.read_message_max(64 * 1024 * 1024);
  // Each message goes out as a single frame, whatever its length.
  m_ws.auto_fragment(false);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return Run([&](auto handler) { m_ws.async_handshake(m_response, host, target, handler); },
             kTimeout);
}

boost::system::error_code TestClient::Send(std::string_view text,
                                           std::chrono::milliseconds timeout) {
  // The opcode setting persists on the stream, so Send and SendBinary each set it anew.
  m_ws.text(true);
  return Run([&](auto handler) { m_ws.async_write(net::buffer(text), handler); }, timeout);
}

boost::system::error_code TestClient::Close() {
  return Run([&](auto handler) { m_ws.async_close(websocket::close_code::normal, handler); },
             kTimeout);
}

boost::system::error_code TestClient::SendBinary(std::string_view data) {
  m_ws.binary(true);
  return Run([&](auto handler) { m_ws.async_write(net::buffer(data), handler); }, kTimeout);
}

boost::system::error_code TestClient::WaitForEnd(std::chrono::milliseconds timeout) {
  // One deadline for all reads: a server that keeps sending does not extend the wait, as each Run
  // gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A client made with a small buffer takes what is left faster with a larger one.
  boost::system::error_code ignored;
  Stream().socket().set_option(net::socket_base::receive_buffer_size(1 << 20), ignored);
  std::vector<char> bytes(64 * 1024);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return net::error::timed_out;
    // Reads beneath the WebSocket layer, so frames are not decoded and pings go unanswered.
    const auto ec =
        Run([&](auto handler) { Stream().socket().async_read_some(net::buffer(bytes), handler); },
            left);
    if (ec) return ec;
  }
}

TestClient::Received TestClient::Read(std::chrono::milliseconds timeout) {
  Received received;
  received.ec = Run([&](auto handler) { m_ws.async_read(m_buffer, handler); }, timeout);
  if (!received.ec) received.text = beast::buffers_to_string(m_buffer.cdata());
  // Also done after a failure, so that part of one message never becomes the start of the next.
  m_buffer.consume(m_buffer.size());
  return received;
}

ServerMessage TestClient::ReadMessage(std::chrono::milliseconds timeout) {
  const Received received = Read(timeout);
  if (received.ec) {
    ServerMessage failed;
    failed.message = "read failed: " + received.ec.message();
    return failed;
  }
  return ParseServerMessage(received.text);
}

http::response<http::string_body> HttpRequest(std::uint16_t port, http::verb method,
                                              std::string target,
                                              const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Comes after the default Host, so a caller's own Host entry replaces it.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.prepare_payload();
  std::ostringstream text;
  text << request;
  return RawHttpRequest(port, text.str());
}

RawConnection::RawConnection(std::uint16_t port) : m_stream(m_context) {
  m_stream.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// Sync calls ignore tcp_stream's timer, so the operations below run asynchronously under it.
http::response<http::string_body> RawConnection::Exchange(std::string_view request) {
  http::response<http::string_body> response;
  bool done = false;
  boost::system::error_code ec;
  // Set once, so the write and the read share a single limit of 5000 ms.
  m_stream.expires_after(kTimeout);
  net::async_write(m_stream, net::buffer(request),
                   [&](const boost::system::error_code& written, std::size_t) {
                     if (written) {
                       ec = written;
                       done = true;
                       return;
                     }
                     http::async_read(m_stream, m_buffer, response,
                                      [&](const boost::system::error_code& read, std::size_t) {
                                        ec = read;
                                        done = true;
                                      });
                   });
  m_context.restart();
  // Returns once no handler is left, which keeps the locals captured by reference valid
  // throughout.
  m_context.run();
  if (!done || ec) throw std::runtime_error("HTTP request failed: " + ec.message());
  return response;
}

void RawConnection::Send(std::string_view bytes) {
  net::write(m_stream.socket(), net::buffer(bytes));
}

boost::system::error_code RawConnection::WaitForClose(std::chrono::milliseconds timeout) {
  boost::system::error_code result;
  std::function<void()> readMore = [&] {
    // The prepared space is never committed, so the next read overwrites it and the buffer's
    // contents do not grow.
    m_stream.async_read_some(
        m_buffer.prepare(4096), [&](const boost::system::error_code& ec, std::size_t) {
          if (!ec) {
            readMore();
            return;
          }
          // The stream's timer reports Beast's own error; mapping it lets callers compare with the
          // same code as for TestClient.
          result = ec == beast::error::timeout ? make_error_code(net::error::timed_out) : ec;
        });
  };
  m_stream.expires_after(timeout);
  readMore();
  m_context.restart();
  m_context.run();
  return result;
}

http::response<http::string_body> RawHttpRequest(std::uint16_t port, std::string_view request) {
  return RawConnection(port).Exchange(request);
}

tcp::socket ConnectTcp(net::io_context& context, std::uint16_t port) {
  // The socket is bound to the caller's context, which must outlive it.
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

std::map<std::string, std::shared_ptr<Value>> ByKey(const ServerMessage& message) {
  std::map<std::string, std::shared_ptr<Value>> values;
  // Later entries overwrite earlier ones: "/a" with 1 and then 2 yields 2.
  for (const auto& entry : message.entries) values[entry.key] = entry.value;
  return values;
}

}  // namespace korvo::server::testing
