// halsim-host end to end: the real program with the test extensions, stopped by signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"

namespace {

using halsim_test::HostProcess;

// Searching backwards from position 0 can match only at the start of the line, so a prefix further
// along does not count. Lines keep their order and lose their newline, and a last line without a
// newline is included.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// What the robot program sees, and prints, before any driver station has spoken.
const std::string kDefaultLine =
    "robot: enabled=false mode=teleoperated estop=false fms_attached=false ds_attached=false "
    "station=red 1";

class HostSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(HostSignalTest, RunsTheExtensionReportsChangesOnceAndStopsCleanly) {
  HostProcess host({"--extension", HALSIM_TEST_EXT_DRIVER});
  // The signal must wait for the driver's last step; sent sooner, it could cut the script short
  // and leave lines out of the lists compared below.
  ASSERT_TRUE(host.WaitForStdout("driver: done\n")) << host.Stdout() << host.Stderr();
  host.Signal(GetParam());
  ASSERT_EQ(host.Wait(), 0) << host.Stdout() << host.Stderr();

  const std::string rest =
      " mode=autonomous estop=false fms_attached=false ds_attached=true station=blue 2";
  // The whole list is compared, so a state printed twice without a change fails as surely as a
  // missing one. The driver station's state, the joystick and the enabling each give one line
  // after the default.
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "robot: "),
            (std::vector<std::string>{kDefaultLine, "robot: enabled=false" + rest,
                                      "robot: joystick 1: axes=2 buttons=2 povs=0 name=\"Pad\"",
                                      "robot: enabled=true" + rest}));
  // The slash after the 1 ends the slot's number, so only slot 1 is taken. Its entries are
  // compared exactly, the empty arrays included.
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "published /halsim/ds/joystick/1/"),
            (std::vector<std::string>{
                "published /halsim/ds/joystick/1/axes [0.5 -0.5]",
                "published /halsim/ds/joystick/1/axis_types []",
                "published /halsim/ds/joystick/1/buttons [true false]",
                "published /halsim/ds/joystick/1/gamepad false",
                "published /halsim/ds/joystick/1/name \"Pad\"",
                "published /halsim/ds/joystick/1/outputs 0",
                "published /halsim/ds/joystick/1/povs []",
                "published /halsim/ds/joystick/1/rumble [0 0]",
                "published /halsim/ds/joystick/1/type 0",
            }));
  // Nine entries for each of the six slots.
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "published /halsim/ds/joystick/").size(), 54u);
  // The host's time, which the view publishes too, is whatever it was then.
  EXPECT_EQ(LinesStartingWith(host.Stdout(), "published /halsim/ds/sim_time_ms ").size(), 1u);
  std::vector<std::string> published;
  // What is left after the joysticks and the time are dropped has fixed values, so it can be
  // compared as one list. The space after sim_time_ms keeps the filter from dropping a longer key
  // that begins the same way.
  for (const std::string& line : LinesStartingWith(host.Stdout(), "published ")) {
    if (!line.starts_with("published /halsim/ds/joystick/") &&
        !line.starts_with("published /halsim/ds/sim_time_ms ")) {
      published.push_back(line);
    }
  }
  // These are the same facts the robot printed, seen from the publishing side: station id 4 here
  // is the robot's "blue 2". A change to the driver's script has to be followed in both lists.
  EXPECT_EQ(published, (std::vector<std::string>{
                           "published /halsim/ds/alliance_station_id 4",
                           "published /halsim/ds/autonomous true",
                           "published /halsim/ds/ds_attached true",
                           "published /halsim/ds/enabled true",
                           "published /halsim/ds/estop false",
                           "published /halsim/ds/event_name \"\"",
                           "published /halsim/ds/fms_attached false",
                           "published /halsim/ds/game_message \"LRL\"",
                           "published /halsim/ds/match_number 0",
                           "published /halsim/ds/match_time 19",
                           "published /halsim/ds/match_type \"practice\"",
                           "published /halsim/ds/new_data_count 20",
                           "published /halsim/ds/replay_number 0",
                           "published /halsim/ds/test false",
                       }));
  // Printed as the extension is stopped, so it shows that the signal led to an orderly unload and
  // not just to an exit status of 0.
  EXPECT_NE(host.Stdout().find("driver: stopped\n"), std::string::npos) << host.Stdout();
  EXPECT_NE(host.Stderr().find(std::string("loaded 1 extension (") + HALSIM_TEST_EXT_DRIVER),
            std::string::npos)
      << host.Stderr();
  EXPECT_NE(host.Stderr().find("Ctrl-C"), std::string::npos) << host.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) {
                           // Names the two instances after their signals, in place of the bare
                           // index that GoogleTest would use.
                           return param.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(HostTest, RunsWithoutExtensionsUntilStoppedAndSaysNothingDrivesIt) {
  // The option is needed for an empty host: without it the extensions beside the library are
  // loaded.
  HostProcess host({"--no-default-extensions"});
  // The start-up line is printed once the robot program runs.
  EXPECT_TRUE(host.WaitForStderr("Ctrl-C")) << host.Stderr();
  EXPECT_NE(host.Stderr().find("no extensions loaded"), std::string::npos) << host.Stderr();
  EXPECT_NE(host.Stderr().find("warning: no driver-station extension: nothing drives this robot"),
            std::string::npos)
      << host.Stderr();
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  // Compared whole, so the robot's one default line must be all that reaches standard output. The
  // host's own messages go to standard error.
  EXPECT_EQ(host.Stdout(), kDefaultLine + "\n");
}

// The build tree holds the extensions beside the host library, as an installed tree does.
TEST(HostTest, LoadsTheExtensionsBesideTheLibraryUnlessToldOtherwise) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> loaded;  // in this order
    // True when the case loads a driver-station extension, so that the warning about having none
    // must be absent.
    bool driverStation;
  };
  // The macro is a string literal that the compiler joins with the slash, giving the folder in
  // which the default extensions are expected.
  const std::string library = HALSIM_LIBRARY_DIR "/";
  const std::vector<Case> cases = {
      {"by default",
       {},
       {"loaded 2 default extensions (" + library + "libdriver_station_korvo.so, " + library +
        "libpractice_match_korvo.so)"},
       true},
      {"--extension replaces them",
       {"--extension", HALSIM_TEST_EXT_OK},
       {std::string("loaded 1 extension (") + HALSIM_TEST_EXT_OK + ")"},
       false},
      {"--no-default-extensions with --extension",
       {"--no-default-extensions", "--extension", HALSIM_TEST_EXT_OK},
       {std::string("loaded 1 extension (") + HALSIM_TEST_EXT_OK + ")"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(c.arguments);
    ASSERT_TRUE(host.WaitForStderr("Ctrl-C")) << host.Stderr();
    for (const auto& part : c.loaded) {
      EXPECT_NE(host.Stderr().find(part), std::string::npos) << host.Stderr();
    }
    // Both sides are booleans: the left one is true when the warning was not found. The one
    // comparison thus checks that the warning is absent with the defaults and present when only
    // the test extension is loaded.
    EXPECT_EQ(host.Stderr().find("no driver-station extension") == std::string::npos,
              c.driverStation)
        << host.Stderr();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  }
}

// However early a stop signal comes, the host takes it as a request to stop: a signal pending
// from its first instruction, as a supervisor that signals at once leaves it, ends the host
// cleanly once it has started, with status 0.
TEST(HostTest, ASignalThatCameBeforeTheStartStopsTheHostCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    HostProcess host({"--no-default-extensions"}, {}, {}, true);
    // Sent without waiting for the start-up line, unlike in the other tests, because an early
    // signal is the point here.
    host.Signal(signal);
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
    // The exit status alone would not tell the whole story: this checks that the process ended by
    // itself and was not killed by the signal's default action.
    EXPECT_EQ(host.KilledBy(), 0);
    EXPECT_NE(host.Stderr().find(signal == SIGINT ? "SIGINT received" : "SIGTERM received"),
              std::string::npos)
        << host.Stderr();
  }
}

struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;
  int status;
  // Every part listed must occur somewhere in the stream, in no set order. An empty list checks
  // nothing about that stream.
  std::vector<std::string> stderrParts;
  std::vector<std::string> stdoutParts;
};

// The same file by another path: "/./" before its name.
std::string OtherPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // The second substr keeps the slash, so "/lib/x.so" becomes "/lib" + "/." + "/x.so", which is
  // "/lib/./x.so". The path must contain a slash: without one the position is npos and the second
  // substr throws std::out_of_range.
  return path.substr(0, slash) + "/." + path.substr(slash);
}

TEST(HostTest, FailuresExitWithStatusTwoAndSayWhy) {
  const std::vector<FailureCase> cases = {
      {"failing extension after a good one",
       {"--extension", HALSIM_TEST_EXT_DRIVER, "--extension", HALSIM_TEST_EXT_FAILING},
       2,
       {std::string("'") + HALSIM_TEST_EXT_FAILING + "'", "failed with status 7"},
       {"driver: stopped\n"}},
      {"missing extension",
       {"--extension", "/nonexistent/libnothing.so"},
       2,
       {"'/nonexistent/libnothing.so'", "No such file or directory"},
       {}},
      {"extension without entry point",
       {"--extension", HALSIM_TEST_EXT_NO_ENTRY},
       2,
       {"does not export HALSIM_InitExtension"},
       {}},
      // Started twice, one library would run two extensions on one state.
      {"one extension named twice",
       {"--extension", HALSIM_TEST_EXT_DRIVER, "--extension", HALSIM_TEST_EXT_DRIVER},
       2,
       {std::string("extension '") + HALSIM_TEST_EXT_DRIVER +
        "' is named twice: each extension is loaded once"},
       {}},
      {"one extension named twice by two paths",
       {"--extension", HALSIM_TEST_EXT_DRIVER, "--extension", OtherPath(HALSIM_TEST_EXT_DRIVER)},
       2,
       {std::string("is named twice (also as '") + HALSIM_TEST_EXT_DRIVER + "')"},
       {}},
      {"unknown option", {"--bogus"}, 2, {"--bogus"}, {}},
      // A typo names the option meant, with what was written escaped for the terminal.
      {"mistyped option",
       {"--clok", "manual"},
       2,
       {"unknown option \"--clok\"; did you mean \"--clock\"?"},
       {}},
      {"mistyped option with its value",
       {"--recrod=run.jsonl"},
       2,
       {"unknown option \"--recrod\"; did you mean \"--record\"?"},
       {}},
      {"mistyped option with a control character",
       {"--clo\x1bk"},
       2,
       {"unknown option \"--clo\\u001bk\"; did you mean \"--clock\"?"},
       {}},
      {"option without its value", {"--extension"}, 2, {"--extension"}, {}},
      {"stray argument", {"extra"}, 2, {"extra"}, {}},
      {"allowed host with a port", {"--allow-host", "robot.lan:7355"}, 2, {"robot.lan:7355"}, {}},
      {"token too short", {"--token", "abc"}, 2, {"--token: expected a token of 16 to 256"}, {}},
      {"token and no token",
       {"--token", "a-token-long-enough", "--no-token"},
       2,
       {"--token excludes --no-token"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(c.arguments);
    // No signal is sent here, so the host has to end by itself. The assertion leaves the whole
    // test at the first wrong status, and the cases after it do not run.
    ASSERT_EQ(host.Wait(), c.status) << host.Stdout() << host.Stderr();
    for (const auto& part : c.stderrParts) {
      EXPECT_NE(host.Stderr().find(part), std::string::npos) << host.Stderr();
    }
    for (const auto& part : c.stdoutParts) {
      EXPECT_NE(host.Stdout().find(part), std::string::npos) << host.Stdout();
    }
    // The robot program prints its state as soon as it runs, so the lack of any such line shows
    // that the host gave up before running it.
    EXPECT_EQ(LinesStartingWith(host.Stdout(), "robot: ").size(), 0u);
  }
}

TEST(HostTest, HelpExplainsEveryOption) {
  HostProcess host({"--help"});
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  // These are plain substring checks over the whole help text, so a short part such as "NAME" or
  // "PATH" is met wherever it occurs, not just beside its option.
  for (const std::string part : {"--extension", "PATH", "--allow-host", "NAME", "--token", "TOKEN",
                                 "--no-token", "KORVO_TOKEN", "--help", "Ctrl-C", "SIGTERM"}) {
    EXPECT_NE(host.Stdout().find(part), std::string::npos) << part << " in " << host.Stdout();
  }
  // Each option's value is named once: "--replay FILE", not "--replay FILE:FILE".
  for (const std::string shown :
       {"--clock real|manual=real", "--replay FILE ", "--replay-errors stop|continue=stop"}) {
    // The space after "--replay FILE" is what rules out a doubled "FILE:FILE". In the other two
    // the text after the equals sign is the default, so changing a default means changing it here
    // as well.
    EXPECT_NE(host.Stdout().find(shown), std::string::npos) << shown << " in " << host.Stdout();
  }
}

}  // namespace
