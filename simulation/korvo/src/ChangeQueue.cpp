/*
 * Coalesces changes per entry: m_sequenceOf maps an entry to its slot's number, and m_slots keeps
 * the slots in order of first change. Dropping a change only marks its slot dead, so the slots
 * behind it stay put; Trim then clears dead slots from the front, because TakenBefore judges by
 * the front slot alone. Both containers must change together, as SlotOf relies on the number being
 * present.
 */
#include "ChangeQueue.h"

#include <algorithm>

#include "korvo/Instance.h"

namespace korvo::detail {

// Numbers ascend but can have gaps after a sweep, say 4, 7, 9, so the slot is searched for rather
// than computed.
ChangeQueue::Slot& ChangeQueue::SlotOf(std::uint64_t sequence) {
  return *std::lower_bound(
      m_slots.begin(), m_slots.end(), sequence,
      [](const Slot& slot, std::uint64_t wanted) { return slot.sequence < wanted; });
}

bool ChangeQueue::Put(std::uint32_t index, std::shared_ptr<Value> value) {
  const auto [found, inserted] = m_sequenceOf.try_emplace(index, m_next);
  if (!inserted) {
    SlotOf(found->second).value = std::move(value);
    return false;
  }
  m_slots.push_back(Slot{m_next++, index, std::move(value)});
  return m_sequenceOf.size() == 1;
}

void ChangeQueue::Supersede(std::uint32_t index) {
  const auto found = m_sequenceOf.find(index);
  if (found == m_sequenceOf.end()) return;
  Drop(SlotOf(found->second));
  m_sequenceOf.erase(found);
  Trim();
}

std::vector<EntryUpdate> ChangeQueue::Take(std::size_t maxBytes, const KeyOf& keyOf) {
  std::vector<EntryUpdate> taken;
  std::size_t bytes = 0;
  // With maxBytes 100 and three changes of 60 bytes, two are taken: 60 is below the limit, 120 is
  // not.
  while (!m_slots.empty() && (taken.empty() || bytes < maxBytes)) {
    Slot slot = std::move(m_slots.front());
    m_slots.pop_front();
    if (!slot.live) continue;
    m_sequenceOf.erase(slot.index);
    const std::string& key = keyOf(slot.index);
    bytes += EntryBytes(key, slot.value.get());
    taken.push_back(EntryUpdate{key, std::move(slot.value)});
  }
  Trim();
  return taken;
}

void ChangeQueue::DropIf(const std::function<bool(std::uint32_t index)>& drop) {
  for (auto found = m_sequenceOf.begin(); found != m_sequenceOf.end();) {
    if (drop(found->first)) {
      Drop(SlotOf(found->second));
      found = m_sequenceOf.erase(found);
    } else {
      ++found;
    }
  }
  Trim();
}

void ChangeQueue::Drop(Slot& slot) {
  slot.live = false;
  slot.value.reset();
}

void ChangeQueue::Trim() {
  // With 3 live entries, a 23rd slot triggers the full sweep.
  if (m_slots.size() > 2 * m_sequenceOf.size() + 16) {
    std::erase_if(m_slots, [](const Slot& slot) { return !slot.live; });
    return;
  }
  while (!m_slots.empty() && !m_slots.front().live) m_slots.pop_front();
}

}  // namespace korvo::detail
