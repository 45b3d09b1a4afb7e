// Many clients change the mode, the enable and the e-stop at once, in random order, while the
// bridge's worker ticks; a robot program on the real robot base and HAL simulator records
// every state it reads (at its start, on each new-data signal and in each period). Every one
// of them obeys the rules: exactly one mode, never enabled while e-stopped, and never a state
// that the bridge did not hold, such as a half-applied push (the new mode beside the enable of
// before the change). The robot reads the latest data, so it may miss a state, but what it
// reads comes in the order the bridge held it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DriverStationBridge.h"
#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
// Long enough for many ticks and thousands of pushes, short enough for a sanitizer's run.
constexpr auto kStormLength = 1s;
constexpr auto kTimeout = 10s;

// The flags the rules govern.
struct Flags {
  bool enabled = false;
  bool autonomous = false;
  bool test = false;
  bool estop = false;

  bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Flags& flags) {
  return out << (flags.enabled ? "enabled" : "disabled") << (flags.autonomous ? " autonomous" : "")
             << (flags.test ? " test" : "") << (flags.estop ? " e-stopped" : "");
}

Flags FlagsOf(const halsim::DriverStationSnapshot& data) {
  return {data.enabled, data.autonomous, data.test, data.estop};
}

Flags FlagsOf(const DriverStationBridge::State& state) {
  return {state.enabled, state.mode == RobotMode::kAutonomous, state.mode == RobotMode::kTest,
          state.estop};
}

struct Read {
  Flags flags;
  const char* where;
};

// Records what it reads, under a mutex so that the test can wait for a read meanwhile.
class RecordingRobot : public halsim::RobotBase {
 public:
  RecordingRobot() : RobotBase(2ms) {}

  std::vector<Read> Reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
  }

  // Waits until the robot reads `flags`.
  bool WaitToRead(const Flags& flags) {
    std::unique_lock lock(m_mutex);
    return m_read.wait_for(lock, kTimeout,
                           [&] { return !m_reads.empty() && m_reads.back().flags == flags; });
  }

 private:
  void RobotInit() override { Record("start"); }
  void DriverStationUpdated() override { Record("new data"); }
  void DisabledPeriodic() override { Record("disabled period"); }
  void AutonomousPeriodic() override { Record("autonomous period"); }
  void TeleopPeriodic() override { Record("teleoperated period"); }
  void TestPeriodic() override { Record("test period"); }

  void Record(const char* where) {
    {
      std::lock_guard lock(m_mutex);
      m_reads.push_back({FlagsOf(GetDriverStation().GetData()), where});
    }
    m_read.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_read;
  std::vector<Read> m_reads;
};

// The bridge's states in the order it held them. Its state changes only in its listeners, all
// on the instance's notification thread; this listener runs there too, after the bridge's own
// for the same write, so it sees every state the bridge pushed.
class BridgeLog {
 public:
  explicit BridgeLog(DriverStationBridge& bridge) : m_bridge(bridge) { Sample(); }

  void Sample() {
    const Flags flags = FlagsOf(m_bridge.GetState());
    std::lock_guard lock(m_mutex);
    if (m_states.empty() || m_states.back() != flags) m_states.push_back(flags);
  }

  std::vector<Flags> States() const {
    std::lock_guard lock(m_mutex);
    return m_states;
  }

 private:
  DriverStationBridge& m_bridge;
  mutable std::mutex m_mutex;
  std::vector<Flags> m_states;
};

// A client like the command line's `set`: each write, then a wait until the bridge has handled
// it (its marker comes back).
class Client {
 public:
  explicit Client(korvo::InstanceHandle instance)
      : m_peer(instance, [this] {
          {
            std::lock_guard lock(m_mutex);
            m_ready = true;
          }
          m_changed.notify_all();
        }) {}

