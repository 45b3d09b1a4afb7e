// RunHost in-process, on the paths that return before waiting for a signal: --help with the
// program's own name and description, and a robot that cannot be made or started.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

namespace halsim {
namespace {

// The arguments are taken by value because argv needs writable char pointers. They point into
// these strings, which stay alive and unchanged until RunHost returns. The closing null pointer
// follows the convention for main and is not counted in argc.
int RunWith(std::vector<std::string> arguments, const HostProgram& program,
            const RobotFactory& makeRobot) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return RunHost(static_cast<int>(arguments.size()), argv.data(), program, makeRobot);
}

class IdleRobot : public RobotBase {};

// Starts itself, as the host is about to.
class SelfStartingRobot : public RobotBase {
 public:
  SelfStartingRobot() { Start(); }
};

TEST(HostLibraryTest, HelpShowsTheProgramAndTheHostsOptions) {
  // The first case gives its own name and description. The second gives neither, so the name comes
  // from the last part of argv[0], "/some/dir/robot-from-argv" becoming "robot-from-argv", and the
  // description is the host's general one.
  const std::vector<std::pair<HostProgram, std::vector<std::string>>> cases = {
      {{"my-robot", "Drives my robot."}, {"my-robot", "Drives my robot."}},
      {{}, {"robot-from-argv", "Runs a robot program against the HAL simulator"}},
  };
  for (const auto& [program, shown] : cases) {
    SCOPED_TRACE(program.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunWith({"/some/dir/robot-from-argv", "--help"}, program,
                      [] { return std::make_unique<IdleRobot>(); }),
              0);
    const std::string help = testing::internal::GetCapturedStdout();
    for (const std::string& part : shown) EXPECT_NE(help.find(part), std::string::npos) << help;
    for (const char* option :
         {"--extension", "--listen", "--allow-host", "--max-entries", "--network-threads"}) {
      EXPECT_NE(help.find(option), std::string::npos) << option << " in " << help;
    }
  }
}

TEST(HostLibraryTest, ARobotThatCannotBeMadeEndsTheHostWithStatusOne) {
  // Four ways to have no usable robot: a standard exception, whose text is passed on; a null
  // pointer; a thrown int, which has no text, so its type is named; and a robot already started in
  // its constructor, which is made but cannot be started again.
  const std::vector<std::pair<std::string, RobotFactory>> cases = {
      {"the robot program failed to start: no motors",
       []() -> std::unique_ptr<RobotBase> { throw std::runtime_error("no motors"); }},
      {"the robot program failed to start: no robot was made",
       [] { return std::unique_ptr<RobotBase>(); }},
      {"the robot program failed to start: it threw int",
       []() -> std::unique_ptr<RobotBase> { throw 42; }},
      {"the robot program failed to start: the robot was started before (the host starts the "
       "robot: its constructor must not call Start())",
       [] { return std::make_unique<SelfStartingRobot>(); }},
  };
  for (const auto& [message, factory] : cases) {
    SCOPED_TRACE(message);
    testing::internal::CaptureStderr();
    // Serving on no address keeps the case free of ports that may be taken on the machine.
    EXPECT_EQ(RunWith({"robot", "--listen", "none"}, {"my-robot", ""}, factory), 1);
    const std::string error = testing::internal::GetCapturedStderr();
    // The prefix is the program's given name, "my-robot", and not the "robot" passed as argv[0].
    EXPECT_NE(error.find("my-robot: " + message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace halsim
