// The simulator host as a library: what halsim-host does, for any robot program.
//
//   class Robot : public halsim::RobotBase { ... };  // halsim/RobotBase.h
//   int main(int argc, char** argv) { return halsim::RunRobot<Robot>(argc, argv); }
//
// The program then takes halsim-host's options (--extension, --listen and the rest; --help
// lists them) and runs until SIGINT or SIGTERM:
// - its standard output and error still reach where they pointed, and are also published
//   line by line under /halsim/console/ (the console);
// - it loads the extensions in order: those given with --extension, or else the driver-station
//   and practice-match extensions installed beside the host library (none with
//   --no-default-extensions), and says which it loaded, and when no driver-station extension
//   runs;
// - it publishes the robot's view of the driver station under /halsim/ds/ from its start,
//   on a thread of its own, whatever the robot's hooks do;
// - it starts the robot (/halsim/robot/code_running turns true), serves the default Korvo
//   instance and the dashboard.
// It then stops serving, stops the robot and unloads the extensions in the reverse order of
// loading.
//
// Exit status: 0 once stopped by a signal (or after --help); 1 when the address to listen on
// cannot be used, the robot cannot be made (the factory throws or returns nothing) or started
// (its constructor started it already), or one of the robot's hooks threw (the host then keeps
// serving, with code_running false, until it is stopped); 2 for bad usage or an extension that
// fails to load.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "halsim/DriverStationSim.h"
#include "halsim/RobotBase.h"

namespace halsim {

// How the program presents itself in --help and in its messages.
struct HostProgram {
  std::string name;         // empty: the file name the program was started with
  std::string description;  // the first paragraph of --help; empty for a generic one
};

// Makes the robot, once the extensions are loaded.
using RobotFactory = std::function<std::unique_ptr<RobotBase>()>;

// Runs the host with the robot that `makeRobot` makes, as described above; returns the exit
// status. Call it from main, before starting any thread: it blocks SIGINT and SIGTERM in the
// calling thread first of all, so that every thread started later inherits the mask, and
// takes them on a thread of its own. A process forked from the program's threads gets them
// unblocked again.
HALSIM_API int RunHost(int argc, char** argv, const HostProgram& program,
                       const RobotFactory& makeRobot);

// RunHost with a robot of type `Robot`, made with its default constructor.
template <typename Robot>
int RunRobot(int argc, char** argv, const HostProgram& program = {}) {
  return RunHost(argc, argv, program, [] { return std::make_unique<Robot>(); });
}

}  // namespace halsim
