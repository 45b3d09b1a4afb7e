// halsim-host: the simulator host (halsim/Host.h) with a small robot program that prints a
// line whenever what it sees changes.
#include <iostream>
#include <memory>
#include <string>

#include "RobotProgram.h"
#include "halsim/Host.h"

int main(int argc, char** argv) {
  const halsim::HostProgram program{
      "halsim-host",
      "Runs a small robot program against the HAL simulator's driver-station data and loads "
      "extension libraries that drive it. The robot program prints a line whenever what it "
      "sees changes; the host publishes what it sees in the default Korvo instance under "
      "/halsim/ds/ and its output under /halsim/console/."};
  return halsim::RunHost(argc, argv, program, [] {
    return std::make_unique<halsim::RobotProgram>(
        [](const std::string& line) { std::cout << line << std::endl; });
  });
}
