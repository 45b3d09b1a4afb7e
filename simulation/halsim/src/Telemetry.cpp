/*
 * Collects the latest value of each published key and hands changed ones to the table service in
 * batches. A Publish overload passes through Put, Take and Find to a slot in m_slots, fills it
 * under m_mutex and leaves it marked changed. Flush turns marked slots into table values and sends
 * them together. Publishing 1.0 and then 2.0 under one key between two flushes sends only 2.0.
 */
#include "Telemetry.h"

#include <cstdio>

#include "halsim/Text.h"
#include "korvo/Instance.h"

namespace halsim::detail {

Telemetry::Slot* Telemetry::Find(std::string_view key) {
  if (const auto found = m_slots.find(key); found != m_slots.end()) {
    return found->second.entry == 0 ? nullptr : &found->second;
  }
  // "speed" becomes "/robot/speed", and "sim/x" becomes "/robot/sim/x", which the checks below let
  // through. The map keeps the key as passed, so a repeated lookup builds no string.
  const std::string full = key.starts_with('/') ? std::string(key) : std::string(kPrefix) += key;
  Slot slot;
  const char* refusal = nullptr;
  if (full.starts_with("/halsim/")) {
    refusal = "/halsim/ is the host's own";
  } else if (full.starts_with("/sim/")) {
    // Written from here, a control would show a state that the driver station is not in.
    refusal = "/sim/ holds the driver station's controls, which clients write";
  } else if (!korvo::IsValidKey(full)) {
    refusal = "not a valid key";
  } else {
    slot.entry = korvo::GetEntry(m_instance, full);
    if (slot.entry == 0) refusal = "the table service is gone";
  }
  if (refusal != nullptr) {
    std::fprintf(stderr, "halsim: Publish(\"%s\") refused: %s; nothing is published\n",
                 EscapeText(key).c_str(), refusal);
  }
  // A refused key is stored too, with entry 0: later calls return early above, without a second
  // warning or another try at the entry.
  Slot& made = m_slots.emplace(std::string(key), std::move(slot)).first->second;
  return made.entry == 0 ? nullptr : &made;
}

Telemetry::Slot* Telemetry::Take(std::string_view key, korvo::ValueType type) {
  Slot* slot = Find(key);
  if (slot != nullptr) {
    slot->type = type;
    slot->changed = true;
  }
  return slot;
}

// `write` runs before Put returns, so the views and references that the Publish overloads capture
// need to last only for the call.
template <typename Write>
void Telemetry::Put(std::string_view key, korvo::ValueType type, const Write& write) {
  {
    std::lock_guard lock(m_mutex);
    if (Slot* slot = Take(key, type)) write(*slot);
  }
  // Flush locks m_mutex itself, so calling it inside the block above would deadlock.
  if (m_flushEach) Flush();
}

void Telemetry::Publish(std::string_view key, bool value) {
  Put(key, korvo::KORVO_BOOLEAN, [value](Slot& slot) { slot.boolean = value; });
}

void Telemetry::Publish(std::string_view key, double value) {
  Put(key, korvo::KORVO_DOUBLE, [value](Slot& slot) { slot.number = value; });
}

void Telemetry::Publish(std::string_view key, std::string_view value) {
  Put(key, korvo::KORVO_STRING, [value](Slot& slot) { slot.text.assign(value); });
}

void Telemetry::Publish(std::string_view key, const std::vector<bool>& value) {
  Put(key, korvo::KORVO_BOOLEAN_ARRAY, [&value](Slot& slot) { slot.booleans = value; });
}

void Telemetry::Publish(std::string_view key, std::span<const double> value) {
  Put(key, korvo::KORVO_DOUBLE_ARRAY,
      [value](Slot& slot) { slot.numbers.assign(value.begin(), value.end()); });
}

void Telemetry::Publish(std::string_view key, std::span<const std::string> value) {
  Put(key, korvo::KORVO_STRING_ARRAY, [value](Slot& slot) {
    // Element by element, so that each string keeps its room.
    slot.texts.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) slot.texts[i].assign(value[i]);
  });
}

namespace {

// Generic in `slot` because Telemetry::Slot is private and cannot be named here.
std::shared_ptr<korvo::Value> MakeValue(korvo::ValueType type, const auto& slot) {
  switch (type) {
    case korvo::KORVO_BOOLEAN:
      return korvo::Value::MakeBoolean(slot.boolean);
    case korvo::KORVO_DOUBLE:
      return korvo::Value::MakeDouble(slot.number);
    case korvo::KORVO_STRING:
      return korvo::Value::MakeString(slot.text);
    case korvo::KORVO_BOOLEAN_ARRAY:
      return korvo::Value::MakeBooleanArray(slot.booleans);
    case korvo::KORVO_DOUBLE_ARRAY:
      return korvo::Value::MakeDoubleArray(slot.numbers);
    case korvo::KORVO_STRING_ARRAY:
      return korvo::Value::MakeStringArray(slot.texts);
    default:
      return nullptr;
  }
}

}  // namespace

void Telemetry::Flush() {
  // Held to the end, since m_outgoing is used after m_mutex is released; it also keeps an older
  // batch from being written after a newer one.
  std::lock_guard flushLock(m_flushMutex);
  {
    // Copied out under the lock; written into the instance, which takes its own locks, after.
    std::lock_guard lock(m_mutex);
    for (auto& [key, slot] : m_slots) {
      if (!slot.changed) continue;
      // Cleared under the same lock as the copy, so a later publish marks the slot again for the
      // next flush.
      slot.changed = false;
      m_outgoing.emplace_back(slot.entry, MakeValue(slot.type, slot));
    }
  }
  if (m_outgoing.empty()) return;
  // As one, so that a flush from elsewhere (the instance's own, every 50 ms) cannot split them.
  korvo::SetEntryTypeValues(m_instance, m_outgoing);
  // Drops the values but keeps the vector's capacity; the next flush appends and relies on finding
  // it empty.
  m_outgoing.clear();
  korvo::Flush(m_instance);
}

}  // namespace halsim::detail
