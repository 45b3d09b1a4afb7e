// The sequencer's rules, run on its worker: the commands and durations clients write, the
// phases the match goes through on the host's clock, and the check that the control entries
// hold what the phase means.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "MatchTable.h"
#include "PracticeMatch.h"

namespace practice_match {

using namespace detail;

namespace {

// Seconds as a message shows them: "15", "0.25".
std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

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
  // An abort with no match running is told to its writer only: the message keeps the last
  // match's outcome, which a client's will (an abort when it goes) would otherwise replace.
  bool showRefusal = true;
  if (!value->IsString()) {
    refusal = "command must be a string: start or abort";
  } else if (value->GetString() == "start") {
    refusal = Start();
  } else if (value->GetString() == "abort") {
    if (IsRunning()) {
      Abort("aborted by command");
    } else {
      refusal = "abort refused: no match is running";
      showRefusal = false;
    }
  } else {
    refusal = "unknown command: expected start or abort";
  }
  if (!refusal) {
    m_command = value->GetString();
  } else if (showRefusal) {
    SetMessage(*refusal);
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

}  // namespace practice_match
