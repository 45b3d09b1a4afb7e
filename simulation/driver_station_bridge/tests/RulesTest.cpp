// The rules a client's write sets off: for each case the state before, the write, the calls
// the HAL simulator receives in order, what the table shows after, and which entries the
// bridge writes back to the client.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/BridgeHarness.h"

namespace bridge_test {
namespace {

// Infinity is not handled alike everywhere: the station, the timing and the axes clamp it to their
// nearest bound, while match numbers and POV angles refuse it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// NaN has no nearest bound, so the cases expect it to be refused wherever a number is read. It
// appears only in values written, never in an expected one, because NaN does not equal itself and
// such a check could not pass.
const double kNaN = std::nan("");

// One row of the tables below. The rows are brace lists matched to the fields by position, so a
// field added or moved here must be added or moved in every row. The values expected follow from
// the start-up defaults (teleoperated, disabled, red station 1, 50 Hz) plus what the row writes
// first.
struct RuleCase {
  std::string name;
  // Written first, in this order, to bring the bridge into the state the case needs. The calls it
  // causes are discarded. An empty list means the state just after the start.
  Writes before;
  Writes write;
  // The complete list for the write, in order. An empty list is a check as well: the listeners
  // must then send the simulator nothing, not even a new-data signal.
  std::vector<HalCall> calls;
  // Entries and the value (with its type) each holds afterwards, in the table and as the
  // client was told.
  Writes after;
  // Entries the bridge writes back to the client during the write, and entries it must not.
  std::vector<std::string> writtenBack;
  // An entry in neither list may come back or not, as in RedAgainAtStationThree, where both lists
  // are empty and only the values afterwards count.
  std::vector<std::string> notWrittenBack;
};

// GoogleTest prints a parameter with this operator when a case fails; the name is enough to find
// the row.
std::ostream& operator<<(std::ostream& out, const RuleCase& rule) { return out << rule.name; }

// Builds all five mode entries, so a case that writes one flag also notices a change in the other
// four. Used for the state expected afterwards, where at most one of the first three may be true.
Writes Mode(bool teleop, bool autonomous, bool test, bool enabled, bool estop) {
  return {{"mode/teleop?", Bool(teleop)},
          {"mode/auto?", Bool(autonomous)},
          {"mode/test?", Bool(test)},
          {"mode/enabled?", Bool(enabled)},
          {"mode/estop?", Bool(estop)}};
}

// The station id, announced with a new-data signal.
std::vector<HalCall> Station(std::int32_t id) {
  // Ids run from 0 to 5: red stations 1 to 3 are 0 to 2 and blue ones 3 to 5. Red station 2 is
  // thus id 1 and blue station 2 is id 4. The id is turned into a double because a recorded call
  // keeps its value as one.
  return {{Hal::AllianceStationId, double(id)}, {Hal::NewData, 0}};
}

// Both entries are expected together because the id depends on both, so a write to one must leave
// the other as it was.
Writes Alliance(double station, bool red) {
  return {{"alliance/station", Num(station)}, {"alliance/red?", Bool(red)}};
}

// The first argument of PushCalls is the mode (0 teleoperated, 1 autonomous, 2 test), followed by
// enabled and e-stop. Setting another mode's flag switches to it, clears the old flag and
// disables: auto? written while teleoperated and enabled gives PushCalls(1, false, false). Setting
// the flag in force again pushes nothing. Clearing it pushes nothing either, but the flag is
// written back as true, since one mode must always be selected.
std::vector<RuleCase> ModeCases() {
  // A refused enable under an e-stop still pushes the unchanged state, and so does a string
  // written there, although a string into enabled? without an e-stop pushes nothing. In
  // ClearingEstopDoesNotEnable the enable is refused during the preparation and not remembered, so
  // clearing the e-stop leaves the robot disabled. Clearing an e-stop that is not set pushes as
  // well and keeps the robot enabled.
  return {
      // Mode flags.
      {"AutoWhileTeleopEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       PushCalls(1, false, false),
       Mode(false, true, false, false, false),
       {"mode/teleop?"},
       {}},
      {"AutoWhileAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       {},
       Mode(false, true, false, false, false),
       {},
       {}},
      {"ClearTeleopWhileTeleop",
       {},
       {{"mode/teleop?", Bool(false)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/teleop?"},
       {}},
      {"TestWhileAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/test?", Bool(true)}},
       PushCalls(2, false, false),
       Mode(false, false, true, false, false),
       {"mode/auto?"},
       {}},
      {"TeleopWhileTestEnabled",
       {{"mode/test?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       {{"mode/teleop?", Bool(true)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {"mode/test?", "mode/enabled?"},
       {}},
      {"ClearOtherFlagKeepsEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/auto?", Bool(false)}},
       {},
       Mode(true, false, false, true, false),
       {},
       {}},
      {"ClearTestWhileTest",
       {{"mode/test?", Bool(true)}},
       {{"mode/test?", Bool(false)}},
       {},
       Mode(false, false, true, false, false),
       {"mode/test?"},
       {}},
      {"ModeChangeUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/auto?", Bool(true)}},
       PushCalls(1, false, true),
       Mode(false, true, false, false, true),
       {"mode/teleop?"},
       {}},
      // Enable.
      {"Enable",
       {},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, true, false),
       Mode(true, false, false, true, false),
       {},
       {}},
      {"EnableInAuto",
       {{"mode/auto?", Bool(true)}},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(1, true, false),
       Mode(false, true, false, true, false),
       {},
       {}},
      {"Disable",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/enabled?", Bool(false)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {},
       {}},
      {"EnableRefusedUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      // E-stop.
      {"EstopDisables",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(true)}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      {"ClearingEstopDoesNotEnable",
       {{"mode/estop?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(false)}},
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {},
       {}},
      {"ClearingEstopKeepsEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/estop?", Bool(false)}},
       PushCalls(0, true, false),
       Mode(true, false, false, true, false),
       {},
       {}},
      // Values of another type: the rule is not applied and the value in force is restored.
      {"StringIntoEnabled",
       {{"mode/enabled?", Bool(true)}},
       {{"mode/enabled?", Str("yes")}},
       {},
       Mode(true, false, false, true, false),
       {"mode/enabled?"},
       {}},
      {"NumberIntoEnabled",
       {},
       {{"mode/enabled?", Num(1)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/enabled?"},
       {}},
      {"StringIntoEnabledUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/enabled?", Str("yes")}},
       PushCalls(0, false, true),
       Mode(true, false, false, false, true),
       {"mode/enabled?"},
       {}},
      {"StringIntoEstop",
       {},
       {{"mode/estop?", Str("on")}},
       {},
       Mode(true, false, false, false, false),
       {"mode/estop?"},
       {}},
      {"NumberIntoEstopUnderEstop",
       {{"mode/estop?", Bool(true)}},
       {{"mode/estop?", Num(0)}},
       {},
       Mode(true, false, false, false, true),
       {"mode/estop?"},
       {}},
      {"StringIntoTeleop",
       {},
       {{"mode/teleop?", Str("x")}},
       {},
       Mode(true, false, false, false, false),
       {"mode/teleop?"},
       {}},
      {"NumberIntoAuto",
       {},
       {{"mode/auto?", Num(1)}},
       {},
       Mode(true, false, false, false, false),
       {"mode/auto?"},
       {}},
      {"StringIntoTestWhileTest",
       {{"mode/test?", Bool(true)}},
       {{"mode/test?", Str("true")}},
       {},
       Mode(false, false, true, false, false),
       {"mode/test?"},
       {}},
  };
}

