// Several clients write random values of every type into all eight entries while the worker
// ticks at 100 per second; afterwards table, bridge and HAL simulator agree.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/BridgeHarness.h"

namespace bridge_test {
namespace {

// With four writers, 6000 random writes go through in all, spread over the keys that the test
// lists.
constexpr int kWriters = 4;
constexpr int kWritesPerWriter = 1500;

// One draw of `pick` decides the kind of value: 0 gives a string whatever the key, and 1 gives a
// wrong type in the branches that test for it. The button branch has no such test, so its only
// wrong type is the string.
ValuePtr RandomValue(std::mt19937& random, const std::string& key) {
  const int pick = std::uniform_int_distribution<int>(0, 9)(random);
  if (pick == 0) {
    return Str("noise");
  }
  if (key == "timing_hz") {
    // Everything keeps the rate at 100 ticks per second.
    static const std::array<double, 4> kRates = {100, 150, std::numeric_limits<double>::infinity(),
                                                 std::nan("")};
    // Here `pick` is 2 to 9, so modulo 4 reaches each rate twice: 4 and 8 give 100, 5 and 9 give
    // 150, 2 and 6 infinity, 3 and 7 NaN.
    return pick == 1 ? Bool(true) : Num(kRates[pick % kRates.size()]);
  }
  if (key.ends_with("/axes") || key.ends_with("/povs") || key.ends_with("/axis_types")) {
    // Sometimes too long, out of range, fractional or NaN: refused, clamped or taken.
    static const std::array<double, 7> kElements = {-1, 0, 90, 0.5, 360, -1.5, std::nan("")};
    // Both bounds are inclusive, so lengths run from 0 to 13 and an empty array is among the
    // inputs.
    std::vector<double> values(std::uniform_int_distribution<std::size_t>(0, 13)(random));
    for (double& value : values) {
      value = kElements[random() % kElements.size()];
    }
    return pick == 1 ? Bool(true) : korvo::Value::MakeDoubleArray(std::move(values));
  }
  if (key.ends_with("/buttons")) {
    std::vector<bool> values(std::uniform_int_distribution<std::size_t>(0, 34)(random));
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = random() % 2 == 0;
    }
    return korvo::Value::MakeBooleanArray(std::move(values));
  }
  if (key == "alliance/station") {
    // A real distribution, not an integer one, so nearly every station written has a fraction, and
    // many lie outside 1 to 3.
    return pick == 1 ? Bool(false) : Num(std::uniform_real_distribution<double>(-2, 6)(random));
  }
  return pick == 1 ? Num(1) : Bool(pick % 2 == 0);
}

// The last value that the listeners handed to `function`.
std::optional<double> LastValue(const std::vector<HalCall>& calls, Hal function) {
  // Walks backwards, so the first match is the newest call; no match yields an empty optional,
  // which callers must check before dereferencing.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->function == function) {
      return it->value;
    }
  }
  return std::nullopt;
}

TEST(StressTest, ClientsWritingEverywhereLeaveTableBridgeAndSimulatorAgreeing) {
  BridgeHarness harness;
  harness.Write("timing_hz", Num(100));
  ClearHalCalls();

  const std::vector<std::string> keys = {
      "timing_hz",       "mode/teleop?",         "mode/auto?",       "mode/test?",
      "mode/enabled?",   "mode/estop?",          "alliance/station", "alliance/red?",
      "joystick/0/axes", "joystick/0/buttons",   "joystick/5/povs",  "joystick/2/gamepad?",
      "joystick/1/type", "joystick/3/axis_types"};
  std::vector<std::thread> writers;
  // Atomic because all writers may increment it at once.
  std::atomic<int> refused = 0;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while threads start. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    writers.emplace_back([&, w] {
      korvo::Peer peer(harness.Instance());
      // A fixed seed per writer makes its own sequence of keys and values repeatable; how the
      // threads interleave still varies.
      std::mt19937 random(1234 + w);
      for (int i = 0; i < kWritesPerWriter; ++i) {
        const std::string& key = keys[random() % keys.size()];
        if (!peer.Set(ControlKey(key), RandomValue(random, key))) {
          ++refused;
        }
        if (i % 64 == 0) {
          peer.TakeChanges();
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // A value of the wrong type must still be accepted by `Set`, so even the noise strings count as
  // successful writes here.
  EXPECT_EQ(refused, 0);
  harness.Sync();
  // The comparisons below need a settled state, so the test stops here if the ticks do not come.
  ASSERT_TRUE(harness.WaitForWorkerTicks(5));

  ExpectTableAgreesWithBridge(harness);
  const DriverStationBridge::State state = harness.Bridge().GetState();
  EXPECT_EQ(state.timingHz, 100);
  for (const std::string& key : keys) {
    const ValuePtr table = harness.TableValue(key);
    const ValuePtr client = harness.ClientValue(key);
    EXPECT_TRUE(client && *client == *table)
        << key << ": the client holds " << Describe(client) << ", the table " << Describe(table);
  }

  // Every push kept an e-stop in force disabled, and the last one shows the bridge's state.
  const std::vector<HalCall> calls = harness.ListenerCalls();
  for (const HalCall& call : calls) {
    if (call.function == Hal::ControlWord) {
      const auto word = static_cast<std::uint32_t>(call.value);
      EXPECT_FALSE((word & HALSIM_CONTROL_ESTOP) && (word & HALSIM_CONTROL_ENABLED))
          << "enabled under an e-stop: " << call;
    }
  }
  const std::optional<double> word = LastValue(calls, Hal::ControlWord);
  ASSERT_TRUE(word.has_value()) << "no push at all";
  // Mode, enabled and e-stop are compared together, as one expected control word built from the
  // bridge's state.
  EXPECT_EQ((HalCall{Hal::ControlWord, *word}),
            ControlWordCall(static_cast<std::int32_t>(state.mode), state.enabled, state.estop));
  // Red stations give ids 0 to 2 and blue ones 3 to 5: blue station 2 is 3 + 2 - 1 = 4. A missing
  // push also fails, since an empty optional equals no number.
  EXPECT_EQ(LastValue(calls, Hal::AllianceStationId),
            (state.isRed ? 0 : 3) + static_cast<int>(state.station) - 1);
  // The table shows the station the robot was told, not a fraction of it.
  const std::optional<double> id = LastValue(calls, Hal::AllianceStationId);
  ASSERT_TRUE(id.has_value());
  // Reverses the id formula: id 4 leaves remainder 1, so the table must hold exactly 2.
  EXPECT_EQ(*harness.TableValue("alliance/station"), *Num(std::fmod(*id, 3) + 1));
}

}  // namespace
}  // namespace bridge_test
