#include "PracticeMatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "halsim/ControlTable.h"
#include "korvo/Instance.h"

namespace practice_match {
namespace {

constexpr std::string_view kCommand = "/sim/MATCH/command";
constexpr std::string_view kAutonomous = "/sim/MATCH/auto_s";
constexpr std::string_view kPause = "/sim/MATCH/pause_s";
constexpr std::string_view kTeleoperated = "/sim/MATCH/teleop_s";
constexpr std::string_view kPhase = "/sim/MATCH/phase";
constexpr std::string_view kRemaining = "/sim/MATCH/remaining_s";
constexpr std::string_view kMessage = "/sim/MATCH/message";

// The control entries the match drives the robot through, and watches.
using halsim::control::kModePrefix;
constexpr std::string_view kTeleopFlag = halsim::control::kTeleopKey;
constexpr std::string_view kAutoFlag = halsim::control::kAutoKey;
constexpr std::string_view kTestFlag = halsim::control::kTestKey;
constexpr std::string_view kEnabledFlag = halsim::control::kEnabledKey;
constexpr std::string_view kEstopFlag = halsim::control::kEstopKey;
constexpr std::string_view kDsFlag = halsim::control::kDsAttachedKey;

// Client writes waiting for the worker beyond this drop the oldest ones; the entries are then
// published again with the values in force.
constexpr std::size_t kInboxLimit = 1024;

std::shared_ptr<korvo::Value> Bool(bool value) { return korvo::Value::MakeBoolean(value); }
std::shared_ptr<korvo::Value> Num(double value) { return korvo::Value::MakeDouble(value); }
std::shared_ptr<korvo::Value> Str(std::string value) {
  return korvo::Value::MakeString(std::move(value));
}

// Seconds as a message shows them: "15", "0.25".
std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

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

std::optional<std::string> PracticeMatch::HandleEvent(const Event& event) {
  if (event.key == kCommand) {
    return HandleCommand(event.value);
  }
  if (event.key == kAutonomous) {
    return HandleDuration(event.key, &Durations::autonomous, event.value);
  }
  if (event.key == kPause) {
    return HandleDuration(event.key, &Durations::pause, event.value);
  }
  if (event.key == kTeleoperated) {
    return HandleDuration(event.key, &Durations::teleoperated, event.value);
  }
  // The entries the sequencer alone writes: the values in force are published again.
  Publish(kPhase, Str(std::string(PhaseName(m_phase))));
  PublishRemaining(Clock::now());
  Publish(kMessage, Str(m_message));
  return event.key.substr(event.key.rfind('/') + 1) +
         " is the practice match's own; a client's write is undone";
}

std::optional<std::string> PracticeMatch::HandleCommand(const ValuePtr& value) {
  std::optional<std::string> refusal;
  if (!value->IsString()) {
    refusal = "command must be a string: start or abort";
  } else if (value->GetString() == "start") {
    refusal = Start();
  } else if (value->GetString() == "abort") {
    if (IsRunning()) {
      Abort("aborted by command");
    } else {
      refusal = "abort refused: no match is running";
    }
  } else {
    refusal = "unknown command: expected start or abort";
  }
  if (refusal) {
    SetMessage(*refusal);
  } else {
    m_command = value->GetString();
  }
  // The entry shows the last command taken: a refused one is undone.
  Publish(kCommand, Str(m_command));
  return refusal;
}

std::optional<std::string> PracticeMatch::HandleDuration(const std::string& key,
                                                         double Durations::*field,
                                                         const ValuePtr& value) {
  const std::string name = key.substr(key.rfind('/') + 1);
  double seconds = value->IsDouble() ? value->GetDouble() : NAN;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxDurationSeconds) {
    Publish(key, Num(m_durations.*field));
    std::string refusal = name + " refused: seconds from 0 to " +
                          FormatSeconds(kMaxDurationSeconds) + " expected; keeps " +
                          FormatSeconds(m_durations.*field);
    SetMessage(refusal);
    return refusal;
  }
  if (std::signbit(seconds)) {
    // -0 is 0: kept and shown without its sign, so that no message ever reads "-0".
    seconds = 0;
    Publish(key, Num(seconds));
  }
  m_durations.*field = seconds;
  if (IsRunning()) {
    SetMessage(name + " " + FormatSeconds(seconds) + " applies from the next match");
  }
  return std::nullopt;
}

std::optional<std::string> PracticeMatch::Start() {
  if (IsRunning()) {
    return "start refused: a match is running; abort it first";
  }
  const auto enabled = m_control.find(kEnabledFlag);
  if (enabled == m_control.end()) {
    return "start refused: no driver-station control table at /sim/DS_CONTROL";
  }
  if (const auto estop = m_control.find(kEstopFlag);
      estop != m_control.end() && estop->second->IsBoolean() && estop->second->GetBoolean()) {
    return "start refused: the robot is e-stopped; clear the e-stop first";
  }
  if (const auto ds = m_control.find(kDsFlag);
      ds != m_control.end() && ds->second->IsBoolean() && !ds->second->GetBoolean()) {
    return "start refused: the driver station is detached (ds? is false)";
  }
  m_matchDurations = m_durations;
  const auto seconds = [](double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  };
  const Clock::time_point start = Clock::now();
  m_autonomousEnd = start + seconds(m_matchDurations.autonomous);
  m_pauseEnd = m_autonomousEnd + seconds(m_matchDurations.pause);
  m_teleoperatedEnd = m_pauseEnd + seconds(m_matchDurations.teleoperated);
  m_nextPublish = start;
  std::vector<korvo::EntryUpdate> control;
  // An enabled robot is disabled first, so that the match begins with a fresh enable.
  if (enabled->second->IsBoolean() && enabled->second->GetBoolean()) {
    control.push_back({std::string(kEnabledFlag), Bool(false)});
  }
  control.push_back({std::string(kAutoFlag), Bool(true)});
  control.push_back({std::string(kEnabledFlag), Bool(true)});
  m_verifying = false;
  SetMessage("");
  EnterPhase(Phase::kAutonomous, {true, true}, control);
  return std::nullopt;
}

void PracticeMatch::Abort(const std::string& reason) {
  m_verifying = false;
  SetMessage(reason);
  EnterPhase(Phase::kAborted, {m_expected.autonomous, false},
             {{std::string(kEnabledFlag), Bool(false)}});
}

void PracticeMatch::CheckControl() {
  const std::optional<std::string> deviation = Deviation();
  if (!deviation) {
    m_verifying = false;
  } else if (m_verifying) {
    Abort(*deviation);
  } else {
    // Another client's write reaches the peer before the bridge has handled it, and the
    // bridge may still refuse it and write back the value in force. A step written now
    // settles only after the bridge's listeners for that write have run, so the control
    // entries are judged again then.
    WriteStep({});
    m_verifying = true;
  }
}

std::optional<std::string> PracticeMatch::Deviation() const {
  const auto holds = [this](std::string_view key, bool expected) {
    const auto found = m_control.find(key);
    return found != m_control.end() && found->second->IsBoolean() &&
           found->second->GetBoolean() == expected;
  };
  if (!holds(kEstopFlag, false)) {
    return "aborted: the robot was e-stopped";
  }
  if (const auto ds = m_control.find(kDsFlag);
      ds != m_control.end() && ds->second->IsBoolean() && !ds->second->GetBoolean()) {
    return "aborted: the driver station was detached";
  }
  if (!holds(kAutoFlag, m_expected.autonomous) || !holds(kTeleopFlag, !m_expected.autonomous) ||
      !holds(kTestFlag, false)) {
    return "aborted: the mode was changed by another client";
  }
  if (!holds(kEnabledFlag, m_expected.enabled)) {
    return m_expected.enabled ? "aborted: the robot was disabled by another client"
                              : "aborted: the robot was enabled during the pause by another client";
  }
  return std::nullopt;
}

void PracticeMatch::AdvanceByClock() {
  Clock::time_point now = Clock::now();
  // A period of 0 s passes at once, in order.
  while (IsRunning() && now >= PhaseEnd()) {
    switch (m_phase) {
      case Phase::kAutonomous:
        EnterPhase(Phase::kPause, {true, false}, {{std::string(kEnabledFlag), Bool(false)}});
        break;
      case Phase::kPause:
        EnterPhase(
            Phase::kTeleoperated, {false, true},
            {{std::string(kTeleopFlag), Bool(true)}, {std::string(kEnabledFlag), Bool(true)}});
        break;
      default:
        SetMessage("match complete");
        EnterPhase(Phase::kDone, {false, false}, {{std::string(kEnabledFlag), Bool(false)}});
        break;
    }
    now = Clock::now();
  }
  if (IsRunning() && now >= m_nextPublish) {
    PublishRemaining(now);
    // On the match's own grid, so that late wake-ups do not lower the rate.
    while (m_nextPublish <= now) {
      m_nextPublish += kPublishPeriod;
    }
  }
}

void PracticeMatch::EnterPhase(Phase phase, Expected expected,
                               const std::vector<korvo::EntryUpdate>& control) {
  m_phase = phase;
  m_expected = expected;
  Publish(kPhase, Str(std::string(PhaseName(phase))));
  PublishRemaining(Clock::now());
  // The phase goes out first, so that whoever sees the robot follow can read it already.
  FlushIfWritten();
  WriteStep(control);
}

void PracticeMatch::WriteStep(const std::vector<korvo::EntryUpdate>& control) {
  if (!control.empty() && m_peer->Set(control)) {
    for (const korvo::EntryUpdate& update : control) {
      m_control[update.key] = update.value;
    }
  }
  // Only a detached peer (a destroyed instance) refuses; nothing will answer then, so
  // nothing is waited for.
  if (m_peer->Mark(++m_stepSent)) {
    return;
  }
  m_stepSettled = m_stepSent;
}

void PracticeMatch::PublishRemaining(Clock::time_point now) {
  double remaining = 0;
  if (IsRunning()) {
    remaining = std::chrono::duration<double>(PhaseEnd() - now).count();
    remaining = std::max(0.0, std::round(remaining * 1000) / 1000);
  }
  Publish(kRemaining, Num(remaining));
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
