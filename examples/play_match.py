#!/usr/bin/python3
"""Plays a match against a running halsim-host over its WebSocket.

Autonomous enabled for a while, disabled for a moment, then teleoperated enabled. Prints the
match time as it goes and checks, from what the host publishes under /halsim/ds/, that the
robot program follows every step. The robot is disabled at the end, on a failure and on
Ctrl-C.

Exit status: 0 when the match was played, 1 when the robot program did not follow, the
connection failed or the match was interrupted, 2 for bad usage.
"""

import asyncio
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "simulation" / "korvo"
                       / "python"))
import korvo_client  # noqa: E402
from korvo_client import script  # noqa: E402

CONTROL = "/sim/DS_CONTROL/mode/"
ROBOT = "/halsim/ds/"


class MatchError(Exception):
    """The match cannot go on; the message says why."""


def ParseArguments(argv):
    parser = script.argument_parser(
        "Play a match against a running halsim-host: autonomous, a pause, "
        "then teleoperated, checking that the robot program follows.")
    parser.add_argument("--auto", type=script.seconds, default=15.0, metavar="SECONDS",
                        help="autonomous period, enabled (default: %(default)s)")
    parser.add_argument("--pause", type=script.seconds, default=2.0, metavar="SECONDS",
                        help="disabled between the periods (default: %(default)s)")
    parser.add_argument("--teleop", type=script.seconds, default=135.0, metavar="SECONDS",
                        help="teleoperated period, enabled (default: %(default)s)")
    parser.add_argument("--follow-timeout", type=script.seconds, default=3.0, metavar="SECONDS",
                        help="how long the robot program may take to follow a step "
                        "(default: %(default)s)")
    return script.parse_arguments(parser, argv)


class Match:
    def __init__(self, client, follow_timeout):
        self.m_client = client
        self.m_followTimeout = follow_timeout

    def Robot(self, name):
        return self.m_client.get(ROBOT + name)

    def Describe(self):
        if not self.m_client.entries(ROBOT):
            return f"it publishes nothing under {ROBOT}"
        mode = ("autonomous" if self.Robot("autonomous") else
                "test" if self.Robot("test") else "teleoperated")
        state = "enabled" if self.Robot("enabled") else "disabled"
        if self.Robot("estop"):
            state += ", e-stopped"
        return f"it sees {mode}, {state}"

    def Sees(self, mode, enabled):
        return (self.Robot("enabled") is enabled and
                self.Robot("autonomous") is (mode == "autonomous") and
                self.Robot("test") is (mode == "test") and
                self.Robot("estop") is False)

    async def Set(self, name, value):
        try:
            await self.m_client.set(CONTROL + name, value)
        except korvo_client.KorvoError as error:
            raise MatchError(str(error)) from None

    async def WaitFor(self, mode, enabled):
        """Waits until the robot program sees `mode`, enabled or not."""
        wanted = f"{mode}, {'enabled' if enabled else 'disabled'}"
        try:
            await self.m_client.wait_until(
                lambda: self.Sees(mode, enabled), self.m_followTimeout,
                lambda: f"the robot program did not follow: expected {wanted}, "
                f"but after {self.m_followTimeout:g} s {self.Describe()}")
        except (korvo_client.KorvoError, TimeoutError) as error:
            raise MatchError(str(error)) from None

    def MatchTime(self):
        value = self.Robot("match_time")
        return value / 1000 if isinstance(value, (int, float)) else math.nan

    async def Period(self, mode, seconds):
        """Holds `mode` enabled for `seconds`, printing the match time every second."""
        print(f"{mode}: enabling for {seconds:g} s", flush=True)
        await self.Set("teleop?" if mode == "teleoperated" else "auto?", True)
        await self.WaitFor(mode, False)
        await self.Set("enabled?", True)
        await self.WaitFor(mode, True)
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while True:
            left = end - loop.time()
            await asyncio.sleep(min(1.0, max(0.0, left)))
            if self.m_client.closed is not None:
                raise MatchError(self.m_client.closed)
            if not self.Sees(mode, True):
                raise MatchError(f"the robot program left {mode} enabled: {self.Describe()}")
            print(f"{mode}: match time {self.MatchTime():6.1f} s", flush=True)
            if left <= 1.0:
                break

    async def Disable(self, mode):
        await self.Set("enabled?", False)
        await self.WaitFor(mode, False)

    async def Stop(self):
        """Disables the robot; true once the robot program is seen disabled."""
        try:
            await self.m_client.set(CONTROL + "enabled?", False)
            await self.m_client.wait_for(ROBOT + "enabled", False, self.m_followTimeout)
            return True
        except (korvo_client.KorvoError, TimeoutError):
            return False

    async def Play(self, auto, pause, teleop):
        if self.m_client.get(CONTROL + "estop?") or self.Robot("estop"):
            raise MatchError("the robot is emergency-stopped; clear the e-stop first")
        await self.Period("autonomous", auto)
        await self.Disable("autonomous")
        print(f"disabled for {pause:g} s", flush=True)
        await asyncio.sleep(pause)
        await self.Period("teleoperated", teleop)
        await self.Disable("teleoperated")
        print("match over: robot disabled", flush=True)


async def Run(args, outcome):
    client = await script.connect(args.url, max(args.follow_timeout, 10), MatchError)
    match = Match(client, args.follow_timeout)
    try:
        await match.Play(args.auto, args.pause, args.teleop)
    finally:
        # Disable whatever happened, while the connection still stands.
        outcome["disabled"] = await match.Stop()
        await client.close()


def main(argv):
    args = ParseArguments(argv)
    outcome = {}  # "disabled": whether the robot was seen disabled at the end
    status = script.run(Run(args, outcome), MatchError, "the match is not finished")
    if outcome.get("disabled") is False:
        print("warning: could not confirm that the robot is disabled", file=sys.stderr)
        status = 1
    elif status != 0 and outcome.get("disabled"):
        print("robot disabled", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
