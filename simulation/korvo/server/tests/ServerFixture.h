// The fixture of the server tests: a server on 127.0.0.1 with a fresh instance, and helpers
// that connect, write and wait with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TestClient.h"
#include "korvo/Instance.h"
#include "korvo/server/Server.h"

namespace korvo::server {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_instance = CreateInstance();
    Serve({});
  }

  // Replaces the server with one that has `options`.
  void Serve(ServerOptions options) {
    m_server.reset();
    m_server = std::make_unique<Server>(m_instance, "127.0.0.1", 0, std::move(options));
    m_server->Start();
    m_port = m_server->GetPort();
  }

  void TearDown() override {
    m_server.reset();
    DestroyInstance(m_instance);
  }

  // A service-side write, sent to the clients by the flush.
  void Write(std::string_view key, std::shared_ptr<Value> value, bool flush = true) {
    SetEntryTypeValue(GetEntry(m_instance, key), std::move(value));
    if (flush) Flush(m_instance);
  }

  std::shared_ptr<Value> Read(std::string_view key) {
    return GetEntryValue(GetEntry(m_instance, key));
  }

  // A connected client whose snapshot has been read.
  std::unique_ptr<testing::TestClient> Connect() {
    auto client = std::make_unique<testing::TestClient>();
    const auto ec = client->Connect(m_port);
    if (ec) throw std::runtime_error("connect failed: " + ec.message());
    const ServerMessage snapshot = client->ReadMessage();
    if (snapshot.op != "snapshot") throw std::runtime_error("no snapshot: " + snapshot.message);
    return client;
  }

  // Reads updates until `key` holds a value for which `done` is true; returns that value.
  static std::shared_ptr<Value> WaitForKey(
      testing::TestClient& client, std::string_view key,
      const std::function<bool(const Value&)>& done = [](const Value&) { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const ServerMessage message = client.ReadMessage();
      if (message.op.empty()) break;
      for (const auto& entry : message.entries) {
        if (entry.key == key && done(*entry.value)) return entry.value;
      }
    }
    return nullptr;
  }

  // Reads until an ack arrives; returns it (an empty op if none came).
  static ServerMessage WaitForAck(testing::TestClient& client) {
    while (true) {
      ServerMessage message = client.ReadMessage();
      if (message.op.empty() || message.op == "ack") return message;
    }
  }

  InstanceHandle m_instance = 0;
  std::unique_ptr<Server> m_server;
  std::uint16_t m_port = 0;
};

}  // namespace korvo::server
