// One of the server's network threads: an io_context run by one thread, the sessions pinned to
// it, and the batch of those whose peers have changes waiting. However many of its sessions a
// change reaches, the thread is woken once, walks the sessions of the batch in turn, and
// encodes each distinct update once for all of them (UpdateCache).
//
// A walk goes on in slices of kWalkSlice, each handler in the thread's queue running between
// two: so reading the writers' messages keeps pace with writing to many readers, and the
// values a writer sends while the thread is busy coalesce in the readers' peers instead of
// waiting unread in its socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvo/Peer.h"

namespace korvo::server::detail {

class WebSocketSession;

// The updates encoded during one walk of a network thread's ready sessions, so that sessions
// that took the same changes (the same keys with the same values, in the same order: all the
// subscribers of one key that keep up, say) write one shared buffer.
class UpdateCache {
 public:
  // The update message of `changes`, encoded once for every session of the walk that took the
  // same ones.
  std::shared_ptr<const std::string> Encode(std::vector<EntryUpdate> changes);
  // Lets go of what the walk encoded.
  void Clear() { m_encoded.clear(); }

 private:
  struct Encoded {
    std::size_t hash;
    std::vector<EntryUpdate> changes;
    std::shared_ptr<const std::string> text;
  };
  // Few: sessions that see different entries encode their own past this many.
  static constexpr std::size_t kMaxEncoded = 16;
  std::vector<Encoded> m_encoded;
};

class NetworkThread {
 public:
  NetworkThread() : m_context(1) {}
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  boost::asio::io_context& Context() { return m_context; }

  // Adds the session to the batch, and wakes the thread if the batch was empty; callable from
  // any thread. The session's OnChangesReady runs on the thread.
  void MarkReady(std::weak_ptr<WebSocketSession> session);

 private:
  void RunReady();

  static constexpr std::chrono::microseconds kWalkSlice{50};

  boost::asio::io_context m_context;
  std::mutex m_mutex;
  std::vector<std::weak_ptr<WebSocketSession>> m_ready;
  bool m_posted = false;
  // On the thread alone: the batch being walked from m_next on, and its encodings.
  std::vector<std::weak_ptr<WebSocketSession>> m_walking;
  std::size_t m_next = 0;
  UpdateCache m_cache;
};

}  // namespace korvo::server::detail
