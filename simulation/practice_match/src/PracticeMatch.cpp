// The sequencer's life (start and stop), the hand-over from the listeners and the peer to
// the worker, the worker's loop and what it publishes; Sequence.cpp has the rules it applies.
#include "PracticeMatch.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "MatchTable.h"
#include "korvo/Instance.h"

namespace practice_match {

using namespace detail;

namespace {

// Client writes waiting for the worker beyond this drop the oldest ones; the entries are then
// published again with the values in force.
constexpr std::size_t kInboxLimit = 1024;

}  // namespace

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return "idle";
    case Phase::kAutonomous:
      return "autonomous";
    case Phase::kPause:
      return "pause";
    case Phase::kTeleoperated:
      return "teleoperated";
    case Phase::kDone:
      return "done";
    case Phase::kAborted:
      return "aborted";
  }
  return "idle";
}

PracticeMatch::PracticeMatch() = default;

PracticeMatch::~PracticeMatch() { Stop(); }

bool PracticeMatch::Initialize() { return Initialize(korvo::GetDefaultInstance()); }

bool PracticeMatch::Initialize(korvo::KorvoInstance instance) {
  if (m_stopped) {
    return false;
  }
  if (m_initialized) {
    return m_worker.joinable();
  }
  // An instance that does not exist gives no entry: nothing could be published.
  if (korvo::GetEntry(instance.GetHandle(), kPhase) == 0) {
    std::cerr << "PracticeMatch: no table-service instance " << instance.GetHandle() << std::endl;
    return false;
  }
  try {
    m_sleeper = std::make_unique<halsim::ClockSleeper>("the practice match");
  } catch (const std::runtime_error& error) {
    std::cerr << "PracticeMatch: cannot start the match thread: " << error.what() << std::endl;
    return false;
  }
  m_initialized = true;
  m_instance = instance.GetHandle();
  PublishTable();
  m_peer = std::make_unique<korvo::Peer>(m_instance, [this] { OnPeerChanges(); });
  // Its writes follow from a client's start: a recording of what clients did leaves them out.
  m_peer->SetAutomated();
  m_peer->Subscribe({std::string(kModePrefix), std::string(kDsFlag)});
  for (korvo::EntryUpdate& update : m_peer->TakeSnapshot()) {
    if (update.key.starts_with(kModePrefix) || update.key == kDsFlag) {
      m_control[update.key] = std::move(update.value);
    }
  }
  for (std::string_view key :
       {kCommand, kAutonomous, kPause, kTeleoperated, kPhase, kRemaining, kMessage}) {
    AddListener(key);
  }
  try {
    m_worker = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    std::cerr << "PracticeMatch: cannot start the match thread: " << error.what() << std::endl;
    return false;
  }
  return true;
}

void PracticeMatch::PublishTable() {
  Publish(kAutonomous, Num(m_durations.autonomous));
  Publish(kPause, Num(m_durations.pause));
  Publish(kTeleoperated, Num(m_durations.teleoperated));
  Publish(kCommand, Str(""));
  Publish(kPhase, Str(std::string(PhaseName(m_phase))));
  Publish(kRemaining, Num(0));
  Publish(kMessage, Str(""));
  FlushIfWritten();
}

void PracticeMatch::AddListener(std::string_view key) {
  if (const korvo::ListenerHandle listener = korvo::AddEntryListener(
          korvo::GetEntry(m_instance, key),
          [this](const korvo::EntryNotification& n) { OnEntryWritten(n); },
          korvo::KORVO_NOTIFY_UPDATE)) {
    m_listeners.push_back(listener);
  }
}

void PracticeMatch::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  Wake();
  if (m_worker.joinable()) {
    m_worker.join();
  }
  for (const korvo::ListenerHandle listener : m_listeners) {
    korvo::RemoveEntryListener(listener);
  }
  m_listeners.clear();
  m_peer.reset();
  m_sleeper.reset();
  m_stopped = true;
}

// Listeners and the peer's callback only hand over what happened; the worker acts on it.

void PracticeMatch::OnEntryWritten(const korvo::EntryNotification& notification) {
  std::deque<Event> dropped;
  {
    std::lock_guard lock(m_mutex);
    // The oldest writes make way: the latest command (an abort, say) is never the one lost.
    if (m_inbox.size() == kInboxLimit) {
      dropped.push_back(std::move(m_inbox.front()));
      m_inbox.pop_front();
      m_inboxOverflow = true;
    }
    m_inbox.push_back({notification.name, notification.value, korvo::HoldNotification()});
  }
  Wake();
  // Released outside the lock: a release wakes the peer, whose callback takes it.
  Drop(std::move(dropped), "refused: more requests at once than the practice match takes");
}

