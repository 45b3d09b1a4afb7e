// What clients write into the match table: commands refused with the reason in the message
// and in the writer's acknowledgement (an abort with no match running, in the acknowledgement
// only), durations checked and written back before it, and the sequencer's own entries
// restored.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvo/Instance.h"
#include "support/MatchHarness.h"

namespace match_test {
namespace {

using namespace std::chrono_literals;

struct RefusalCase {
  std::string name;
  // Written first and waited for: the robot's state before the command.
  Writes before;
  ValuePtr command;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& refusal) {
  return out << refusal.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, StaysIdleWithTheReason) {
  const RefusalCase& refusal = GetParam();
  MatchHarness harness;
  harness.Write(refusal.before);
  for (const korvo::EntryUpdate& update : refusal.before) {
    ASSERT_TRUE(harness.WaitUntil([&] {
      const ValuePtr value = harness.TableValue(update.key);
      return value && *value == *update.value;
    }));
  }
  // The acknowledgement carries the reason, and everything the sequencer wrote came first.
  EXPECT_EQ(harness.WriteAcked({{MatchKey("command"), refusal.command}}), refusal.message);
  EXPECT_EQ(harness.Message(), refusal.message);
  // No command was taken: the entry shows none, and nothing else moves.
  EXPECT_EQ(*harness.Value(MatchKey("command")), *Str(""));
  harness.Drain(100ms);
  EXPECT_EQ(harness.Phase(), "idle");
  EXPECT_FALSE(harness.RobotEnabled());
  EXPECT_EQ(*harness.TableValue(ModeKey("auto?")), *Bool(false));
  EXPECT_EQ(*harness.TableValue(ModeKey("enabled?")), *Bool(false));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusalTest,
    ::testing::Values(
        RefusalCase{"StartWhileEstopped",
                    {{ModeKey("estop?"), Bool(true)}},
                    Str("start"),
                    "start refused: the robot is e-stopped; clear the e-stop first"},
        RefusalCase{"UnknownCommand", {}, Str("go"), "unknown command: expected start or abort"},
        RefusalCase{
            "StartInCapitals", {}, Str("START"), "unknown command: expected start or abort"},
        RefusalCase{"BooleanCommand", {}, Bool(true), "command must be a string: start or abort"},
        RefusalCase{"NumberCommand", {}, Num(1), "command must be a string: start or abort"},
        RefusalCase{"Empty", {}, Str(""), "unknown command: expected start or abort"},
        RefusalCase{"StartWhileDsDetached",
                    {{"/sim/DS_CONTROL/ds?", Bool(false)}},
                    Str("start"),
                    "start refused: the driver station is detached (ds? is false)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// An abort with no match running is refused to its writer, and the message keeps what it
// said: before any match, and the outcome of the last one (a will's abort after the end).
TEST(CommandTest, AbortWithNoMatchRunningKeepsTheMessage) {
  MatchHarness harness;
  const std::string before = harness.Message();
  EXPECT_EQ(harness.WriteAcked({{MatchKey("command"), Str("abort")}}),
            "abort refused: no match is running");
  EXPECT_EQ(harness.Message(), before);
  EXPECT_EQ(*harness.Value(MatchKey("command")), *Str(""));

  harness.StartMatch({0.05, 0.05, 0.05});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  EXPECT_EQ(harness.WriteAcked({{MatchKey("command"), Str("abort")}}),
            "abort refused: no match is running");
  harness.Drain(50ms);
  EXPECT_EQ(harness.Message(), "match complete");
  EXPECT_EQ(harness.Phase(), "done");
  EXPECT_EQ(*harness.Value(MatchKey("command")), *Str("start"));
}

TEST(CommandTest, StartDuringAMatchIsRefusedAndTheMatchGoesOn) {
  MatchHarness harness;
  const Clock::time_point start = Clock::now();
  harness.StartMatch({0.5, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s));
  EXPECT_EQ(harness.WriteAcked({{MatchKey("command"), Str("start")}}),
            "start refused: a match is running; abort it first");
  // The command in force is still the first start.
  EXPECT_EQ(*harness.Value(MatchKey("command")), *Str("start"));
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("pause"), 5s));
  // The first start's schedule, not one restarted by the second.
  EXPECT_LT(Clock::now() - start, 900ms);
}

TEST(CommandTest, StartWithoutTheDriverStationBridge) {
  MatchHarness harness(false);
  harness.Write({{MatchKey("command"), Str("start")}});
  ASSERT_TRUE(
      harness.WaitFor(MatchKey("message"),
                      Str("start refused: no driver-station control table at /sim/DS_CONTROL")));
  EXPECT_EQ(harness.Phase(), "idle");
  EXPECT_FALSE(harness.TableValue(ModeKey("enabled?")));
}

TEST(CommandTest, InitializeOnAnInstanceThatDoesNotExist) {
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  korvo::DestroyInstance(instance);
  practice_match::PracticeMatch match;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(match.Initialize(korvo::KorvoInstance(instance)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no table-service instance"),
            std::string::npos);
  match.Stop();
}

// A client that floods the match table: the sequencer keeps up or drops the oldest writes,
// never the latest, and shows the values in force; then it runs a match as usual.
TEST(CommandTest, FloodOfWritesKeepsTheLatestAndTheValuesInForce) {
  MatchHarness harness;
  Writes flood;
  for (int i = 0; i < 3000; ++i) {
    flood.push_back({MatchKey("command"), Str(i % 2 == 0 ? "start" : "abort")});
    flood.push_back({MatchKey("auto_s"), i % 3 == 0 ? Num(-1) : Num(0.1 + i % 5)});
    flood.push_back({MatchKey("phase"), Str("done")});
  }
  // The last two: an abort, and a refused pause whose message shows that all was handled.
  flood.push_back({MatchKey("command"), Str("abort")});
  flood.push_back({MatchKey("pause_s"), Num(-7)});
  harness.Write(flood);
  ASSERT_TRUE(harness.WaitFor(MatchKey("message"),
                              Str("pause_s refused: seconds from 0 to 3600 expected; keeps 1")))
      << harness.Message();
  harness.Drain(100ms);
  EXPECT_TRUE(harness.Phase() == "idle" || harness.Phase() == "aborted") << harness.Phase();
  const ValuePtr command = harness.Value(MatchKey("command"));
  EXPECT_TRUE(*command == *Str("start") || *command == *Str("abort")) << Describe(command);
  EXPECT_EQ(*harness.Value(MatchKey("pause_s")), *Num(1));
  const ValuePtr autonomous = harness.Value(MatchKey("auto_s"));
  ASSERT_TRUE(autonomous->IsDouble());
  EXPECT_GE(autonomous->GetDouble(), 0.1);
  EXPECT_LE(autonomous->GetDouble(), 4.1);
  EXPECT_TRUE(harness.WaitUntil([&] { return !harness.RobotEnabled(); }));

  harness.StartMatch({0.1, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s)) << harness.Message();
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  EXPECT_EQ(harness.Message(), "match complete");
}

// The writer's acknowledgement of a command comes after what the command did is in the
// table, every time, even when a flush from elsewhere (the ack of any client's write flushes)
// falls between the sequencer's writes; the command entry keeps the command taken.
TEST(CommandTest, TheAcknowledgementComesAfterTheOutcome) {
  MatchHarness harness;
  std::atomic<bool> flushing = true;
  std::thread flusher([&] {
    while (flushing) {
      korvo::Flush(harness.Instance());
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 40; ++round) {
    const bool start = round % 2 == 0;
    const std::string command = start ? "start" : "abort";
    const std::optional<std::string> refusal =
        start ? harness.WriteAcked(
                    {{MatchKey("auto_s"), Num(60)}, {MatchKey("command"), Str(command)}})
              : harness.WriteAcked({{MatchKey("command"), Str(command)}});
    EXPECT_EQ(refusal, "") << "round " << round;
    EXPECT_EQ(harness.Phase(), start ? "autonomous" : "aborted") << "round " << round;
    EXPECT_EQ(*harness.Value(MatchKey("command")), *Str(command)) << "round " << round;
  }
  flushing = false;
  flusher.join();
}

struct DurationCase {
  std::string name;
  std::string key;
  ValuePtr value;
  // What the entry holds afterwards and the message; "" for none.
  ValuePtr after;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const DurationCase& duration) {
  return out << duration.name;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, CheckedAndWrittenBack) {
  const DurationCase& duration = GetParam();
  MatchHarness harness;
  // The value in force arrives before the acknowledgement, which says why it was refused.
  EXPECT_EQ(harness.WriteAcked({{MatchKey(duration.key), duration.value}}), duration.message);
  EXPECT_EQ(harness.Message(), duration.message);
  const ValuePtr seen = harness.Value(MatchKey(duration.key));
  EXPECT_TRUE(*seen == *duration.after) << Describe(seen);
  EXPECT_EQ(*harness.TableValue(MatchKey(duration.key)), *duration.after);
}

// -0 is taken as 0 and shown without its sign, so that a later refusal does not say "keeps -0".
TEST(CommandTest, NegativeZeroIsZero) {
  MatchHarness harness;
  EXPECT_EQ(harness.WriteAcked({{MatchKey("auto_s"), Num(-0.0)}}), "");
  ASSERT_TRUE(harness.Value(MatchKey("auto_s"))->IsDouble());
  EXPECT_FALSE(std::signbit(harness.Value(MatchKey("auto_s"))->GetDouble()));
  EXPECT_FALSE(std::signbit(harness.TableValue(MatchKey("auto_s"))->GetDouble()));
  EXPECT_EQ(harness.WriteAcked({{MatchKey("auto_s"), Num(-1)}}),
            "auto_s refused: seconds from 0 to 3600 expected; keeps 0");
}

const std::string kRange = " refused: seconds from 0 to 3600 expected; keeps ";

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(
        DurationCase{"Fraction", "auto_s", Num(2.5), Num(2.5), ""},
        DurationCase{"Zero", "pause_s", Num(0), Num(0), ""},
        DurationCase{"Maximum", "teleop_s", Num(3600), Num(3600), ""},
        DurationCase{"Negative", "auto_s", Num(-1), Num(15), "auto_s" + kRange + "15"},
        DurationCase{"NegativeZeroPoint", "pause_s", Num(-0.001), Num(1), "pause_s" + kRange + "1"},
        DurationCase{"AboveMaximum", "teleop_s", Num(3600.5), Num(135),
                     "teleop_s" + kRange + "135"},
        DurationCase{"NotANumber", "auto_s", Num(std::nan("")), Num(15), "auto_s" + kRange + "15"},
        DurationCase{"Infinity", "teleop_s", Num(kInfinity), Num(135), "teleop_s" + kRange + "135"},
        DurationCase{"String", "auto_s", Str("5"), Num(15), "auto_s" + kRange + "15"},
        DurationCase{"Boolean", "pause_s", Bool(true), Num(1), "pause_s" + kRange + "1"}),
    [](const ::testing::TestParamInfo<DurationCase>& param) { return param.param.name; });

// The entries that only the sequencer writes get the values in force back.
TEST(CommandTest, OwnEntriesAreRestored) {
  MatchHarness harness;
  EXPECT_EQ(harness.WriteAcked({{MatchKey("phase"), Str("done")},
                                {MatchKey("remaining_s"), Num(99)},
                                {MatchKey("message"), Str("hello")}}),
            "phase is the practice match's own; a client's write is undone");
  EXPECT_EQ(*harness.Value(MatchKey("phase")), *Str("idle"));
  EXPECT_EQ(*harness.Value(MatchKey("remaining_s")), *Num(0));
  EXPECT_EQ(*harness.Value(MatchKey("message")), *Str(""));
  // The forged phase changed nothing: a match still runs and completes.
  harness.StartMatch({0.1, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  EXPECT_EQ(harness.Message(), "match complete");
}

}  // namespace
}  // namespace match_test
