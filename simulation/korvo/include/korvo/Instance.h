// What users of the table service need beside the bridge's operations: instances of their
// own, reading entries, and removing listeners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/Korvo.h"

namespace korvo {

// A new, empty instance with its own notification thread. Handles of destroyed instances
// are not reused until about a thousand more have been created.
KORVO_API InstanceHandle CreateInstance();

// Stops the instance's notification thread, detaches its peers and frees its entries. The
// default instance cannot be destroyed (the call is ignored). Called from one of the
// instance's own listeners, the thread stops after that listener returns.
KORVO_API void DestroyInstance(InstanceHandle instance);

// The entry with this full key ("/sim/DS_CONTROL/timing_hz"); 0 if the key is not valid
// (see IsValidKey) or the instance does not exist.
KORVO_API EntryHandle GetEntry(InstanceHandle instance, std::string_view key);

// The entry's full key, or "" for an invalid handle.
KORVO_API std::string GetEntryName(EntryHandle entry);

// The entry's current value; empty if it holds none or the handle is invalid.
KORVO_API std::shared_ptr<Value> GetEntryValue(EntryHandle entry);

// Sets several entries of the instance as SetEntryTypeValue does, as one: no flush (the
// instance's own or another thread's) falls between them, so its peers see them together.
// Empty values and the handles of other instances are ignored.
KORVO_API void SetEntryTypeValues(
    InstanceHandle instance,
    std::span<const std::pair<EntryHandle, std::shared_ptr<Value>>> values);

namespace detail {
class InstanceState;
}

// An entry's key with the value it holds: what reads and changes give.
struct EntryInfo {
  std::string key;
  std::shared_ptr<Value> value;
};

// Every entry that holds a value and whose key starts with `prefix`, sorted by key.
KORVO_API std::vector<EntryInfo> GetEntries(InstanceHandle instance, std::string_view prefix = "/");

// Entries to read later, part by part, in key order (ReadEntries, Peer::ReadEntries): what a
// long answer keeps between its parts, four bytes an entry, instead of every key and value.
// Each part carries the values its entries hold when it is read.
class EntryList {
 public:
  // Entries not read yet.
  std::size_t Size() const { return m_indices.size() - m_next; }
  bool IsEmpty() const { return Size() == 0; }
  // The memory the list holds, for a caller that bounds what it keeps.
  std::size_t Bytes() const { return m_indices.capacity() * sizeof(std::uint32_t); }

 private:
  friend class detail::InstanceState;
  std::vector<std::uint32_t> m_indices;  // of the instance that made the list
  std::size_t m_next = 0;
};

// The entries that hold a value and whose key starts with `prefix`, as a list to read later.
KORVO_API EntryList ListEntries(InstanceHandle instance, std::string_view prefix = "/");

// The next entries of `list` that still hold a value, as many as fit in about `maxBytes` of
// keys and values (EntryBytes; at least one while any is left), taken off the list. Entries
// that hold no value any more are skipped.
KORVO_API std::vector<EntryInfo> ReadEntries(InstanceHandle instance, EntryList& list,
                                             std::size_t maxBytes);

// After this returns the callback is not running and is never called again, unless the call
// is made by the callback itself, which then finishes normally. Returns false for a handle
// that is not registered.
KORVO_API bool RemoveEntryListener(ListenerHandle listener);

// What one instance holds at most of its peers' writes, and how far its listeners may fall
// behind them.
//
// Entries count those that hold a value, the ones a peer sees: a key only looked up or
// listened to takes no place until it is written.
//
// Bytes count every entry's key and value: 8 for each boolean, double or string (an array's
// elements each), plus each string's length.
// The instance's own code (GetEntry, SetEntryTypeValue) is counted too but never refused, so
// the host may pass the limits; its peers then cannot add more (a write that keeps the size
// or shrinks it is still taken).
struct InstanceLimits {
  std::size_t maxEntries = 10000;
  std::size_t maxBytes = 64 * 1024 * 1024;
  // Notifications waiting for the instance's listeners past which peers are asked to pause
  // their writes (Peer::PauseForBacklog).
  std::size_t maxBacklog = 10000;
};

// What an entry of `key` holding `value` (none: null) counts towards maxBytes.
KORVO_API std::size_t EntryBytes(std::string_view key, const Value* value);

// Sets the instance's limits; they apply to writes from then on, and what the instance holds
// already stays. Returns false for an instance that does not exist.
KORVO_API bool SetInstanceLimits(InstanceHandle instance, const InstanceLimits& limits);
// The instance's limits; the defaults for an instance that does not exist.
KORVO_API InstanceLimits GetInstanceLimits(InstanceHandle instance);

// Notifications waiting for the instance's listeners, the one being dispatched included.
KORVO_API std::size_t GetListenerBacklog(InstanceHandle instance);

namespace detail {
class InstanceState;
}

// A listener that hands its notification to a thread of its own (a worker that judges the
// value and writes back the one in force) holds the notification, so that the write's
// acknowledgement to its writer (Peer::Mark, a client's ack) waits until that thread is done
// and covers what it wrote back. An empty hold holds nothing. Released once, by Release or by
// destruction, from any thread; a hold outlives its instance harmlessly.
class KORVO_API NotificationHold {
 public:
  NotificationHold() = default;
  NotificationHold(NotificationHold&& other) noexcept;
  NotificationHold& operator=(NotificationHold&& other) noexcept;
  NotificationHold(const NotificationHold&) = delete;
  NotificationHold& operator=(const NotificationHold&) = delete;
  ~NotificationHold() { Release(); }

  explicit operator bool() const { return m_instance != nullptr; }

  // Flushes the instance's local changes, then lets the markers that waited for this hold
  // come back. With a `refusal`, the writer's marker right after the write carries it
  // (ReturnedMarker::refusal): why the value was refused and the one in force written back.
  void Release(std::string refusal = {});

 private:
  friend KORVO_API NotificationHold HoldNotification();
  NotificationHold(std::shared_ptr<detail::InstanceState> instance, std::uint64_t id)
      : m_instance(std::move(instance)), m_id(id) {}

  std::shared_ptr<detail::InstanceState> m_instance;
  std::uint64_t m_id = 0;
};

// Holds the notification that the calling listener is handling; an empty hold when called
// from anywhere but inside a listener's call.
KORVO_API NotificationHold HoldNotification();

// The length of the UTF-8 sequence that starts at `text[at]`: 1 for a byte below 0x80, 0 when
// the bytes there are no valid UTF-8 (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF).
KORVO_API std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// A full key: "/" then one or more non-empty components joined by "/", at most 1024 bytes,
// valid UTF-8 without control characters (U+0000 to U+001F and U+007F).
KORVO_API bool IsValidKey(std::string_view key);

// A key prefix that can select entries: "/", a valid key, or a valid key followed by "/";
// at most 1024 bytes.
KORVO_API bool IsValidPrefix(std::string_view prefix);

// Whether a peer's write creating `key` would be refused: the key lies in a closed table, a
// table in which the instance's own code (an extension, the host) has published an entry, or
// under one: "/sim/DS_CONTROL/mode/enabled?" published closes "/sim/DS_CONTROL/mode/", and
// so "/sim/DS_CONTROL/mode/enabled" and "/sim/DS_CONTROL/mode/x/y" too. The root table "/"
// is never closed. Returns the shallowest closed table that holds the key ("" if none).
KORVO_API std::string ClosedTableOf(InstanceHandle instance, std::string_view key);

}  // namespace korvo
