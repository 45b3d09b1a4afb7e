// Runs a DriverStationBridge on an isolated table-service instance and plays a client through
// an in-process peer, the way a network client reaches the bridge.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "DriverStationBridge.h"
#include "HalRecorder.h"
#include "korvo/Instance.h"
#include "korvo_test/ValueText.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace bridge_test {

using ValuePtr = std::shared_ptr<korvo::Value>;
using Writes = std::vector<std::pair<std::string, ValuePtr>>;

inline ValuePtr Bool(bool value) { return korvo::Value::MakeBoolean(value); }
inline ValuePtr Num(double value) { return korvo::Value::MakeDouble(value); }
inline ValuePtr Str(std::string value) { return korvo::Value::MakeString(std::move(value)); }

// Keys below the control table: "mode/enabled?" stands for "/sim/DS_CONTROL/mode/enabled?".
std::string ControlKey(std::string_view key);

inline constexpr std::chrono::seconds kTimeout{10};

class BridgeHarness {
 public:
  // Creates the instance and the client; with `initialize` also the bridge, initialised on
  // the instance, and waits until the client has received the published table.
  explicit BridgeHarness(bool initialize = true);
  ~BridgeHarness();
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  korvo::InstanceHandle Instance() const { return m_instance; }
  DriverStationBridge& Bridge() { return *m_bridge; }
  korvo::Peer& Client() { return *m_client; }

  // Builds the bridge (if there is none yet) and initialises it on the instance.
  bool InitializeBridge();
  // Stops and destroys the bridge.
  void DestroyBridge();

  // Writes the entries (control keys) in one batch as the client, then waits until the
  // bridge's listeners have handled them and the client holds everything the bridge flushed
  // meanwhile. Returns the changes the client received during the write.
  std::vector<korvo::EntryUpdate> Write(Writes entries);
  std::vector<korvo::EntryUpdate> Write(std::string key, ValuePtr value);
  // Waits as Write does, writing nothing of the bridge's.
  std::vector<korvo::EntryUpdate> Sync();

  // The entry's value in the instance, and the last value the client received or wrote.
  ValuePtr TableValue(std::string_view key) const;
  ValuePtr ClientValue(std::string_view key) const;

  // The thread that runs the instance's listeners.
  std::thread::id NotificationThread() const { return m_notificationThread; }
  // The HAL calls made by the listeners since the calls were last cleared.
  std::vector<HalCall> ListenerCalls() const { return HalCallsOn(m_notificationThread); }
  // The HAL calls made by anyone else: the worker.
  RecordedCalls WorkerCalls() const { return HalCallsNotOn(m_notificationThread); }
  // Waits until the worker has sent `count` new-data signals since the calls were cleared.
  bool WaitForWorkerTicks(std::size_t count) const;
  // Forgets the calls so far and those of a tick under way: a tick that read the enabled
  // flag before a listener cleared it may still hand over a match time.
  bool Quiesce() const;

 private:
  void TakeClientChanges(std::vector<korvo::EntryUpdate>& received, std::chrono::milliseconds wait);

  korvo::InstanceHandle m_instance;
  std::unique_ptr<korvo::Peer> m_client;
  korvo::ListenerHandle m_syncListener = 0;
  std::thread::id m_notificationThread;
  double m_syncCount = 0;
  std::map<std::string, ValuePtr, std::less<>> m_clientView;
  std::unique_ptr<DriverStationBridge> m_bridge;
};

using korvo::test::Describe;

// Checks that every entry of the control table holds the bridge's setting with its proper
// type, that exactly one mode flag is true, and that an e-stop in force means disabled.
void ExpectTableAgreesWithBridge(BridgeHarness& harness);

// The match times the worker handed over, in order.
std::vector<double> MatchTimes(const RecordedCalls& calls);

}  // namespace bridge_test
