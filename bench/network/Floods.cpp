// Floods: the server's memory under clients that ask for much and read nothing. The table is
// filled to its limit first; then, one after the other, one client floods subscribes whose
// answers name the whole table, four clients flood sets that ask for acks, and 64 connections
// ask for GET /api/entries; none of them reads a byte of what it is answered with. Beside each
// flood's peak resident memory: the server's when empty, and with the full table and no flood
// (the baseline), measured in the same run. The goal: every peak stays under the table's
// limit, a bound per flooding client and a fixed overhead.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchClient.h"
#include "ServerProcess.h"
#include "korvo/Instance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

// What the goal allows each flooding client: the server's cap on what it holds for a client
// (4 MiB), one message being written (a snapshot or update part, 256 KiB of keys and values,
// up to six times that as JSON) and room to spare.
constexpr std::size_t kPerClientBytes = 8 * 1024 * 1024;
// The fixed overhead beside the empty server's own memory: the allocator's arenas of the
// server's threads and what the table's entries cost beside their keys and values.
constexpr std::size_t kFixedBytes = 32 * 1024 * 1024;

// A client on a plain socket that writes without blocking and never reads: what it sends
// stays queued in its socket once the server reads no more.
class Flooder {
 public:
  explicit Flooder(std::uint16_t port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    // Small, so that what it leaves unread backs up into the server soon.
    const int small = 4096;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(m_fd);
      throw std::runtime_error("cannot connect");
    }
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  }
  ~Flooder() { close(m_fd); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Upgrades to a WebSocket, reading the answer's header and nothing after it.
  void Upgrade() {
    Queue(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Flush()) WaitUntil(POLLOUT, deadline);
    std::string header;
    char byte;
    while (!header.ends_with("\r\n\r\n")) {
      WaitUntil(POLLIN, deadline);
      if (read(m_fd, &byte, 1) != 1) throw std::runtime_error("no upgrade");
      header += byte;
    }
    if (!header.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused");
  }

  // Queues one client text frame (masked with a zero key, so that the payload stays as it is).
  void QueueFrame(std::string_view text) {
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += '\xFE';
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(4, '\0');
    frame += text;
    Queue(frame);
  }
  void Queue(std::string_view bytes) { m_pending.append(bytes); }

  // Writes what is queued as far as the socket takes it; true once all of it is gone.
  bool Flush() {
    while (!m_pending.empty()) {
      const ssize_t written = send(m_fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        m_gone = true;
        m_pending.clear();
        return true;
      }
      m_pending.erase(0, static_cast<std::size_t>(written));
    }
    return true;
  }
  // The server has ended the connection.
  bool Gone() const { return m_gone; }

 private:
  void WaitUntil(short events, Clock::time_point deadline) {
    pollfd fd{m_fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
      throw std::runtime_error("the server does not answer");
    }
  }

  int m_fd = -1;
  std::string m_pending;
  bool m_gone = false;
};

// The server's peak resident memory while `flood` runs, sampled every few milliseconds.
std::size_t PeakDuring(const bench::ServerProcess& server, const std::function<void()>& flood) {
  std::atomic<bool> done{false};
  std::size_t peak = server.ResidentBytes();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, server.ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  try {
    flood();
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  done = true;
  sampler.join();
  return std::max(peak, server.ResidentBytes());
}

// Writes entries of 60 KiB until the server refuses one for the table's byte limit.
void FillTable(std::uint16_t port) {
  bench::BenchClient client(port);
  client.Receive();  // the snapshot
  const std::string value(60 * 1024, 'v');
  for (int i = 0;; ++i) {
    client.Send(R"({"op":"set","key":"/fill/)" + std::to_string(i) + R"(","value":")" + value +
                R"(","ack":true})");
    const std::string_view answer = client.Receive();
    if (answer.find("\"error\"") != std::string_view::npos) {
      if (answer.find("bytes of keys and values") == std::string_view::npos) {
        throw std::runtime_error("the fill was refused: " + std::string(answer));
      }
      return;
    }
  }
}

