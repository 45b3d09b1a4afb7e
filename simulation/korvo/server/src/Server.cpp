#include "korvo/server/Server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Listener.h"
#include "SharedState.h"

namespace korvo::server {

namespace net = boost::asio;

namespace {
// Threads that serve the sockets, each running a context of its own. Nothing on them waits
// for a client, so a few suffice; more than one lets a busy writer and busy readers proceed
// side by side. One thread per context, rather than threads sharing one, keeps a socket's
// completions on the thread that waits for them instead of waking a second thread each time.
constexpr int kIoThreads = 2;

using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
}  // namespace

struct Server::Impl {
  std::string address;
  std::uint16_t port;
  std::shared_ptr<detail::SharedState> state;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<WorkGuard> work;
  std::shared_ptr<detail::Listener> listener;
  std::vector<std::thread> threads;
  bool started = false;
};

Server::Server(InstanceHandle instance, std::string address, std::uint16_t port,
               ServerOptions options)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->address = std::move(address);
  m_impl->port = port;
  m_impl->state = std::make_shared<detail::SharedState>(instance, std::move(options));
  for (int i = 0; i < kIoThreads; ++i) {
    m_impl->contexts.push_back(std::make_unique<net::io_context>(1));
  }
}

Server::~Server() { Stop(); }

void Server::AddStaticResource(std::string path, std::string contentType, std::string body) {
  m_impl->state->AddStaticResource(std::move(path), std::move(contentType), std::move(body));
}

void Server::Start() {
  if (m_impl->started) throw std::logic_error("the server was started already");
  const ServerOptions& options = m_impl->state->GetOptions();
  if (options.idleTimeout.count() <= 0 || options.closeTimeout.count() < 0 ||
      options.updatesPerSecond == 0) {
    throw std::invalid_argument(
        "the idle timeout and the updates a second must be positive, the close timeout not "
        "negative");
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(m_impl->address, ec);
  if (ec) throw std::invalid_argument("not an IP address: \"" + m_impl->address + "\"");
  const net::ip::tcp::endpoint endpoint(address, m_impl->port);
  try {
    m_impl->listener =
        std::make_shared<detail::Listener>(m_impl->contexts, endpoint, m_impl->state);
  } catch (const boost::system::system_error& error) {
    std::ostringstream where;
    where << "cannot listen on " << endpoint;
    throw std::system_error(static_cast<std::error_code>(error.code()), where.str());
  }
  m_impl->port = m_impl->listener->GetPort();
  m_impl->started = true;
  for (auto& context : m_impl->contexts) m_impl->work.emplace_back(context->get_executor());
  m_impl->listener->Run();
  for (auto& context : m_impl->contexts) {
    m_impl->threads.emplace_back([&context = *context] { context.run(); });
  }
}

std::uint16_t Server::GetPort() const { return m_impl->port; }

void Server::Stop() {
  if (m_impl->work.empty()) return;
  m_impl->listener->Close();
  // WebSocket clients get close 1001; those that do not answer in time (one that never
  // reads, for instance) are dropped.
  m_impl->state->CloseAll();
  m_impl->state->WaitForSessions(std::chrono::steady_clock::now() +
                                 m_impl->state->GetOptions().closeTimeout);
  m_impl->state->DropAll();
  // Once every connection has ended, the threads run out of work and return.
  m_impl->work.clear();
  for (auto& thread : m_impl->threads) thread.join();
  m_impl->threads.clear();
  m_impl->listener.reset();
}

}  // namespace korvo::server
