// What clients write into the match table: commands refused with the reason in the message,
// durations checked and written back, and the sequencer's own entries restored.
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
  harness.Write({{MatchKey("command"), refusal.command}});
  ASSERT_TRUE(harness.WaitFor(MatchKey("message"), Str(refusal.message))) << harness.Message();
  // The command is taken, nothing else moves.
  EXPECT_TRUE(harness.WaitFor(MatchKey("command"), Str("")));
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
        RefusalCase{"AbortWhenIdle", {}, Str("abort"), "abort refused: no match is running"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

TEST(CommandTest, StartDuringAMatchIsRefusedAndTheMatchGoesOn) {
  MatchHarness harness;
  const Clock::time_point start = Clock::now();
  harness.StartMatch({0.5, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s));
  harness.Write({{MatchKey("command"), Str("start")}});
  ASSERT_TRUE(harness.WaitFor(MatchKey("message"),
                              Str("start refused: a match is running; abort it first")));
  EXPECT_TRUE(harness.WaitFor(MatchKey("command"), Str("")));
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
  EXPECT_EQ(*harness.Value(MatchKey("command")), *Str(""));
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

// The command reads empty again only after what it did is in the table: a client that waits
// for the command to be taken reads the outcome at once, even when a flush from elsewhere
// (the ack of any client's write flushes) falls between the sequencer's writes.
TEST(CommandTest, TheCommandIsTakenAfterItsOutcome) {
  MatchHarness harness;
  std::atomic<bool> flushing = true;
  std::thread flusher([&] {
    while (flushing) {
      korvo::Flush(harness.Instance());
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    const bool start = round % 2 == 0;
    const std::string outcome = start ? "autonomous" : "aborted";
    const std::size_t from = harness.History().size();
    if (start) {
      harness.StartMatch({60, 1, 1});
    } else {
      harness.Write({{MatchKey("command"), Str("abort")}});
    }
    const auto taken = [&]() -> std::optional<std::size_t> {
      const std::vector<Received>& history = harness.History();
      for (std::size_t i = from; i < history.size(); ++i) {
        if (history[i].key == MatchKey("command") && *history[i].value == *Str("")) return i;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(harness.WaitUntil([&] { return taken().has_value(); })) << "round " << round;
    const std::vector<Received>& history = harness.History();
    bool outcomeFirst = false;
    for (std::size_t i = from; i < *taken(); ++i) {
      outcomeFirst = outcomeFirst ||
                     (history[i].key == MatchKey("phase") && *history[i].value == *Str(outcome));
    }
    EXPECT_TRUE(outcomeFirst) << "round " << round << ": the command was taken before phase "
                              << outcome << " arrived";
    ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str(outcome))) << harness.Message();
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
  harness.Write({{MatchKey(duration.key), duration.value}});
  if (duration.message.empty()) {
    // Accepted silently: the value stays, and a match then uses it.
    harness.Drain(100ms);
    EXPECT_EQ(harness.Message(), "");
  } else {
    ASSERT_TRUE(harness.WaitFor(MatchKey("message"), Str(duration.message))) << harness.Message();
  }
  EXPECT_TRUE(harness.WaitFor(MatchKey(duration.key), duration.after))
      << Describe(harness.Value(MatchKey(duration.key)));
  EXPECT_EQ(*harness.TableValue(MatchKey(duration.key)), *duration.after);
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
  harness.Write({{MatchKey("phase"), Str("done")},
                 {MatchKey("remaining_s"), Num(99)},
                 {MatchKey("message"), Str("hello")}});
  EXPECT_TRUE(harness.WaitFor(MatchKey("phase"), Str("idle")));
  EXPECT_TRUE(harness.WaitFor(MatchKey("remaining_s"), Num(0)));
  EXPECT_TRUE(harness.WaitFor(MatchKey("message"), Str("")));
  // The forged phase changed nothing: a match still runs and completes.
  harness.StartMatch({0.1, 0.1, 0.1});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  EXPECT_EQ(harness.Message(), "match complete");
}

}  // namespace
}  // namespace match_test
