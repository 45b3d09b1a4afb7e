// Whose entries are whose: the instance's own code publishes entries and so closes their
// tables to new keys from peers, and a peer may delete the entries that peers created.
#include <algorithm>
#include <string_view>

#include "InstanceState.h"

namespace korvo::detail {

namespace {

// Edits from `a` to `b`, or `most` + 1 once they pass `most`.
std::size_t BoundedDistance(std::string_view a, std::string_view b, std::size_t most) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > most) return most + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    if (best > most) return most + 1;
  }
  return row[b.size()];
}

// The candidate nearest to `key` within a few edits, if one is; "" otherwise.
std::string Nearest(std::string_view key, const std::vector<std::string>& candidates) {
  // A typo: a character or two, or a word's worth in a long key.
  const std::size_t most = std::max<std::size_t>(2, key.size() / 8);
  std::string best;
  std::size_t bestDistance = most + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = BoundedDistance(key, candidate, bestDistance - 1);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

// The table that holds `key` directly: its key up to and with the last "/".
std::string_view TableOf(std::string_view key) { return key.substr(0, key.rfind('/') + 1); }

}  // namespace

void InstanceState::PublishLocked(EntryData& entry) {
  entry.m_published = true;
  const std::string_view table = TableOf(entry.m_key);
  if (table.size() > 1) m_closedTables.emplace(table);
}

std::string InstanceState::ClosedTableLocked(std::string_view key) const {
  // Each table that holds the key, from the outermost in.
  for (std::size_t end = key.find('/', 1); end != std::string_view::npos;
       end = key.find('/', end + 1)) {
    const std::string_view table = key.substr(0, end + 1);
    if (m_closedTables.find(table) != m_closedTables.end()) return std::string(table);
  }
  return {};
}

std::string InstanceState::ClosedTableOf(std::string_view key) {
  std::lock_guard lock(m_mutex);
  return ClosedTableLocked(key);
}

WriteResult InstanceState::CheckWriteLocked(std::span<const EntryUpdate> updates,
                                            std::vector<std::string>& candidates) {
  if (!m_closedTables.empty()) {
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const std::string& key = updates[i].key;
      const auto found = m_entryByKey.find(key);
      if (found != m_entryByKey.end() && m_entries[found->second - 1].m_value) continue;
      std::string table = ClosedTableLocked(key);
      if (table.empty()) continue;
      for (const EntryData& entry : m_entries) {
        if (entry.m_value && entry.m_key.starts_with(table)) candidates.push_back(entry.m_key);
      }
      return {.status = WriteResult::Status::kClosed,
              .entry = i,
              .key = key,
              .table = std::move(table)};
    }
  }
  return CheckLimitsLocked(updates);
}

void InstanceState::Suggest(WriteResult& refused, const std::vector<std::string>& candidates) {
  if (refused.status == WriteResult::Status::kClosed) {
    refused.suggestion = Nearest(refused.key, candidates);
  }
}

void InstanceState::DeleteLocked(std::uint32_t index, Wakeups& wakeups) {
  EntryData& entry = m_entries[index - 1];
  m_bytes -= EntryBytes(entry.m_key, entry.m_value.get());
  m_bytes += EntryBytes(entry.m_key, nullptr);
  entry.m_value.reset();
  --m_valued;
  // Every peer learns of it, the one that deleted too, since it may not know which entries a
  // prefix held.
  for (const auto& peer : m_peers) EnqueueLocked(peer, index, entry, wakeups);
}

DeleteResult InstanceState::PeerDelete(PeerState& peer, std::string_view key) {
  Wakeups wakeups;
  std::vector<std::string> candidates;
  DeleteResult result;
  {
    std::lock_guard lock(m_mutex);
    if (!peer.m_attached) return {DeleteResult::Status::kDetached};
    const auto found = m_entryByKey.find(key);
    if (found == m_entryByKey.end() || !m_entries[found->second - 1].m_value) {
      for (const EntryData& entry : m_entries) {
        if (entry.m_value) candidates.push_back(entry.m_key);
      }
      result.status = DeleteResult::Status::kNoEntry;
    } else if (m_entries[found->second - 1].m_published) {
      result.status = DeleteResult::Status::kPublished;
    } else {
      DeleteLocked(found->second, wakeups);
      result.count = 1;
    }
  }
  Wake(wakeups);
  if (result.status == DeleteResult::Status::kNoEntry) {
    result.suggestion = Nearest(key, candidates);
  }
  return result;
}

DeleteResult InstanceState::PeerDeletePrefix(PeerState& peer, std::string_view prefix) {
  Wakeups wakeups;
  DeleteResult result;
  {
    std::lock_guard lock(m_mutex);
    if (!peer.m_attached) return {DeleteResult::Status::kDetached};
    for (std::uint32_t index = 1; index <= m_entries.size(); ++index) {
      const EntryData& entry = m_entries[index - 1];
      if (!entry.m_value || entry.m_published || !entry.m_key.starts_with(prefix)) continue;
      DeleteLocked(index, wakeups);
      ++result.count;
    }
  }
  Wake(wakeups);
  return result;
}

}  // namespace korvo::detail
