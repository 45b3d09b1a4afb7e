#!/usr/bin/python3
"""The example robot program (examples/robot/) end to end: enabled teleoperated through the
table service, its teleoperated periods run, it publishes their count, drives at the speed
of joystick 0's stick pushed up (axis 1, up is -1) and rumbles joystick 0 while its button 0
is held.

EXAMPLE_ROBOT names the program and DS_EXTENSION the driver-station extension.
"""

import os
import pathlib
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "simulation" / "korvo"
                       / "python"))
import korvo_client  # noqa: E402
from korvo_client import script, testing  # noqa: E402

MODE = "/sim/DS_CONTROL/mode/"
PERIODS = "/robot/teleop_periods"
SPEED = "/robot/speed"
AXES = "/sim/DS_CONTROL/joystick/0/axes"
BUTTONS = "/sim/DS_CONTROL/joystick/0/buttons"
RUMBLE = "/halsim/ds/joystick/0/rumble"


class ExampleRobotTest(unittest.TestCase):
    def test_runs_its_modes_as_the_driver_station_says(self):
        with testing.Host(os.environ["EXAMPLE_ROBOT"],
                          extensions=[os.environ["DS_EXTENSION"]]) as host:
            self.assertTrue(host.wait_for_stdout("robot: disabled (red 1)\n"), host.stdout)
            with korvo_client.BlockingClient(host.url) as client:
                with script.disable_on_exit(client):
                    self.assertIsNone(client.get(PERIODS))
                    client.set(MODE + "enabled?", True)
                    self.assertTrue(host.wait_for_stdout("robot: teleoperated (red 1)\n"),
                                    host.stdout)
                    client.wait_for(PERIODS, lambda count: count >= 5, timeout=10)
                    self.assertEqual(client.get(SPEED), 0)  # no joystick yet
                    client.set(AXES, [0, -0.5], "double[]")  # the stick half up: forward
                    client.wait_for(SPEED, 0.5, timeout=10)
                    client.set(AXES, [0.25, 0.75, 1], "double[]")
                    client.wait_for(SPEED, -0.75, timeout=10)
                    # Button 0 held rumbles joystick 0; let go, it stops.
                    self.assertEqual(client.get(RUMBLE), [0, 0])
                    client.set(BUTTONS, [True], "boolean[]")
                    client.wait_for(RUMBLE, [1, 0.5], timeout=10)
                    client.set(BUTTONS, [False], "boolean[]")
                    client.wait_for(RUMBLE, [0, 0], timeout=10)
                    client.set(BUTTONS, [True], "boolean[]")
                    client.wait_for(RUMBLE, [1, 0.5], timeout=10)

                    client.set(MODE + "auto?", True)  # a change of mode disables
                    client.wait_for(RUMBLE, [0, 0], timeout=10)  # and a disabled robot is still
                    client.set(MODE + "enabled?", True)
                    self.assertTrue(host.wait_for_stdout("robot: autonomous (red 1)\n"),
                                    host.stdout)
                    client.set(MODE + "estop?", True)
                    self.assertTrue(host.wait_for_stdout("robot: disabled (red 1, e-stopped)\n"),
                                    host.stdout)
                    client.wait_for(SPEED, 0, timeout=10)  # stopped, the stick still pushed
                    client.set(MODE + "estop?", False)
                    client.set(MODE + "teleop?", True)
            self.assertEqual(host.stop(), 0, host.stderr)
        lines = [line for line in host.stdout.splitlines() if line.startswith("robot: ")]
        self.assertEqual(lines[0], "robot: ready (red 1)")
        self.assertIn("robot: teleoperated (red 1)", lines)
        self.assertIn("loaded 1 extension", host.stderr)

    def test_gets_what_every_program_on_the_host_gets_with_no_option(self):
        with testing.Host(os.environ["EXAMPLE_ROBOT"]) as host:
            self.assertTrue(host.wait_for_stderr("loaded 2 default extensions"), host.stderr)
            with korvo_client.BlockingClient(host.url) as client:
                with script.disable_on_exit(client):
                    self.assertIs(client.get("/halsim/ds/enabled"), False)
                    self.assertIs(client.get("/halsim/robot/code_running"), True)
                    client.set(MODE + "enabled?", True)
                    client.wait_for("/halsim/ds/enabled", True, timeout=10)
                    client.wait_for(PERIODS, lambda count: count >= 1, timeout=10)
                    client.wait_for("/halsim/console/lines",
                                    lambda lines: "robot: teleoperated (red 1)" in lines,
                                    timeout=10)
            self.assertEqual(host.stop(), 0, host.stderr)

    def test_takes_the_options_of_the_host(self):
        result = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--help"], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ("--extension", "--listen", "example_robot"):
            self.assertIn(option, result.stdout)
        result = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--extension", "/nonexistent.so"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("example_robot: ", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
