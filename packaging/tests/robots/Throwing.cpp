// A robot program for the package test whose TeleopInit takes longer than the second after
// which the host names a hook that has not returned, so that the periods meanwhile are
// skipped, and whose second teleoperated period then throws: the host must name the hook while
// it runs and count the periods skipped, keep serving with the code light off once the robot
// has stopped, then exit with status 1.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

class Robot : public halsim::RobotBase {
  void TeleopInit() override { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }
  void TeleopPeriodic() override {
    if (++m_periods == 2) throw std::runtime_error("no motors");
  }

  int m_periods = 0;
};

int main(int argc, char** argv) { return halsim::RunRobot<Robot>(argc, argv); }
