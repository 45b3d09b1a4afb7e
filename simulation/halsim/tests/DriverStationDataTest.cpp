// The driver-station store: snapshot semantics, the new-data wait, and concurrent setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "halsim/DriverStationData.h"

namespace halsim {
namespace {

using namespace std::chrono_literals;

// The setters and getters take no handle, so the tests share one store. Resetting on both sides
// keeps a test from seeing what ran before it and from leaving anything behind.
class DriverStationDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverStationData(); }
  void TearDown() override { ResetDriverStationData(); }
};

// One row of the table: calls run on a freshly reset store and the whole snapshot is compared with
// expected, so a row also proves that the fields it doesn't name stayed at their defaults.
struct SnapshotCase {
  std::string name;
  std::function<void()> calls;
  DriverStationSnapshot expected;
};

// Starts from a default snapshot and lets fill change just the fields that matter to a row.
DriverStationSnapshot With(std::function<void(DriverStationSnapshot&)> fill) {
  DriverStationSnapshot snapshot;
  fill(snapshot);
  return snapshot;
}

// Before any setter runs the robot sees what a controller without a driver station sees.
TEST_F(DriverStationDataTest, StartsAtTheDefaults) {
  const DriverStationSnapshot s = GetDriverStationSnapshot();
  // The fields are spelled out here because the table tests compare with a default-constructed
  // snapshot and so take these values for granted.
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.autonomous);
  EXPECT_FALSE(s.test);
  EXPECT_FALSE(s.estop);
  EXPECT_FALSE(s.fmsAttached);
  EXPECT_FALSE(s.dsAttached);
  EXPECT_EQ(s.allianceStationId, 0);
  EXPECT_EQ(s.matchTime, 0.0);
  EXPECT_EQ(s.newDataCount, 0u);
}