// Sends what `next` gives on every flooder for `seconds`, as fast as each one's socket takes it;
// stops early once every one has stalled for a second, or has been dropped.
void Flood(std::vector<std::unique_ptr<Flooder>>& flooders, double seconds,
           const std::function<std::string(std::size_t i)>& next) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::size_t sent = 0;
  auto progressAt = Clock::now();
  while (Clock::now() < end && Clock::now() - progressAt < std::chrono::seconds(1)) {
    bool progress = false;
    for (auto& flooder : flooders) {
      if (flooder->Gone() || !flooder->Flush()) continue;
      flooder->QueueFrame(next(sent++));
      progress = true;
    }
    if (progress) {
      progressAt = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::vector<std::unique_ptr<Flooder>> WebSocketFlooders(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < count; ++i) {
    flooders.push_back(std::make_unique<Flooder>(port));
    flooders.back()->Upgrade();
  }
  return flooders;
}

struct Row {
  const char* name;
  int clients;
  std::size_t peak;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "The server's memory under clients that flood it and read nothing, beside its memory with "
      "the same table and no flood."};
  double seconds = 8;
  app.add_option("--seconds", seconds, "How long each flood runs at most")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }

  const std::size_t tableLimit = korvo::InstanceLimits().maxBytes;
  std::size_t empty = 0;
  std::size_t full = 0;
  std::vector<Row> rows;
  try {
    korvo::server::ServerOptions options;
    // So that stalled flooders are dropped within the run.
    options.idleTimeout = std::chrono::seconds(4);
    bench::ServerProcess server(options);
    const std::uint16_t port = server.GetPort();
    empty = server.ResidentBytes();
    FillTable(port);
    full = server.ResidentBytes();

    const std::string padding(8 * 1024, ' ');
    rows.push_back({"subscribes, answers never read", 1, PeakDuring(server, [&] {
                      auto flooders = WebSocketFlooders(port, 1);
                      Flood(flooders, seconds, [&](std::size_t i) {
                        return R"({"op":"subscribe","prefixes":[")" +
                               std::string(i % 2 == 0 ? "/" : "/none/") + R"("]})" + padding;
                      });
                    })});
    rows.push_back({"acked sets, acks never read", 4, PeakDuring(server, [&] {
                      auto flooders = WebSocketFlooders(port, 4);
                      const std::string id(128 - 2, 'i');
                      Flood(flooders, seconds, [&](std::size_t i) {
                        return R"({"op":"set","key":"/acked","value":)" + std::to_string(i) +
                               R"(,"ack":true,"id":")" + id + R"("})";
                      });
                    })});
    rows.push_back({"GET /api/entries, never read", 64, PeakDuring(server, [&] {
                      std::vector<std::unique_ptr<Flooder>> flooders;
                      for (int i = 0; i < 64; ++i) {
                        flooders.push_back(std::make_unique<Flooder>(port));
                        flooders.back()->Queue(
                            "GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                        flooders.back()->Flush();
                      }
                      std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
                    })});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_network_floods: %s\n", error.what());
    return 1;
  }

  std::printf(
      "Floods: the table filled to its limit (%.0f MiB of keys and values), then each flood "
      "for up to %.1f s;\nthe server's resident memory, MiB\n",
      static_cast<double>(tableLimit) / kMiB, seconds);
  std::printf("  %-34s %8s %10s %10s %8s\n", "", "clients", "peak", "bound", "ratio");
  std::printf("  %-34s %8s %10.1f\n", "empty server", "", static_cast<double>(empty) / kMiB);
  std::printf("  %-34s %8s %10.1f\n", "baseline: full table, no flood", "",
              static_cast<double>(full) / kMiB);
  bool met = true;
  for (const Row& row : rows) {
    const std::size_t bound =
        empty + kFixedBytes + tableLimit + static_cast<std::size_t>(row.clients) * kPerClientBytes;
    met = met && row.peak <= bound;
    std::printf("  %-34s %8d %10.1f %10.1f %8.2f\n", row.name, row.clients,
                static_cast<double>(row.peak) / kMiB, static_cast<double>(bound) / kMiB,
                static_cast<double>(row.peak) / static_cast<double>(full));
  }
  std::printf(
      "Goal: every peak under the empty server + %.0f MiB + the table's limit + %.0f MiB a "
      "client: %s\n(ratio: the peak over the baseline)\n",
      static_cast<double>(kFixedBytes) / kMiB, static_cast<double>(kPerClientBytes) / kMiB,
      met ? "met" : "NOT met");
  return 0;
}
