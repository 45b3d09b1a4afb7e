// A connection's last will as its session keeps it (docs/protocol.md, Last will): the
// entries to write when the connection ends, and the keep-alives that end a client which
// has gone silent while its socket stays open: "keepalive_ms" for its frames (WebSocket
// pings answered), "answer_ms" for its answers to the server's ping messages. Lives on the
// session's executor.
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
  // `ping` is called when the client is due a WebSocket ping, `pingMessage` when it is due a
  // ping message (the session writes it, then calls PingWritten), `silent` once either
  // keep-alive has run out while the session was reading from the client.
  LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
           std::function<void()> pingMessage, std::function<void()> silent);
  // Its timers' handlers refer to it.
  LastWill(const LastWill&) = delete;
  LastWill& operator=(const LastWill&) = delete;

  // The session that owns this: a timer's handler that runs after the owner is gone does
  // nothing.
  void SetOwner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }

  // Replaces the will; one without entries clears it, keep-alives and all.
  void Replace(ConnectionWill will);
  // A frame (or part of one) arrived from the client.
  void Heard();
  // A whole message arrived from the client: it answers a ping message written before it.
  void HeardMessage();
  // The ping message asked for has been written into the socket: its answer is due within
  // "answer_ms" from now, not from when it was asked for, so that time spent behind what was
  // being written to the client is not held against it.
  void PingWritten();
  // Whether the session is reading from the client: while it is not, what the client sends
  // waits unread, so its silence is not held against it.
  void SetReading(bool reading);
  // The entries to write now that the connection ends: the will's, once; nothing if it had
  // none or gave them already. Stops the keep-alives.
  std::vector<EntryUpdate> Take();

 private:
  using Clock = std::chrono::steady_clock;

  void Stop();
  // When the first keep-alive runs out, or, while the client is not being read, a shortest
  // period from now; max when nothing is due.
  Clock::time_point Due() const;
  void ArmSilence(Clock::time_point at);
  // Pings three times in each period: for frames, an answer to one of them arrives in time
  // even when another is lost behind a long message.
  void ArmFramePing();
  void ArmMessagePing();

  boost::asio::steady_timer m_silenceTimer;
  boost::asio::steady_timer m_framePingTimer;
  boost::asio::steady_timer m_messagePingTimer;
  std::weak_ptr<void> m_owner;
  std::function<void()> m_ping;
  std::function<void()> m_pingMessage;
  std::function<void()> m_silent;
  std::vector<EntryUpdate> m_entries;
  // "keepalive_ms", and when the client's last frame arrived.
  std::optional<std::chrono::milliseconds> m_keepAlive;
  Clock::time_point m_lastFrame = Clock::now();
  // "answer_ms"; a ping message asked for and not answered yet, and when it was written.
  std::optional<std::chrono::milliseconds> m_answer;
  bool m_pingOut = false;
  std::optional<Clock::time_point> m_pingWritten;
  bool m_reading = false;
  bool m_taken = false;
};

}  // namespace korvo::server::detail