TEST_F(DriverStationDataTest, SnapshotHoldsLastValueOfEachField) {
  const std::vector<SnapshotCase> cases = {
      {"nothing set", [] {}, {}},
      {"enabled",
       [] {
         // Disabling a robot that is already disabled counts nothing; the change to enabled is
         // what adds 1.
         HALSIM_SetDriverStationEnabled(0);
         HALSIM_SetDriverStationEnabled(1);
       },
       With([](auto& s) {
         s.enabled = true;
         s.enableCount = 1;
       })},
      {"disabled again",
       [] {
         // The count records enables that happened, so disabling doesn't take it back.
         HALSIM_SetDriverStationEnabled(1);
         HALSIM_SetDriverStationEnabled(0);
       },
       With([](auto& s) { s.enableCount = 1; })},
      {"each enable counted, by either setter, a repeat not",
       [] {
         // The count goes to 1 at the first call and stays there through two repeats, one by each
         // setter. The word 0 disables, the next word makes it 2, and disabling and enabling by
         // the single setter makes it 3.
         HALSIM_SetDriverStationEnabled(1);
         HALSIM_SetDriverStationEnabled(1);
         HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_ENABLED);
         HALSIM_SetDriverStationControlWord(0);
         HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_ENABLED);
         HALSIM_SetDriverStationEnabled(0);
         HALSIM_SetDriverStationEnabled(1);
       },
       With([](auto& s) {
         s.enabled = true;
         s.enableCount = 3;
       })},
      {"autonomous", [] { HALSIM_SetDriverStationAutonomous(1); },
       With([](auto& s) { s.autonomous = true; })},
      {"test",
       [] {
         HALSIM_SetDriverStationTest(1);
         HALSIM_SetDriverStationTest(0);
       },
       With([](auto& s) { s.test = false; })},
      {"estop", [] { HALSIM_SetDriverStationEStop(1); }, With([](auto& s) { s.estop = true; })},
      {"fms attached", [] { HALSIM_SetDriverStationFmsAttached(1); },
       With([](auto& s) { s.fmsAttached = true; })},
      {"ds attached", [] { HALSIM_SetDriverStationDsAttached(1); },
       With([](auto& s) { s.dsAttached = true; })},
      {"control word sets every flag",
       [] {
         HALSIM_SetDriverStationControlWord(
             HALSIM_CONTROL_ENABLED | HALSIM_CONTROL_AUTONOMOUS | HALSIM_CONTROL_TEST |
             HALSIM_CONTROL_ESTOP | HALSIM_CONTROL_FMS_ATTACHED | HALSIM_CONTROL_DS_ATTACHED);
       },
       With([](auto& s) {
         s.enabled = s.autonomous = s.test = s.estop = s.fmsAttached = s.dsAttached = true;
         s.enableCount = 1;
       })},
      {"control word clears the flags it leaves out",
       [] {
         // A control word replaces all six flags at once. The three set singly here are absent
         // from the word, so they go back to false.
         HALSIM_SetDriverStationAutonomous(1);
         HALSIM_SetDriverStationEStop(1);
         HALSIM_SetDriverStationFmsAttached(1);
         HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_TEST | HALSIM_CONTROL_DS_ATTACHED);
       },
       With([](auto& s) { s.test = s.dsAttached = true; })},
      {"control word with another bit ignored",
       [] {
         // An unknown bit voids the whole word, not just that bit: AUTONOMOUS beside bit 6 isn't
         // taken over, and the robot stays enabled, which it would not if bit 31 were merely
         // masked off and the rest, 0, applied.
         HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_ENABLED);
         HALSIM_SetDriverStationControlWord(HALSIM_CONTROL_AUTONOMOUS | 1u << 6);
         HALSIM_SetDriverStationControlWord(1u << 31);
       },
       With([](auto& s) {
         s.enabled = true;
         s.enableCount = 1;
       })},
      {"alliance station",
       [] {
         HALSIM_SetDriverStationAllianceStationId(2);
         HALSIM_SetDriverStationAllianceStationId(5);
       },
       With([](auto& s) { s.allianceStationId = 5; })},
      {"alliance station back to 0",
       [] {
         // 0 is a value like the others, so it must overwrite the 4 and not be taken for "unset".
         HALSIM_SetDriverStationAllianceStationId(4);
         HALSIM_SetDriverStationAllianceStationId(0);
       },
       With([](auto& s) { s.allianceStationId = 0; })},
      {"match time",
       [] {
         HALSIM_SetDriverStationMatchTime(20.0);
         HALSIM_SetDriverStationMatchTime(40.5);
       },
       With([](auto& s) { s.matchTime = 40.5; })},
      {"signals counted",
       [] {
         // Only the notify call raises newDataCount. The rows that use setters alone expect it to
         // stay 0.
         for (int i = 0; i < 3; ++i) HALSIM_NotifyDriverStationNewData();
       },
       With([](auto& s) { s.newDataCount = 3; })},
      {"reset forgets everything",
       [] {
         // The reset also takes back both counters: this sequence had brought enableCount and
         // newDataCount to 1.
         HALSIM_SetDriverStationEnabled(1);
         HALSIM_SetDriverStationAllianceStationId(3);
         HALSIM_SetDriverStationMatchTime(1.0);
         HALSIM_NotifyDriverStationNewData();
         ResetDriverStationData();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets around the test as a whole, so the loop must do it between rows.
    ResetDriverStationData();
    c.calls();
    EXPECT_EQ(GetDriverStationSnapshot(), c.expected);
    // The count can be read alone or as part of the snapshot, and both ways have to agree.
    EXPECT_EQ(GetNewDataCount(), c.expected.newDataCount);
  }
}

// Like SnapshotCase, but for the match data, which is compared as a whole too.
struct MatchCase {
  std::string name;
  std::function<void()> calls;
  MatchInfo expected;
};

// Builds the expected match data from the defaults plus what fill sets.
MatchInfo Match(std::function<void(MatchInfo&)> fill) {
  MatchInfo match;
  fill(match);
  return match;
}

