#!/usr/bin/python3
"""Plays a match against a running halsim-host over its WebSocket.

Autonomous enabled for a while, disabled for a moment, then teleoperated enabled. Prints the
match time as it goes and checks, from what the host publishes under /halsim/ds/, that the
robot program follows every step. The robot is disabled at the end, on a failure and on
Ctrl-C, and by the host (the script's last will) when the script is killed, stopped or cut off.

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

MODE = script.MODE
ROBOT = script.ROBOT


class MatchError(Exception):
    """The match cannot go on; the message says why."""


def parse_arguments(argv):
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
        self._client = client
        self._follow_timeout = follow_timeout

    def robot(self, name):
        return self._client.get(ROBOT + name)

    def describe(self):
        if not self._client.entries(ROBOT):
            return f"it publishes nothing under {ROBOT}"
        mode = ("autonomous" if self.robot("autonomous") else
                "test" if self.robot("test") else "teleoperated")
        state = "enabled" if self.robot("enabled") else "disabled"
        if self.robot("estop"):
            state += ", e-stopped"
        return f"it sees {mode}, {state}"

    def sees(self, mode, enabled):
        return (self.robot("enabled") is enabled and
                self.robot("autonomous") is (mode == "autonomous") and
                self.robot("test") is (mode == "test") and
                self.robot("estop") is False)

    async def set(self, name, value):
        try:
            await self._client.set(MODE + name, value)
        except korvo_client.KorvoError as error:
            raise MatchError(str(error)) from None

    async def wait_for(self, mode, enabled):
        """Waits until the robot program sees `mode`, enabled or not."""
        wanted = f"{mode}, {'enabled' if enabled else 'disabled'}"
        try:
            await self._client.wait_until(
                lambda: self.sees(mode, enabled), self._follow_timeout,
                lambda: f"the robot program did not follow: expected {wanted}, "
                f"but after {self._follow_timeout:g} s {self.describe()}")
        except (korvo_client.KorvoError, TimeoutError) as error:
            raise MatchError(str(error)) from None

    def match_time(self):
        value = self.robot("match_time")
        return value / 1000 if isinstance(value, (int, float)) else math.nan

    async def period(self, mode, seconds):
        """Holds `mode` enabled for `seconds`, printing the match time every second."""
        print(f"{mode}: enabling for {seconds:g} s", flush=True)
        await self.set("teleop?" if mode == "teleoperated" else "auto?", True)
        await self.wait_for(mode, False)
        await self.set("enabled?", True)
        await self.wait_for(mode, True)
        async for _ in script.every_second(self._client, seconds, MatchError):
            if not self.sees(mode, True):
                raise MatchError(f"the robot program left {mode} enabled: {self.describe()}")
            print(f"{mode}: match time {self.match_time():6.1f} s", flush=True)

    async def disable(self, mode):
        await self.set("enabled?", False)
        await self.wait_for(mode, False)

    async def stop(self):
        """Disables the robot; true once the robot program is seen disabled."""
        try:
            await self._client.set(MODE + "enabled?", False)
            await self._client.wait_for(ROBOT + "enabled", False, self._follow_timeout)
            return True
        except (korvo_client.KorvoError, TimeoutError):
            return False

    async def play(self, auto, pause, teleop):
        if self._client.get(MODE + "estop?") or self.robot("estop"):
            raise MatchError("the robot is emergency-stopped; clear the e-stop first")
        await self.period("autonomous", auto)
        await self.disable("autonomous")
        print(f"disabled for {pause:g} s", flush=True)
        await asyncio.sleep(pause)
        await self.period("teleoperated", teleop)
        await self.disable("teleoperated")
        print("match over: robot disabled", flush=True)


def main(argv):
    args = parse_arguments(argv)
    return script.run_safely(
        args.url, max(args.follow_timeout, 10), MatchError,
        lambda client: Match(client, args.follow_timeout).play(args.auto, args.pause, args.teleop),
        lambda client: Match(client, args.follow_timeout).stop(),
        unfinished="the match is not finished", made_safe="robot disabled",
        unconfirmed="the robot is disabled", will={script.ENABLED: False})


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
