/*
 * Runs a DriverStationBridge on a korvo instance of its own, drives it through a client peer and
 * tells the test when the bridge has finished reacting. Each write carries a rising sync number as
 * its last entry; the client's incoming changes are folded into m_clientView until the ack with
 * that number appears. The same round trip records which thread runs the listeners, and the tick
 * helpers use that to tell the worker's HAL calls from the listeners'. The closing helpers compare
 * the bridge's state with the table and pick match times out of recorded calls.
 */
#include "BridgeHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace bridge_test {
namespace {

constexpr std::string_view kSyncKey = "/harness/sync";
constexpr std::string_view kAckKey = "/harness/ack";

}  // namespace

std::string ControlKey(std::string_view key) { return "/sim/DS_CONTROL/" + std::string(key); }

// With `initialize` false there is no bridge until InitializeBridge is called, so a test can
// prepare the table first.
BridgeHarness::BridgeHarness(bool initialize) : m_instance(korvo::CreateInstance()) {
  // The sync listener answers every sync write with a flushed ack. Listeners run one at a
  // time in the order of the writes, so when the client sees the ack of a batch, the bridge's
  // listeners for the batch have returned and their flushes have reached the client.
  const korvo::EntryHandle ack = korvo::GetEntry(m_instance, kAckKey);
  const korvo::InstanceHandle instance = m_instance;
  m_syncListener = korvo::AddEntryListener(
      korvo::GetEntry(m_instance, kSyncKey),
      [this, ack, instance](const korvo::EntryNotification& notification) {
        // Stored before the ack goes out, so whoever has seen the ack can rely on the id.
        m_notificationThread = std::this_thread::get_id();
        korvo::SetEntryTypeValue(ack, notification.value);
        korvo::Flush(instance);
      },
      korvo::KORVO_NOTIFY_UPDATE);
  m_client = std::make_unique<korvo::Peer>(m_instance);
  // Entries that existed before the client connected come in the snapshot; without it the view
  // would hold only later changes.
  for (korvo::EntryUpdate& update : m_client->TakeSnapshot()) {
    m_clientView[update.key] = std::move(update.value);
  }
  // Proves the round trip before any bridge exists and sets m_notificationThread, which
  // WaitForWorkerTicks needs.
  Sync();
  if (initialize && !InitializeBridge()) {
    throw std::runtime_error("the bridge did not start");
  }
}

BridgeHarness::~BridgeHarness() {
  // The bridge goes first and the instance last, because the bridge, the client and the sync
  // listener all work on that instance.
  DestroyBridge();
  m_client.reset();
  korvo::RemoveEntryListener(m_syncListener);
  korvo::DestroyInstance(m_instance);
}

// An existing bridge is initialised again rather than replaced; a new one is built only at first
// or after DestroyBridge. The sync runs even if the start failed, so the client's view holds
// whatever was published.
bool BridgeHarness::InitializeBridge() {
  if (!m_bridge) {
    m_bridge = std::make_unique<DriverStationBridge>();
  }
  const bool started = m_bridge->Initialize(korvo::KorvoInstance(m_instance));
  Sync();
  return started;
}

void BridgeHarness::DestroyBridge() { m_bridge.reset(); }

// Returns the changes the client received up to the ack, without the ack itself. A refused write
// or a missing answer adds a test failure but does not throw, and after a timeout the changes
// received so far are returned.
std::vector<korvo::EntryUpdate> BridgeHarness::Write(Writes entries) {
  std::vector<korvo::EntryUpdate> batch;
  for (auto& [key, value] : entries) {
    batch.push_back({ControlKey(key), value});
  }
  const double sync = ++m_syncCount;
  // The sync entry has to be last: its ack then shows that the listeners for the entries before it
  // have returned.
  batch.push_back({std::string(kSyncKey), Num(sync)});
  if (!m_client->Set(batch)) {
    ADD_FAILURE() << "the client's write was refused";
    return {};
  }
  // Recorded before any answer is read, so that a value the bridge sends back in reply replaces
  // the written one. The loop leaves out the sync entry; for Sync() it does not run at all.
  for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
    m_clientView[batch[i].key] = batch[i].value;
  }
  std::vector<korvo::EntryUpdate> received;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (true) {
    const ValuePtr ack = ClientValue(kAckKey);
    // Compared with this call's number, because the view still holds the previous ack: the third
    // write waits for 3 while 2 is stored.
    if (ack && ack->IsDouble() && ack->GetDouble() == sync) {
      return received;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the listeners did not answer within " << kTimeout.count() << " s";
      return received;
    }
    TakeClientChanges(received, std::chrono::milliseconds(100));
  }
}

std::vector<korvo::EntryUpdate> BridgeHarness::Write(std::string key, ValuePtr value) {
  return Write({{std::move(key), std::move(value)}});
}

std::vector<korvo::EntryUpdate> BridgeHarness::Sync() { return Write({}); }

