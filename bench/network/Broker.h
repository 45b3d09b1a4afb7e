// A publish/subscribe broker as a baseline: Debian's mosquitto in a child process on a free
// loopback port, and a minimal blocking client of its protocol (MQTT 3.1.1, QoS 0 only:
// connect, subscribe, publish, receive).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Loopback.h"

namespace bench {

class BrokerProcess : public ChildServer {
 public:
  // Whether the broker's program is installed.
  static bool IsInstalled();

  // Starts the broker and waits until it accepts connections; throws when it does not.
  BrokerProcess();
  // Stops the broker and reaps it.
  ~BrokerProcess();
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
