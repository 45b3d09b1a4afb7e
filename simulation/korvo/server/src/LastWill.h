// A connection's last will as its session keeps it (docs/protocol.md, Last will): the
// entries to write when the connection ends, and the keep-alives that end a client which
// has gone silent while its socket stays open: its frames (WebSocket pings answered), and
// with "answer_ms" its messages (the server's ping messages answered). Lives on the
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
  // ping message, `silent` once it has sent nothing for either keep-alive while the session
  // was reading from it.
  LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
           std::function<void()> pingMessage, std::function<void()> silent);

  // The session that owns this: a timer's handler that runs after the owner is gone does
  // nothing.
  void SetOwner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }

  // Replaces the will; one without entries clears it, keep-alives and all.
  void Replace(ConnectionWill will);
  // A frame (or part of one) arrived from the client.
  void Heard();
  // A whole message arrived from the client.
  void HeardMessage();
  // Whether the session is reading from the client: while it is not, what the client sends
  // waits unread, so its silence is not held against it.
  void SetReading(bool reading);
  // The entries to write now that the connection ends: the will's, once; nothing if it had
  // none or gave them already. Stops the keep-alives.
  std::vector<EntryUpdate> Take();

 private:
  using Clock = std::chrono::steady_clock;

  // One way of hearing from the client: how long it may go unheard, when it last was, and
  // the pings that ask it to be heard.
  struct Watch {
    Watch(const boost::asio::any_io_executor& executor, std::function<void()> sendPing)
        : pingTimer(executor), ping(std::move(sendPing)) {}

    std::optional<std::chrono::milliseconds> period;
    Clock::time_point last = Clock::now();
    boost::asio::steady_timer pingTimer;
    std::function<void()> ping;
  };

  void Stop();
  bool Watching() const { return m_frames.period || m_messages.period; }
  // When the first of the watches runs out, or, when the client is not being read, one of
  // the shortest period from now.
  Clock::time_point Due() const;
  void ArmSilence(Clock::time_point at);
  void ArmPing(Watch& watch);

  boost::asio::steady_timer m_silenceTimer;
  std::weak_ptr<void> m_owner;
  std::function<void()> m_silent;
  std::vector<EntryUpdate> m_entries;
  Watch m_frames;
  Watch m_messages;
  bool m_reading = false;
  bool m_taken = false;
};

}  // namespace korvo::server::detail
