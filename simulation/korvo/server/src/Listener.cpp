/*
 * Keeps one accept outstanding on a listening socket and gives each new connection to an
 * HttpSession tied to a network thread. Run starts the loop, in which DoAccept and OnAccept lead
 * to each other until Close. The loop, the retry timer and m_closed belong to the first thread's
 * context, so Run and Close go through the acceptor's executor. Pending handlers hold a shared_ptr
 * to the listener, so one must own it before either is called.
 */
#include "Listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "HttpSession.h"

namespace korvo::server::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(const std::vector<std::unique_ptr<NetworkThread>>& threads,
                   const tcp::endpoint& endpoint, std::shared_ptr<SharedState> state)
    : m_threads(threads),
      m_acceptor(threads.front()->Context()),
      m_retryTimer(m_acceptor.get_executor()),
      m_state(std::move(state)) {
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(net::socket_base::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen(net::socket_base::max_listen_connections);
  // Read back from the socket, because an endpoint with port 0 lets the system pick the port.
  m_port = m_acceptor.local_endpoint().port();
}

void Listener::Run() {
  net::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
}

void Listener::Close() {
  net::post(m_acceptor.get_executor(), [self = shared_from_this()] {
    // Set before the close and the cancel, so a handler that had already completed starts no new
    // accept.
    self->m_closed = true;
    boost::system::error_code ignored;
    self->m_acceptor.close(ignored);
    self->m_retryTimer.cancel();
  });
}

void Listener::DoAccept() {
  if (m_closed) return;
  // A connection stays on its thread, which runs its handlers in turn.
  NetworkThread& thread = *m_threads[m_nextThread];
  m_nextThread = (m_nextThread + 1) % m_threads.size();
  // The socket belongs to the chosen thread's context, but the handler runs on the acceptor's, so
  // m_closed and m_nextThread need no lock.
  m_acceptor.async_accept(thread.Context(),
                          [self = shared_from_this(), &thread](const boost::system::error_code& ec,
                                                               tcp::socket socket) {
                            self->OnAccept(ec, std::move(socket), thread);
                          });
}

void Listener::OnAccept(const boost::system::error_code& ec, tcp::socket socket,
                        NetworkThread& thread) {
  if (m_closed || ec == net::error::operation_aborted) return;
  if (ec) {
    m_retryTimer.expires_after(std::chrono::milliseconds(50));
    m_retryTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code&) { self->DoAccept(); });
    return;
  }
  // Small messages go out at once instead of waiting for the peer's acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(std::move(socket), thread, m_state, m_state->TryAcquireConnection())
      ->Run();
  DoAccept();
}

}  // namespace korvo::server::detail
