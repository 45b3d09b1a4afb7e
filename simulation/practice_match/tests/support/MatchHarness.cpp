/*
 * Runs a sequencer, an optional driver-station bridge and a client on a table instance of their
 * own, and records what the client and the robot see. The test thread writes through the client
 * and reads m_view, which moves on only when Take runs, inside WaitUntil, WaitFor, WriteAcked or
 * Drain. A second thread watches the process-wide driver-station data and shares m_robotChanges
 * and m_watching with the test thread under m_robotMutex.
 */
#include "MatchHarness.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "halsim/DriverStationData.h"
#include "korvo/Instance.h"

namespace match_test {

std::string MatchKey(std::string_view key) { return "/sim/MATCH/" + std::string(key); }
std::string ModeKey(std::string_view key) { return "/sim/DS_CONTROL/mode/" + std::string(key); }

MatchHarness::MatchHarness(bool withBridge) : m_instance(korvo::CreateInstance()) {
  halsim::ResetDriverStationData();
  m_watcher = std::thread([this] { WatchRobot(); });
  m_client = std::make_unique<korvo::Peer>(m_instance);
  if (withBridge) {
    m_bridge = std::make_unique<DriverStationBridge>();
    if (!m_bridge->Initialize(korvo::KorvoInstance(m_instance))) {
      throw std::runtime_error("the bridge did not start");
    }
  }
  m_match = std::make_unique<practice_match::PracticeMatch>();
  if (!m_match->Initialize(korvo::KorvoInstance(m_instance))) {
    throw std::runtime_error("the sequencer did not start");
  }
  for (korvo::EntryUpdate& update : m_client->TakeSnapshot()) {
    m_view[update.key] = std::move(update.value);
  }
  // Without the bridge the mode entries never appear, so only the phase is waited for.
  const bool published = WaitUntil(
      [&] { return Value(MatchKey("phase")) && (!withBridge || Value(ModeKey("enabled?"))); });
  if (!published) {
    throw std::runtime_error("the tables were not published");
  }
}

// The sequencer goes first, while the bridge can still handle its disable, and the instance after
// all its users. The lock must be released before the join, as the watcher takes it to read
// m_watching.
MatchHarness::~MatchHarness() {
  DestroyMatch();
  m_bridge.reset();
  m_client.reset();
  korvo::DestroyInstance(m_instance);
  {
    std::lock_guard lock(m_robotMutex);
    m_watching = false;
  }
  m_watcher.join();
}

void MatchHarness::DestroyMatch() { m_match.reset(); }

// The client's own values enter the view at once but not the history; a correction by the
// sequencer replaces them at a later Take.
void MatchHarness::Write(Writes entries) {
  ASSERT_TRUE(m_client->Set(entries)) << "the client's write was refused";
  for (korvo::EntryUpdate& update : entries) {
    m_view[update.key] = std::move(update.value);
  }
}

// Returns "" for accepted writes, the reason for refused ones, and nullopt if the marker could not
// be sent or did not return in time. Each call uses a new marker, so a late return from an earlier
// call is skipped.
std::optional<std::string> MatchHarness::WriteAcked(Writes entries) {
  Write(std::move(entries));
  const std::uint64_t marker = ++m_lastMarker;
  if (!m_client->Mark(marker)) return std::nullopt;
  std::optional<std::string> refusal;
  WaitUntil([&] {
    for (const korvo::ReturnedMarker& returned : m_client->TakeMarkers()) {
      if (returned.marker == marker) refusal = returned.refusal;
    }
    return refusal.has_value();
  });
  return refusal;
}

void MatchHarness::StartMatch(const practice_match::Durations& durations) {
  // The durations precede the command: one that arrives once the match runs applies only to the
  // next.
  Write({{MatchKey("auto_s"), Num(durations.autonomous)},
         {MatchKey("pause_s"), Num(durations.pause)},
         {MatchKey("teleop_s"), Num(durations.teleoperated)},
         {MatchKey("command"), Str("start")}});
}

bool MatchHarness::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    Take(std::chrono::milliseconds(20));
  }
  return true;
}

bool MatchHarness::WaitFor(std::string_view key, const ValuePtr& value,
                           std::chrono::milliseconds timeout) {
  // Succeeds at once if the view already holds the value, such as a "done" left by the previous
  // match.
  return WaitUntil(
      [&] {
        const ValuePtr current = Value(key);
        return current && *current == *value;
      },
      timeout);
}

void MatchHarness::Drain(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    // The cast rounds down: with 0.4 ms left it gives 0, and the added 1 ms keeps the loop from
    // spinning.
    Take(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) +
         std::chrono::milliseconds(1));
  }
}

void MatchHarness::Take(std::chrono::milliseconds wait) {
  for (korvo::EntryUpdate& update : m_client->WaitForChanges(wait)) {
    // Copied before the move below empties the update. The history keeps phases that the view has
    // already replaced.
    m_history.push_back({Clock::now(), update.key, update.value});
    m_view[update.key] = std::move(update.value);
  }
}

ValuePtr MatchHarness::Value(std::string_view key) const {
  const auto found = m_view.find(key);
  return found == m_view.end() ? nullptr : found->second;
}

// Reads the instance directly, so it can be ahead of the client's view.
ValuePtr MatchHarness::TableValue(std::string_view key) const {
  return korvo::GetEntryValue(korvo::GetEntry(m_instance, key));
}

std::string MatchHarness::Phase() const {
  const ValuePtr phase = Value(MatchKey("phase"));
  return phase ? phase->GetString() : "";
}

std::string MatchHarness::Message() const {
  const ValuePtr message = Value(MatchKey("message"));
  return message ? message->GetString() : "";
}

void MatchHarness::WatchRobot() {
  std::uint64_t seen = 0;
  bool enabled = false;
  bool autonomous = false;
  while (true) {
    {
      std::lock_guard lock(m_robotMutex);
      if (!m_watching) {
        return;
      }
    }
    seen = halsim::WaitForNewData(seen, std::chrono::milliseconds(20));
    const halsim::DriverStationSnapshot data = halsim::GetDriverStationSnapshot();
    // Stamped before the lock is taken, so waiting for the mutex does not make a change look late.
    const Clock::time_point now = Clock::now();
    if (data.enabled != enabled || data.autonomous != autonomous) {
      enabled = data.enabled;
      autonomous = data.autonomous;
      std::lock_guard lock(m_robotMutex);
      m_robotChanges.push_back({now, enabled, autonomous});
    }
  }
}

std::vector<RobotChange> MatchHarness::RobotChanges() const {
  std::lock_guard lock(m_robotMutex);
  return m_robotChanges;
}

bool MatchHarness::RobotEnabled() const { return halsim::GetDriverStationSnapshot().enabled; }

}  // namespace match_test
