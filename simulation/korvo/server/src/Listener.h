// Accepts connections and hands each to an HTTP session, spreading them over the server's
// network threads in turn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "NetworkThread.h"
#include "SharedState.h"

namespace korvo::server::detail {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at once; throws boost::system::system_error when that fails.
  // Listens on the first thread's context; the threads outlive the listener.
  Listener(const std::vector<std::unique_ptr<NetworkThread>>& threads,
           const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<SharedState> state);

  std::uint16_t GetPort() const { return m_port; }

  void Run();
  // Stops accepting; callable from any thread.
  void Close();

 private:
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket,
                NetworkThread& thread);

  const std::vector<std::unique_ptr<NetworkThread>>& m_threads;
  std::size_t m_nextThread = 0;
  boost::asio::ip::tcp::acceptor m_acceptor;
  // Waits a little after a failed accept (out of file descriptors, say) instead of spinning.
  boost::asio::steady_timer m_retryTimer;
  std::shared_ptr<SharedState> m_state;
  std::uint16_t m_port = 0;
  bool m_closed = false;
};

}  // namespace korvo::server::detail
