// The changes waiting for one peer, coalesced per entry: the latest value of each entry that
// changed since the peer last took, in order of first change. A value type without a lock of
// its own; the instance uses it under its lock.
//
// It holds an entry index and a shared value per change, never a copy of the key, so a peer
// that takes nothing holds at most one small slot per entry of the store. Every slot has a
// sequence number, so that a marker placed behind the changes queued so far (NextSequence)
// knows when they have all gone (TakenBefore).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::detail {

class ChangeQueue {
 public:
  // The key of an entry index.
  using KeyOf = std::function<const std::string&(std::uint32_t index)>;

  // Queues the entry's new value, none for its deletion. An entry already queued keeps its
  // place and takes the new value. Returns true when the queue held no change before: the
  // taker is to be woken.
  bool Put(std::uint32_t index, std::shared_ptr<Value> value);
  // Drops the entry's queued change, if any: the peer has the value or a newer one another
  // way (its own write, a snapshot part).
  void Supersede(std::uint32_t index);
  // Takes changes from the front: all of them when they fit in about `maxBytes` of keys and
  // values (EntryBytes), else up to the first that fills it, at least one.
  std::vector<EntryUpdate> Take(std::size_t maxBytes, const KeyOf& keyOf);
  // Drops the changes of the entries for which `drop` is true.
  void DropIf(const std::function<bool(std::uint32_t index)>& drop);

  bool IsEmpty() const { return m_sequenceOf.empty(); }
  std::size_t Size() const { return m_sequenceOf.size(); }

  // The sequence number that the next change queued will have.
  std::uint64_t NextSequence() const { return m_next; }
  // Whether every change queued before `sequence` has been taken or dropped.
  bool TakenBefore(std::uint64_t sequence) const {
    return m_slots.empty() || m_slots.front().sequence >= sequence;
  }

 private:
  struct Slot {
    std::uint64_t sequence;
    std::uint32_t index;
    std::shared_ptr<Value> value;  // empty for a deletion
    bool live = true;              // false once dropped
  };

  Slot& SlotOf(std::uint64_t sequence);
  static void Drop(Slot& slot);
  // Removes dropped slots from the front, and from everywhere once they outnumber the live
  // ones, so that a peer whose changes keep being superseded holds no growing queue.
  void Trim();

  // Ascending sequence numbers; the front slot is always live.
  std::deque<Slot> m_slots;
  // Entry index to the sequence number of its live slot.
  std::unordered_map<std::uint32_t, std::uint64_t> m_sequenceOf;
  std::uint64_t m_next = 0;
};

}  // namespace korvo::detail
