// The library's entry points as the host calls them, on the default instance: the two lines
// and the start-up between them, a repeated call, and the stop before unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"
#include "support/HalRecorder.h"

// Declared by hand with C linkage, so the test fails to link if an exported name changes.
extern "C" std::int32_t HALSIM_InitExtension(void);
extern "C" void HALSIM_StopExtension(void);

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

// Standard output's buffer while the entry point runs: keeps the text and, at every flush,
// the control table's entries as the instance holds them then.
class SnapshotBuffer : public std::stringbuf {
 public:
  // One snapshot for each flush, in order, so index 0 belongs to the first line printed.
  std::vector<std::vector<korvo::EntryInfo>> m_tableAtFlush;

 protected:
  // A flush of the stream, such as std::endl makes, ends up here on the printing thread, so the
  // snapshot is taken before the entry point goes on. Returning 0 reports success; -1 would put
  // the stream in a failed state.
  int sync() override {
    m_tableAtFlush.push_back(
        korvo::GetEntries(korvo::GetDefaultInstance().GetHandle(), "/sim/DS_CONTROL/"));
    return 0;
  }
};

// What one call of the entry point returned, printed and left in the table at each flush.
struct CallResult {
  std::int32_t status;
  std::string output;
  std::vector<std::vector<korvo::EntryInfo>> tableAtFlush;
};

CallResult CallInitExtension() {
  SnapshotBuffer buffer;
  std::streambuf* saved = std::cout.rdbuf(&buffer);
  const std::int32_t status = HALSIM_InitExtension();
  // The stream must get its own buffer back before this function returns, since the local one is
  // destroyed then.
  std::cout.rdbuf(saved);
  return {status, buffer.str(), buffer.m_tableAtFlush};
}

// Counts new-data signals from any thread, so a listener's own signal counts too. At the default
// 50 Hz a tick comes every 1000 / 50 = 20 ms, which leaves ample room within the ten seconds.
bool WaitForWorkerTicks(std::size_t count) {
  return WaitForHalCalls(
      [&](const RecordedCalls& calls) {
        std::size_t ticks = 0;
        for (const RecordedCall& recorded : calls) {
          ticks += recorded.call.function == Hal::NewData;
        }
        return ticks >= count;
      },
      10s);
}

// Writes one control entry as a client and waits until the listener's last call, `last`.
void ClientWrite(korvo::Peer& client, const std::string& key, std::shared_ptr<korvo::Value> value,
                 Hal last) {
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_TRUE(client.Set("/sim/DS_CONTROL/" + key, value));
  ASSERT_TRUE(WaitForHalCalls(
      [&](const RecordedCalls& calls) {
        // Searches all the recorded calls rather than looking at the last one, because a worker's
        // tick may be recorded after the call waited for. Callers clear the record first, or an
        // old call would end the wait.
        for (const RecordedCall& recorded : calls) {
          if (recorded.call.function == last) {
            return true;
          }
        }
        return false;
      },
      10s));
}

// The tests share one start of the extension, since the library has a single bridge for the
// process. State carries over from one test to the next, so their order matters.
class EntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_client = new korvo::Peer(korvo::GetDefaultInstance().GetHandle());
    // Written before the start-up: replaced by the defaults.
    s_client->Set("/sim/DS_CONTROL/timing_hz", korvo::Value::MakeString("fast"));
    // Cleared before the start-up, so that the record holds whatever the start-up itself sends to
    // the simulator.
    ClearHalCalls();
    s_first = new CallResult(CallInitExtension());
  }
  static void TearDownTestSuite() {
    // The last test has already stopped the extension; this call covers a run in which that test
    // was left out.
    HALSIM_StopExtension();
    delete s_first;
    delete s_client;
  }

  static korvo::Peer* s_client;
  static CallResult* s_first;
};

korvo::Peer* EntryTest::s_client = nullptr;
CallResult* EntryTest::s_first = nullptr;

