#!/usr/bin/python3
"""Drives forward in teleoperated mode with joystick 0, against a running halsim-host.

Enables the robot in teleoperated mode, pushes the left stick of joystick 0 up (forward) for a
while, then lets it go and disables the robot. Checks, from /halsim/ds/joystick/0/axes, that the
robot program saw the stick pushed for the whole drive and released at the end. The stick
is released and the robot disabled at the end, on a failure and on Ctrl-C, and by the host
(the script's last will) when the script is killed, stopped or cut off.

Exit status: 0 when the drive was done, 1 when the robot program did not follow, the
connection failed or the drive was interrupted, 2 for bad usage.
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "simulation" / "korvo"
                       / "python"))
import korvo_client  # noqa: E402
from korvo_client import script  # noqa: E402

CONTROL = script.CONTROL
JOYSTICK = script.joystick(0)
ROBOT = script.ROBOT
ROBOT_AXES = ROBOT + "joystick/0/axes"
# Six axes, as a gamepad gives them: left stick x and y, right stick x and y, the triggers.
# The left stick's y (axis 1) drives; up is -1, so driving forward at a speed holds it at
# minus that speed.
AXES = 6
FORWARD_AXIS = 1


class DriveError(Exception):
    """The drive cannot go on; the message says why."""


def speed_argument(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not -1 <= value <= 1:
        raise argparse.ArgumentTypeError(f"the speed is an axis value, -1 to 1: {text!r}")
    return value


def parse_arguments(argv):
    parser = script.argument_parser(
        "Drive forward with joystick 0 against a running halsim-host, checking "
        "that the robot program sees the stick.")
    parser.add_argument("--drive", type=script.seconds, default=2.0, metavar="SECONDS",
                        help="how long to drive forward (default: %(default)s)")
    parser.add_argument("--speed", type=speed_argument, default=0.5,
                        help="the speed forward, -1 to 1; the stick is held up by it "
                        "(default: %(default)s)")
    parser.add_argument("--follow-timeout", type=script.seconds, default=3.0, metavar="SECONDS",
                        help="how long the robot program may take to follow a step "
                        "(default: %(default)s)")
    return script.parse_arguments(parser, argv)


def stick(forward):
    axes = [0.0] * AXES
    axes[FORWARD_AXIS] = -forward if forward else 0.0
    return axes


class Drive:
    def __init__(self, client, follow_timeout):
        self._client = client
        self._follow_timeout = follow_timeout

    async def set(self, key, value, type=None):
        try:
            return await self._client.set(key, value, type)
        except korvo_client.KorvoError as error:
            raise DriveError(str(error)) from None

    async def wait_for(self, key, expected, what):
        try:
            await self._client.wait_for(key, expected, self._follow_timeout)
        except (korvo_client.KorvoError, TimeoutError):
            raise DriveError(f"the robot program did not follow: expected {what}, but after "
                             f"{self._follow_timeout:g} s {key} is "
                             f"{self._client.get(key)!r}") from None

    async def set_stick(self, forward):
        await self.set(JOYSTICK + "axes", stick(forward), "double[]")
        await self.wait_for(ROBOT_AXES, stick(forward), f"the stick at speed {forward:g}")

    async def run(self, seconds, speed):
        if self._client.get(CONTROL + "mode/estop?") or self._client.get(ROBOT + "estop"):
            raise DriveError("the robot is emergency-stopped; clear the e-stop first")
        await self.set(JOYSTICK + "name", "scripted teleop")
        await self.set_stick(0.0)
        await self.set(CONTROL + "mode/teleop?", True)
        await self.set(CONTROL + "mode/enabled?", True)
        await self.wait_for(ROBOT + "enabled", True, "enabled")
        print(f"teleoperated: driving forward at {speed:g} for {seconds:g} s", flush=True)
        await self.set_stick(speed)
        async for _ in script.every_second(self._client, seconds, DriveError):
            seen = self._client.get(ROBOT_AXES)
            if seen != stick(speed) or self._client.get(ROBOT + "enabled") is not True:
                raise DriveError(f"the robot program stopped seeing the drive: axes {seen!r}, "
                                 f"enabled {self._client.get(ROBOT + 'enabled')!r}")
            match_time = self._client.get(ROBOT + "match_time")
            print(f"teleoperated: match time {match_time / 1000:6.1f} s, axis 1 at "
                  f"{seen[FORWARD_AXIS]:g}: speed {-seen[FORWARD_AXIS]:g}", flush=True)
        await self.set_stick(0.0)
        await self.set(CONTROL + "mode/enabled?", False)
        await self.wait_for(ROBOT + "enabled", False, "disabled")
        print("drive over: stick released, robot disabled", flush=True)

    async def stop(self):
        """Releases the stick and disables the robot; true once the robot program is seen
        disabled."""
        try:
            await self._client.set(JOYSTICK + "axes", stick(0.0), "double[]")
            await self._client.set(CONTROL + "mode/enabled?", False)
            await self._client.wait_for(ROBOT + "enabled", False, self._follow_timeout)
            return True
        except (korvo_client.KorvoError, TimeoutError):
            return False


def main(argv):
    args = parse_arguments(argv)
    return script.run_safely(
        args.url, max(args.follow_timeout, 10), DriveError,
        lambda client: Drive(client, args.follow_timeout).run(args.drive, args.speed),
        lambda client: Drive(client, args.follow_timeout).stop(),
        unfinished="the drive is not finished", made_safe="stick released, robot disabled",
        unconfirmed="the robot is disabled",
        will={JOYSTICK + "axes": stick(0.0), CONTROL + "mode/enabled?": False})


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