std::vector<RuleCase> AllianceCases() {
  // An id is sent even if clamping ends at the station already held: 0 written at red station 1
  // sends id 0 again. A refused value (NaN, or the wrong type) differs from a clamped one in that
  // no call is made at all and the old station is restored, as with 2 in NaNStationRefused.
  return {
      {"BlueAtStationOne",
       {},
       {{"alliance/red?", Bool(false)}},
       Station(3),
       Alliance(1, false),
       {},
       {"alliance/station"}},
      {"RedStationTwo",
       {},
       {{"alliance/station", Num(2)}},
       Station(1),
       Alliance(2, true),
       {},
       {"alliance/station"}},
      {"RedStationZeroClamps",
       {},
       {{"alliance/station", Num(0)}},
       Station(0),
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"BlueStationZeroClamps",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(0)}},
       Station(3),
       Alliance(1, false),
       {"alliance/station"},
       {}},
      {"StationSevenClamps",
       {},
       {{"alliance/station", Num(7)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"BlueStationTwo",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(2)}},
       Station(4),
       Alliance(2, false),
       {},
       {"alliance/station"}},
      {"BlueStationThree",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(3)}},
       Station(5),
       Alliance(3, false),
       {},
       {"alliance/station"}},
      {"BlueAgainAtStationTwo",
       {{"alliance/station", Num(2)}},
       {{"alliance/red?", Bool(false)}},
       Station(4),
       Alliance(2, false),
       {},
       {"alliance/station"}},
      // A fraction: the robot is told the whole part, and the table shows that.
      {"FractionalStationTakesTheWholePart",
       {},
       {{"alliance/station", Num(2.5)}},
       Station(1),
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"StationJustBelowThreeIsTwo",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(2.9999)}},
       Station(4),
       Alliance(2, false),
       {"alliance/station"},
       {}},
      {"StationJustAboveOneIsOne",
       {{"alliance/station", Num(3)}},
       {{"alliance/station", Num(1.0001)}},
       Station(0),
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"StationAboveThreeClampsToThree",
       {},
       {{"alliance/station", Num(3.5)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"StationThreeNotWrittenBack",
       {},
       {{"alliance/station", Num(3)}},
       Station(2),
       Alliance(3, true),
       {},
       {"alliance/station"}},
      {"StationOneNotWrittenBack",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Num(1)}},
       Station(0),
       Alliance(1, true),
       {},
       {"alliance/station"}},
      {"RedAgainAtStationThree",
       {{"alliance/station", Num(3)}, {"alliance/red?", Bool(false)}},
       {{"alliance/red?", Bool(true)}},
       Station(2),
       Alliance(3, true),
       {},
       {}},
      {"PlusInfinityClamps",
       {},
       {{"alliance/station", Num(kInfinity)}},
       Station(2),
       Alliance(3, true),
       {"alliance/station"},
       {}},
      {"MinusInfinityClamps",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/station", Num(-kInfinity)}},
       Station(3),
       Alliance(1, false),
       {"alliance/station"},
       {}},
      // Refused: the station keeps its value, which is written back; no id is sent.
      {"NaNStationRefused",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Num(kNaN)}},
       {},
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"StringStationRefused",
       {{"alliance/station", Num(2)}},
       {{"alliance/station", Str("two")}},
       {},
       Alliance(2, true),
       {"alliance/station"},
       {}},
      {"BooleanStationRefused",
       {},
       {{"alliance/station", Bool(true)}},
       {},
       Alliance(1, true),
       {"alliance/station"},
       {}},
      {"StringRedRefused",
       {},
       {{"alliance/red?", Str("no")}},
       {},
       Alliance(1, true),
       {"alliance/red?"},
       {}},
      {"NumberRedRefused",
       {{"alliance/red?", Bool(false)}},
       {{"alliance/red?", Num(1)}},
       {},
       Alliance(1, false),
       {"alliance/red?"},
       {}},
  };
}