// Values within their bounds are kept; others are ignored and the data keeps what it held.
TEST_F(DriverStationDataTest, MatchInfoKeepsValuesWithinTheirBounds) {
  // The rows below pass 64 and 65 as plain numbers, so they fit only while
  // HALSIM_MAX_GAME_MESSAGE_BYTES is 64; a change of that bound must change them too.
  const std::string longest(HALSIM_MAX_GAME_MESSAGE_BYTES, 'x');
  const std::vector<MatchCase> cases = {
      {"nothing set", [] {}, {}},
      {"game message", [] { HALSIM_SetDriverStationGameMessage("LRL", 3); },
       Match([](auto& m) { m.gameMessage = "LRL"; })},
      {"only length bytes are taken", [] { HALSIM_SetDriverStationGameMessage("LRLextra", 3); },
       Match([](auto& m) { m.gameMessage = "LRL"; })},
      {"a zero byte is part of the text", [] { HALSIM_SetDriverStationGameMessage("a\0b", 3); },
       Match([](auto& m) { m.gameMessage = std::string("a\0b", 3); })},
      {"longest game message", [&] { HALSIM_SetDriverStationGameMessage(longest.data(), 64); },
       Match([&](auto& m) { m.gameMessage = longest; })},
      {"longer game message ignored",
       [&] {
         // A valid text goes in first, so that the result tells an ignored call from one that
         // empties the field. Truncating to 64 bytes would fail here as well.
         HALSIM_SetDriverStationGameMessage("LRL", 3);
         const std::string longer = longest + "x";
         HALSIM_SetDriverStationGameMessage(longer.data(), 65);
       },
       Match([](auto& m) { m.gameMessage = "LRL"; })},
      {"negative length ignored",
       [] {
         HALSIM_SetDriverStationEventName("Home", 4);
         HALSIM_SetDriverStationEventName("Home", -1);
       },
       Match([](auto& m) { m.eventName = "Home"; })},
      {"no text with length 0 empties it",
       [] {
         // A null pointer is accepted with length 0 and clears the text. The next row shows that
         // with a length above 0 it is ignored and the old text stays.
         HALSIM_SetDriverStationEventName("Home", 4);
         HALSIM_SetDriverStationEventName(nullptr, 0);
       },
       {}},
      {"no text with a length ignored",
       [] {
         HALSIM_SetDriverStationGameMessage("R", 1);
         HALSIM_SetDriverStationGameMessage(nullptr, 3);
       },
       Match([](auto& m) { m.gameMessage = "R"; })},
      {"longer event name ignored",
       [] {
         // One byte over the bound, with nothing set before, leaves the name empty.
         const std::string longer(HALSIM_MAX_EVENT_NAME_BYTES + 1, 'e');
         HALSIM_SetDriverStationEventName(longer.data(), static_cast<std::int32_t>(longer.size()));
       },
       {}},
      {"match type",
       [] {
         // Both 4 and -1 are refused, so the type from the first call remains.
         HALSIM_SetDriverStationMatchType(HALSIM_MATCH_TYPE_ELIMINATION);
         HALSIM_SetDriverStationMatchType(4);
         HALSIM_SetDriverStationMatchType(-1);
       },
       Match([](auto& m) { m.matchType = HALSIM_MATCH_TYPE_ELIMINATION; })},
      {"match and replay numbers",
       [] {
         // The bound itself is accepted and one more is refused; for the replay number the refused
         // value is -1.
         HALSIM_SetDriverStationMatchNumber(HALSIM_MAX_MATCH_NUMBER);
         HALSIM_SetDriverStationMatchNumber(HALSIM_MAX_MATCH_NUMBER + 1);
         HALSIM_SetDriverStationReplayNumber(3);
         HALSIM_SetDriverStationReplayNumber(-1);
       },
       Match([](auto& m) {
         m.matchNumber = HALSIM_MAX_MATCH_NUMBER;
         m.replayNumber = 3;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriverStationData();
    c.calls();
    EXPECT_EQ(GetMatchInfo(), c.expected);
    // The same match data is embedded in the snapshot, so both ways of reading it are checked.
    EXPECT_EQ(GetDriverStationSnapshot().match, c.expected);
  }
}

// slot is the one read back, which need not be the one that calls wrote to: that is how a row
// shows that a write to slot 5 leaves slot 4 alone.
struct JoystickCase {
  std::string name;
  std::function<void()> calls;
  std::int32_t slot;
  JoystickData expected;
};

// Builds the expected joystick from an empty one plus what fill sets.
JoystickData Joystick(std::function<void(JoystickData&)> fill) {
  JoystickData joystick;
  fill(joystick);
  return joystick;
}

// A call within the bounds sets the slot; any other leaves it as it was.
TEST_F(DriverStationDataTest, JoysticksKeepValuesWithinTheirBounds) {
  // Covers both ends of the range, -1 and 1, which are accepted.
  const double six[] = {0, 0.5, -0.5, 1, -1, 0.25};
  const std::vector<double> thirteen(13, 0.5);
  // The bad value comes after a good one, so the row also shows that the array is refused whole:
  // 0.5 must not be kept.
  const double nan[] = {0.5, std::nan("")};
  const double beyond[] = {1.0001};
  // Accepted POV values run from 0 to 359, plus -1. The two arrays below hold the nearest values
  // outside that, 360 and -2.
  const std::int32_t povs[] = {0, 90, 359, -1};
  const std::int32_t pov360[] = {360};
  const std::int32_t povMinus2[] = {-2};
  const std::vector<std::int32_t> thirteenPovs(13, 0);
  const std::int32_t axisTypes[] = {0, 1, 255};
  // Again a good value before a bad one: 2 must not get in ahead of the refused 256.
  const std::int32_t badTypes[] = {2, 256};
  // Twelve axis types are the most a slot takes; thirteen are refused, as are thirteen axes or
  // POVs.
  const std::vector<std::int32_t> twelveTypes(12, 3);
  const std::vector<std::int32_t> thirteenTypes(13, 3);
  const std::vector<JoystickCase> cases = {
      {"nothing set", [] {}, 0, {}},
      {"six axes", [&] { HALSIM_SetJoystickAxes(0, six, 6); }, 0,
       Joystick([&](auto& j) { j.axes.assign(six, six + 6); })},
      {"axes of slot five", [&] { HALSIM_SetJoystickAxes(5, six, 2); }, 5,
       Joystick([&](auto& j) { j.axes.assign(six, six + 2); })},
      {"other slots untouched", [&] { HALSIM_SetJoystickAxes(5, six, 2); }, 4, {}},
      {"thirteen axes ignored",
       [&] {
         // The first call leaves one axis at 0, which differs from the empty default. The refused
         // call must keep that one axis, neither clearing the list nor taking the first twelve of
         // thirteen.
         HALSIM_SetJoystickAxes(1, six, 1);
         HALSIM_SetJoystickAxes(1, thirteen.data(), 13);
       },
       1, Joystick([&](auto& j) { j.axes = {0}; })},
      {"a NaN axis ignored", [&] { HALSIM_SetJoystickAxes(0, nan, 2); }, 0, {}},
      {"an axis beyond 1 ignored", [&] { HALSIM_SetJoystickAxes(0, beyond, 1); }, 0, {}},
      {"no axes pointer with a count ignored",
       [] { HALSIM_SetJoystickAxes(0, nullptr, 2); },
       0,
       {}},
      {"slot six ignored", [&] { HALSIM_SetJoystickAxes(6, six, 6); }, 6, {}},
      {"slot minus one ignored", [&] { HALSIM_SetJoystickAxes(-1, six, 6); }, -1, {}},
      {"buttons from bits", [] { HALSIM_SetJoystickButtons(0, 0b101, 3); }, 0,
       Joystick([](auto& j) {
         j.buttons = {true, false, true};
       })},
      {"thirty-two buttons", [] { HALSIM_SetJoystickButtons(0, 0x80000001u, 32); }, 0,
       Joystick([](auto& j) {
         // Bits 0 and 31 are the first and last of 32 buttons. The full count is an edge of its
         // own: shifting a 32-bit value by 32 is undefined in C++, so a check for bits past the
         // count can't simply shift by it.
         j.buttons.assign(32, false);
         j.buttons.front() = j.buttons.back() = true;
       })},
      {"thirty-three buttons ignored", [] { HALSIM_SetJoystickButtons(0, 1, 33); }, 0, {}},
      {"a bit past the count ignored", [] { HALSIM_SetJoystickButtons(0, 0b1000, 3); }, 0, {}},
      {"povs", [&] { HALSIM_SetJoystickPovs(2, povs, 4); }, 2,
       Joystick([&](auto& j) { j.povs.assign(povs, povs + 4); })},
      {"pov 360 ignored", [&] { HALSIM_SetJoystickPovs(0, pov360, 1); }, 0, {}},
      {"pov -2 ignored", [&] { HALSIM_SetJoystickPovs(0, povMinus2, 1); }, 0, {}},
      {"thirteen povs ignored", [&] { HALSIM_SetJoystickPovs(0, thirteenPovs.data(), 13); }, 0, {}},
      {"name and gamepad",
       [] {
         // Name and gamepad flag come from separate calls on one slot, and the second must not
         // disturb the first.
         HALSIM_SetJoystickName(3, "Pad", 3);
         HALSIM_SetJoystickIsGamepad(3, 1);
       },
       3, Joystick([](auto& j) {
         j.name = "Pad";
         j.isGamepad = true;
       })},
      {"longer name ignored",
       [] {
         const std::string longer(HALSIM_MAX_JOYSTICK_NAME_BYTES + 1, 'n');
         HALSIM_SetJoystickName(0, longer.data(), static_cast<std::int32_t>(longer.size()));
       },
       0,
       {}},
      {"gamepad flag cleared again",
       [] {
         HALSIM_SetJoystickIsGamepad(1, 1);
         HALSIM_SetJoystickIsGamepad(1, 0);
       },
       1, {}},
      {"types", [&] { HALSIM_SetJoystickType(4, 255); }, 4,
       Joystick([](auto& j) { j.type = 255; })},
      {"type 256 ignored",
       [] {
         // The 7 shows that a refused type leaves the old one in place and doesn't reset it to the
         // default.
         HALSIM_SetJoystickType(0, 7);
         HALSIM_SetJoystickType(0, 256);
       },
       0, Joystick([](auto& j) { j.type = 7; })},
      {"type -1 ignored", [] { HALSIM_SetJoystickType(0, -1); }, 0, {}},
      {"type of slot six ignored", [] { HALSIM_SetJoystickType(6, 1); }, 6, {}},
      {"axis types", [&] { HALSIM_SetJoystickAxisTypes(0, axisTypes, 3); }, 0,
       Joystick([&](auto& j) { j.axisTypes.assign(axisTypes, axisTypes + 3); })},
      {"twelve axis types", [&] { HALSIM_SetJoystickAxisTypes(0, twelveTypes.data(), 12); }, 0,
       Joystick([&](auto& j) { j.axisTypes = twelveTypes; })},
      {"thirteen axis types ignored",
       [&] { HALSIM_SetJoystickAxisTypes(0, thirteenTypes.data(), 13); }, 0, {}},
      {"an axis type of 256 ignored",
       [&] {
         // The first call stores a single type, 0, and the list with 256 in it must leave exactly
         // that.
         HALSIM_SetJoystickAxisTypes(0, axisTypes, 1);
         HALSIM_SetJoystickAxisTypes(0, badTypes, 2);
       },
       0, Joystick([&](auto& j) { j.axisTypes = {axisTypes[0]}; })},
      {"no axis types pointer with a count ignored",
       [] { HALSIM_SetJoystickAxisTypes(0, nullptr, 1); }, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriverStationData();
    c.calls();
    EXPECT_EQ(GetJoystick(c.slot), c.expected);
    // Reading slot 6 or -1 through GetJoystick gives an empty joystick, but the array in the
    // snapshot may be indexed only by slots that exist; -1 would turn into a huge index.
    if (c.slot >= 0 && c.slot < HALSIM_JOYSTICK_SLOTS) {
      EXPECT_EQ(GetDriverStationSnapshot().joysticks[static_cast<std::size_t>(c.slot)], c.expected);
    }
  }
}

// The robot's outputs: rumble clamped to 0 to 1, bits as they come, per slot, with no new-data
// signal; a slot that does not exist neither takes nor gives any.
TEST_F(DriverStationDataTest, JoystickOutputsAreClampedPerSlotAndSignalNothing) {
  // The expected outputs are written as the bits followed by the two rumble values, in the order
  // SetJoystickRumble takes them.
  struct Case {
    std::string name;
    std::function<void()> calls;
    std::int32_t slot;
    JoystickOutputs expected;
  };
  // NaN needs a row of its own because its comparisons are false: a plain clamp such as std::clamp
  // would pass it through, while the expected result is 0. Infinity is clamped to 1 like any value
  // that is too large.
  const double nan = std::nan("");
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"nothing set", [] {}, 0, {}},
      {"rumble", [] { SetJoystickRumble(1, 0.25, 1); }, 1, {0, 0.25, 1}},
      {"rumble clamped", [&] { SetJoystickRumble(1, -0.5, infinity); }, 1, {0, 0, 1}},
      {"a NaN rumble is still", [&] { SetJoystickRumble(1, nan, 0.5); }, 1, {0, 0, 0.5}},
      {"bits beside the rumble",
       [] {
         // Rumble and bits are set by different calls and must survive each other.
         SetJoystickRumble(5, 0.5, 0.5);
         SetJoystickOutputBits(5, 0x80000001u);
       },
       5, {0x80000001u, 0.5, 0.5}},
      {"other slots untouched", [] { SetJoystickRumble(5, 1, 1); }, 4, {}},
      {"slot six ignored",
       [] {
         SetJoystickRumble(6, 1, 1);
         SetJoystickOutputBits(6, 1);
       },
       6, {}},
      {"slot minus one ignored", [] { SetJoystickOutputBits(-1, 1); }, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriverStationData();
    c.calls();
    EXPECT_EQ(GetJoystickOutputs(c.slot), c.expected);
    if (c.slot >= 0 && c.slot < HALSIM_JOYSTICK_SLOTS) {
      EXPECT_EQ(GetAllJoystickOutputs()[static_cast<std::size_t>(c.slot)], c.expected);
    }
    // Outputs travel from the robot to the joystick. They must neither wake those who wait for new
    // data nor show up in the snapshot.
    EXPECT_EQ(GetNewDataCount(), 0u);
    EXPECT_EQ(GetDriverStationSnapshot(), DriverStationSnapshot{});
  }
  // The loop compares only what comes after a reset, so the reset of the outputs themselves is
  // checked here.
  SetJoystickRumble(0, 1, 1);
  ResetDriverStationData();
  EXPECT_EQ(GetJoystickOutputs(0), JoystickOutputs{});
}

TEST_F(DriverStationDataTest, WaitReturnsAtOnceWhenCountIsAlreadyPastSeen) {
  HALSIM_NotifyDriverStationNewData();
  HALSIM_NotifyDriverStationNewData();
  const auto start = std::chrono::steady_clock::now();
  // The count is 2 and the caller has seen 1, so there is news already and no signal is needed.
  EXPECT_EQ(WaitForNewData(1, 30s), 2u);
  // The longest timeout there is must neither overflow the deadline nor delay the answer.
  EXPECT_EQ(WaitForNewData(0, std::chrono::milliseconds::max()), 2u);
  // Well below the 30 s timeout, so a wait that slept it out fails, yet wide enough for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(DriverStationDataTest, WaitWakesOnSignal) {
  std::atomic<std::uint64_t> result{0};
  std::atomic<bool> returned{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    result = WaitForNewData(0, 30s);
    returned = true;
  });
  // The signal may come before the thread has begun to wait or after. No synchronisation is
  // needed, because the wait compares the count with the seen value 0 and returns 1 in both
  // orders.
  HALSIM_NotifyDriverStationNewData();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(result, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(DriverStationDataTest, WaitTimesOutWithoutSignal) {
  const std::vector<std::uint64_t> seenCases = {0, 5};  // nothing signalled; count behind seen
  for (const std::uint64_t seen : seenCases) {
    SCOPED_TRACE(seen);
    ResetDriverStationData();
    // For seen 5 one signal brings the count to 1. That differs from 5 but isn't past it, so the
    // wait must still run to its timeout; testing for mere inequality would return at once.
    if (seen > 0) HALSIM_NotifyDriverStationNewData();
    const std::uint64_t before = GetNewDataCount();
    const auto start = std::chrono::steady_clock::now();
    // On a timeout the result is the current count, here 0 and then 1, not the value passed in.
    EXPECT_EQ(WaitForNewData(seen, 50ms), before);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
}

TEST_F(DriverStationDataTest, SettersAreSafeFromManyThreadsAtOnce) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  // Writer w sets alliance station w (or w + 1) and match time w * 10000 + round, so every value
  // a reader sees can be traced to a call that was made.
  auto station = [](int writer, int round) { return writer + round % 2; };
  // The writer can be recovered because rounds stay below 10000: 21999 divides to writer 2 and
  // leaves round 1999. The default match time 0 reads as writer 0, round 0, so a snapshot taken
  // before the first call passes too.
  auto matchTime = [](int writer, int round) { return writer * 10000.0 + round; };
  std::atomic<bool> writing{true};
  // Only the reader thread appends to this, and the main thread looks at it after joining the
  // reader, so it needs no lock.
  std::vector<std::string> failures;

  std::thread reader([&] {
    std::uint64_t lastCount = 0;
    while (writing) {
      const DriverStationSnapshot s = GetDriverStationSnapshot();
      // Nothing resets the store while the threads run, so the count can only grow, also compared
      // with what the last wait returned.
      if (s.newDataCount < lastCount) failures.push_back("count went backwards");
      lastCount = s.newDataCount;
      if (s.allianceStationId < 0 || s.allianceStationId > kWriters) {
        failures.push_back("station " + std::to_string(s.allianceStationId) + " never set");
      }
      const int writer = static_cast<int>(s.matchTime / 10000);
      const double round = s.matchTime - writer * 10000.0;
      if (writer < 0 || writer >= kWriters || round < 0 || round >= kRounds ||
          round != static_cast<int>(round)) {
        failures.push_back("match time " + std::to_string(s.matchTime) + " never set");
      }
      // Waiting paces the reader by the signals. The short timeout lets it notice that writing has
      // ended when no further signal will come.
      lastCount = WaitForNewData(lastCount, 1ms);
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value: the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        HALSIM_SetDriverStationEnabled(round % 2);
        HALSIM_SetDriverStationAutonomous(w % 2);
        HALSIM_SetDriverStationTest(round % 3 == 0);
        HALSIM_SetDriverStationEStop(0);
        HALSIM_SetDriverStationFmsAttached(0);
        HALSIM_SetDriverStationDsAttached(1);
        HALSIM_SetDriverStationAllianceStationId(station(w, round));
        HALSIM_SetDriverStationMatchTime(matchTime(w, round));
        HALSIM_NotifyDriverStationNewData();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers have been joined, so the reader covers their whole run, and
  // before the reader is joined, as its loop would not end otherwise.
  writing = false;
  reader.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " bad snapshots, first: "
                                << (failures.empty() ? "" : failures.front());
  // Every writer's last round set the same flags; the numbers hold some writer's last values.
  const DriverStationSnapshot last = GetDriverStationSnapshot();
  // 4 writers times 2000 rounds make 8000 signals; a lost increment would show here.
  EXPECT_EQ(last.newDataCount, std::uint64_t{kWriters} * kRounds);
  // Whichever writer came last, its final call was in round 1999: 1999 % 2 is 1, so enabled is
  // true, and 1999 % 3 is 1, so test is false. The autonomous flag depends on the writer and is
  // therefore not compared.
  EXPECT_EQ(last.enabled, (kRounds - 1) % 2 == 1);
  EXPECT_EQ(last.test, (kRounds - 1) % 3 == 0);
  EXPECT_EQ(last.estop, false);
  EXPECT_EQ(last.dsAttached, true);
  bool matchTimeFromLastRound = false;
  bool stationFromLastRound = false;
  for (int w = 0; w < kWriters; ++w) {
    // Station and match time are set by separate calls, so their last values may come from
    // different writers. Each is matched against all writers on its own.
    matchTimeFromLastRound |= last.matchTime == matchTime(w, kRounds - 1);
    stationFromLastRound |= last.allianceStationId == station(w, kRounds - 1);
  }
  EXPECT_TRUE(matchTimeFromLastRound) << last.matchTime;
  EXPECT_TRUE(stationFromLastRound) << last.allianceStationId;
}

// A reader sees a control word whole: writers set words that differ in every flag, and no
// snapshot mixes flags of two of them.
TEST_F(DriverStationDataTest, AReaderNeverSeesPartOfAControlWord) {
  // The two words share no flag and together hold all six, so a snapshot that mixes them differs
  // from both.
  constexpr std::uint32_t kAutonomousEnabled =
      HALSIM_CONTROL_ENABLED | HALSIM_CONTROL_AUTONOMOUS | HALSIM_CONTROL_DS_ATTACHED;
  constexpr std::uint32_t kTestEstopped =
      HALSIM_CONTROL_TEST | HALSIM_CONTROL_ESTOP | HALSIM_CONTROL_FMS_ATTACHED;
  constexpr int kRounds = 20000;
  std::atomic<bool> writing{true};
  std::vector<std::string> failures;

  std::thread reader([&] {
    // No waiting here: the more snapshots are taken between writes, the better the chance of
    // catching a mixed one.
    while (writing) {
      const DriverStationSnapshot s = GetDriverStationSnapshot();
      // The flags of the second word are inverted, so the first word reads as all true and the
      // second as all false. Enabled together with test, for example, gives both a true and a
      // false entry and counts as neither.
      const bool flags[] = {s.enabled, s.autonomous, s.dsAttached,
                            !s.test,   !s.estop,     !s.fmsAttached};
      const bool first = std::all_of(std::begin(flags), std::end(flags), [](bool f) { return f; });
      const bool second =
          std::none_of(std::begin(flags), std::end(flags), [](bool f) { return f; });
      // The store starts with every flag false, which is neither word.
      const bool defaults =
          !s.enabled && !s.autonomous && !s.test && !s.estop && !s.fmsAttached && !s.dsAttached;
      // The loop runs without pause, so the list is capped at ten entries.
      if (!first && !second && !defaults && failures.size() < 10) {
        failures.push_back("enabled=" + std::to_string(s.enabled) +
                           " autonomous=" + std::to_string(s.autonomous) +
                           " test=" + std::to_string(s.test) + " estop=" + std::to_string(s.estop));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Adding w puts the two writers in opposite phase: in the same round one sets the first
        // word while the other sets the second.
        HALSIM_SetDriverStationControlWord((round + w) % 2 == 0 ? kAutonomousEnabled
                                                                : kTestEstopped);
        HALSIM_NotifyDriverStationNewData();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  // The message is evaluated only when the expectation fails, so front() isn't called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << "a mixed snapshot: " << failures.front();
}

// Texts and arrays under the same contention: every joystick and match value a reader sees is
// one that a single call set, never a mix of two.
TEST_F(DriverStationDataTest, JoystickAndMatchSettersAreSafeFromManyThreadsAtOnce) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  constexpr std::int32_t kSlot = 2;
  // Writer w sets w + 1 axes of (w + 1) / 10, w + 1 buttons all pressed, w + 1 POVs at w * 90
  // and texts of w + 1 letters 'a' + w.
  auto text = [](int writer) {
    return std::string(static_cast<std::size_t>(writer) + 1, char('a' + writer));
  };
  std::atomic<bool> writing{true};
  std::vector<std::string> failures;

  // The size of a value tells which writer set it, and the contents must fit that size: three axes
  // must all be 0.3, three POVs all 180, a text of three letters "ccc". Fields are judged one by
  // one, since each comes from its own call and a reader may rightly see axes of one writer beside
  // the name of another. Empty values pass, as they are what the store starts with.
  const auto check = [&](const JoystickData& joystick, const MatchInfo& match) {
    const std::size_t axes = joystick.axes.size();
    for (const double axis : joystick.axes) {
      // Exact comparison works because the writers compute the value by the same division.
      if (axis != double(axes) / 10) failures.push_back("axes mixed");
    }
    for (const bool pressed : joystick.buttons) {
      if (!pressed) failures.push_back("buttons mixed");
    }
    for (const std::int32_t pov : joystick.povs) {
      if (pov != (std::int32_t(joystick.povs.size()) - 1) * 90) failures.push_back("povs mixed");
    }
    for (const std::string& shown : {joystick.name, match.gameMessage, match.eventName}) {
      if (!shown.empty() && shown != text(int(shown.size()) - 1)) {
        failures.push_back("text mixed: " + shown);
      }
    }
  };
  std::thread reader([&] {
    while (writing) {
      // Reads through the single getters and then through the snapshot, which must both give whole
      // values.
      check(GetJoystick(kSlot), GetMatchInfo());
      const DriverStationSnapshot s = GetDriverStationSnapshot();
      check(s.joysticks[kSlot], s.match);
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::int32_t count = w + 1;
      const std::vector<double> axes(static_cast<std::size_t>(count), double(count) / 10);
      const std::vector<std::int32_t> povs(static_cast<std::size_t>(count), w * 90);
      const std::string name = text(w);
      for (int round = 0; round < kRounds; ++round) {
        HALSIM_SetJoystickAxes(kSlot, axes.data(), count);
        // Sets the lowest count bits, so 3 gives 0b111: all buttons pressed and no bit past the
        // count, which would get the call ignored.
        HALSIM_SetJoystickButtons(kSlot, (1u << count) - 1, count);
        HALSIM_SetJoystickPovs(kSlot, povs.data(), count);
        HALSIM_SetJoystickName(kSlot, name.data(), count);
        HALSIM_SetDriverStationGameMessage(name.data(), count);
        HALSIM_SetDriverStationEventName(name.data(), count);
        HALSIM_NotifyDriverStationNewData();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();

  // Runs on the main thread once more, after all threads are joined, to check the final state.
  check(GetJoystick(kSlot), GetMatchInfo());
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad reads, first: "
                                << (failures.empty() ? "" : failures.front());
  // Empty values pass the check, so without this the test would also succeed if the setters had
  // ignored their calls.
  EXPECT_FALSE(GetJoystick(kSlot).axes.empty());
}

}  // namespace
}  // namespace halsim
