// What every connection of one server shares: the instance, the static resources, the
// connection slots and the sessions to close when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvo/Korvo.h"
#include "korvo/server/Server.h"

namespace korvo::server::detail {

inline constexpr std::size_t kMaxConnections = 256;
// What a WebSocket session may hold for its client (the message being written, the replies,
// snapshots and acks queued behind it) before it stops reading from the client. A client that
// stays past it, or takes nothing, is dropped. Entries are encoded part by part as the client
// takes them, and a snapshot waits as a list of entries, so a large one never passes it.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// A connection that the server can close when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Begins closing the connection (a WebSocket says goodbye first); callable from any thread.
  virtual void Close() = 0;
  // Closes the connection at once; callable from any thread.
  virtual void Drop() = 0;
  // When a WebSocket client's last message arrived; nothing for a connection that has not
  // upgraded. Callable from any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> LastMessageAt() const {
    return std::nullopt;
  }
  // Gives the connection's slot back at once and begins closing it, to make room for a
  // newcomer; callable from any thread.
  virtual void Evict() {}
};

struct StaticResource {
  std::string contentType;
  std::string body;
};

class SharedState;

// One of the server's connection slots; given back when destroyed or released. An empty slot
// (default made, moved from, released, or refused because every slot was taken) holds none.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<SharedState> state)
      : m_state(std::move(state)), m_held(true) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : m_state(std::move(other.m_state)), m_held(other.m_held.exchange(false)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }

  explicit operator bool() const { return m_held.load(); }
  // Gives the slot back now. Callable from any thread once the slot has stopped moving.
  void Release();

 private:
  std::shared_ptr<SharedState> m_state;
  std::atomic<bool> m_held{false};
};

// A connection's place among those in their HTTP phase (not upgraded to a WebSocket), of
// which SharedState admits at most ServerOptions::maxHttpConnections. Left when destroyed or
// on Leave. An empty one (default made, moved from, or refused) holds none.
class HttpPhaseSlot {
 public:
  HttpPhaseSlot() = default;
  HttpPhaseSlot(HttpPhaseSlot&& other) noexcept;
  HttpPhaseSlot& operator=(HttpPhaseSlot&& other) noexcept;
  HttpPhaseSlot(const HttpPhaseSlot&) = delete;
  ~HttpPhaseSlot() { Leave(); }

  explicit operator bool() const { return m_state != nullptr; }

  // Whether the connection waits for a request (or for the client to hang up) rather than
  // handling one; only such a connection is closed to make room for a new one.
  void SetWaiting(bool waiting);
  void Leave();

 private:
  friend class SharedState;
  struct Entry {
    std::weak_ptr<Session> session;
    bool waiting = true;
    bool closing = false;  // closed to make room; no longer counted
  };
  HttpPhaseSlot(std::shared_ptr<SharedState> state, std::list<Entry>::iterator entry)
      : m_state(std::move(state)), m_entry(entry) {}

  std::shared_ptr<SharedState> m_state;
  std::list<Entry>::iterator m_entry;
};

class SharedState : public std::enable_shared_from_this<SharedState> {
 public:
  SharedState(InstanceHandle instance, ServerOptions options)
      : m_instance(instance), m_options(std::move(options)) {}

  InstanceHandle GetInstance() const { return m_instance; }
  const ServerOptions& GetOptions() const { return m_options; }

  void AddStaticResource(std::string path, std::string contentType, std::string body);
  std::shared_ptr<const StaticResource> FindStaticResource(std::string_view path) const;

  // A slot if fewer than kMaxConnections are taken, an empty one otherwise.
  ConnectionSlot TryAcquireConnection();
  // A slot for a newcomer when every one is taken: evicts the WebSocket client whose last
  // message is oldest, if it is older than the options' evictAfterSilence, and takes its slot.
  // An empty one if no client has been silent for that long.
  ConnectionSlot EvictSilentClient();

  // A place in the HTTP phase for `session`, which is waiting for a request. When all are
  // taken, closes the oldest session waiting for a request to make room, and refuses (an
  // empty slot) if no session waits.
  HttpPhaseSlot EnterHttpPhase(std::weak_ptr<Session> session);

  // Registers a session to be closed by CloseAll; false (and nothing registered) once the
  // server stops.
  bool AddSession(Session* session, std::weak_ptr<Session> handle);
  void RemoveSession(Session* session);
  // Refuses new sessions from now on and begins closing the registered ones.
  void CloseAll();
  // Waits until every registered session has ended, or until `deadline`.
  void WaitForSessions(std::chrono::steady_clock::time_point deadline);
  // Closes the sessions still registered at once.
  void DropAll();

 private:
  friend class ConnectionSlot;
  friend class HttpPhaseSlot;

  const InstanceHandle m_instance;
  const ServerOptions m_options;
  std::atomic<std::size_t> m_connections{0};

  mutable std::mutex m_resourceMutex;
  std::map<std::string, std::shared_ptr<const StaticResource>, std::less<>> m_resources;

  // Oldest first; m_httpConnections counts the entries not closing.
  std::mutex m_httpMutex;
  std::list<HttpPhaseSlot::Entry> m_httpPhase;
  std::size_t m_httpConnections = 0;

  std::mutex m_sessionMutex;
  bool m_stopping = false;
  struct SessionRecord {
    std::weak_ptr<Session> handle;
    bool evicted = false;  // by EvictSilentClient, once
  };
  std::unordered_map<Session*, SessionRecord> m_sessions;
  std::condition_variable m_sessionsEnded;
};

}  // namespace korvo::server::detail