// The rate concerns only the bridge's own worker, so the list of calls is empty in these cases,
// even for an accepted value.
std::vector<RuleCase> TimingCases() {
  // Gives the same one-entry list for the state before, the write and the value after, so a row
  // reads as three rates.
  const auto timing = [](double hz) { return Writes{{"timing_hz", Num(hz)}}; };
  // Rates are limited to 1 to 100 but not cut to whole numbers: 0.5 becomes 1 and 250 becomes 100,
  // while 1.5 stays as it is, unlike a fractional station. A bound written exactly is accepted and
  // does not come back. NaN is refused, so the 20 set before it remains.
  return {
      {"TimingZeroClamps", {}, timing(0), {}, timing(1), {"timing_hz"}, {}},
      {"TimingHalfClamps", {}, timing(0.5), {}, timing(1), {"timing_hz"}, {}},
      {"Timing250Clamps", {}, timing(250), {}, timing(100), {"timing_hz"}, {}},
      {"Timing100NotWrittenBack", {}, timing(100), {}, timing(100), {}, {"timing_hz"}},
      {"TimingOneNotWrittenBack", {}, timing(1), {}, timing(1), {}, {"timing_hz"}},
      {"FractionalTimingStays", {}, timing(1.5), {}, timing(1.5), {}, {"timing_hz"}},
      {"TimingPlusInfinityClamps", {}, timing(kInfinity), {}, timing(100), {"timing_hz"}, {}},
      {"TimingMinusInfinityClamps", {}, timing(-kInfinity), {}, timing(1), {"timing_hz"}, {}},
      {"NaNTimingRefused", timing(20), timing(kNaN), {}, timing(20), {"timing_hz"}, {}},
      {"StringTimingRefused", {}, {{"timing_hz", Str("fast")}}, {}, timing(50), {"timing_hz"}, {}},
      {"BooleanTimingRefused",
       timing(25),
       {{"timing_hz", Bool(false)}},
       {},
       timing(25),
       {"timing_hz"},
       {}},
  };
}

// A value forwarded to the HAL simulator and announced.
std::vector<HalCall> Forward(Hal function, double value) {
  // The new-data signal has to come second: a robot reads when it is signalled, and would
  // otherwise find the previous value.
  return {{function, value}, {Hal::NewData, 0}};
}
// The recorded value is the length in bytes beside the text itself: LRL is recorded with 3, an
// empty string with 0, and 32 characters of two bytes each with 64.
std::vector<HalCall> ForwardText(Hal function, const std::string& text) {
  return {{function, double(text.size()), text}, {Hal::NewData, 0}};
}

