// The table service operations that the driver-station bridge calls.
//
// Declared once here; the `korvo` library implements them and adds what other users of the
// service need (see simulation/korvo/include/korvo/).
//
// Keys: a table's or entry's full key is "/" followed by its path with the components joined
// by "/", so the entry "enabled?" of the sub-table "mode" of "DS_CONTROL" in "sim" is
// "/sim/DS_CONTROL/mode/enabled?".
//
// Threading: every function may be called from any thread at the same time. Listeners run on
// the owning instance's notification thread, one at a time, never inside a call into the
// service made by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#define KORVO_API __attribute__((visibility("default")))

namespace korvo {

// Handles are plain 32-bit numbers; 0 is never a valid handle.
using InstanceHandle = std::uint32_t;
using EntryHandle = std::uint32_t;
using ListenerHandle = std::uint32_t;

enum ValueType : std::uint32_t {
  KORVO_UNASSIGNED = 0,
  KORVO_BOOLEAN = 1,
  KORVO_DOUBLE = 2,
  KORVO_STRING = 4,
  KORVO_BOOLEAN_ARRAY = 16,
  KORVO_DOUBLE_ARRAY = 32,
  KORVO_STRING_ARRAY = 64,
};

// Listener flag: call the listener for every change that a peer makes to the entry.
inline constexpr unsigned int KORVO_NOTIFY_UPDATE = 16;
// Set in a notification's flags, beside KORVO_NOTIFY_UPDATE, when the peer that wrote is
// automated (korvo::Peer::SetAutomated): a part of the host that drives the tables as a client
// does, its writes following from what clients did.
inline constexpr unsigned int KORVO_NOTIFY_AUTOMATED = 32;

// An immutable typed value with a 64-bit time stamp. Values are made by the factories and
// handed around as shared handles.
class KORVO_API Value {
 public:
  static std::shared_ptr<Value> MakeBoolean(bool value, std::uint64_t time = 0);
  static std::shared_ptr<Value> MakeDouble(double value, std::uint64_t time = 0);
  static std::shared_ptr<Value> MakeString(std::string value, std::uint64_t time = 0);
  static std::shared_ptr<Value> MakeBooleanArray(std::vector<bool> value, std::uint64_t time = 0);
  static std::shared_ptr<Value> MakeDoubleArray(std::vector<double> value, std::uint64_t time = 0);
  static std::shared_ptr<Value> MakeStringArray(std::vector<std::string> value,
                                                std::uint64_t time = 0);

  ValueType GetType() const { return m_type; }
  std::uint64_t GetTime() const { return m_time; }
  bool IsBoolean() const { return m_type == KORVO_BOOLEAN; }
  bool IsDouble() const { return m_type == KORVO_DOUBLE; }
  bool IsString() const { return m_type == KORVO_STRING; }
  bool IsBooleanArray() const { return m_type == KORVO_BOOLEAN_ARRAY; }
  bool IsDoubleArray() const { return m_type == KORVO_DOUBLE_ARRAY; }
  bool IsStringArray() const { return m_type == KORVO_STRING_ARRAY; }

  // Each getter returns the payload if the value has that type, and false, 0, "" or an empty
  // array otherwise.
  bool GetBoolean() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const std::vector<bool>& GetBooleanArray() const;
  const std::vector<double>& GetDoubleArray() const;
  const std::vector<std::string>& GetStringArray() const;

  // Same type and same payload, element by element for arrays; two NaN doubles are equal
  // here, alone or as elements.
  bool operator==(const Value& other) const;

 private:
  using Payload = std::variant<std::monostate, bool, double, std::string, std::vector<bool>,
                               std::vector<double>, std::vector<std::string>>;
  Value(ValueType type, std::uint64_t time, Payload payload);

  ValueType m_type;
  std::uint64_t m_time;
  Payload m_payload;
};

struct EntryNotification {
  ListenerHandle listener = 0;
  EntryHandle entry = 0;
  std::string name;              // the entry's full key
  std::shared_ptr<Value> value;  // the new value; never empty
  unsigned int flags = 0;        // KORVO_NOTIFY_UPDATE, and KORVO_NOTIFY_AUTOMATED
};

using EntryListenerCallback = std::function<void(const EntryNotification&)>;

class KORVO_API KorvoEntry {
 public:
  explicit KorvoEntry(EntryHandle handle = 0) : m_handle(handle) {}
  EntryHandle GetHandle() const { return m_handle; }

 private:
  EntryHandle m_handle;
};

class Korvo;

class KORVO_API KorvoInstance {
 public:
  explicit KorvoInstance(InstanceHandle handle = 0) : m_handle(handle) {}
  InstanceHandle GetHandle() const { return m_handle; }

  // The table with this key at the root of the instance ("sim" gives "/sim").
  std::shared_ptr<Korvo> GetTable(std::string_view key) const;

 private:
  InstanceHandle m_handle;
};

// A table: a key prefix inside an instance. Tables hold no state of their own, so any number
// of handles to the same table may exist.
//
// Its operations are virtual, as the interface that the bridge is written against declares
// them, so that a stand-in table can take a table's place behind the same handle type; the
// service's own tables override none of them, and the shape is kept for that interface.
class KORVO_API Korvo {
 public:
  Korvo(InstanceHandle instance, std::string path);
  virtual ~Korvo();

  virtual std::shared_ptr<Korvo> GetSubTable(std::string_view key) const;
  // One key always gives the same entry; the entry need not hold a value yet.
  virtual KorvoEntry GetEntry(std::string_view key) const;
  virtual KorvoInstance GetInstance() const;

  // The table's full key, "/sim/DS_CONTROL" for instance.
  const std::string& GetPath() const { return m_path; }

 private:
  InstanceHandle m_instance;
  std::string m_path;
};

// The process's default instance, created on first use and kept until the process ends.
KORVO_API KorvoInstance GetDefaultInstance();

// Sets the entry's value and, where it differs, its type. An empty value or an invalid handle
// is ignored. Local writes notify no listener of the instance.
KORVO_API void SetEntryTypeValue(EntryHandle entry, std::shared_ptr<Value> value);

// Registers `callback` for the entry. `flags` must include KORVO_NOTIFY_UPDATE; returns 0 (and
// registers nothing) for an invalid entry, an empty callback or other flags.
KORVO_API ListenerHandle AddEntryListener(EntryHandle entry, EntryListenerCallback callback,
                                          unsigned int flags);

// Sends the local changes made since the last batch to every peer of the instance.
KORVO_API void Flush(InstanceHandle instance);

}  // namespace korvo
