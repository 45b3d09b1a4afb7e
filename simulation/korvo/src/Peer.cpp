#include "korvo/Peer.h"

#include <algorithm>

#include "InstanceState.h"

namespace korvo {

struct Peer::State : detail::PeerState {
  using PeerState::PeerState;
};

namespace {

bool IsValidUpdate(std::string_view key, const std::shared_ptr<Value>& value) {
  return value && IsValidKey(key);
}

}  // namespace

Peer::Peer(InstanceHandle instance, ChangesReady changesReady)
    : m_state(std::make_shared<State>(std::move(changesReady))) {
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

std::vector<EntryUpdate> Peer::TakeSnapshot() {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeSnapshot(*m_state);
}

bool Peer::Set(std::string_view key, std::shared_ptr<Value> value) {
  if (!m_state->m_instance || !IsValidUpdate(key, value)) return false;
  return m_state->m_instance->PeerWrite(*m_state, key, value);
}

bool Peer::Set(std::span<const EntryUpdate> entries) {
  if (!m_state->m_instance) return false;
  bool valid = std::all_of(entries.begin(), entries.end(), [](const EntryUpdate& update) {
    return IsValidUpdate(update.key, update.value);
  });
  return valid && m_state->m_instance->PeerWrite(*m_state, entries);
}

std::vector<EntryUpdate> Peer::TakeChanges() {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeChanges(*m_state, std::chrono::milliseconds(0));
}

std::vector<EntryUpdate> Peer::WaitForChanges(std::chrono::milliseconds timeout) {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeChanges(*m_state, timeout);
}

std::vector<EntryUpdate> Peer::Subscribe(std::vector<std::string> prefixes) {
  if (!m_state->m_instance) return {};
  if (!std::all_of(prefixes.begin(), prefixes.end(),
                   [](const std::string& prefix) { return IsValidPrefix(prefix); })) {
    return {};
  }
  return m_state->m_instance->Subscribe(*m_state, std::move(prefixes));
}

bool Peer::Mark(std::uint64_t marker) {
  return m_state->m_instance && m_state->m_instance->Mark(m_state, marker);
}

std::vector<std::uint64_t> Peer::TakeMarkers() {
  if (!m_state->m_instance) return {};
  return m_state->m_instance->TakeMarkers(*m_state);
}

}  // namespace korvo
