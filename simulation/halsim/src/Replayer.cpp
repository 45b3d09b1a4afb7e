#include "Replayer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "Say.h"
#include "TextEscape.h"
#include "halsim/Clock.h"
#include "halsim/ClockControl.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"
#include "korvo/cli/OperatorWill.h"
#include "korvo/server/Protocol.h"
#include "korvo/server/Recording.h"

namespace halsim::detail {
namespace {

using korvo::server::RecordedWrite;

constexpr const char* kState = "/sim/CLOCK/replay";
constexpr const char* kErrors = "/sim/CLOCK/replay_errors";
constexpr const char* kMessage = "/sim/CLOCK/replay_message";
constexpr const char* kReplayedPrefixes[] = {"/sim/DS_CONTROL/", "/sim/MATCH/"};

// A value as the reports show it: as in JSON, with the words for what is not finite.
std::string ValueText(const korvo::Value& value) {
  const auto list = [](const auto& elements, auto text) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      out += (i == 0 ? "" : ", ") + text(elements[i]);
    }
    return out + "]";
  };
  const auto boolean = [](bool flag) { return std::string(flag ? "true" : "false"); };
  switch (value.GetType()) {
    case korvo::KORVO_BOOLEAN:
      return boolean(value.GetBoolean());
    case korvo::KORVO_DOUBLE:
      return korvo::server::FormatDouble(value.GetDouble());
    case korvo::KORVO_STRING:
      return korvo::server::QuoteJson(value.GetString());
    case korvo::KORVO_BOOLEAN_ARRAY:
      return list(value.GetBooleanArray(), boolean);
    case korvo::KORVO_DOUBLE_ARRAY:
      return list(value.GetDoubleArray(), korvo::server::FormatDouble);
    case korvo::KORVO_STRING_ARRAY:
      return list(value.GetStringArray(), korvo::server::QuoteJson);
    default:
      return "nothing";
  }
}

bool IsControlKey(const std::string& key) {
  return std::any_of(std::begin(kReplayedPrefixes), std::end(kReplayedPrefixes),
                     [&key](const char* prefix) { return key.starts_with(prefix); });
}

}  // namespace

std::optional<Recording> ReadRecording(const std::string& path, std::string& error) {
  std::optional<Recording> recording = korvo::server::ReadRecordingFile(path, error);
  if (!recording) {
    // What the recording's reader says is printable already, its quotes included.
    error = EscapeText(path) + ": " + error;
  } else if (recording->cutShort != 0) {
    Say("halsim: ", EscapeText(path), ": line ", recording->cutShort,
        " is cut short (the recording was not ended); it is left out");
  }
  return recording;
}

Replayer::Replayer(korvo::InstanceHandle instance, std::string path, Recording recording,
                   ReplayErrors errors)
    : m_instance(instance),
      m_path(std::move(path)),
      m_recording(std::move(recording)),
      m_errors(errors) {}

Replayer::~Replayer() { Stop(); }

void Replayer::PublishNone(korvo::InstanceHandle instance) { PublishStart(instance, "none"); }

void Replayer::PublishStart(korvo::InstanceHandle instance, const char* state) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, kState), korvo::Value::MakeString(state));
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, kErrors), korvo::Value::MakeDouble(0));
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, kMessage), korvo::Value::MakeString(""));
  korvo::Flush(instance);
}