void BridgeHarness::TakeClientChanges(std::vector<korvo::EntryUpdate>& received,
                                      std::chrono::milliseconds wait) {
  for (korvo::EntryUpdate& update : m_client->WaitForChanges(wait)) {
    // Copied here because the update may be moved into `received` below. The ack enters the view,
    // where Write looks for it, but is kept from the caller.
    m_clientView[update.key] = update.value;
    if (update.key != kAckKey) {
      received.push_back(std::move(update));
    }
  }
}

// Counts from the last ClearHalCalls, so signals already recorded since then count too. Signals
// from the listener thread are left out: one from there and two from the worker make two ticks.
bool BridgeHarness::WaitForWorkerTicks(std::size_t count) const {
  const std::thread::id listeners = m_notificationThread;
  return WaitForHalCalls(
      [&](const RecordedCalls& calls) {
        std::size_t ticks = 0;
        for (const RecordedCall& recorded : calls) {
          ticks += recorded.thread != listeners && recorded.call.function == Hal::NewData;
        }
        return ticks >= count;
      },
      kTimeout);
}

// A tick under way may still record a match time after the first clear. The signal that ends the
// tick satisfies the wait, and the second clear removes both.
bool BridgeHarness::Quiesce() const {
  ClearHalCalls();
  const bool ticked = WaitForWorkerTicks(1);
  ClearHalCalls();
  return ticked;
}

// Reads the instance itself, whereas ClientValue shows only what the client has taken in so far.
ValuePtr BridgeHarness::TableValue(std::string_view key) const {
  return korvo::GetEntryValue(korvo::GetEntry(m_instance, ControlKey(key)));
}

// A key with a leading slash is taken as complete; "mode/auto?" becomes
// "/sim/DS_CONTROL/mode/auto?". Returns nullptr for a key the client has not seen.
ValuePtr BridgeHarness::ClientValue(std::string_view key) const {
  const std::string fullKey = key.starts_with('/') ? std::string(key) : ControlKey(key);
  const auto found = m_clientView.find(fullKey);
  return found == m_clientView.end() ? nullptr : found->second;
}

// Call it after a sync, when no push is under way, since the state and the table entries are read
// one after another. A missing entry counts as a disagreement.
void ExpectTableAgreesWithBridge(BridgeHarness& harness) {
  const DriverStationBridge::State state = harness.Bridge().GetState();
  const auto expect = [&](std::string_view key, const ValuePtr& expected) {
    const ValuePtr actual = harness.TableValue(key);
    EXPECT_TRUE(actual && *actual == *expected)
        << key << " holds " << Describe(actual) << ", the bridge " << Describe(expected);
  };
  // The three flags are derived from one mode, so in test mode the table must hold false, false
  // and true.
  expect("mode/teleop?", Bool(state.mode == RobotMode::kTeleoperated));
  expect("mode/auto?", Bool(state.mode == RobotMode::kAutonomous));
  expect("mode/test?", Bool(state.mode == RobotMode::kTest));
  expect("mode/enabled?", Bool(state.enabled));
  expect("mode/estop?", Bool(state.estop));
  expect("timing_hz", Num(state.timingHz));
  expect("alliance/station", Num(state.station));
  expect("alliance/red?", Bool(state.isRed));
  expect("fms?", Bool(state.fmsAttached));
  expect("ds?", Bool(state.dsAttached));
  expect("match/game_message", Str(state.match.gameMessage));
  expect("match/event_name", Str(state.match.eventName));
  expect("match/match_type", Str(std::string(halsim::kMatchTypeNames[state.match.matchType])));
  expect("match/match_number", Num(state.match.matchNumber));
  expect("match/replay_number", Num(state.match.replayNumber));
  for (std::size_t slot = 0; slot < kJoystickSlots; ++slot) {
    const std::string prefix = "joystick/" + std::to_string(slot) + "/";
    const JoystickSettings& joystick = state.joysticks[slot];
    expect(prefix + "axes", korvo::Value::MakeDoubleArray(joystick.axes));
    expect(prefix + "buttons", korvo::Value::MakeBooleanArray(joystick.buttons));
    expect(prefix + "povs", korvo::Value::MakeDoubleArray(joystick.povs));
    expect(prefix + "name", Str(joystick.name));
    expect(prefix + "gamepad?", korvo::Value::MakeBoolean(joystick.isGamepad));
    expect(prefix + "type", korvo::Value::MakeDouble(joystick.type));
    expect(prefix + "axis_types", korvo::Value::MakeDoubleArray(joystick.axisTypes));
  }
  // These checks look at the bridge's state alone: a table that faithfully mirrored an invalid
  // state would pass everything above.
  const auto mode = static_cast<std::int32_t>(state.mode);
  EXPECT_TRUE(mode >= 0 && mode <= 2) << "mode " << mode;
  EXPECT_FALSE(state.estop && state.enabled) << "enabled while an e-stop is in force";
  EXPECT_EQ(state.station, std::floor(state.station)) << "a station that is not whole";
}

std::vector<double> MatchTimes(const RecordedCalls& calls) {
  std::vector<double> times;
  for (const RecordedCall& recorded : calls) {
    if (recorded.call.function == Hal::MatchTime) {
      times.push_back(recorded.call.value);
    }
  }
  return times;
}

}  // namespace bridge_test
