// A publish/subscribe broker as a baseline: Debian's mosquitto in a child process on a free
// loopback port, and a minimal blocking client of its protocol (MQTT 3.1.1, QoS 0 only:
// connect, subscribe, publish, receive).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class BrokerProcess {
 public:
  // Whether the broker's program is installed.
  static bool IsInstalled();

  // Starts the broker and waits until it accepts connections; throws when it does not.
  BrokerProcess();
  // Stops the broker and reaps it.
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  std::uint16_t GetPort() const { return m_port; }
  // User and system CPU time of the broker so far.
  double CpuSeconds() const;
  // Ends the broker at once, from any thread, so that every client waiting on it fails.
  void Kill();

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

class BrokerClient {
 public:
  // Connects with a clean session; throws on failure.
  explicit BrokerClient(std::uint16_t port);
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // Subscribes to `topic` at QoS 0 and waits for the broker's answer.
  void Subscribe(std::string_view topic);
  void Publish(std::string_view topic, std::string_view payload);
  // Blocks until the next published message arrives; returns its payload.
  std::string_view Receive();

 private:
  // The next packet's first byte and body.
  std::uint8_t ReadPacket();
  void ReadAll(void* data, std::size_t size);
  void WriteAll(const std::string& bytes);

  int m_fd = -1;
  std::string m_body;
};

}  // namespace bench