void PracticeMatch::Drop(std::deque<Event> events, const std::string& reason) {
  for (Event& event : events) {
    event.hold.Release(reason);
  }
}

void PracticeMatch::OnPeerChanges() {
  {
    std::lock_guard lock(m_mutex);
    m_peerChanged = true;
  }
  Wake();
}

void PracticeMatch::Wake() {
  m_wake.notify_all();
  // Stop calls it without Initialize too.
  if (m_sleeper) {
    m_sleeper->Wake();
  }
}

void PracticeMatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // A wake that comes while the worker is busy ends its next sleep at once, so none is lost.
    if (m_inbox.empty() && !m_inboxOverflow && !m_peerChanged) {
      const std::optional<Clock::time_point> wake = NextWake();
      lock.unlock();
      if (wake) {
        m_sleeper->SleepUntil(*wake);
      } else {
        m_sleeper->Sleep();
      }
      lock.lock();
    }
    if (m_stopping) {
      break;
    }
    std::deque<Event> events = std::exchange(m_inbox, {});
    const bool overflow = std::exchange(m_inboxOverflow, false);
    m_peerChanged = false;
    lock.unlock();

    if (TakeControlChanges() && IsRunning()) {
      CheckControl();
    }
    // The writes dropped came before those kept.
    if (overflow) {
      RepublishInputs();
    }
    for (Event& event : events) {
      std::optional<std::string> refusal = HandleEvent(event);
      // The release flushes what the event wrote, ahead of the writer's acknowledgement.
      event.hold.Release(refusal.value_or(""));
    }
    AdvanceByClock();
    FlushIfWritten();
    lock.lock();
  }
  std::deque<Event> left = std::exchange(m_inbox, {});
  lock.unlock();
  Drop(std::move(left), "refused: the practice match is stopping");
  FinishRunningMatch();
}

std::optional<PracticeMatch::Clock::time_point> PracticeMatch::NextWake() const {
  if (!IsRunning()) {
    return std::nullopt;
  }
  return std::min(PhaseEnd(), m_nextPublish);
}

bool PracticeMatch::IsRunning() const {
  return m_phase == Phase::kAutonomous || m_phase == Phase::kPause ||
         m_phase == Phase::kTeleoperated;
}

PracticeMatch::Clock::time_point PracticeMatch::PhaseEnd() const {
  switch (m_phase) {
    case Phase::kAutonomous:
      return m_autonomousEnd;
    case Phase::kPause:
      return m_pauseEnd;
    case Phase::kTeleoperated:
      return m_teleoperatedEnd;
    default:
      return Clock::time_point::max();
  }
}

bool PracticeMatch::TakeControlChanges() {
  for (korvo::EntryUpdate& update : m_peer->TakeChanges()) {
    if (update.value) {
      m_control[update.key] = std::move(update.value);
    } else {
      m_control.erase(update.key);
    }
  }
  // Taken after the changes: a marker comes back only once every change before it has been
  // taken, the bridge's write-backs of the step included.
  for (const korvo::ReturnedMarker& marker : m_peer->TakeMarkers()) {
    m_stepSettled = marker.marker;
  }
  return m_stepSettled == m_stepSent;
}

void PracticeMatch::Publish(std::string_view key, ValuePtr value) {
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, key), std::move(value));
  m_written = true;
}

void PracticeMatch::SetMessage(std::string message) {
  m_message = std::move(message);
  Publish(kMessage, Str(m_message));
}

void PracticeMatch::RepublishInputs() {
  Publish(kAutonomous, Num(m_durations.autonomous));
  Publish(kPause, Num(m_durations.pause));
  Publish(kTeleoperated, Num(m_durations.teleoperated));
  Publish(kCommand, Str(m_command));
  SetMessage("requests dropped: too many at once; the values in force are shown");
}

void PracticeMatch::FlushIfWritten() {
  if (m_written) {
    korvo::Flush(m_instance);
    m_written = false;
  }
}

void PracticeMatch::FinishRunningMatch() {
  if (!IsRunning()) {
    return;
  }
  Abort("aborted: the practice-match sequencer stopped");
  FlushIfWritten();
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!TakeControlChanges()) {
    std::unique_lock lock(m_mutex);
    if (!m_wake.wait_until(lock, deadline, [this] { return m_peerChanged; })) {
      return;
    }
    m_peerChanged = false;
  }
}

}  // namespace practice_match
