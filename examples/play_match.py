#!/usr/bin/python3
"""Plays a match against a running halsim-host over its WebSocket.

Autonomous enabled for a while, disabled for a moment, then teleoperated enabled. Prints the
match time as it goes and checks, from what the host publishes under /halsim/ds/, that the
robot program follows every step. The robot is disabled at the end, on a failure and on
Ctrl-C.

Exit status: 0 when the match was played, 1 when the robot program did not follow, the
connection failed or the match was interrupted, 2 for bad usage.
"""

import argparse
import asyncio
import json
import math
import signal
import sys

import websockets

CONTROL = "/sim/DS_CONTROL/mode/"
ROBOT = "/halsim/ds/"
NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


class MatchError(Exception):
    """The match cannot go on; the message says why."""


def Seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"seconds must be 0 or more: {text!r}")
    return value


def ParseArguments(argv):
    parser = argparse.ArgumentParser(
        description="Play a match against a running halsim-host: autonomous, a pause, "
        "then teleoperated, checking that the robot program follows.")
    parser.add_argument("--url", default="ws://127.0.0.1:7355/ws",
                        help="the host's WebSocket (default: %(default)s)")
    parser.add_argument("--auto", type=Seconds, default=15.0, metavar="SECONDS",
                        help="autonomous period, enabled (default: %(default)s)")
    parser.add_argument("--pause", type=Seconds, default=2.0, metavar="SECONDS",
                        help="disabled between the periods (default: %(default)s)")
    parser.add_argument("--teleop", type=Seconds, default=135.0, metavar="SECONDS",
                        help="teleoperated period, enabled (default: %(default)s)")
    parser.add_argument("--follow-timeout", type=Seconds, default=3.0, metavar="SECONDS",
                        help="how long the robot program may take to follow a step "
                        "(default: %(default)s)")
    args = parser.parse_args(argv)
    if not args.url.startswith(("ws://", "wss://")):
        parser.error(f"--url must start with ws:// or wss://, not {args.url!r}")
    return args


def Decode(entry):
    value = entry.get("value")
    if entry.get("type") == "double" and isinstance(value, str):
        return NON_FINITE.get(value, math.nan)
    return value


class Match:
    def __init__(self, socket, follow_timeout):
        self.m_socket = socket
        self.m_followTimeout = follow_timeout
        self.m_entries = {}
        self.m_changed = asyncio.Event()
        self.m_closed = None  # why the reader stopped, once it has

    async def Read(self):
        try:
            async for text in self.m_socket:
                message = json.loads(text)
                if message.get("op") in ("snapshot", "update"):
                    for entry in message.get("entries", []):
                        self.m_entries[entry["key"]] = Decode(entry)
                elif message.get("op") == "error":
                    self.m_closed = f"the host refused a write: {message.get('message')}"
                    return
                self.m_changed.set()
            self.m_closed = "the host closed the connection"
        except (websockets.ConnectionClosed, OSError) as error:
            self.m_closed = f"the connection to the host was lost: {error}"
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            self.m_closed = f"the host sent a message that is not understood: {error}"
        finally:
            self.m_changed.set()

    def Robot(self, name):
        return self.m_entries.get(ROBOT + name)

    def Describe(self):
        if not any(key.startswith(ROBOT) for key in self.m_entries):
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

    def CheckOpen(self):
        if self.m_closed is not None:
            raise MatchError(self.m_closed)

    async def Set(self, name, value):
        self.CheckOpen()
        await self.m_socket.send(json.dumps({"op": "set", "key": CONTROL + name, "value": value}))

    async def WaitFor(self, mode, enabled):
        """Waits until the robot program sees `mode`, enabled or not."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.m_followTimeout
        while not self.Sees(mode, enabled):
            self.CheckOpen()
            left = deadline - loop.time()
            if left <= 0:
                wanted = f"{mode}, {'enabled' if enabled else 'disabled'}"
                raise MatchError(f"the robot program did not follow: expected {wanted}, "
                                 f"but after {self.m_followTimeout:g} s {self.Describe()}")
            self.m_changed.clear()
            try:
                await asyncio.wait_for(self.m_changed.wait(), left)
            except asyncio.TimeoutError:
                pass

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
            self.CheckOpen()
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
        if self.m_closed is not None:
            return False
        try:
            await self.m_socket.send(json.dumps(
                {"op": "set", "key": CONTROL + "enabled?", "value": False}))
        except websockets.ConnectionClosed:
            return False
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.m_followTimeout
        while self.Robot("enabled") is not False and self.m_closed is None:
            left = deadline - loop.time()
            if left <= 0:
                return False
            self.m_changed.clear()
            try:
                await asyncio.wait_for(self.m_changed.wait(), left)
            except asyncio.TimeoutError:
                pass
        return self.Robot("enabled") is False

    async def Play(self, auto, pause, teleop):
        await self.WaitForSnapshot()
        if self.m_entries.get(CONTROL + "estop?") or self.Robot("estop"):
            raise MatchError("the robot is emergency-stopped; clear the e-stop first")
        await self.Period("autonomous", auto)
        await self.Disable("autonomous")
        print(f"disabled for {pause:g} s", flush=True)
        await asyncio.sleep(pause)
        await self.Period("teleoperated", teleop)
        await self.Disable("teleoperated")
        print("match over: robot disabled", flush=True)

    async def WaitForSnapshot(self):
        try:
            await asyncio.wait_for(self.m_changed.wait(), self.m_followTimeout)
        except asyncio.TimeoutError:
            raise MatchError("the host sent no snapshot") from None
        self.CheckOpen()


async def Run(args, outcome):
    try:
        socket = await websockets.connect(args.url, open_timeout=10, close_timeout=2,
                                          max_size=4 * 1024 * 1024)
    except (OSError, websockets.InvalidURI, websockets.InvalidHandshake,
            asyncio.TimeoutError) as error:
        raise MatchError(f"cannot connect to {args.url}: {error}") from None
    print(f"connected to {args.url}", flush=True)
    match = Match(socket, args.follow_timeout)
    reader = asyncio.create_task(match.Read())
    try:
        await match.Play(args.auto, args.pause, args.teleop)
    finally:
        # Disable whatever happened, while the connection still stands.
        outcome["disabled"] = await match.Stop()
        reader.cancel()
        await socket.close()


def main(argv):
    args = ParseArguments(argv)
    loop = asyncio.new_event_loop()
    outcome = {}  # "disabled": whether the robot was seen disabled at the end
    task = loop.create_task(Run(args, outcome))
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, task.cancel)
    try:
        loop.run_until_complete(task)
        status = 0
    except MatchError as error:
        print(f"error: {error}", file=sys.stderr)
        status = 1
    except asyncio.CancelledError:
        print("error: interrupted, the match is not finished", file=sys.stderr)
        status = 1
    finally:
        loop.close()
    if outcome.get("disabled") is False:
        print("warning: could not confirm that the robot is disabled", file=sys.stderr)
        status = 1
    elif status != 0 and outcome.get("disabled"):
        print("robot disabled", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
