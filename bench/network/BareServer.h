// The baselines: a bare Boost.Beast WebSocket server on loopback that echoes every message,
// echoes it after handing it across two threads as the table service's path does, or only
// counts what it receives; nothing of the table service is in between.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace bench {

class BareServer {
 public:
  enum class Mode {
    kEcho,
    // The message goes to a worker thread (mutex and condition variable) that posts the
    // reply back to the socket thread: the two hand-offs of a write that a listener answers.
    kEchoWithHandOffs,
    kCount,
  };

  explicit BareServer(Mode mode);
  ~BareServer();

  std::uint16_t GetPort() const { return m_port; }
  // Messages received so far, over every connection.
  std::uint64_t GetReceived() const { return m_received.load(std::memory_order_acquire); }

  // Runs `work` on the worker thread.
  void HandOff(std::function<void()> work);

 private:
  void Accept();
  void RunWorker();

  const Mode m_mode;
  boost::asio::io_context m_context;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::atomic<std::uint64_t> m_received{0};
  std::thread m_thread;

  std::mutex m_workMutex;
  std::condition_variable m_workReady;
  std::deque<std::function<void()>> m_work;
  bool m_stopping = false;
  std::thread m_worker;
};

}  // namespace bench
