#!/usr/bin/python3
"""Drives forward in teleoperated mode with joystick 0, against a running halsim-host.

Enables the robot in teleoperated mode, pushes the left stick of joystick 0 up (forward) for a
while, then lets it go and disables the robot. Checks, from /halsim/ds/joystick/0/axes, that the
robot program saw the stick pushed for the whole drive and released at the end. The stick
is released and the robot disabled at the end, on a failure and on Ctrl-C.

Exit status: 0 when the drive was done, 1 when the robot program did not follow, the
connection failed or the drive was interrupted, 2 for bad usage.
"""

import argparse
import asyncio
import contextlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "simulation" / "korvo"
                       / "python"))
import korvo_client  # noqa: E402
from korvo_client import script  # noqa: E402

CONTROL = "/sim/DS_CONTROL/"
JOYSTICK = CONTROL + "joystick/0/"
ROBOT = "/halsim/ds/"
ROBOT_AXES = ROBOT + "joystick/0/axes"
# Six axes, as a gamepad gives them: left stick x and y, right stick x and y, the triggers.
# The left stick's y (axis 1) drives; up is -1, so driving forward at a speed holds it at
# minus that speed.
AXES = 6
FORWARD_AXIS = 1


class DriveError(Exception):
    """The drive cannot go on; the message says why."""


def Speed(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not -1 <= value <= 1:
        raise argparse.ArgumentTypeError(f"the speed is an axis value, -1 to 1: {text!r}")
    return value


def ParseArguments(argv):
    parser = script.argument_parser(
        "Drive forward with joystick 0 against a running halsim-host, checking "
        "that the robot program sees the stick.")
    parser.add_argument("--drive", type=script.seconds, default=2.0, metavar="SECONDS",
                        help="how long to drive forward (default: %(default)s)")
    parser.add_argument("--speed", type=Speed, default=0.5,
                        help="the speed forward, -1 to 1; the stick is held up by it "
                        "(default: %(default)s)")
    parser.add_argument("--follow-timeout", type=script.seconds, default=3.0, metavar="SECONDS",
                        help="how long the robot program may take to follow a step "
                        "(default: %(default)s)")
    return script.parse_arguments(parser, argv)


def Stick(forward):
    axes = [0.0] * AXES
    axes[FORWARD_AXIS] = -forward if forward else 0.0
    return axes


class Drive:
    def __init__(self, client, follow_timeout):
        self.m_client = client
        self.m_followTimeout = follow_timeout

    async def Set(self, key, value, type=None):
        try:
            return await self.m_client.set(key, value, type)
        except korvo_client.KorvoError as error:
            raise DriveError(str(error)) from None

    async def WaitFor(self, key, expected, what):
        try:
            await self.m_client.wait_for(key, expected, self.m_followTimeout)
        except (korvo_client.KorvoError, TimeoutError):
            raise DriveError(f"the robot program did not follow: expected {what}, but after "
                             f"{self.m_followTimeout:g} s {key} is "
                             f"{self.m_client.get(key)!r}") from None

    async def SetStick(self, forward):
        await self.Set(JOYSTICK + "axes", Stick(forward), "double[]")
        await self.WaitFor(ROBOT_AXES, Stick(forward), f"the stick at speed {forward:g}")

    async def Run(self, seconds, speed):
        if self.m_client.get(CONTROL + "mode/estop?") or self.m_client.get(ROBOT + "estop"):
            raise DriveError("the robot is emergency-stopped; clear the e-stop first")
        await self.Set(JOYSTICK + "name", "scripted teleop")
        await self.SetStick(0.0)
        await self.Set(CONTROL + "mode/teleop?", True)
        await self.Set(CONTROL + "mode/enabled?", True)
        await self.WaitFor(ROBOT + "enabled", True, "enabled")
        print(f"teleoperated: driving forward at {speed:g} for {seconds:g} s", flush=True)
        await self.SetStick(speed)
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while True:
            left = end - loop.time()
            await asyncio.sleep(min(1.0, max(0.0, left)))
            if self.m_client.closed is not None:
                raise DriveError(self.m_client.closed)
            seen = self.m_client.get(ROBOT_AXES)
            if seen != Stick(speed) or self.m_client.get(ROBOT + "enabled") is not True:
                raise DriveError(f"the robot program stopped seeing the drive: axes {seen!r}, "
                                 f"enabled {self.m_client.get(ROBOT + 'enabled')!r}")
            match_time = self.m_client.get(ROBOT + "match_time")
            print(f"teleoperated: match time {match_time / 1000:6.1f} s, axis 1 at "
                  f"{seen[FORWARD_AXIS]:g}: speed {-seen[FORWARD_AXIS]:g}", flush=True)
            if left <= 1.0:
                break
        await self.SetStick(0.0)
        await self.Set(CONTROL + "mode/enabled?", False)
        await self.WaitFor(ROBOT + "enabled", False, "disabled")
        print("drive over: stick released, robot disabled", flush=True)

    async def Stop(self):
        """Releases the stick and disables the robot; true once the robot program is seen
        disabled."""
        try:
            await self.m_client.set(JOYSTICK + "axes", Stick(0.0), "double[]")
            await self.m_client.set(CONTROL + "mode/enabled?", False)
            await self.m_client.wait_for(ROBOT + "enabled", False, self.m_followTimeout)
            return True
        except (korvo_client.KorvoError, TimeoutError):
            return False


async def Run(args, outcome):
    client = await script.connect(args.url, max(args.follow_timeout, 10), DriveError)
    drive = Drive(client, args.follow_timeout)
    try:
        await drive.Run(args.drive, args.speed)
    finally:
        # Release and disable whatever happened, while the connection still stands.
        outcome["disabled"] = await drive.Stop()
        with contextlib.suppress(korvo_client.KorvoError):
            await client.close()


def main(argv):
    args = ParseArguments(argv)
    outcome = {}  # "disabled": whether the robot was seen disabled at the end
    status = script.run(Run(args, outcome), DriveError, "the drive is not finished")
    if outcome.get("disabled") is False:
        print("warning: could not confirm that the robot is disabled", file=sys.stderr)
        status = 1
    elif status != 0 and outcome.get("disabled"):
        print("stick released, robot disabled", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
