/*
 * Serves WebSocket connections on a loopback port and counts or echoes their messages according to
 * the mode. One thread runs the io_context and with it the socket handlers; a second one runs the
 * work queued through HandOff. In the mode with hand-offs a message passes from the socket thread
 * to the worker and back before the reply is written.
 */
#include "BareServer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

namespace bench {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// The pending handler holds the shared pointer that keeps a session alive. After an error no new
// operation starts, so the last reference goes and the connection closes with it. Reads and writes
// take turns, which lets them share one buffer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, BareServer& server, BareServer::Mode mode,
          std::atomic<std::uint64_t>& received)
      : m_ws(std::move(socket)), m_server(server), m_mode(mode), m_received(received) {}

  void Run() {
    beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true));
    m_ws.auto_fragment(false);
    m_ws.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->m_received.fetch_add(1, std::memory_order_release);
      switch (self->m_mode) {
        case BareServer::Mode::kCount:
          self->m_buffer.consume(self->m_buffer.size());
          self->Read();
          break;
        case BareServer::Mode::kEchoWithHandOffs:
          // The outer function runs on the worker and only posts; the write itself starts on the
          // stream's executor, so the stream is not touched from two threads.
          self->m_server.HandOff(
              [self] { net::post(self->m_ws.get_executor(), [self] { self->Write(); }); });
          break;
        case BareServer::Mode::kEcho:
          self->Write();
          break;
      }
    });
  }

  void Write() {
    m_ws.text(m_ws.got_text());
    m_ws.async_write(m_buffer.data(),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       // The reply is sent straight from the read buffer, so the buffer may be
                       // emptied only once the write is done.
                       self->m_buffer.consume(self->m_buffer.size());
                       self->Read();
                     });
  }

  websocket::stream<beast::tcp_stream> m_ws;
  BareServer& m_server;
  const BareServer::Mode m_mode;
  std::atomic<std::uint64_t>& m_received;
  beast::flat_buffer m_buffer;
};

}  // namespace

BareServer::BareServer(Mode mode) : m_mode(mode), m_acceptor(m_context) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  m_port = m_acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts, or run() would find no work and return at
  // once.
  Accept();
  m_thread = std::thread([this] { m_context.run(); });
  m_worker = std::thread([this] { RunWorker(); });
}

BareServer::~BareServer() {
  {
    std::lock_guard lock(m_workMutex);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    m_stopping = true;
  }
  m_workReady.notify_one();
  m_worker.join();
  m_context.stop();
  m_thread.join();
}

void BareServer::HandOff(std::function<void()> work) {
  {
    std::lock_guard lock(m_workMutex);
    m_work.push_back(std::move(work));
  }
  m_workReady.notify_one();
}

void BareServer::RunWorker() {
  std::unique_lock lock(m_workMutex);
  for (;;) {
    m_workReady.wait(lock, [this] { return m_stopping || !m_work.empty(); });
    // Work still queued at this point is dropped.
    if (m_stopping) return;
    auto work = std::move(m_work.front());
    m_work.pop_front();
    // Unlocked while the work runs, so HandOff can queue more meanwhile.
    lock.unlock();
    work();
    lock.lock();
  }
}

void BareServer::Accept() {
  m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket), *this, m_mode, m_received)->Run();
    Accept();
  });
}

}  // namespace bench
