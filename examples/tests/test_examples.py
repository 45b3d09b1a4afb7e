#!/usr/bin/python3
"""The examples against a real host on a free loopback port, with short durations.

HALSIM_HOST names the robot program to run them against (halsim-host, or another program
on the host library such as the example robot), DS_EXTENSION the driver-station extension,
MATCH_EXTENSION the practice match and KORVO the korvo command line.
"""

import asyncio
import contextlib
import os
import re
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(EXAMPLES.parent / "simulation" / "korvo" / "python"))

import korvo_client  # noqa: E402
from korvo_client import testing  # noqa: E402

PLAY_MATCH = EXAMPLES / "play_match.py"
TELEOP = EXAMPLES / "teleop.py"
SHELL_EXAMPLE = EXAMPLES / "drive_with_korvo.sh"
PRACTICE_MATCH = EXAMPLES / "practice_match.py"
PRACTICE_MATCH_SHELL = EXAMPLES / "practice_match.sh"
PYTHON = "/usr/bin/python3"
README = EXAMPLES.parent / "README.md"


class Host(testing.Host):
    """The robot program, with or without the extension, stopped on exit."""

    def __init__(self, with_extension=True, extra_extensions=()):
        extensions = [os.environ["DS_EXTENSION"]] if with_extension else []
        super().__init__(os.environ["HALSIM_HOST"],
                         extensions=extensions + list(extra_extensions),
                         args=[] if with_extension else ["--no-default-extensions"])

    def Entries(self):
        return self.entries()

    def Set(self, key, value):
        with korvo_client.BlockingClient(self.url) as client:
            client.set(key, value)

    def WaitFor(self, key, value, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.Entries().get(key) == value:
                return
            time.sleep(0.05)
        raise AssertionError(f"{key} is {self.Entries().get(key)!r}, expected {value!r}")


def RunExample(script, *args):
    """Runs a Python example to its end, its output captured."""
    return subprocess.run([PYTHON, str(script), *args], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def Started(command, **options):
    """A program run in the background with its output piped, killed on exit if it still
    runs."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, **options)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


class PlayMatchTest(unittest.TestCase):
    def test_plays_a_whole_match(self):
        with Host() as host:
            result = RunExample(PLAY_MATCH, "--url", host.url, "--auto", "1.5", "--pause", "0.3",
                                "--teleop", "1.5")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            lines = result.stdout.splitlines()
            self.assertTrue(any(l.startswith("autonomous: match time") for l in lines), lines)
            self.assertTrue(any(l.startswith("teleoperated: match time") for l in lines), lines)
            self.assertIn("match over: robot disabled", lines)
            entries = host.Entries()
            self.assertIs(entries["/halsim/ds/enabled"], False)
            self.assertIs(entries["/halsim/ds/autonomous"], False)
            self.assertGreater(entries["/halsim/ds/match_time"], 0)

    def test_fails_when_the_robot_program_does_not_follow(self):
        with Host(with_extension=False) as host:
            result = RunExample(PLAY_MATCH, "--url", host.url, "--auto", "1", "--teleop", "1",
                                "--follow-timeout", "1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("the robot program did not follow", result.stderr)

    def test_refuses_to_start_while_e_stopped(self):
        with Host() as host:
            host.Set("/sim/DS_CONTROL/mode/estop?", True)
            host.WaitFor("/halsim/ds/estop", True)
            result = RunExample(PLAY_MATCH, "--url", host.url, "--auto", "1", "--teleop", "1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("emergency-stopped", result.stderr)
            self.assertIs(host.Entries()["/halsim/ds/enabled"], False)

    def test_ctrl_c_disables_the_robot(self):
        with Host() as host:
            with Started([PYTHON, str(PLAY_MATCH), "--url", host.url, "--auto", "60"]) as process:
                for line in process.stdout:
                    if "match time" in line:
                        break
                host.WaitFor("/halsim/ds/enabled", True)
                process.send_signal(signal.SIGINT)
                _, stderr = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 1, stderr)
            self.assertIn("interrupted", stderr)
            self.assertIn("robot disabled", stderr)
            self.assertIs(host.Entries()["/halsim/ds/enabled"], False)

    def test_connection_and_usage_errors(self):
        cases = [
            (["--url", f"ws://127.0.0.1:{testing.free_port()}/ws"], 1, "cannot connect"),
            (["--url", "http://127.0.0.1:7355/"], 2, "must start with ws://"),
            (["--auto", "-1"], 2, "seconds must be 0 or more"),
            (["--teleop", "soon"], 2, "not a number of seconds"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = RunExample(PLAY_MATCH, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)


class TeleopTest(unittest.TestCase):
    def test_drives_forward_and_the_robot_program_sees_the_stick(self):
        with Host() as host:
            result = RunExample(TELEOP, "--url", host.url, "--drive", "1.2", "--speed", "0.5")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            lines = result.stdout.splitlines()
            driving = [l for l in lines if "match time" in l]
            self.assertTrue(driving, lines)
            self.assertTrue(all(l.endswith("axis 1 at -0.5: speed 0.5") for l in driving), lines)
            self.assertIn("drive over: stick released, robot disabled", lines)
            entries = host.Entries()
            self.assertEqual(entries["/halsim/ds/joystick/0/axes"], [0.0] * 6)
            self.assertEqual(entries["/halsim/ds/joystick/0/name"], "scripted teleop")
            self.assertIs(entries["/halsim/ds/enabled"], False)
            self.assertIs(entries["/halsim/ds/autonomous"], False)

    def test_fails_when_the_robot_program_does_not_see_the_stick(self):
        with Host(with_extension=False) as host:
            result = RunExample(TELEOP, "--url", host.url, "--drive", "1", "--follow-timeout", "1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("the robot program did not follow", result.stderr)

    def test_ctrl_c_releases_the_stick_and_disables_the_robot(self):
        with Host() as host:
            with Started([PYTHON, str(TELEOP), "--url", host.url, "--drive", "60"]) as process:
                for line in process.stdout:
                    if "match time" in line:
                        break
                process.send_signal(signal.SIGINT)
                _, stderr = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 1, stderr)
            self.assertIn("interrupted", stderr)
            self.assertIn("stick released, robot disabled", stderr)
            host.WaitFor("/halsim/ds/joystick/0/axes", [0.0] * 6)
            self.assertIs(host.Entries()["/halsim/ds/enabled"], False)

    def test_usage_errors(self):
        cases = [
            (["--speed", "2"], "the speed is an axis value"),
            (["--drive", "-1"], "seconds must be 0 or more"),
            (["--url", "http://127.0.0.1:7355/"], "must start with ws://"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = RunExample(TELEOP, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)


class KorvoExampleTest(unittest.TestCase):
    def Drive(self, host=None, **settings):
        environment = dict(os.environ, **{"AUTO_SECONDS": "1", "TELEOP_SECONDS": "1", **settings})
        if host is not None:
            environment["KORVO_CONNECT"] = f"127.0.0.1:{host.port}"
        # From another directory, so that nothing depends on where it is run from.
        with tempfile.TemporaryDirectory() as elsewhere:
            return subprocess.run(["bash", str(SHELL_EXAMPLE)], cwd=elsewhere, env=environment,
                                  capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)

    def test_drives_a_short_match(self):
        with Host() as host:
            result = self.Drive(host)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            lines = result.stdout.splitlines()
            self.assertIn("/sim/DS_CONTROL/timing_hz\tdouble\t50", lines)
            # What the script claims, in order, and what the watcher saw between the claims.
            claims = []
            for period in ("autonomous", "teleoperated"):
                found = [i for i, line in enumerate(lines)
                         if re.fullmatch(rf"{period} over at match time [0-9.]+ ms", line)]
                self.assertEqual(len(found), 1, result.stdout)
                claims.append(found[0])
                self.assertGreaterEqual(float(lines[found[0]].split()[-2]), 1000)
            claims.append(lines.index("match over: robot disabled"))
            self.assertEqual(claims, sorted(claims), result.stdout)
            autonomous_on = lines.index("/halsim/ds/autonomous\tboolean\ttrue")
            autonomous_off = lines.index("/halsim/ds/autonomous\tboolean\tfalse",
                                         autonomous_on)
            self.assertLess(autonomous_on, claims[0])
            self.assertLess(claims[0], autonomous_off)
            self.assertLess(autonomous_off, claims[1])
            entries = host.Entries()
            self.assertIs(entries["/halsim/ds/enabled"], False)
            self.assertIs(entries["/halsim/ds/autonomous"], False)

    def test_each_match_counts_from_its_own_start(self):
        # The first match leaves the clock at 3 s or more, past the second's autonomous goal:
        # the second must not take that for its own time.
        with Host() as host:
            for match in range(2):
                with self.subTest(match=match):
                    result = self.Drive(host, AUTO_SECONDS="1", TELEOP_SECONDS="3")
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    times = {}
                    for line in result.stdout.splitlines():
                        found = re.fullmatch(r"(\w+) over at match time ([0-9.]+) ms", line)
                        if found:
                            times[found[1]] = float(found[2])
                    self.assertGreaterEqual(times["autonomous"], 1000, result.stdout)
                    self.assertLess(times["autonomous"], 3000, result.stdout)
                    self.assertGreaterEqual(times["teleoperated"], 3000, result.stdout)

    def test_fails_when_the_match_clock_stops(self):
        # E-stopped by someone else during autonomous, the clock stops short of its goal.
        with Host() as host, tempfile.TemporaryDirectory() as elsewhere:
            environment = dict(os.environ, AUTO_SECONDS="8", TELEOP_SECONDS="1",
                               FOLLOW_TIMEOUT="1", KORVO_CONNECT=f"127.0.0.1:{host.port}")
            with Started(["bash", str(SHELL_EXAMPLE)], cwd=elsewhere,
                         env=environment) as script:
                host.WaitFor("/halsim/ds/enabled", True)
                # Two seconds into autonomous, the script has long seen the robot enabled and
                # waits for the goal; an e-stop before its wait began would fail that instead.
                deadline = time.monotonic() + 20
                while (host.Entries().get("/halsim/ds/match_time", 0) < 2000
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                host.Set("/sim/DS_CONTROL/mode/estop?", True)
                stdout, stderr = script.communicate(timeout=60)
            self.assertEqual(script.returncode, 1, stdout + stderr)
            self.assertIn("waiting for /halsim/ds/match_time >= 8000", stderr)
            self.assertNotIn("over at match time", stdout)

    def test_stops_when_the_rules_keep_the_robot_disabled(self):
        with Host() as host:
            host.Set("/sim/DS_CONTROL/mode/estop?", True)
            host.WaitFor("/halsim/ds/estop", True)
            result = self.Drive(host)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("/sim/DS_CONTROL/mode/enabled? = false (written back)",
                          result.stdout.splitlines())
            self.assertNotIn("over at match time", result.stdout)
            self.assertIs(host.Entries()["/halsim/ds/enabled"], False)

    def test_fails_when_the_robot_program_does_not_follow(self):
        with Host(with_extension=False) as host:
            result = self.Drive(host, FOLLOW_TIMEOUT="1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("timed out after 1 s waiting for /halsim/ds/autonomous = true",
                          result.stderr)

    def test_usage_and_connection_errors(self):
        cases = [
            ({"AUTO_SECONDS": "1.5"}, 2, "AUTO_SECONDS must be a whole number"),
            ({"FOLLOW_TIMEOUT": "0"}, 2, "FOLLOW_TIMEOUT must be a whole number"),
            ({"KORVO_CONNECT": f"127.0.0.1:{testing.free_port()}"}, 1, "cannot connect"),
        ]
        for settings, status, message in cases:
            with self.subTest(settings=settings):
                result = self.Drive(**settings)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)


class PracticeMatchExampleTest(unittest.TestCase):
    """examples/practice_match.py against a host with the practice match beside the bridge."""

    def MatchHost(self):
        return Host(extra_extensions=[os.environ["MATCH_EXTENSION"]])

    def test_runs_a_short_match_and_checks_each_phase(self):
        with self.MatchHost() as host:
            result = RunExample(PRACTICE_MATCH, "--url", host.url, "--auto", "1", "--pause",
                                "0.5", "--teleop", "1")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            lines = result.stdout.splitlines()
            for line in ("autonomous: the robot program sees autonomous, enabled",
                         "pause: the robot program sees autonomous, disabled",
                         "teleoperated: the robot program sees teleoperated, enabled",
                         "done: the robot program sees teleoperated, disabled",
                         "match done: the robot program followed every phase"):
                self.assertIn(line, lines)
            entries = host.Entries()
            self.assertEqual(entries["/sim/MATCH/phase"], "done")
            self.assertIs(entries["/halsim/ds/enabled"], False)
            # A second match on the same host.
            result = RunExample(PRACTICE_MATCH, "--url", host.url, "--auto", "0.5", "--pause",
                                "0.3", "--teleop", "0.5")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_refused_while_e_stopped(self):
        with self.MatchHost() as host:
            host.Set("/sim/DS_CONTROL/mode/estop?", True)
            host.WaitFor("/halsim/ds/estop", True)
            result = RunExample(PRACTICE_MATCH, "--url", host.url, "--auto", "1", "--teleop", "1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("the host refused the match: start refused: the robot is e-stopped", result.stderr)
            self.assertEqual(host.Entries()["/sim/MATCH/phase"], "idle")

    def test_fails_when_the_match_is_aborted(self):
        with self.MatchHost() as host:
            with Started([PYTHON, str(PRACTICE_MATCH), "--url", host.url,
                          "--auto", "30"]) as process:
                host.WaitFor("/halsim/ds/enabled", True)
                host.Set("/sim/DS_CONTROL/mode/enabled?", False)
                _, stderr = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 1, stderr)
            self.assertIn("the match was aborted: aborted: the robot was disabled by another "
                          "client", stderr)
            self.assertEqual(host.Entries()["/sim/MATCH/phase"], "aborted")

    def test_ctrl_c_aborts_the_match(self):
        with self.MatchHost() as host:
            with Started([PYTHON, str(PRACTICE_MATCH), "--url", host.url,
                          "--auto", "30"]) as process:
                host.WaitFor("/halsim/ds/enabled", True)
                process.send_signal(signal.SIGINT)
                _, stderr = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 1, stderr)
            self.assertIn("match aborted: robot disabled", stderr)
            host.WaitFor("/halsim/ds/enabled", False)
            self.assertEqual(host.Entries()["/sim/MATCH/message"], "aborted by command")

    def RunShell(self, host, address="CONNECT", **durations):
        """Runs the shell example against `host`, named by the variable `address`."""
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("CONNECT", "KORVO_CONNECT")}
        environment.update({address: f"127.0.0.1:{host.port}"}, **durations)
        return subprocess.run(["bash", str(PRACTICE_MATCH_SHELL)], env=environment,
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def test_shell_script_checks_each_phase(self):
        with self.MatchHost() as host:
            result = self.RunShell(host, AUTO_SECONDS="1", PAUSE_SECONDS="1",
                                   TELEOP_SECONDS="1")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout.splitlines(), [
                "autonomous: the robot program sees autonomous, enabled",
                "pause: the robot program sees disabled",
                "teleoperated: the robot program sees teleoperated, enabled",
                "done: match complete, the robot program sees disabled"])
            self.assertIs(host.Entries()["/halsim/ds/enabled"], False)

            host.Set("/sim/DS_CONTROL/mode/estop?", True)
            host.WaitFor("/halsim/ds/estop", True)
            # The host named as korvo itself takes it, KORVO_CONNECT, reaches it as well.
            for address in ("CONNECT", "KORVO_CONNECT"):
                result = self.RunShell(host, address)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("korvo: start refused: the robot is e-stopped", result.stderr)

    def test_without_the_practice_match(self):
        with Host() as host:
            result = RunExample(PRACTICE_MATCH, "--url", host.url, "--follow-timeout", "1")
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("the host runs no practice match", result.stderr)


class LostScriptTest(unittest.TestCase):
    """A Python example that drives the robot and is killed (kill -9) or stopped (Ctrl-Z)
    leaves it to its last will: the robot disabled, what it held let go, and no match left
    running (in the pause a disable alone changes nothing, and the match would enable the
    robot again for teleoperated)."""

    def test_killed_or_stopped_while_driving(self):
        stick = "/halsim/ds/joystick/0/axes"
        cases = [
            ("play_match killed", PLAY_MATCH, ["--auto", "60"], signal.SIGKILL,
             ("/halsim/ds/enabled", True), {"/halsim/ds/enabled": False}),
            ("teleop killed", TELEOP, ["--drive", "60", "--speed", "0.5"], signal.SIGKILL,
             (stick, [0, -0.5, 0, 0, 0, 0]),
             {"/halsim/ds/enabled": False, stick: [0, 0, 0, 0, 0, 0]}),
            ("practice_match killed in the pause", PRACTICE_MATCH,
             ["--auto", "0.2", "--pause", "60"], signal.SIGKILL,
             ("/sim/MATCH/phase", "pause"), {"/sim/MATCH/phase": "aborted"}),
            ("practice_match stopped", PRACTICE_MATCH, ["--auto", "60"], signal.SIGSTOP,
             ("/halsim/ds/enabled", True),
             {"/sim/MATCH/phase": "aborted", "/halsim/ds/enabled": False}),
        ]
        with Host(extra_extensions=[os.environ["MATCH_EXTENSION"]]) as host:
            for name, example, args, number, driving, left in cases:
                with self.subTest(name), Started([PYTHON, str(example), "--url", host.url,
                                                  *args]) as process:
                    host.WaitFor(*driving)
                    process.send_signal(number)
                    for key, value in left.items():
                        host.WaitFor(key, value)
                    self.assertIs(host.Entries()["/sim/DS_CONTROL/mode/enabled?"], False)


@contextlib.contextmanager
def SilentServer():
    """The URL of a WebSocket server on a free loopback port that takes connections and
    never sends a message."""
    loop = asyncio.new_event_loop()

    async def Quiet(websocket):
        await websocket.wait_closed()

    async def Start():
        return await websockets.serve(Quiet, "127.0.0.1", 0)

    server = loop.run_until_complete(Start())
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/ws"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()


class ConnectionTest(unittest.TestCase):
    def test_a_server_that_sends_no_snapshot_is_a_clear_error(self):
        # Each example waits 10 s for the snapshot; they wait side by side.
        with SilentServer() as url, contextlib.ExitStack() as stack:
            examples = {script.name: stack.enter_context(
                Started([PYTHON, str(script), "--url", url]))
                for script in (PLAY_MATCH, TELEOP, PRACTICE_MATCH)}
            for name, process in examples.items():
                with self.subTest(example=name):
                    _, stderr = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, 1, stderr)
                    self.assertEqual(stderr, "error: the server sent no snapshot within 10 s\n")


def ReadmeShellBlock(after):
    """The first shell block of README.md after the text `after`."""
    text = README.read_text()
    start = text.index("```sh\n", text.index(after)) + len("```sh\n")
    return text[start:text.index("```", start)]


class ShellKorvoTest(unittest.TestCase):
    """The shell examples find korvo, or say that they cannot, as an installed copy does."""

    SCRIPTS = (SHELL_EXAMPLE, PRACTICE_MATCH_SHELL, EXAMPLES / "check_match.sh")

    def RunCopy(self, script, directory, **settings):
        # A copy, as installed, with no build tree beside it.
        copy = pathlib.Path(directory, script.name)
        copy.write_bytes(script.read_bytes())
        environment = {"PATH": "/usr/bin:/bin", "ROBOT": "/bin/true", "FOLLOW_TIMEOUT": "1",
                       **settings}
        return subprocess.run(["bash", str(copy)], cwd=directory, env=environment,
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def test_no_korvo_is_a_clear_error(self):
        # The korvo function once called itself for ever, and bash died of a stack overflow.
        for script in self.SCRIPTS:
            for settings in ({}, {"KORVO": "korvo"}):
                with self.subTest(script=script.name, **settings), \
                        tempfile.TemporaryDirectory() as directory:
                    result = self.RunCopy(script, directory, **settings)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn("no korvo command line: put korvo on PATH, or name it in KORVO",
                                  result.stderr)

    def test_korvo_named_by_its_plain_name_runs(self):
        with Host() as host, tempfile.TemporaryDirectory() as directory:
            bin_dir = pathlib.Path(directory, "bin")
            bin_dir.mkdir()
            (bin_dir / "korvo").symlink_to(os.environ["KORVO"])
            result = self.RunCopy(SHELL_EXAMPLE, directory, KORVO="korvo",
                                  PATH=f"{bin_dir}:/usr/bin:/bin", AUTO_SECONDS="1",
                                  TELEOP_SECONDS="1", KORVO_CONNECT=f"127.0.0.1:{host.port}")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("match over: robot disabled", result.stdout.splitlines())


class ReadmeSessionTest(unittest.TestCase):
    def test_the_shell_session_runs_as_a_script(self):
        session = ReadmeShellBlock("Its heart, by hand:")
        with Host() as host, tempfile.TemporaryDirectory() as root:
            # Run from a checkout's root whose build/release/bin holds the korvo under test.
            bin_dir = pathlib.Path(root, "build", "release", "bin")
            bin_dir.mkdir(parents=True)
            (bin_dir / "korvo").symlink_to(os.environ["KORVO"])
            session = session.replace("127.0.0.1:7355", f"127.0.0.1:{host.port}")
            # Three seconds of autonomous, then one: the second match starts from the first's
            # clock, past its goal, and must count from its own start.
            last = float("inf")
            for seconds in (3, 1):
                with self.subTest(seconds=seconds):
                    script = (session.replace("14999", str(seconds * 1000 - 1))
                              .replace("15000", str(seconds * 1000)))
                    result = subprocess.run(["bash", "-c", script], cwd=root,
                                            capture_output=True, text=True, timeout=60,
                                            stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    lines = result.stdout.splitlines()
                    # What the wait for the goal printed, just before the robot is disabled.
                    reached = float(lines[lines.index(
                        "/sim/DS_CONTROL/mode/enabled? = false") - 1])
                    self.assertGreaterEqual(reached, seconds * 1000, result.stdout)
                    self.assertLess(reached, last, result.stdout)
                    last = reached
                    self.assertIs(host.Entries()["/halsim/ds/enabled"], False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
