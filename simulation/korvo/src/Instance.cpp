// The registry of instances and the handle-based operations, which find the instance of a
// handle and forward to it.
#include <array>
#include <memory>
#include <mutex>

#include "InstanceState.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"

namespace korvo {

namespace {

using detail::InstanceState;

// Maps instance ids to running instances. An id is the index of its slot, and a null slot means
// that the id is free. Lookups hand out shared pointers, so an operation that has found its
// instance keeps the object alive even if another thread removes it meanwhile.
class Registry {
 public:
  std::shared_ptr<InstanceState> Find(std::uint32_t id) {
    if (id == 0 || id > detail::kMaxInstanceId) return nullptr;
    std::lock_guard lock(m_mutex);
    return m_slots[id];
  }

  // A new running instance; 0 if every id is taken.
  InstanceHandle Create(bool isDefault = false) {
    // Held from the search to the publication, so two concurrent callers cannot pick the same free
    // id.
    std::lock_guard lock(m_mutex);
    // Ids go round their range, so a destroyed instance's id is not soon reused.
    std::uint32_t id = m_lastId;
    // The search starts after the last id given out and tries each id once. From 0 the first
    // candidate is 1; from kMaxInstanceId the remainder is 0, so it wraps to 1 and skips 0, which
    // stands for no instance.
    for (std::uint32_t tried = 0; tried < detail::kMaxInstanceId; ++tried) {
      id = id % detail::kMaxInstanceId + 1;
      if (m_slots[id]) continue;
      auto state = std::make_shared<InstanceState>(id);
      // Started before it is published, so Find cannot return an instance that is not running yet.
      // If starting throws, the slot stays free and m_lastId is unchanged.
      state->Start();
      m_slots[id] = std::move(state);
      m_lastId = id;
      if (isDefault) m_defaultId = id;
      return id;
    }
    return 0;
  }

  // Unpublishes the instance; null for an unknown id and for the default instance.
  std::shared_ptr<InstanceState> Remove(std::uint32_t id) {
    if (id == 0 || id > detail::kMaxInstanceId) return nullptr;
    std::lock_guard lock(m_mutex);
    // Until the default instance exists m_defaultId is 0, which matches no id that gets this far.
    if (id == m_defaultId) return nullptr;
    // Moving out leaves the slot null, which frees the id; an id that was not in use gives null
    // here too.
    return std::move(m_slots[id]);
  }

