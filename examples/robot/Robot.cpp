// An example robot program: it says which mode it enters, drives from joystick 0 in
// teleoperated mode, rumbles joystick 0 while its button 0 is held, and publishes its speed and
// its count of teleoperated periods under /robot/ for any client of the table service to read.
//
//   example_robot              (the options of halsim-host; the default extensions load)
#include <iostream>

#include "halsim/Host.h"
#include "halsim/RobotBase.h"

class Robot : public halsim::RobotBase {
 protected:
  void RobotInit() override { Say("ready"); }
  void DisabledInit() override {
    Say("disabled");
    Publish("speed", 0);  // a disabled robot stands still: /robot/speed
    SetRumble(0, 0, 0);
  }
  void AutonomousInit() override { Say("autonomous"); }
  void TestInit() override { Say("test"); }
  void TeleopInit() override {
    Say("teleoperated");
    m_teleopPeriods = 0;
  }

  void TeleopPeriodic() override {
    ++m_teleopPeriods;
    // Joystick 0's left stick pushed up is forward: up is -1 on axis 1, so the speed is its
    // negation, -1 to 1; 0 while no joystick is in slot 0.
    // (0 - axis rather than -axis, so that a centred stick reads 0, not -0.)
    Publish("speed", 0.0 - GetDriverStation().GetAxis(0, kForwardAxis));
    Publish("teleop_periods", m_teleopPeriods);
    // Button 0 held rumbles joystick 0, the left (strong) motor fully and the right one half.
    const bool rumble = GetDriverStation().GetButton(0, kRumbleButton);
    SetRumble(0, rumble ? 1.0 : 0.0, rumble ? 0.5 : 0.0);
    if (m_teleopPeriods % 50 == 0) {  // once a second at the default 20 ms
      std::cout << "robot: " << m_teleopPeriods << " teleoperated periods, match time "
                << GetDriverStation().GetMatchTime() / 1000 << " s" << std::endl;
    }
  }

 private:
  static constexpr int kForwardAxis = 1;
  static constexpr int kRumbleButton = 0;

  void Say(const char* what) {
    const halsim::DriverStation& ds = GetDriverStation();
    std::cout << "robot: " << what << " ("
              << (ds.GetAlliance() == halsim::Alliance::kRed ? "red " : "blue ") << ds.GetStation()
              << (ds.IsEStopped() ? ", e-stopped" : "") << ")" << std::endl;
  }

  int m_teleopPeriods = 0;
};

int main(int argc, char** argv) {
  return halsim::RunRobot<Robot>(
      argc, argv,
      {"example_robot",
       "An example robot program on the HAL simulator: it says which mode it enters, drives "
       "from joystick 0, rumbles it while its button 0 is held and publishes its speed and "
       "teleoperated periods under /robot/."});
}