// The last two arguments of PushCalls are FMS attached and DS attached. The three-argument form
// stands for the defaults, FMS false and DS true, which is why a write of fms? false expects it.
// These two flags go into the same push as the mode, so later pushes for other entries must carry
// them along, as LaterPushesKeepFmsAndDs checks.
std::vector<RuleCase> FieldCases() {
  const auto fms = [](bool attached) { return Writes{{"fms?", Bool(attached)}}; };
  const auto ds = [](bool attached) { return Writes{{"ds?", Bool(attached)}}; };
  // Losing the driver station disables but keeps the mode. While it is away, an enable is refused:
  // the push repeats the disabled state and enabled? goes back to false. In
  // EnableWorksOnceDsIsBack the preparation writes ds? twice, first false and then true, so the
  // order of that list matters. After the return the robot is still disabled until a client
  // enables it again.
  return {
      {"FmsAttached",
       {},
       fms(true),
       PushCalls(0, false, false, true, true),
       fms(true),
       {},
       {"fms?"}},
      {"DsDetached",
       {},
       ds(false),
       PushCalls(0, false, false, false, false),
       ds(false),
       {},
       {"ds?"}},
      // Writing the value in force pushes as well: the robot sees it at once in every case.
      {"FmsDetachedAgain", {}, fms(false), PushCalls(0, false, false), fms(false), {}, {"fms?"}},
      {"FmsKeepsAutoEnabled",
       {{"mode/auto?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       fms(true),
       PushCalls(1, true, false, true, true),
       Mode(false, true, false, true, false),
       {},
       {"mode/enabled?", "fms?"}},
      {"DsDetachedUnderEstop",
       {{"mode/estop?", Bool(true)}},
       ds(false),
       PushCalls(0, false, true, false, false),
       Mode(true, false, false, false, true),
       {},
       {"ds?"}},
      {"LaterPushesKeepFmsAndDs",
       {{"fms?", Bool(true)}, {"ds?", Bool(false)}},
       {{"mode/auto?", Bool(true)}},
       PushCalls(1, false, false, true, false),
       {{"fms?", Bool(true)}, {"ds?", Bool(false)}},
       {},
       {"fms?", "ds?"}},
      // A robot that loses its driver station disables, and stays so while it is detached;
      // unlike an e-stop nothing holds it once the driver station is back.
      {"DsDetachedWhileEnabled",
       {{"mode/enabled?", Bool(true)}},
       ds(false),
       PushCalls(0, false, false, false, false),
       [] {
         // Mode covers only the five mode entries. The lambda, called on the spot, appends ds? so
         // that the row also checks that the flag keeps the false the client wrote while enabled?
         // is taken back.
         Writes after = Mode(true, false, false, false, false);
         after.push_back({"ds?", Bool(false)});
         return after;
       }(),
       {"mode/enabled?"},
       {"ds?"}},
      {"EnableRefusedWhileDsDetached",
       ds(false),
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, false, false, false, false),
       Mode(true, false, false, false, false),
       {"mode/enabled?"},
       {}},
      {"EnableWorksOnceDsIsBack",
       {{"mode/enabled?", Bool(true)}, {"ds?", Bool(false)}, {"ds?", Bool(true)}},
       {{"mode/enabled?", Bool(true)}},
       PushCalls(0, true, false),
       Mode(true, false, false, true, false),
       {},
       {}},
      {"DsBackDoesNotEnable",
       {{"mode/enabled?", Bool(true)}, {"ds?", Bool(false)}},
       ds(true),
       PushCalls(0, false, false),
       Mode(true, false, false, false, false),
       {},
       {"ds?", "mode/enabled?"}},
      {"AutoKeptWhileDsDetached",
       {{"mode/auto?", Bool(true)}, {"mode/enabled?", Bool(true)}},
       ds(false),
       PushCalls(1, false, false, false, false),
       Mode(false, true, false, false, false),
       {"mode/enabled?"},
       {"mode/auto?", "ds?"}},
      {"StringIntoFmsRefused", {}, {{"fms?", Str("yes")}}, {}, fms(false), {"fms?"}, {}},
      {"NumberIntoDsRefused", ds(false), {{"ds?", Num(1)}}, {}, ds(false), {"ds?"}, {}},
  };
}

// Values outside the rules are refused here, never clamped or shortened: no call is made and the
// value held before is written back. The cases set a value of their own first in many rows, so
// that restoring it can be told from falling back to the default.
std::vector<RuleCase> MatchCases() {
  // The lambdas here let a row state the value before, the value written and the value after in
  // the same form. A row that writes a wrong type spells out the entry instead, since these fix
  // the type.
  const auto message = [](std::string text) {
    return Writes{{"match/game_message", Str(std::move(text))}};
  };
  const auto event = [](std::string text) {
    return Writes{{"match/event_name", Str(std::move(text))}};
  };
  const auto type = [](std::string name) {
    return Writes{{"match/match_type", Str(std::move(name))}};
  };
  const auto number = [](double value) { return Writes{{"match/match_number", Num(value)}}; };
  const auto replay = [](double value) { return Writes{{"match/replay_number", Num(value)}}; };
  // Exactly at the limit and so accepted. The rows that add one more character to it reach 65
  // bytes and must be refused as a whole, not cut to 64.
  const std::string longest(64, 'x');
  std::string accents;
  // 32 characters of two bytes make 64 bytes, which is accepted; one more gives 33 characters but
  // 66 bytes, which is refused. A limit counted in characters would let both pass, so this pair of
  // rows settles what is counted.
  for (int i = 0; i < 32; ++i) {
    accents += "\u00e9";  // two bytes each: 64 bytes
  }
  // The match types none, practice, qualification and elimination are sent as 0, 1, 2 and 3. The
  // names must match exactly: neither a capital letter nor an empty string is taken. For match and
  // replay numbers, 999 is accepted but 1000 is refused instead of becoming 999, and 2.5 is
  // refused instead of becoming 2, which is the opposite of what a station does.
  return {
      // Game message: a string of at most 64 bytes.
      {"GameMessage",
       {},
       message("LRL"),
       ForwardText(Hal::GameMessage, "LRL"),
       message("LRL"),
       {},
       {"match/game_message"}},
      {"GameMessageOf64Bytes",
       {},
       message(longest),
       ForwardText(Hal::GameMessage, longest),
       message(longest),
       {},
       {"match/game_message"}},
      {"GameMessageOf32TwoByteCharacters",
       {},
       message(accents),
       ForwardText(Hal::GameMessage, accents),
       message(accents),
       {},
       {"match/game_message"}},
      {"GameMessageEmptiedAgain",
       message("LRL"),
       message(""),
       ForwardText(Hal::GameMessage, ""),
       message(""),
       {},
       {"match/game_message"}},
      {"GameMessageOf65BytesRefused",
       message("LRL"),
       message(longest + "x"),
       {},
       message("LRL"),
       {"match/game_message"},
       {}},
      {"GameMessageOf66BytesInCharactersRefused",
       {},
       message(accents + "\u00e9"),
       {},
       message(""),
       {"match/game_message"},
       {}},
      {"NumberIntoGameMessageRefused",
       message("RRL"),
       {{"match/game_message", Num(3)}},
       {},
       message("RRL"),
       {"match/game_message"},
       {}},
      {"GameMessageAcceptedUnderEstop",
       {{"mode/estop?", Bool(true)}},
       message("LLR"),
       ForwardText(Hal::GameMessage, "LLR"),
       message("LLR"),
       {},
       {"match/game_message"}},
      // Event name: a string of at most 64 bytes.
      {"EventName",
       {},
       event("Practice Field"),
       ForwardText(Hal::EventName, "Practice Field"),
       event("Practice Field"),
       {},
       {"match/event_name"}},
      {"EventNameOf65BytesRefused",
       event("Home"),
       event(longest + "y"),
       {},
       event("Home"),
       {"match/event_name"},
       {}},
      {"BooleanIntoEventNameRefused",
       {},
       {{"match/event_name", Bool(true)}},
       {},
       event(""),
       {"match/event_name"},
       {}},
      // Match type: one of four names.
      {"Practice",
       {},
       type("practice"),
       Forward(Hal::MatchType, 1),
       type("practice"),
       {},
       {"match/match_type"}},
      {"Qualification",
       {},
       type("qualification"),
       Forward(Hal::MatchType, 2),
       type("qualification"),
       {},
       {"match/match_type"}},
      {"Elimination",
       {},
       type("elimination"),
       Forward(Hal::MatchType, 3),
       type("elimination"),
       {},
       {"match/match_type"}},
      {"NoMatchTypeAgain",
       type("practice"),
       type("none"),
       Forward(Hal::MatchType, 0),
       type("none"),
       {},
       {"match/match_type"}},
      {"CapitalisedMatchTypeRefused",
       type("practice"),
       type("Qualification"),
       {},
       type("practice"),
       {"match/match_type"},
       {}},
      {"EmptyMatchTypeRefused", {}, type(""), {}, type("none"), {"match/match_type"}, {}},
      {"NumberIntoMatchTypeRefused",
       type("elimination"),
       {{"match/match_type", Num(2)}},
       {},
       type("elimination"),
       {"match/match_type"},
       {}},
      // Match and replay numbers: whole numbers 0 to 999.
      {"MatchNumber",
       {},
       number(12),
       Forward(Hal::MatchNumber, 12),
       number(12),
       {},
       {"match/match_number"}},
      {"MatchNumber999",
       {},
       number(999),
       Forward(Hal::MatchNumber, 999),
       number(999),
       {},
       {"match/match_number"}},
      {"MatchNumberZeroAgain",
       number(5),
       number(0),
       Forward(Hal::MatchNumber, 0),
       number(0),
       {},
       {"match/match_number"}},
      {"MatchNumber1000Refused",
       number(7),
       number(1000),
       {},
       number(7),
       {"match/match_number"},
       {}},
      {"NegativeMatchNumberRefused", {}, number(-1), {}, number(0), {"match/match_number"}, {}},
      {"FractionalMatchNumberRefused",
       number(7),
       number(2.5),
       {},
       number(7),
       {"match/match_number"},
       {}},
      {"NaNMatchNumberRefused", {}, number(kNaN), {}, number(0), {"match/match_number"}, {}},
      {"InfiniteMatchNumberRefused",
       {},
       number(kInfinity),
       {},
       number(0),
       {"match/match_number"},
       {}},
      {"StringIntoMatchNumberRefused",
       {},
       {{"match/match_number", Str("12")}},
       {},
       number(0),
       {"match/match_number"},
       {}},
      {"ReplayNumber",
       {},
       replay(3),
       Forward(Hal::ReplayNumber, 3),
       replay(3),
       {},
       {"match/replay_number"}},
      {"ReplayNumber1000Refused",
       replay(2),
       replay(1000),
       {},
       replay(2),
       {"match/replay_number"},
       {}},
      {"FractionalReplayNumberRefused",
       {},
       replay(1.5),
       {},
       replay(0),
       {"match/replay_number"},
       {}},
  };
}

// With its own name for the type, a row can set an array of doubles against one of booleans: an
// entry must refuse the other kind even if the values would convert.
ValuePtr Doubles(std::vector<double> values) {
  return korvo::Value::MakeDoubleArray(std::move(values));
}
// Used for the buttons, and as the wrong type in the rows for axes, POVs and axis types.
ValuePtr Booleans(std::vector<bool> values) {
  return korvo::Value::MakeBooleanArray(std::move(values));
}

// An array forwarded to a joystick slot and announced.
std::vector<HalCall> ForwardArray(Hal function, int slot, std::vector<double> values) {
  // The slot takes the place of the value and the text stays empty, so the array is the fourth
  // field. Booleans are expected here as 1 and 0: buttons true, false, true appear as 1, 0, 1, and
  // a gamepad flag as an array of one.
  return {{function, double(slot), {}, std::move(values)}, {Hal::NewData, 0}};
}

// The rows use slots 0 to 5 between them, mostly slot 0. Of the joystick entries only the axes are
// clamped; buttons, POVs, names, types and axis types are taken unchanged or refused whole.
std::vector<RuleCase> JoystickCases() {
  // The slot is the second argument and defaults to 0, so a row names it only where the slot
  // matters, as in axes(twelve, 5).
  const auto axes = [](std::vector<double> values, int slot = 0) {
    return Writes{{"joystick/" + std::to_string(slot) + "/axes", Doubles(std::move(values))}};
  };
  const auto buttons = [](std::vector<bool> values) {
    return Writes{{"joystick/0/buttons", Booleans(std::move(values))}};
  };
  const auto povs = [](std::vector<double> values) {
    return Writes{{"joystick/0/povs", Doubles(std::move(values))}};
  };
  const auto name = [](std::string text, int slot = 0) {
    return Writes{{"joystick/" + std::to_string(slot) + "/name", Str(std::move(text))}};
  };
  // Includes both bounds, 1 and -1, which must pass unchanged and must not be written back as if
  // they had been clamped.
  const std::vector<double> six = {0, 0.5, -0.5, 1, -1, 0.25};
  // Twelve is the largest number of axes accepted. The thirteen below hold the same valid value,
  // so only their count can cause the refusal.
  const std::vector<double> twelve(12, 0.75);
  const std::vector<double> thirteen(13, 0.75);
  // As many hats as are accepted, with the edges of the range: 0, 359 and -1. The last value, 1,
  // shows that an angle need not be a multiple of 45.
  const std::vector<double> twelvePovs = {0, 45, 90, 135, 180, 225, 270, 315, 359, -1, -1, 1};
  const std::string longest(64, 'n');
  // Clamping works per axis: 1.5, -2 and 0.3 become 1, -1 and 0.3, and the whole array is written
  // back. A NaN refuses the array as a whole: after 0.1 and NaN, slot 0 still holds the 0.2 from
  // before, not a partly applied write. OtherSlotsKeepTheirAxes takes the single entry out of two
  // one-entry lists to check slots 0 and 3 together. Too many elements are likewise refused and
  // not cut off: 33 buttons leave the one that was set.
  return {
      // Axes: at most 12, each clamped to -1 to 1; a NaN refuses the whole write.
      {"SixAxes",
       {},
       axes(six),
       ForwardArray(Hal::JoystickAxes, 0, six),
       axes(six),
       {},
       {"joystick/0/axes"}},
      {"TwelveAxesOnSlotFive",
       {},
       axes(twelve, 5),
       ForwardArray(Hal::JoystickAxes, 5, twelve),
       axes(twelve, 5),
       {},
       {"joystick/5/axes"}},
      {"OtherSlotsKeepTheirAxes",
       axes({0.5}),
       axes({-0.5}, 3),
       ForwardArray(Hal::JoystickAxes, 3, {-0.5}),
       {{axes({0.5})[0], axes({-0.5}, 3)[0]}},
       {},
       {"joystick/0/axes", "joystick/3/axes"}},
      {"NoAxesAgain",
       axes({0.5}),
       axes({}),
       ForwardArray(Hal::JoystickAxes, 0, {}),
       axes({}),
       {},
       {"joystick/0/axes"}},
      {"AxesClamped",
       {},
       axes({1.5, -2, 0.3}),
       ForwardArray(Hal::JoystickAxes, 0, {1, -1, 0.3}),
       axes({1, -1, 0.3}),
       {"joystick/0/axes"},
       {}},
      {"InfiniteAxesClamped",
       {},
       axes({kInfinity, -kInfinity}),
       ForwardArray(Hal::JoystickAxes, 0, {1, -1}),
       axes({1, -1}),
       {"joystick/0/axes"},
       {}},
      {"ThirteenAxesRefused",
       axes({0.1}),
       axes(thirteen),
       {},
       axes({0.1}),
       {"joystick/0/axes"},
       {}},
      {"NaNAxisRefused", axes({0.2}), axes({0.1, kNaN}), {}, axes({0.2}), {"joystick/0/axes"}, {}},
      {"NumberIntoAxesRefused",
       axes({0.2}),
       {{"joystick/0/axes", Num(0.2)}},
       {},
       axes({0.2}),
       {"joystick/0/axes"},
       {}},
      {"BooleansIntoAxesRefused",
       {},
       {{"joystick/0/axes", Booleans({true})}},
       {},
       axes({}),
       {"joystick/0/axes"},
       {}},
      {"StringIntoAxesRefused",
       {},
       {{"joystick/0/axes", Str("0.5")}},
       {},
       axes({}),
       {"joystick/0/axes"},
       {}},
      // Joystick values are taken while disabled and e-stopped, and leave the state alone.
      {"AxesUnderEstop",
       {{"mode/estop?", Bool(true)}},
       axes({0.5}),
       ForwardArray(Hal::JoystickAxes, 0, {0.5}),
       Mode(true, false, false, false, true),
       {},
       {"joystick/0/axes", "mode/enabled?"}},
      {"AxesKeepTheRobotEnabled",
       {{"mode/enabled?", Bool(true)}},
       axes({-0.25}),
       ForwardArray(Hal::JoystickAxes, 0, {-0.25}),
       Mode(true, false, false, true, false),
       {},
       {"joystick/0/axes", "mode/enabled?"}},
      // Buttons: at most 32, the first at bit 0.
      {"ButtonsPressed",
       {},
       buttons({true, false, true}),
       ForwardArray(Hal::JoystickButtons, 0, {1, 0, 1}),
       buttons({true, false, true}),
       {},
       {"joystick/0/buttons"}},
      {"ThirtyTwoButtons",
       {},
       buttons(std::vector<bool>(32, true)),
       ForwardArray(Hal::JoystickButtons, 0, std::vector<double>(32, 1)),
       buttons(std::vector<bool>(32, true)),
       {},
       {"joystick/0/buttons"}},
      {"NoButtonsAgain",
       buttons({true}),
       buttons({}),
       ForwardArray(Hal::JoystickButtons, 0, {}),
       buttons({}),
       {},
       {"joystick/0/buttons"}},
      {"ThirtyThreeButtonsRefused",
       buttons({true}),
       buttons(std::vector<bool>(33, false)),
       {},
       buttons({true}),
       {"joystick/0/buttons"},
       {}},
      {"DoublesIntoButtonsRefused",
       {},
       {{"joystick/0/buttons", Doubles({1, 0})}},
       {},
       buttons({}),
       {"joystick/0/buttons"},
       {}},
      {"BooleanIntoButtonsRefused",
       {},
       {{"joystick/0/buttons", Bool(true)}},
       {},
       buttons({}),
       {"joystick/0/buttons"},
       {}},
      // POV hats: at most 12, each -1 or a whole angle 0 to 359.
      {"Povs",
       {},
       povs({0, 90, 359, -1}),
       ForwardArray(Hal::JoystickPovs, 0, {0, 90, 359, -1}),
       povs({0, 90, 359, -1}),
       {},
       {"joystick/0/povs"}},
      {"TwelvePovs",
       {},
       povs(twelvePovs),
       ForwardArray(Hal::JoystickPovs, 0, twelvePovs),
       povs(twelvePovs),
       {},
       {"joystick/0/povs"}},
      {"ThirteenPovsRefused",
       povs({90}),
       povs(std::vector<double>(13, 0)),
       {},
       povs({90}),
       {"joystick/0/povs"},
       {}},
      {"Pov360Refused", povs({90}), povs({360}), {}, povs({90}), {"joystick/0/povs"}, {}},
      {"PovMinusTwoRefused", {}, povs({-2}), {}, povs({}), {"joystick/0/povs"}, {}},
      {"FractionalPovRefused",
       povs({90}),
       povs({0, 45.5}),
       {},
       povs({90}),
       {"joystick/0/povs"},
       {}},
      {"NaNPovRefused", {}, povs({kNaN}), {}, povs({}), {"joystick/0/povs"}, {}},
      {"InfinitePovRefused", {}, povs({kInfinity}), {}, povs({}), {"joystick/0/povs"}, {}},
      {"BooleansIntoPovsRefused",
       {},
       {{"joystick/0/povs", Booleans({true})}},
       {},
       povs({}),
       {"joystick/0/povs"},
       {}},
      // Name: a string of at most 64 bytes.
      {"Name",
       {},
       name("Gamepad", 2),
       {{Hal::JoystickName, 2, "Gamepad"}, {Hal::NewData, 0}},
       name("Gamepad", 2),
       {},
       {"joystick/2/name"}},
      {"NameOf64Bytes",
       {},
       name(longest),
       {{Hal::JoystickName, 0, longest}, {Hal::NewData, 0}},
       name(longest),
       {},
       {"joystick/0/name"}},
      {"NameOf65BytesRefused",
       name("Stick"),
       name(longest + "n"),
       {},
       name("Stick"),
       {"joystick/0/name"},
       {}},
      {"NumberIntoNameRefused",
       name("Stick"),
       {{"joystick/0/name", Num(1)}},
       {},
       name("Stick"),
       {"joystick/0/name"},
       {}},
      // The gamepad flag: a boolean.
      {"Gamepad",
       {},
       {{"joystick/4/gamepad?", Bool(true)}},
       ForwardArray(Hal::JoystickIsGamepad, 4, {1}),
       {{"joystick/4/gamepad?", Bool(true)}},
       {},
       {"joystick/4/gamepad?"}},
      {"NotAGamepadAgain",
       {{"joystick/0/gamepad?", Bool(true)}},
       {{"joystick/0/gamepad?", Bool(false)}},
       ForwardArray(Hal::JoystickIsGamepad, 0, {0}),
       {{"joystick/0/gamepad?", Bool(false)}},
       {},
       {"joystick/0/gamepad?"}},
      {"NumberIntoGamepadRefused",
       {{"joystick/0/gamepad?", Bool(true)}},
       {{"joystick/0/gamepad?", Num(1)}},
       {},
       {{"joystick/0/gamepad?", Bool(true)}},
       {"joystick/0/gamepad?"},
       {}},
      // The type and the axis types: whole numbers 0 to 255, at most 12 axis types.
      {"Type",
       {},
       {{"joystick/1/type", Num(255)}},
       ForwardArray(Hal::JoystickType, 1, {255}),
       {{"joystick/1/type", Num(255)}},
       {},
       {"joystick/1/type"}},
      {"TypeOf256Refused",
       {{"joystick/0/type", Num(20)}},
       {{"joystick/0/type", Num(256)}},
       {},
       {{"joystick/0/type", Num(20)}},
       {"joystick/0/type"},
       {}},
      {"FractionalTypeRefused", {}, {{"joystick/0/type", Num(1.5)}}, {},
       {{"joystick/0/type", Num(0)}}, {"joystick/0/type"}, {}},
      {"NegativeTypeRefused", {}, {{"joystick/0/type", Num(-1)}}, {},
       {{"joystick/0/type", Num(0)}}, {"joystick/0/type"}, {}},
      {"NaNTypeRefused", {}, {{"joystick/0/type", Num(kNaN)}}, {},
       {{"joystick/0/type", Num(0)}}, {"joystick/0/type"}, {}},
      {"StringIntoTypeRefused", {}, {{"joystick/0/type", Str("1")}}, {},
       {{"joystick/0/type", Num(0)}}, {"joystick/0/type"}, {}},
      {"AxisTypes",
       {},
       {{"joystick/0/axis_types", Doubles(std::vector<double>(12, 255))}},
       ForwardArray(Hal::JoystickAxisTypes, 0, std::vector<double>(12, 255)),
       {{"joystick/0/axis_types", Doubles(std::vector<double>(12, 255))}},
       {},
       {"joystick/0/axis_types"}},
      {"ThirteenAxisTypesRefused",
       {{"joystick/0/axis_types", Doubles({1})}},
       {{"joystick/0/axis_types", Doubles(std::vector<double>(13, 1))}},
       {},
       {{"joystick/0/axis_types", Doubles({1})}},
       {"joystick/0/axis_types"},
       {}},
      {"FractionalAxisTypeRefused", {}, {{"joystick/0/axis_types", Doubles({1, 0.5})}}, {},
       {{"joystick/0/axis_types", Doubles({})}}, {"joystick/0/axis_types"}, {}},
      {"AxisTypeOf256Refused", {}, {{"joystick/0/axis_types", Doubles({256})}}, {},
       {{"joystick/0/axis_types", Doubles({})}}, {"joystick/0/axis_types"}, {}},
      {"BooleansIntoAxisTypesRefused", {}, {{"joystick/0/axis_types", Booleans({true})}}, {},
       {{"joystick/0/axis_types", Doubles({})}}, {"joystick/0/axis_types"}, {}},
  };
}

// The fixture holds no state. The test body builds a new harness for each row, so no row sees what
// another one wrote.
class RuleTest : public ::testing::TestWithParam<RuleCase> {};

// Runs one row: bring the bridge into the starting state, forget the calls so far, write, then
// compare the calls, the values and the write-backs. A new rule normally needs only a new row, not
// a change here.
TEST_P(RuleTest, Applies) {
  const RuleCase& rule = GetParam();
  BridgeHarness harness;
  if (!rule.before.empty()) {
    harness.Write(rule.before);
  }
  // Has to stand between the two writes. Earlier, the calls of the preparation would count towards
  // the row; later, those of the write itself would be lost.
  ClearHalCalls();

  // Keeps the updates that came back to the client during this write only, so a write-back caused
  // by the preparation cannot satisfy or break the checks below.
  const std::vector<korvo::EntryUpdate> received = harness.Write(rule.write);

  // Compares whole lists, so a missing, extra or misplaced call fails. The worker goes on
  // signalling new data meanwhile; only the listeners' calls are taken, otherwise the rows that
  // expect no call would depend on timing.
  EXPECT_EQ(harness.ListenerCalls(), rule.calls);
  // The table and the client are checked apart, because a corrected value that is stored but not
  // sent would leave the client showing what it wrote.
  for (const auto& [key, expected] : rule.after) {
    const ValuePtr table = harness.TableValue(key);
    const ValuePtr client = harness.ClientValue(key);
    // The pointer is tested before it is followed, so a missing entry fails the check with a
    // message and does not crash the run. Equality includes the type: a number 1 does not pass for
    // true.
    EXPECT_TRUE(table && *table == *expected)
        << key << ": the table holds " << Describe(table) << ", expected " << Describe(expected);
    EXPECT_TRUE(client && *client == *expected)
        << key << ": the client holds " << Describe(client) << ", expected " << Describe(expected);
  }
  // Tells only whether some update for the key came back, not which value it carried; the value is
  // covered by the comparison with the client above.
  const auto receivedKey = [&](const std::string& key) {
    for (const korvo::EntryUpdate& update : received) {
      // The rows use short keys such as mode/auto?, while an update carries the full one, so the
      // short key is converted before the two are compared.
      if (update.key == ControlKey(key)) {
        return true;
      }
    }
    return false;
  };
  for (const std::string& key : rule.writtenBack) {
    EXPECT_TRUE(receivedKey(key)) << key << " was not written back to the client";
  }
  // An accepted value must not be sent back to the client that wrote it; the rows that end with
  // their own key in this list check that.
  for (const std::string& key : rule.notWrittenBack) {
    EXPECT_FALSE(receivedKey(key)) << key << " was written back to the client";
  }
  ExpectTableAgreesWithBridge(harness);
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique
// within an instantiation. A row called Enable in the mode table runs as
// Mode/RuleTest.Applies/Enable.
std::string CaseName(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Mode, RuleTest, ::testing::ValuesIn(ModeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Alliance, RuleTest, ::testing::ValuesIn(AllianceCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Timing, RuleTest, ::testing::ValuesIn(TimingCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Field, RuleTest, ::testing::ValuesIn(FieldCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Match, RuleTest, ::testing::ValuesIn(MatchCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Joystick, RuleTest, ::testing::ValuesIn(JoystickCases()), CaseName);

// Without a client's write of "fms?" or "ds?", every push reports FMS attached 0 and DS
// attached 1, whatever else the table holds.
TEST(RuleSequenceTest, EveryPushReportsFmsDetachedAndDsAttached) {
  // Starts from the defaults and never clears the calls, so the three writes below are judged
  // together at the end.
  BridgeHarness harness;
  harness.Write({{"mode/enabled?", Bool(true)}});
  // Gives two pushes: the change to autonomous, which also disables, and then the e-stop.
  harness.Write({{"mode/auto?", Bool(true)}, {"mode/estop?", Bool(true)}});
  // The order matters: the e-stop is cleared first, so the enable after it is accepted.
  harness.Write({{"mode/estop?", Bool(false)}, {"mode/enabled?", Bool(true)}});
  std::size_t pushes = 0;
  for (const HalCall& call : harness.ListenerCalls()) {
    // A push consists of more than the control word; the other calls carry no attachment bits and
    // are passed over.
    if (call.function == Hal::ControlWord) {
      // The recorded value is a double, and the single bits can be tested only after it is an
      // integer again.
      const auto word = static_cast<std::uint32_t>(call.value);
      EXPECT_EQ(word & HALSIM_CONTROL_FMS_ATTACHED, 0u) << call;
      EXPECT_NE(word & HALSIM_CONTROL_DS_ATTACHED, 0u) << call;
      ++pushes;
    }
  }
  // One push for each entry written: one from the first write and two from each of the others.
  // Without this count the test would also pass if no control word had been sent and the loop had
  // checked nothing.
  EXPECT_EQ(pushes, 5u);
}

}  // namespace
}  // namespace bridge_test
