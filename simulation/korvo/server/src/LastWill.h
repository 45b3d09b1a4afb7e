// A connection's last will as its session keeps it (docs/protocol.md, Last will): the
// entries to write when the connection ends, and the keep-alive that ends a client which
// has gone silent while its socket stays open. Lives on the session's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "korvo/Peer.h"
#include "korvo/server/MessageHandling.h"

namespace korvo::server::detail {

class LastWill {
 public:
  // `ping` is called when the client is due a ping, `silent` once it has sent nothing for the
  // will's keep-alive while the session was reading from it.
  LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
           std::function<void()> silent);

  // The session that owns this: a timer's handler that runs after the owner is gone does
  // nothing.
  void SetOwner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }

  // Replaces the will; one without entries clears it, keep-alive and all.
  void Replace(ConnectionWill will);
  // A frame (or part of one) arrived from the client.
  void Heard();
  // Whether the session is reading from the client: while it is not, what the client sends
  // waits unread, so its silence is not held against it.
  void SetReading(bool reading);
  // The entries to write now that the connection ends: the will's, once; nothing if it had
  // none or gave them already. Stops the keep-alive.
  std::vector<EntryUpdate> Take();

 private:
  using Clock = std::chrono::steady_clock;

  void Stop();
  void ArmSilence(Clock::time_point at);
  void ArmPing();

  boost::asio::steady_timer m_silenceTimer;
  boost::asio::steady_timer m_pingTimer;
  std::weak_ptr<void> m_owner;
  std::function<void()> m_ping;
  std::function<void()> m_silent;
  std::vector<EntryUpdate> m_entries;
  std::optional<std::chrono::milliseconds> m_keepAlive;
  Clock::time_point m_lastHeard = Clock::now();
  bool m_reading = false;
  bool m_taken = false;
};

}  // namespace korvo::server::detail