TEST_F(EntryTest, PrintsTheFirstLineBeforeTouchingTheTableAndTheSecondAfter) {
  EXPECT_EQ(s_first->status, 0);
  EXPECT_EQ(s_first->output, "DriverStationKorvo Initializing.\nDriverStationKorvo Initialized!\n");
  // One flush for each of the two lines.
  ASSERT_EQ(s_first->tableAtFlush.size(), 2u);

  // Only the client's early write is there, still a string, which shows that the first line is
  // printed before the bridge publishes anything.
  const std::vector<korvo::EntryInfo>& before = s_first->tableAtFlush[0];
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].key, "/sim/DS_CONTROL/timing_hz");
  EXPECT_EQ(*before[0].value, *korvo::Value::MakeString("fast"));

  const std::vector<korvo::EntryInfo>& after = s_first->tableAtFlush[1];
  std::vector<std::string> keys;
  for (const korvo::EntryInfo& entry : after) {
    keys.push_back(entry.key);
  }
  std::vector<std::string> expected = {"/sim/DS_CONTROL/alliance/red?",
                                       "/sim/DS_CONTROL/alliance/station",
                                       "/sim/DS_CONTROL/ds?",
                                       "/sim/DS_CONTROL/fms?",
                                       "/sim/DS_CONTROL/match/event_name",
                                       "/sim/DS_CONTROL/match/game_message",
                                       "/sim/DS_CONTROL/match/match_number",
                                       "/sim/DS_CONTROL/match/match_type",
                                       "/sim/DS_CONTROL/match/replay_number",
                                       "/sim/DS_CONTROL/mode/auto?",
                                       "/sim/DS_CONTROL/mode/enabled?",
                                       "/sim/DS_CONTROL/mode/estop?",
                                       "/sim/DS_CONTROL/mode/teleop?",
                                       "/sim/DS_CONTROL/mode/test?",
                                       "/sim/DS_CONTROL/timing_hz"};
  // Six slots of seven entries add 42 keys to the 15 above, 57 in all.
  for (int slot = 0; slot < 6; ++slot) {
    for (const char* key : {"axes", "axis_types", "buttons", "gamepad?", "name", "povs", "type"}) {
      expected.push_back("/sim/DS_CONTROL/joystick/" + std::to_string(slot) + "/" + key);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  // The key timing_hz sorts last, so the final entry is the one the client had set to a string;
  // the default has replaced both its type and its value.
  EXPECT_EQ(*after.back().value, *korvo::Value::MakeDouble(50));
}

TEST_F(EntryTest, OnlyNewDataReachesTheSimulatorUntilAClientWrites) {
  // Three ticks give a stray call time to show. The defaults are not forwarded, because the
  // listeners are registered after they are written, and no match time appears while the robot is
  // disabled.
  ASSERT_TRUE(WaitForWorkerTicks(3));
  for (const RecordedCall& recorded : GetHalCalls()) {
    EXPECT_EQ(recorded.call.function, Hal::NewData) << recorded.call;
  }
}

TEST_F(EntryTest, AClientsWriteReachesTheSimulator) {
  ClearHalCalls();
  ClientWrite(*s_client, "mode/enabled?", korvo::Value::MakeBoolean(true), Hal::ControlWord);
  std::vector<HalCall> pushed;
  for (const RecordedCall& recorded : GetHalCalls()) {
    // Once the robot is enabled the worker's ticks send match times and signals that fall anywhere
    // among the listener's calls, so both kinds are left out.
    if (recorded.call.function != Hal::NewData && recorded.call.function != Hal::MatchTime) {
      pushed.push_back(recorded.call);
    }
  }
  std::vector<HalCall> expected = PushCalls(0, true, false);
  // Drops the closing new-data signal, which the filter above has removed from the recorded calls.
  expected.pop_back();
  EXPECT_EQ(pushed, expected);
}

TEST_F(EntryTest, SecondCallStartsNoSecondWorkerAndNoSecondListeners) {
  // The bridge finds its table built and its worker running, so the repeated call succeeds without
  // doing either again.
  const CallResult second = CallInitExtension();
  EXPECT_EQ(second.status, 0);

  ClearHalCalls();
  ClientWrite(*s_client, "alliance/red?", korvo::Value::MakeBoolean(false), Hal::AllianceStationId);
  // Gives a second worker time to show itself. At most one of these ten signals is the listener's,
  // so at least nine are ticks.
  ASSERT_TRUE(WaitForWorkerTicks(10));
  std::size_t stationCalls = 0;
  std::thread::id listener;
  for (const RecordedCall& recorded : GetHalCalls()) {
    if (recorded.call.function == Hal::AllianceStationId) {
      ++stationCalls;
      listener = recorded.thread;
    }
  }
  // The listener announces the station itself; every other signal is a worker's tick.
  std::set<std::thread::id> tickers;
  for (const RecordedCall& recorded : GetHalCalls()) {
    if (recorded.call.function == Hal::NewData && recorded.thread != listener) {
      tickers.insert(recorded.thread);
    }
  }
  // A second set of listeners would have forwarded the station twice, and a second worker would
  // have signalled from another thread.
  EXPECT_EQ(stationCalls, 1u);
  EXPECT_EQ(tickers.size(), 1u);
}

// Declared last: the stop ends the extension for the rest of the process.
TEST_F(EntryTest, StopEndsTheWorkerAndTheListeners) {
  HALSIM_StopExtension();
  ClearHalCalls();
  // An earlier test left the robot enabled, so writing false is a real change that a listener
  // still registered would pass on. The write itself succeeds, because the table outlives the
  // extension.
  ASSERT_TRUE(s_client->Set("/sim/DS_CONTROL/mode/enabled?", korvo::Value::MakeBoolean(false)));
  // 300 ms is fifteen periods at 50 Hz, so a worker still running would be seen.
  EXPECT_FALSE(WaitForHalCalls([](const RecordedCalls& calls) { return !calls.empty(); }, 300ms));
  // A repeated stop has to do no harm, and the suite's teardown makes one more.
  HALSIM_StopExtension();
}

}  // namespace
}  // namespace bridge_test
