#include "korvo/server/Server.h"

#include <sched.h>

#include <algorithm>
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
#include "NetworkThread.h"
#include "SharedState.h"

namespace korvo::server {

namespace net = boost::asio;

namespace {
// Each network thread runs a context of its own rather than threads sharing one, so that a
// socket's completions stay on the thread that waits for them instead of waking another.
std::size_t NetworkThreads(const ServerOptions& options) {
  if (options.networkThreads > 0) return options.networkThreads;
  // The processors this process may run on (taskset), not all the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t processors = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  return std::clamp<std::size_t>(processors, 1, kDefaultNetworkThreads);
}

using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
}  // namespace

struct Server::Impl {
  std::string address;
  std::uint16_t port;
  std::shared_ptr<detail::SharedState> state;
  std::vector<std::unique_ptr<detail::NetworkThread>> networkThreads;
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
  const std::size_t threads = NetworkThreads(options);
  m_impl->state = std::make_shared<detail::SharedState>(instance, std::move(options));
  for (std::size_t i = 0; i < threads; ++i) {
    m_impl->networkThreads.push_back(std::make_unique<detail::NetworkThread>());
  }
}

Server::~Server() { Stop(); }

void Server::AddStaticResource(std::string path, std::string contentType, std::string body) {
  m_impl->state->AddStaticResource(std::move(path), std::move(contentType), std::move(body));
}

void Server::Listen() {
  if (m_impl->listener) throw std::logic_error("the server listens already");
  const ServerOptions& options = m_impl->state->GetOptions();
  if (options.idleTimeout.count() <= 0 || options.closeTimeout.count() < 0) {
    throw std::invalid_argument(
        "the idle timeout must be positive, the close timeout not negative");
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(m_impl->address, ec);
  if (ec) throw std::invalid_argument("not an IP address: \"" + m_impl->address + "\"");
  const net::ip::tcp::endpoint endpoint(address, m_impl->port);
  try {
    m_impl->listener =
        std::make_shared<detail::Listener>(m_impl->networkThreads, endpoint, m_impl->state);
  } catch (const boost::system::system_error& error) {
    std::ostringstream where;
    where << "cannot listen on " << endpoint;
    throw std::system_error(static_cast<std::error_code>(error.code()), where.str());
  }
  m_impl->port = m_impl->listener->GetPort();
}

void Server::Start() {
  if (m_impl->started) throw std::logic_error("the server was started already");
  if (!m_impl->listener) Listen();
  m_impl->started = true;
  for (auto& thread : m_impl->networkThreads) {
    m_impl->work.emplace_back(thread->Context().get_executor());
  }
  m_impl->listener->Run();
  for (auto& thread : m_impl->networkThreads) {
    m_impl->threads.emplace_back([&context = thread->Context()] { context.run(); });
  }
}

std::uint16_t Server::GetPort() const { return m_impl->port; }

void Server::Stop() {
  if (m_impl->work.empty()) {
    // Listening only: the connections waiting in the system's queue are refused.
    m_impl->listener.reset();
    return;
  }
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
