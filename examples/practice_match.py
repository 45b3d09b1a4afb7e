#!/usr/bin/python3
"""Runs a practice match on a running halsim-host and checks that the robot program follows.

The host's practice match (its extension, loaded by scripts/run) keeps the time: this script
sets the periods, writes "start" into /sim/MATCH/command and then only watches. For each
phase it checks, from what the host publishes under /halsim/ds/, that the robot program sees
what the phase means: autonomous and enabled, then disabled for the pause, then
teleoperated and enabled, then disabled once the match is done. On a failure or Ctrl-C it
writes "abort", which leaves the robot disabled; killed, stopped or cut off, it leaves that to
the host (its last will).

Exit status: 0 when the match ran and the robot program followed every phase, 1 when it did
not follow, the match was refused or aborted, or the connection failed, 2 for bad usage.
"""

import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "simulation" / "korvo"
                       / "python"))
import korvo_client  # noqa: E402
from korvo_client import script  # noqa: E402

MATCH = script.MATCH
ROBOT = script.ROBOT
# What the robot program sees in each phase: (autonomous, enabled).
EXPECTED = {
    "autonomous": (True, True),
    "pause": (True, False),
    "teleoperated": (False, True),
    "done": (False, False),
}


class MatchError(Exception):
    """The match failed; the message says why."""


def period(text):
    # The practice match takes periods of an hour at the most.
    return script.seconds(text, most=3600)


def parse_arguments(argv):
    parser = script.argument_parser(
        "Run the host's practice match (autonomous, a pause, teleoperated) and "
        "check that the robot program follows each phase.")
    parser.add_argument("--auto", type=period, default=15.0, metavar="SECONDS",
                        help="autonomous period (default: %(default)s)")
    parser.add_argument("--pause", type=period, default=1.0, metavar="SECONDS",
                        help="disabled between the periods (default: %(default)s)")
    parser.add_argument("--teleop", type=period, default=135.0, metavar="SECONDS",
                        help="teleoperated period (default: %(default)s)")
    parser.add_argument("--follow-timeout", type=period, default=3.0, metavar="SECONDS",
                        help="how long the host may take to answer and the robot program "
                        "to follow the end of the match (default: %(default)s)")
    return script.parse_arguments(parser, argv)


def robot_sees(client):
    """(autonomous, enabled) as the robot program publishes them, or None."""
    autonomous, enabled = client.get(ROBOT + "autonomous"), client.get(ROBOT + "enabled")
    if not isinstance(autonomous, bool) or not isinstance(enabled, bool):
        return None
    return (autonomous, enabled)


def describe(seen):
    if seen is None:
        return "nothing under " + ROBOT
    autonomous, enabled = seen
    return (("autonomous" if autonomous else "teleoperated") + ", " +
            ("enabled" if enabled else "disabled"))


async def start_match(client, args, sending):
    """Writes the periods and "start"; returns once the match runs. Calls `sending()` just
    before the start goes: the match may run, and enable the robot, before its answer."""
    for name, seconds in (("auto_s", args.auto), ("pause_s", args.pause),
                          ("teleop_s", args.teleop)):
        await client.set(MATCH + name, float(seconds))
    sending()
    # The answer comes once the sequencer has taken the command, after the phase it starts;
    # a refused start raises with the host's reason.
    try:
        await client.set(MATCH + "command", "start")
    except korvo_client.WrittenBackError as error:
        raise MatchError(f"the host refused the match: {error.reason or error}") from None


class Follower:
    """Follows the phases as they arrive: checks that the robot program sees each one while
    it lasts, and prints the countdown."""

    def __init__(self, client):
        self._client = client
        self._phase = None
        self._confirmed = False
        self._countdown = None
        self.error = None

    def step(self):
        """Looks at the entries; true once the match is over, or has failed."""
        phase = self._client.get(MATCH + "phase")
        seen = robot_sees(self._client)
        if phase == "aborted":
            self.error = f"the match was aborted: {self._client.get(MATCH + 'message')}"
            return True
        if phase != self._phase:
            if self._phase is not None and not self._confirmed:
                self.error = (f"the robot program did not follow {self._phase}: it saw "
                              f"{describe(seen)}")
                return True
            self._phase, self._confirmed, self._countdown = phase, False, None
        if not self._confirmed and seen == EXPECTED.get(phase):
            self._confirmed = True
            print(f"{phase}: the robot program sees {describe(seen)}", flush=True)
            if phase == "done":
                return True
        remaining = self._client.get(MATCH + "remaining_s")
        if phase != "done" and isinstance(remaining, float) and math.isfinite(remaining):
            countdown = math.ceil(remaining)
            if countdown != self._countdown:
                print(f"{phase}: {countdown} s left", flush=True)
                self._countdown = countdown
        return False

    def describe(self):
        return (f"the match did not finish in time: phase {self._phase}, the robot program "
                f"sees {describe(robot_sees(self._client))}")


async def follow(client, args):
    """Checks every phase until the match is done and the robot program sees it disabled."""
    follower = Follower(client)
    timeout = args.auto + args.pause + args.teleop + args.follow_timeout
    try:
        await client.wait_until(follower.step, timeout, follower.describe)
    except TimeoutError as error:
        raise MatchError(str(error)) from None
    if follower.error:
        raise MatchError(follower.error)


class PracticeMatch:
    """The host's match, started and followed; aborted if it was left running."""

    def __init__(self, args):
        self._args = args
        self._started = False

    async def run(self, client):
        try:
            if client.get(MATCH + "phase") is None:
                raise MatchError(f"the host runs no practice match: nothing under {MATCH}")
            try:
                # Counted as started from the sending on, so that a Ctrl-C while the start
                # is answered aborts the match that it may have begun.
                await start_match(client, self._args, self._sending)
            except MatchError:
                self._started = False  # refused: no match runs
                raise
            await follow(client, self._args)
            print("match done: the robot program followed every phase", flush=True)
        except korvo_client.KorvoError as error:
            raise MatchError(str(error)) from None

    def _sending(self):
        self._started = True

    async def abort(self, client):
        """Aborts a match left running, which disables the robot; true once the host shows
        it aborted, None when no match was left running."""
        if not self._started or client.get(MATCH + "phase") in ("done", "aborted"):
            return None
        try:
            # Refused only if the match ended meanwhile, or never began, which is as good.
            await client.set(MATCH + "command", "abort", check=False)
            # The answer comes after the phase the command leaves: still idle, no match ran
            # (the start was interrupted before it went).
            if client.get(MATCH + "phase") == "idle":
                return None
            await client.wait_until(lambda: client.get(MATCH + "phase") in ("aborted", "done"),
                                    3)
            return True
        except (korvo_client.KorvoError, TimeoutError):
            return False


def main(argv):
    args = parse_arguments(argv)
    match = PracticeMatch(args)
    return script.run_safely(args.url, 10, MatchError, match.run, match.abort,
                             unfinished="the match is not finished",
                             made_safe="match aborted: robot disabled",
                             unconfirmed="the match was aborted",
                             # Killed or cut off, the script leaves no match running: a
                             # disable alone changes nothing during the pause, and the
                             # match would enable the robot again for teleoperated.
                             will={MATCH + "command": "abort", script.ENABLED: False})


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