void Replayer::Start() {
  // Registered before the thread exists, so that the clock does not move past the first line.
  m_sleeper = RegisterLastClockSleeper("the replay");
  if (m_sleeper <= 0) {
    Say("halsim: cannot replay ", EscapeText(m_path),
        ": the host's clock takes no more timed parts");
    PublishState("stopped");
    return;
  }
  // The peer's markers and changes wake the replay while it waits for them.
  m_peer =
      std::make_unique<korvo::Peer>(m_instance, [this] { HALSIM_WakeClockSleeper(m_sleeper); });
  // What the listeners write back, as a client that wrote would receive it.
  m_peer->Subscribe({std::begin(kReplayedPrefixes), std::end(kReplayedPrefixes)});
  PublishStart(m_instance, "running");
  const auto& lines = m_recording.writes;
  const auto unreadable = static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const RecordedWrite& line) { return !line.error.empty(); }));
  const std::size_t writes = lines.size() - unreadable;
  std::string counted = std::to_string(writes) + (writes == 1 ? " write" : " writes");
  if (unreadable != 0) {
    counted += ", " + std::to_string(unreadable) + (unreadable == 1 ? " line" : " lines") +
               " that cannot be read";
  }
  Say("halsim: replaying ", EscapeText(m_path), " (", counted, ")");
  m_thread = std::thread([this] { Run(); });
}

void Replayer::Stop() {
  m_stopping = true;
  if (m_sleeper > 0) HALSIM_WakeClockSleeper(m_sleeper);
  if (m_thread.joinable()) m_thread.join();
  // The peer first: its callback wakes the sleeper.
  m_peer.reset();
  if (m_sleeper > 0) HALSIM_UnregisterClockSleeper(m_sleeper);
  m_sleeper = 0;
}

void Replayer::Run() {
  RunLines();
  // Done with the clock, but asleep on it, so that the clock does not wait for the replay.
  while (!m_stopping) HALSIM_SleepUntil(m_sleeper, HALSIM_CLOCK_NEVER);
}

void Replayer::RunLines() {
  const std::int64_t start = HALSIM_GetClockTime();
  // Sleeps until `time` from the start; false once stopped. A time past the clock's end is
  // never reached, rather than wrapped round into the past.
  const auto sleepUntil = [&](std::int64_t time) {
    const std::int64_t deadline =
        time > HALSIM_CLOCK_NEVER - start ? HALSIM_CLOCK_NEVER : start + time;
    while (!m_stopping && HALSIM_GetClockTime() - start < time) {
      HALSIM_SleepUntil(m_sleeper, deadline);
    }
    return !m_stopping;
  };
  for (const RecordedWrite& line : m_recording.writes) {
    if (!sleepUntil(line.timeNs)) return;
    if (!Apply(line) && m_errors == ReplayErrors::kStop) {
      // The clock stops at the refused line, as it does at the end, with what the parts did up
      // to then.
      SetClockPaused(true);
      if (LeaveAtRest()) {
        Say("halsim: replay of ", EscapeText(m_path), " stopped; the robot is left disabled");
      }
      PublishState("stopped");
      return;
    }
  }
  const std::int64_t end =
      m_recording.endNs.value_or(m_recording.writes.empty() ? 0 : m_recording.writes.back().timeNs);
  if (!sleepUntil(end)) return;
  // The clock stops where the recording ended, with what the parts did up to then.
  SetClockPaused(true);
  const bool leftDisabled = LeaveAtRest();
  PublishState("done");
  Say("halsim: replayed ", EscapeText(m_path), " (", m_refused,
      (m_refused == 1 ? " line" : " lines"), " refused)",
      leftDisabled ? "; the robot is left disabled" : "");
}

bool Replayer::LeaveAtRest() {
  // The manual clock stands still where the replay ended; only real time runs on.
  if (GetClockState().mode != ClockMode::kReal) return false;
  const std::string enabled(korvo::cli::kOperatorWillKey);
  if (!korvo::GetEntryValue(korvo::GetEntry(m_instance, enabled))) return false;
  std::vector<korvo::EntryUpdate> atRest;
  for (const auto& [key, value] : m_atRest) atRest.push_back({key, value});
  // One write; the practice match refuses an abort with no match running, which is no fault
  // here. Only a command that stood asks for the abort, so its entry is there.
  const std::vector<korvo::EntryUpdate> will =
      korvo::cli::OperatorWill(m_abortsMatch, std::move(atRest));
  if (!m_peer->Write(will)) return false;
  std::string refusal;
  std::shared_ptr<korvo::Value> inForce;
  return WaitForMarker(++m_marker, enabled, inForce, refusal);
}

