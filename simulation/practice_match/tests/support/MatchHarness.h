// Runs the practice-match sequencer beside a real driver-station bridge on an isolated
// table-service instance, with the real HAL simulator's data behind the bridge, and plays a
// client through an in-process peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DriverStationBridge.h"
#include "PracticeMatch.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"
#include "korvo_test/ValueText.h"

namespace match_test {

using Clock = std::chrono::steady_clock;
using ValuePtr = std::shared_ptr<korvo::Value>;
using Writes = std::vector<korvo::EntryUpdate>;

inline ValuePtr Bool(bool value) { return korvo::Value::MakeBoolean(value); }
inline ValuePtr Num(double value) { return korvo::Value::MakeDouble(value); }
inline ValuePtr Str(std::string value) { return korvo::Value::MakeString(std::move(value)); }

// "/sim/MATCH/" + key and "/sim/DS_CONTROL/mode/" + key.
std::string MatchKey(std::string_view key);
std::string ModeKey(std::string_view key);

inline constexpr std::chrono::seconds kTimeout{10};

// One change of what the robot program reads: enabled or autonomous.
struct RobotChange {
  Clock::time_point time;
  bool enabled;
  bool autonomous;
};

// One change the client received.
struct Received {
  Clock::time_point time;
  std::string key;
  ValuePtr value;
};

class MatchHarness {
 public:
  // The instance, the client and the sequencer; the bridge too unless `withBridge` is false.
  // Waits until the client has received the published tables.
  explicit MatchHarness(bool withBridge = true);
  ~MatchHarness();
  MatchHarness(const MatchHarness&) = delete;
  MatchHarness& operator=(const MatchHarness&) = delete;

  korvo::InstanceHandle Instance() const { return m_instance; }
  // Stops and destroys the sequencer (as unloading its library does).
  void DestroyMatch();

  // Writes the entries in one batch as the client (full keys).
  void Write(Writes entries);
  // Writes as Write does, then waits for the write's acknowledgement (a marker), taking the
  // changes before it: the refusal it carries ("" when taken), or nothing if none came back
  // within the timeout.
  std::optional<std::string> WriteAcked(Writes entries);
  // The durations and then "start", in one batch.
  void StartMatch(const practice_match::Durations& durations);

  // Takes the client's changes until `done` holds for its view; false after `timeout`.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
  bool WaitFor(std::string_view key, const ValuePtr& value,
               std::chrono::milliseconds timeout = kTimeout);
  // Takes the client's changes for `duration`.
  void Drain(std::chrono::milliseconds duration);

  // The client's view of an entry; the entry's value in the instance.
  ValuePtr Value(std::string_view key) const;
  ValuePtr TableValue(std::string_view key) const;
  std::string Phase() const;
  std::string Message() const;

  // Everything the client received, in order, with the time it was taken.
  const std::vector<Received>& History() const { return m_history; }
  // Every change of enabled or autonomous the robot program read, in order.
  std::vector<RobotChange> RobotChanges() const;
  // What the robot program reads now.
  bool RobotEnabled() const;

 private:
  void Take(std::chrono::milliseconds wait);
  void WatchRobot();

  korvo::InstanceHandle m_instance;
  std::unique_ptr<korvo::Peer> m_client;
  std::unique_ptr<DriverStationBridge> m_bridge;
  std::unique_ptr<practice_match::PracticeMatch> m_match;
  std::map<std::string, ValuePtr, std::less<>> m_view;
  std::vector<Received> m_history;
  std::uint64_t m_lastMarker = 0;

  mutable std::mutex m_robotMutex;
  std::vector<RobotChange> m_robotChanges;
  bool m_watching = true;
  std::thread m_watcher;
};

using korvo::test::Describe;

}  // namespace match_test