 private:
  std::mutex m_mutex;
  // One slot more than there are ids, so that an id indexes directly; slot 0 stays empty.
  std::array<std::shared_ptr<InstanceState>, detail::kMaxInstanceId + 1> m_slots;
  std::uint32_t m_lastId = 0;
  std::uint32_t m_defaultId = 0;
};

// Deliberately never destroyed: the default instance's notification thread may still run
// listeners that call into the service while static destructors run at exit.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

// For entry and listener handles, which carry the instance id along with an index. An instance
// handle is the plain id and goes through FindInstance instead.
std::shared_ptr<InstanceState> FindByHandle(std::uint32_t handle) {
  return GetRegistry().Find(detail::InstanceIdOf(handle));
}

bool IsEntryIndex(std::uint32_t index) { return index != 0 && index <= detail::kMaxEntries; }

}  // namespace

std::shared_ptr<InstanceState> detail::FindInstance(InstanceHandle instance) {
  return GetRegistry().Find(instance);
}

KorvoInstance GetDefaultInstance() {
  // The static's initialisation runs once even when threads race to the first call, so they share
  // one default instance.
  static const InstanceHandle handle = GetRegistry().Create(true);
  return KorvoInstance(handle);
}

InstanceHandle CreateInstance() { return GetRegistry().Create(); }

void DestroyInstance(InstanceHandle instance) {
  // Remove has let go of the registry's lock by now, so lookups from other threads do not wait for
  // Stop. A second call for the same id finds null and does nothing, unless the id has been given
  // out again.
  if (auto state = GetRegistry().Remove(instance)) state->Stop();
}

EntryHandle GetEntry(InstanceHandle instance, std::string_view key) {
  if (!IsValidKey(key)) return 0;
  auto state = detail::FindInstance(instance);
  return state ? state->GetEntry(key) : 0;
}

std::string GetEntryName(EntryHandle entry) {
  std::uint32_t index = detail::IndexOf(entry);
  auto state = IsEntryIndex(index) ? FindByHandle(entry) : nullptr;
  return state ? state->GetEntryName(index) : std::string();
}

std::shared_ptr<Value> GetEntryValue(EntryHandle entry) {
  std::uint32_t index = detail::IndexOf(entry);
  auto state = IsEntryIndex(index) ? FindByHandle(entry) : nullptr;
  return state ? state->GetEntryValue(index) : nullptr;
}

std::vector<EntryInfo> GetEntries(InstanceHandle instance, std::string_view prefix) {
  auto state = detail::FindInstance(instance);
  return state ? state->GetEntries(prefix) : std::vector<EntryInfo>();
}

EntryList ListEntries(InstanceHandle instance, std::string_view prefix) {
  auto state = detail::FindInstance(instance);
  return state ? state->ListEntries(prefix) : EntryList();
}

std::vector<EntryInfo> ReadEntries(InstanceHandle instance, EntryList& list, std::size_t maxBytes) {
  auto state = detail::FindInstance(instance);
  if (!state) {
    // Resets the caller's list too, so that it keeps no position in an instance that is gone.
    list = EntryList();
    return {};
  }
  return state->ReadEntries(list, maxBytes, nullptr);
}

void SetEntryTypeValue(EntryHandle entry, std::shared_ptr<Value> value) {
  std::uint32_t index = detail::IndexOf(entry);
  // A null value is ignored, not taken as a deletion.
  if (!value || !IsEntryIndex(index)) return;
  if (auto state = FindByHandle(entry)) state->SetLocal(index, std::move(value));
}

void SetEntryTypeValues(InstanceHandle instance,
                        std::span<const std::pair<EntryHandle, std::shared_ptr<Value>>> values) {
  if (auto state = detail::FindInstance(instance)) state->SetLocalGroup(values, instance);
}

ListenerHandle AddEntryListener(EntryHandle entry, EntryListenerCallback callback,
                                unsigned int flags) {
  std::uint32_t index = detail::IndexOf(entry);
  // KORVO_NOTIFY_UPDATE is required; other flag bits are accepted but not passed on to the
  // listener's registration.
  if (!callback || (flags & KORVO_NOTIFY_UPDATE) == 0 || !IsEntryIndex(index)) return 0;
  auto state = FindByHandle(entry);
  return state ? state->AddListener(index, std::move(callback)) : 0;
}

bool RemoveEntryListener(ListenerHandle listener) {
  std::uint32_t index = detail::IndexOf(listener);
  // Turns away entry handles, whose index lies below the listener range, before any lookup.
  if (index < detail::kListenerBase) return false;
  auto state = FindByHandle(listener);
  return state && state->RemoveListener(index);
}

bool SetInstanceLimits(InstanceHandle instance, const InstanceLimits& limits) {
  auto state = detail::FindInstance(instance);
  if (state) state->SetLimits(limits);
  // Tells whether the instance was found, not whether the limits differ from the previous ones.
  return state != nullptr;
}

InstanceLimits GetInstanceLimits(InstanceHandle instance) {
  auto state = detail::FindInstance(instance);
  // An unknown instance gives default limits, so the result alone does not show that the instance
  // exists.
  return state ? state->GetLimits() : InstanceLimits();
}

std::size_t GetListenerBacklog(InstanceHandle instance) {
  auto state = detail::FindInstance(instance);
  return state ? state->GetListenerBacklog() : 0;
}

std::string ClosedTableOf(InstanceHandle instance, std::string_view key) {
  auto state = detail::FindInstance(instance);
  return state && IsValidKey(key) ? state->ClosedTableOf(key) : std::string();
}

void Flush(InstanceHandle instance) {
  if (auto state = detail::FindInstance(instance)) state->Flush();
}

}  // namespace korvo
