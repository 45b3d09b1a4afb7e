// Each cause that aborts a running match: for each case the phase it happens in, the write
// of another client, and the reason shown. The robot is left disabled and the sequencer
// writes nothing more, even after the phase would have ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MatchHarness.h"

namespace match_test {
namespace {

using namespace std::chrono_literals;

// One row of the table below. GetParam hands it to the test body, which takes the match to the
// row's phase, makes the write and compares the message.
struct AbortCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // Must be spelled as PhaseName gives it, since it is compared with the published phase entry.
  std::string phase;
  Writes write;
  // Compared in full, so a change of wording in Deviation or HandleCommand has to be made here
  // too.
  std::string message;
};

// GoogleTest finds this by the argument's type when it prints a parameter; without it a failure
// would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const AbortCase& abort) { return out << abort.name; }

// The phase of the case lasts 1 s, the others 0.1 s.
practice_match::Durations DurationsFor(const std::string& phase) {
  // For "pause" this gives 0.1, 1.0 and 0.1 s. The long phase leaves time for the write to arrive
  // and be judged before the clock ends that phase.
  return {phase == "autonomous" ? 1.0 : 0.1, phase == "pause" ? 1.0 : 0.1,
          phase == "teleoperated" ? 1.0 : 0.1};
}

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, AbortsAndLeavesTheRobotDisabled) {
  const AbortCase& abort = GetParam();
  MatchHarness harness;
  const practice_match::Durations durations = DurationsFor(abort.phase);
  // Taken before the match is requested, so the end computed from it can fall a little before the
  // sequencer's own; the 200 ms added below make up for that.
  const Clock::time_point start = Clock::now();
  harness.StartMatch(durations);
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str(abort.phase), 5s)) << harness.Message();
  // The robot follows the phase before the other client steps in.
  const bool enabledPhase = abort.phase != "pause";
  // EnterPhase flushes the phase before it writes the control entries, so seeing the phase does
  // not yet mean the robot followed. In the pause, an enable written too early could be
  // overwritten by the sequencer's own disable and never count as a deviation.
  ASSERT_TRUE(harness.WaitUntil([&] { return harness.RobotEnabled() == enabledPhase; }));
  harness.Write(abort.write);

  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("aborted"), 5s)) << harness.Phase();
  // Abort sets the message before it publishes the phase, so the reason is already there once the
  // phase reads "aborted".
  EXPECT_EQ(harness.Message(), abort.message);
  EXPECT_EQ(*harness.Value(MatchKey("remaining_s")), *Num(0));
  // The disable is written after the phase has gone out, so the robot may follow a moment later.
  ASSERT_TRUE(harness.WaitUntil([&] { return !harness.RobotEnabled(); }));

  // Past the end of the whole match: still aborted, still disabled, never enabled again.
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  durations.autonomous + durations.pause + durations.teleoperated));
  // Read only after the robot was seen disabled, so the enable that EnableInPause itself writes is
  // not counted below.
  const Clock::time_point aborted = Clock::now();
  // Each case's match lasts 1.2 s: with the abort seen 0.3 s after the start, this runs for 0.9 s
  // plus 0.2 s, past the point where teleoperated would have enabled the robot.
  harness.Drain(std::chrono::duration_cast<std::chrono::milliseconds>(end - aborted) + 200ms);
  EXPECT_EQ(harness.Phase(), "aborted");
  EXPECT_FALSE(harness.RobotEnabled());
  EXPECT_EQ(*harness.TableValue(ModeKey("enabled?")), *Bool(false));
  // The checks above see only the final state; the recorded changes also reveal a short enable in
  // between.
  for (const RobotChange& change : harness.RobotChanges()) {
    EXPECT_FALSE(change.time > aborted && change.enabled) << "enabled again after the abort";
  }
}

// Deviation tests the e-stop, the driver station, the mode and then the enable, and the first
// difference names the reason. TeleopInPause aborts because the pause still expects autonomous
// mode. AbortCommand takes the other path, through HandleCommand.
INSTANTIATE_TEST_SUITE_P(
    Causes, AbortTest,
    ::testing::Values(AbortCase{"EstopInAutonomous",
                                "autonomous",
                                {{ModeKey("estop?"), Bool(true)}},
                                "aborted: the robot was e-stopped"},
                      AbortCase{"EstopInPause",
                                "pause",
                                {{ModeKey("estop?"), Bool(true)}},
                                "aborted: the robot was e-stopped"},
                      AbortCase{"DsDetachedInAutonomous",
                                "autonomous",
                                {{"/sim/DS_CONTROL/ds?", Bool(false)}},
                                "aborted: the driver station was detached"},
                      AbortCase{"DsDetachedInPause",
                                "pause",
                                {{"/sim/DS_CONTROL/ds?", Bool(false)}},
                                "aborted: the driver station was detached"},
                      AbortCase{"DisableInAutonomous",
                                "autonomous",
                                {{ModeKey("enabled?"), Bool(false)}},
                                "aborted: the robot was disabled by another client"},
                      AbortCase{"DisableInTeleoperated",
                                "teleoperated",
                                {{ModeKey("enabled?"), Bool(false)}},
                                "aborted: the robot was disabled by another client"},
                      AbortCase{
                          "EnableInPause",
                          "pause",
                          {{ModeKey("enabled?"), Bool(true)}},
                          "aborted: the robot was enabled during the pause by another client"},
                      AbortCase{"TeleopInAutonomous",
                                "autonomous",
                                {{ModeKey("teleop?"), Bool(true)}},
                                "aborted: the mode was changed by another client"},
                      AbortCase{"TestInTeleoperated",
                                "teleoperated",
                                {{ModeKey("test?"), Bool(true)}},
                                "aborted: the mode was changed by another client"},
                      AbortCase{"TeleopInPause",
                                "pause",
                                {{ModeKey("teleop?"), Bool(true)}},
                                "aborted: the mode was changed by another client"},
                      AbortCase{"AbortCommand",
                                "teleoperated",
                                {{MatchKey("command"), Str("abort")}},
                                "aborted by command"}),
    [](const ::testing::TestParamInfo<AbortCase>& param) { return param.param.name; });

// Writes that the rules leave without effect are no interference: the match goes on.
TEST(AbortTest, WritesWithoutEffectDoNotAbort) {
  MatchHarness harness;
  harness.StartMatch({1.0, 0.1, 0.3});
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("autonomous"), 5s));
  ASSERT_TRUE(harness.WaitUntil([&] { return harness.RobotEnabled(); }));
  // The first four writes repeat values autonomous already expects. The string and the cleared
  // auto? do differ, but CheckControl aborts only if a difference still stands after a further
  // step has settled, by when the value in force should be back. timing_hz lies outside the keys
  // the peer subscribes to.
  harness.Write({{ModeKey("enabled?"), Bool(true)},
                 {ModeKey("auto?"), Bool(true)},
                 {ModeKey("test?"), Bool(false)},
                 {ModeKey("estop?"), Bool(false)},
                 {ModeKey("enabled?"), Str("yes")},
                 {ModeKey("auto?"), Bool(false)},
                 {"/sim/DS_CONTROL/timing_hz", Num(20)}});
  // An abort would leave the phase at "aborted", so this wait would run out and print the reason.
  ASSERT_TRUE(harness.WaitFor(MatchKey("phase"), Str("done"), 5s)) << harness.Message();
  EXPECT_EQ(harness.Message(), "match complete");
}

}  // namespace
}  // namespace match_test
