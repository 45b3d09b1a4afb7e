// What users of the table service need beside the bridge's operations: instances of their
// own, reading entries, and removing listeners.
#pragma once

#include <string>
#include <string_view>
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

struct EntryInfo {
  std::string key;
  std::shared_ptr<Value> value;
};

// Every entry that holds a value and whose key starts with `prefix`, sorted by key.
KORVO_API std::vector<EntryInfo> GetEntries(InstanceHandle instance, std::string_view prefix = "/");

// After this returns the callback is not running and is never called again, unless the call
// is made by the callback itself, which then finishes normally. Returns false for a handle
// that is not registered.
KORVO_API bool RemoveEntryListener(ListenerHandle listener);

// A full key: "/" then one or more non-empty components joined by "/", at most 1024 bytes,
// valid UTF-8 without control characters (U+0000 to U+001F and U+007F).
KORVO_API bool IsValidKey(std::string_view key);

// A key prefix that can select entries: "/", a valid key, or a valid key followed by "/";
// at most 1024 bytes.
KORVO_API bool IsValidPrefix(std::string_view prefix);

}  // namespace korvo
