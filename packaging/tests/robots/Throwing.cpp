// A robot program whose first teleoperated period throws, for the package test: the host
// must keep serving with the code light off, then exit with status 1.
#include <stdexcept>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

class Robot : public halsim::RobotBase {
  void TeleopPeriodic() override { throw std::runtime_error("no motors"); }
};

int main(int argc, char** argv) { return halsim::RunRobot<Robot>(argc, argv); }