  bool SetAndWait(const std::string& key, std::shared_ptr<korvo::Value> value) {
    if (!m_peer.Set(key, std::move(value)) || !m_peer.Mark(++m_marker)) {
      return false;
    }
    const auto deadline = Clock::now() + kTimeout;
    while (true) {
      m_peer.TakeChanges();
      for (const korvo::ReturnedMarker& marker : m_peer.TakeMarkers()) {
        if (marker.marker == m_marker) return true;
      }
      std::unique_lock lock(m_mutex);
      if (!m_changed.wait_until(lock, deadline, [this] { return m_ready; })) return false;
      m_ready = false;
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false;
  korvo::Peer m_peer;
  std::uint64_t m_marker = 0;
};

// A random request: a mode, enabled? (more often true) or estop? (mostly cleared, so that the
// robot is not e-stopped most of the time).
std::pair<std::string, bool> RandomWrite(std::mt19937& random) {
  static const std::array<std::string, 5> kKeys = {
      "/sim/DS_CONTROL/mode/teleop?", "/sim/DS_CONTROL/mode/auto?", "/sim/DS_CONTROL/mode/test?",
      "/sim/DS_CONTROL/mode/enabled?", "/sim/DS_CONTROL/mode/estop?"};
  const std::string& key = kKeys[random() % kKeys.size()];
  const int roll = std::uniform_int_distribution<int>(0, 99)(random);
  if (key.ends_with("estop?")) return {key, roll < 15};
  if (key.ends_with("enabled?")) return {key, roll < 75};
  return {key, roll < 90};
}

std::string Around(const std::vector<Read>& reads, std::size_t at) {
  std::ostringstream out;
  for (std::size_t i = at < 3 ? 0 : at - 3; i < reads.size() && i <= at + 1; ++i) {
    out << "\n  " << (i == at ? "> " : "  ") << reads[i].flags << " (" << reads[i].where << ")";
  }
  return out.str();
}

TEST(RobotStormTest, TheRobotReadsOnlyStatesTheBridgeHeldInTheirOrder) {
  halsim::ResetDriverStationData();
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  DriverStationBridge bridge;
  ASSERT_TRUE(bridge.Initialize(korvo::KorvoInstance(instance)));
  BridgeLog log(bridge);
  std::vector<korvo::ListenerHandle> listeners;
  for (const char* key : {"teleop?", "auto?", "test?", "enabled?", "estop?"}) {
    listeners.push_back(korvo::AddEntryListener(
        korvo::GetEntry(instance, std::string("/sim/DS_CONTROL/mode/") + key),
        [&log](const korvo::EntryNotification&) { log.Sample(); }, korvo::KORVO_NOTIFY_UPDATE));
  }
  // The most ticks, and so new-data signals from the worker's thread, during the storm.
  ASSERT_TRUE(
      Client(instance).SetAndWait("/sim/DS_CONTROL/timing_hz", korvo::Value::MakeDouble(100)));

  RecordingRobot robot;
  robot.Start();
  std::vector<std::thread> clients;
  std::vector<int> failed(kClients, 0);
  const auto end = Clock::now() + kStormLength;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(instance);
      std::mt19937 random(4321 + c);
      while (Clock::now() < end) {
        const auto [key, value] = RandomWrite(random);
        failed[c] += !client.SetAndWait(key, korvo::Value::MakeBoolean(value));
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // The robot reads the latest data: the state the storm left, on the next signal at latest.
  const Flags last = FlagsOf(bridge.GetState());
  const bool readLast = robot.WaitToRead(last);
  robot.Stop();
  for (const korvo::ListenerHandle listener : listeners) korvo::RemoveEntryListener(listener);
  bridge.Stop();
  korvo::DestroyInstance(instance);
  halsim::ResetDriverStationData();

  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failed[c], 0) << "client " << c;
  EXPECT_TRUE(readLast) << "the robot never read the last state, " << last;
  const std::vector<Flags> held = log.States();
  const std::vector<Read> reads = robot.Reads();
  EXPECT_GT(held.size(), 1u) << "the clients changed nothing";
  ASSERT_FALSE(reads.empty());
  std::size_t position = 0;  // in `held`, of the state the last read matched
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Flags& flags = reads[i].flags;
    ASSERT_FALSE(flags.autonomous && flags.test) << "two modes at once:" << Around(reads, i);
    ASSERT_FALSE(flags.enabled && flags.estop) << "enabled while e-stopped:" << Around(reads, i);
    std::size_t next = position;
    while (next < held.size() && held[next] != flags) ++next;
    ASSERT_LT(next, held.size()) << "a state the bridge did not hold in this order (read " << i
                                 << " of " << reads.size() << ", " << held.size()
                                 << " bridge states):" << Around(reads, i);
    position = next;
  }
}

}  // namespace
