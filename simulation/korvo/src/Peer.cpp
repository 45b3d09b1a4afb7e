/*
 * Gives a client its own view of an instance: calls check their arguments, then forward to the
 * instance state that the constructor looked up by handle. The shared PeerState identifies the
 * peer in those calls. When the lookup found nothing, reads come back empty and valid writes
 * report kDetached. Destruction detaches the peer first and closes its state after.
 */
#include "korvo/Peer.h"

#include <algorithm>
#include <cstdint>

#include "InstanceState.h"

namespace korvo {

struct Peer::State : detail::PeerState {
  using PeerState::PeerState;
};

namespace {

// A null value is refused because that is how the store represents a deleted entry; removal goes
// through Delete instead.
bool IsValidUpdate(std::string_view key, const std::shared_ptr<Value>& value) {
  return value && IsValidKey(key);
}

}  // namespace

Peer::Peer(InstanceHandle instance, ChangesReady changesReady, BacklogDrained backlogDrained,
           Executor dispatcher)
    : m_state(std::make_shared<State>(std::move(changesReady), std::move(backlogDrained),
                                      std::move(dispatcher))) {
  m_state->m_instance = detail::FindInstance(instance);
  if (m_state->m_instance) m_state->m_instance->Attach(m_state);
}

Peer::~Peer() {
  if (m_state->m_instance) m_state->m_instance->Detach(*m_state);
  m_state->Close();
}

bool Peer::IsAttached() const {
  return m_state->m_instance && m_state->m_instance->IsAttached(*m_state);
}

void Peer::SetAutomated() { m_state->m_automated = true; }

std::vector<EntryUpdate> Peer::TakeSnapshot() {
  EntryList list = TakeSnapshotList();
  return ReadEntries(list, SIZE_MAX);
}

EntryList Peer::TakeSnapshotList() {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeSnapshot(*m_state);
}

std::vector<EntryUpdate> Peer::ReadEntries(EntryList& list, std::size_t maxBytes) {
  if (!m_state->m_instance) {
    // Emptied so that a caller who reads in portions until the list is used up comes to an end.
    list = EntryList();
    return {};
  }
  return m_state->m_instance->ReadEntries(list, maxBytes, m_state.get());
}

bool Peer::Set(std::string_view key, std::shared_ptr<Value> value) {
  const EntryUpdate update{std::string(key), std::move(value)};
  return static_cast<bool>(Write(std::span(&update, 1)));
}

bool Peer::Set(std::span<const EntryUpdate> entries) { return static_cast<bool>(Write(entries)); }

WriteResult Peer::Write(std::span<const EntryUpdate> entries) {
  bool valid = std::all_of(entries.begin(), entries.end(), [](const EntryUpdate& update) {
    return IsValidUpdate(update.key, update.value);
  });
  // One bad entry refuses the whole batch before the instance sees it. An empty batch counts as
  // valid and is passed on.
  if (!valid) return {WriteResult::Status::kInvalid};
  if (!m_state->m_instance) return {WriteResult::Status::kDetached};
  return m_state->m_instance->PeerWrite(m_state, entries);
}

WriteResult Peer::Check(std::span<const EntryUpdate> entries) {
  bool valid = std::all_of(entries.begin(), entries.end(), [](const EntryUpdate& update) {
    return IsValidUpdate(update.key, update.value);
  });
  if (!valid) return {WriteResult::Status::kInvalid};
  // The instance's Check isn't told which peer is asking, so attachment has to be tested here,
  // unlike in Write.
  if (!IsAttached()) return {WriteResult::Status::kDetached};
  return m_state->m_instance->Check(entries);
}

DeleteResult Peer::Delete(std::string_view key) {
  if (!IsValidKey(key)) return {DeleteResult::Status::kInvalid};
  if (!m_state->m_instance) return {DeleteResult::Status::kDetached};
  return m_state->m_instance->PeerDelete(*m_state, key);
}

DeleteResult Peer::DeletePrefix(std::string_view prefix) {
  if (!IsValidPrefix(prefix)) return {DeleteResult::Status::kInvalid};
  if (!m_state->m_instance) return {DeleteResult::Status::kDetached};
  // The match is on plain leading characters: "/a" also takes "/ab", while "/a/" keeps to that
  // table. The validity check strips the slash from its own copy only, so it still arrives here.
  // Published entries are skipped, and a count of 0 is no error.
  return m_state->m_instance->PeerDeletePrefix(*m_state, prefix);
}

std::vector<EntryUpdate> Peer::TakeChanges() { return TakeChanges(SIZE_MAX); }

std::vector<EntryUpdate> Peer::TakeChanges(std::size_t maxBytes) {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeChanges(m_state, std::chrono::milliseconds(0), maxBytes);
}

std::vector<EntryUpdate> Peer::WaitForChanges(std::chrono::milliseconds timeout) {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeChanges(m_state, timeout, SIZE_MAX);
}

bool Peer::PauseForBacklog() {
  return m_state->m_instance && m_state->m_instance->PauseForBacklog(m_state);
}

std::vector<EntryUpdate> Peer::Subscribe(std::vector<std::string> prefixes) {
  EntryList list = SubscribeList(std::move(prefixes));
  return ReadEntries(list, SIZE_MAX);
}

EntryList Peer::SubscribeList(std::vector<std::string> prefixes) {
  if (!m_state->m_instance) return {};
  // A single invalid prefix drops the whole request without reaching the instance; the caller gets
  // the same empty list as with no instance.
  if (!std::all_of(prefixes.begin(), prefixes.end(),
                   [](const std::string& prefix) { return IsValidPrefix(prefix); })) {
    return {};
  }
  return m_state->m_instance->Subscribe(*m_state, std::move(prefixes));
}

// Marks a point after earlier writes. If a listener clamps a written 7 to 3, a peer that called
// Mark(1) after the write has the 3 among its changes by the time it takes the marker.
bool Peer::Mark(std::uint64_t marker) {
  return m_state->m_instance && m_state->m_instance->Mark(m_state, marker);
}

std::vector<ReturnedMarker> Peer::TakeMarkers() {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeMarkers(*m_state);
}

}  // namespace korvo
