// A robot program for the package test whose TeleopInit prints a burst of lines and why it
// gives up, then aborts at once: all of it must still reach the terminal.
#include <cstdlib>
#include <iostream>
#include <string>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

class Robot : public halsim::RobotBase {
  void TeleopInit() override {
    std::string burst;
    for (int i = 0; i < 4000; ++i) {
      burst += "calibrating " + std::to_string(i) + std::string(60, '.') + "\n";
    }
    std::cerr << burst << "calibrating failed: no gyro" << std::endl;
    std::abort();
  }
};

int main(int argc, char** argv) { return halsim::RunRobot<Robot>(argc, argv); }