bool Replayer::Apply(const RecordedWrite& line) {
  if (!line.error.empty()) {
    Report(line, line.error);
    return false;
  }
  const korvo::EntryUpdate& write = line.entry;
  if (!IsControlKey(write.key)) {
    Report(line, "not an entry of the control tables (/sim/DS_CONTROL/, /sim/MATCH/)");
    return false;
  }
  const korvo::EntryHandle entry = korvo::GetEntry(m_instance, write.key);
  if (!korvo::GetEntryValue(entry)) {
    Report(line, "the table has no such entry");
    return false;
  }
  const korvo::WriteResult written = m_peer->Write(std::span(&write, 1));
  if (!written) {
    Report(line, written.status == korvo::WriteResult::Status::kDetached
                     ? "the table service is gone"
                     : "the table service refused it (past its limit of " +
                           std::to_string(written.limit) + ")");
    return false;
  }
  std::string refusal;
  std::shared_ptr<korvo::Value> inForce = write.value;
  if (!WaitForMarker(++m_marker, write.key, inForce, refusal)) return false;
  // A joystick that the line drove is let go at the end in the shape the table holds, also
  // when the table refused the line or wrote back another value: a stick clamped to full travel
  // is still pushed.
  if (korvo::cli::JoystickAtRest(write.key, *write.value)) {
    if (auto rest = korvo::cli::JoystickAtRest(write.key, *inForce)) {
      m_atRest[write.key] = std::move(rest);
    }
  }
  if (!refusal.empty()) {
    // The extension's own reason, and what it holds instead when it wrote that back.
    Report(line,
           refusal +
               (*inForce == *write.value ? "" : " (the table holds " + ValueText(*inForce) + ")"));
    return false;
  }
  if (!(*inForce == *write.value)) {
    Report(line, "written back: the table holds " + ValueText(*inForce));
    return false;
  }
  m_abortsMatch |= write.key == korvo::cli::kMatchCommandKey;
  return true;
}

bool Replayer::WaitForMarker(std::uint64_t marker, const std::string& key,
                             std::shared_ptr<korvo::Value>& inForce, std::string& refusal) {
  if (!m_peer->Mark(marker)) return false;
  // Asleep on the clock meanwhile: the part that handles the write (the practice match's
  // worker) must have its turn before the marker can come back.
  while (!m_stopping) {
    // The changes first: a marker is due only once those before it are taken.
    for (korvo::EntryUpdate& change : m_peer->TakeChanges()) {
      if (change.key == key) inForce = std::move(change.value);
    }
    for (korvo::ReturnedMarker& returned : m_peer->TakeMarkers()) {
      if (returned.marker == marker) {
        refusal = std::move(returned.refusal);
        return true;
      }
    }
    HALSIM_SleepUntil(m_sleeper, HALSIM_CLOCK_NEVER);
  }
  return false;
}

void Replayer::Report(const RecordedWrite& line, const std::string& what) {
  ++m_refused;
  // What came from the file or an extension has its control characters escaped, as the
  // console does, but keeps its quotes: the same text goes to standard error and to the table.
  // A value is shown as in JSON, which escapes it already.
  std::string report = "line " + std::to_string(line.line);
  if (line.error.empty()) {
    report += ": " + ConsoleText(line.entry.key) + " = " + ValueText(*line.entry.value);
  }
  report += ": " + ConsoleText(what);
  Say("halsim: replay of ", EscapeText(m_path), ": ", report);
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kErrors),
                           korvo::Value::MakeDouble(double(m_refused)));
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kMessage), korvo::Value::MakeString(report));
  korvo::Flush(m_instance);
}

void Replayer::PublishState(const char* state) {
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kState), korvo::Value::MakeString(state));
  korvo::Flush(m_instance);
}

}  // namespace halsim::detail
