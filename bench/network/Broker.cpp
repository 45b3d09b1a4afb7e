/*
 * Runs mosquitto as a forked child and exchanges hand-built MQTT packets with it over a blocking
 * socket. Outgoing packets are built body first, since the header carries the body's length, and
 * leave through WriteAll. Incoming ones pass through ReadPacket, which returns the first byte and
 * leaves the body in m_body, where the next packet overwrites it. A client must subscribe before
 * it waits for messages.
 */
#include "Broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "Loopback.h"

namespace bench {

using namespace std::string_literals;

namespace {

constexpr const char* kProgram = "/usr/sbin/mosquitto";

// Seven bits go in each byte, lowest first, and the top bit says that another follows: 300 becomes
// 0xAC 0x02. The do-while gives an empty body its one zero byte.
void AppendLength(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<std::uint8_t>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (length > 0);
}

void AppendString(std::string& out, std::string_view text) {
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out += text;
}

std::string Packet(std::uint8_t first, const std::string& body) {
  std::string packet(1, static_cast<char>(first));
  AppendLength(packet, body.size());
  return packet + body;
}

}  // namespace

bool BrokerProcess::IsInstalled() { return access(kProgram, X_OK) == 0; }

BrokerProcess::BrokerProcess() {
  m_port = FreePort();
  std::fflush(stdout);
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork");
  if (m_pid == 0) {
    // Quiet; without a configuration it serves the loopback interface alone. (Not freopen,
    // which would flush the parent's unwritten output a second time.)
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    const std::string port = std::to_string(m_port);
    execl(kProgram, kProgram, "-p", port.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the parent's waitpid below then sees the exit and stops
    // waiting before the deadline.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectTo(m_port);
    if (fd >= 0) {
      close(fd);
      return;
    }
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  throw std::runtime_error("the broker did not start on port " + std::to_string(m_port));
}

BrokerProcess::~BrokerProcess() {
  kill(m_pid, SIGTERM);
  waitpid(m_pid, nullptr, 0);
}

BrokerClient::BrokerClient(std::uint16_t port) : m_fd(ConnectTo(port)) {
  if (m_fd < 0) throw std::runtime_error("cannot connect to the broker");
  static std::atomic<int> clients{0};
  std::string body;
  AppendString(body, "MQTT");
  body += '\x04';       // protocol level 3.1.1
  body += '\x02';       // clean session
  body += "\x00\x3C"s;  // keep alive: 60 s
  AppendString(body, "bench" + std::to_string(clients++));
  WriteAll(Packet(0x10, body));
  // ReadPacket runs first and fills m_body, and the size test guards the index. The second body
  // byte is the return code, 0 for accepted.
  if (ReadPacket() != 0x20 || m_body.size() != 2 || m_body[1] != 0) {
    throw std::runtime_error("the broker refused the connection");
  }
}

BrokerClient::~BrokerClient() { close(m_fd); }

void BrokerClient::Subscribe(std::string_view topic) {
  // The s suffix keeps the zero byte; a plain literal would end there.
  std::string body = "\x00\x01"s;  // packet id 1
  AppendString(body, topic);
  body += '\x00';  // QoS 0
  WriteAll(Packet(0x82, body));
  // Messages that arrive ahead of the acknowledgement are read and dropped.
  while (ReadPacket() != 0x90) {
  }
}

void BrokerClient::Publish(std::string_view topic, std::string_view payload) {
  std::string body;
  AppendString(body, topic);
  body += payload;
  WriteAll(Packet(0x30, body));
}

std::string_view BrokerClient::Receive() {
  while ((ReadPacket() & 0xF0) != 0x30) {
  }
  // Two length bytes precede the topic, so a 5-byte topic puts the payload at offset 7. The
  // returned view points into m_body and holds only until the next ReadPacket.
  const std::size_t topic =
      (static_cast<std::uint8_t>(m_body[0]) << 8 | static_cast<std::uint8_t>(m_body[1])) + 2;
  return std::string_view(m_body).substr(topic);
}

std::uint8_t BrokerClient::ReadPacket() {
  std::uint8_t first = 0;
  ReadAll(&first, 1);
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t byte = 0;
    ReadAll(&byte, 1);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  m_body.resize(length);
  ReadAll(m_body.data(), length);
  return first;
}

void BrokerClient::ReadAll(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  // recv may deliver less than was asked for; a size of 0 returns without touching the socket.
  while (size > 0) {
    const ssize_t got = recv(m_fd, bytes, size, 0);
    if (got <= 0) throw std::runtime_error("the broker closed the connection");
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

void BrokerClient::WriteAll(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE.
  if (send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("the broker closed the connection");
  }
}

}  // namespace bench
