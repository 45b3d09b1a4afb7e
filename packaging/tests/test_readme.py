#!/usr/bin/python3
"""Every snippet of README.md runs as written, or is checked another way that is named here.

Shell sessions run against a host of their own (halsim-host with its default extensions on a
free loopback port: each 127.0.0.1:7355 in the text becomes that port, and KORVO_CONNECT and
CONNECT name it), from a directory laid out as a checkout: build/release is the build under
test, examples/ and simulation/ the sources. Where the text's durations would make the test
slow, shorter ones are put in, as the table below says. Programs that run until stopped are
started, checked to serve and stopped with SIGINT.

Usage: test_readme.py --build DIR --source DIR --cmake PATH --cxx PATH
"""

import argparse
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "simulation" / "korvo" / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from korvo_client import testing  # noqa: E402
from readme import Snippets  # noqa: E402

ARGS = None
TIMEOUT = 120


class Skip:
    def __init__(self, reason):
        self.reason = reason


class Hosts:
    """Each command starts a host that runs until stopped (or, with --help, exits)."""


class Session:
    """A shell session against a host, started with `args`; `replace` maps texts of the
    snippet to what runs."""

    def __init__(self, replace=None, args=()):
        self.replace = replace or {}
        self.args = args


class Script:
    """A shell script that starts the host it needs itself: each 127.0.0.1:7357 in it (and
    PORT, which examples/check_match.sh takes) becomes a free port. It runs as a plain bash
    script, as a CI step would paste it; with `failing` (texts of the snippet mapped to what
    runs instead) the changed script must fail and leave no host behind."""

    def __init__(self, failing=None):
        self.failing = failing or {}


class Python:
    """A Python program against a host."""


class Program:
    """A C++ program, built against the installed tree and run; it must print `expect`."""

    def __init__(self, expect):
        self.expect = expect


CHECKS = {
    "quick-start": Skip("scripts/test runs this very suite, and the host snippets run the host "
                        "that scripts/run starts"),
    "host-commands": Hosts(),
    "joystick-line": Skip("a line of halsim-host's output"),
    "own-robot-cmake": Skip("the package test builds it against an installed tree"),
    "own-robot-cpp": Skip("the package test builds it against an installed tree"),
    "own-robot-build": Skip("the package test runs it against an installed tree"),
    "own-robot-session": Skip("the package test runs it against the robot it builds"),
    "lan": Skip("it needs a LAN address of this machine and a name that resolves to it"),
    "korvo-commands": Session({"--ge 15000": "--ge 1500"}),
    "joystick-axes": Session(),
    "practice-match-host": Hosts(),
    "practice-match-korvo": Session(),
    "practice-match-examples": Session({"examples/practice_match.py":
                                        "examples/practice_match.py --url ws://127.0.0.1:7355/ws"}),
    "play-match": Session({"--auto 15 --pause 2 --teleop 135": "--auto 1 --pause 0.2 --teleop 1",
                           "--auto 1 --teleop 5": "--auto 1 --teleop 1"}),
    "teleop": Session({"examples/teleop.py": "examples/teleop.py --url ws://127.0.0.1:7355/ws"}),
    "korvo-by-hand": Skip("examples/tests/test_examples.py runs it (ReadmeSessionTest)"),
    "drive-with-korvo": Session({"AUTO_SECONDS=15 TELEOP_SECONDS=30":
                                 "AUTO_SECONDS=1 TELEOP_SECONDS=1"}),
    "python-client": Python(),
    "install": Skip("the package test installs and packs the build this way"),
    "korvo-in-process": Program("/sim/DS_CONTROL/timing_hz = 50\n"),
    "benchmarks": Skip("each runs for seconds to minutes; their smoke tests run each briefly"),
    "clock-host": Hosts(),
    "clock-korvo": Session(args=["--clock", "manual"]),
    "recording": Skip("RecordingTest.cpp reads it; the host's clock test writes and replays it"),
    "replay-errors": Skip("lines of the host's output, which test_clock.py checks"),
    "ci-check": Script(failing={"= 6750": "= 6751"}),
    "ci-check-script": Script(),
    "korvo-replay": Session(args=["--clock", "manual"]),
}


def Run(*command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=TIMEOUT, stdin=subprocess.DEVNULL, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def Serving(port):
    """Whether a host answers GET /api/entries on the loopback port."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/entries", timeout=3):
            return True
    except OSError:
        return False


def Commands(body):
    """The snippet's commands, continuation lines joined and trailing comments dropped."""
    commands = []
    for line in body.replace("\\\n", " ").splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if line:
            commands.append(line)
    return commands


class ReadmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.snippets = Snippets((SOURCE / "README.md").read_text())
        cls.temp = tempfile.TemporaryDirectory(prefix="halsim-readme-")
        # A checkout's layout, with the build under test as build/release.
        cls.root = pathlib.Path(cls.temp.name, "checkout")
        (cls.root / "build").mkdir(parents=True)
        (cls.root / "build" / "release").symlink_to(ARGS.build)
        for name in ("examples", "simulation", "docs"):
            (cls.root / name).symlink_to(SOURCE / name)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def Host(self, args=()):
        return testing.Host(ARGS.build / "bin" / "halsim-host", args=args)

    def test_every_snippet_is_checked(self):
        self.assertEqual(sorted(self.snippets), sorted(CHECKS),
                         "each snippet of the README needs a line in CHECKS")

    def test_snippets(self):
        for name, check in CHECKS.items():
            if isinstance(check, Skip):
                continue
            with self.subTest(snippet=name):
                language, body = self.snippets[name]
                if isinstance(check, Hosts):
                    self.assertEqual(language, "sh")
                    self.CheckHosts(body)
                elif isinstance(check, Session):
                    self.assertEqual(language, "sh")
                    self.CheckSession(body, check.replace, check.args)
                elif isinstance(check, Script):
                    self.assertEqual(language, "sh")
                    self.CheckScript(body, check.failing)
                elif isinstance(check, Python):
                    self.assertEqual(language, "python")
                    self.CheckPython(body)
                elif isinstance(check, Program):
                    self.assertEqual(language, "cpp")
                    self.CheckProgram(body, check.expect)

    def CheckHosts(self, body):
        for command in Commands(body):
            with self.subTest(command=command):
                if "--help" in command:
                    self.assertIn("--extension", Run("bash", "-c", command, cwd=self.root))
                    continue
                port = testing.free_port()
                if "--listen" in command:
                    command = re.sub(r"--listen \S+", f"--listen 127.0.0.1:{port}", command)
                else:
                    command += f" --listen 127.0.0.1:{port}"
                process = subprocess.Popen(["bash", "-c", "exec " + command], cwd=self.root,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.monotonic() + 15
                    serving = False
                    while not serving and time.monotonic() < deadline and process.poll() is None:
                        serving = Serving(port)
                        if not serving:
                            time.sleep(0.05)
                    self.assertTrue(serving, f"{command} does not serve")
                    process.send_signal(signal.SIGINT)
                    _, stderr = process.communicate(timeout=30)
                    self.assertEqual(process.returncode, 0, stderr)
                    self.assertIn("SIGINT received", stderr)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()

    def CheckSession(self, body, replace, args):
        for text, instead in replace.items():
            self.assertIn(text, body)
            body = body.replace(text, instead)
        with self.Host(args) as host:
            connect = f"127.0.0.1:{host.port}"
            script = body.replace("127.0.0.1:7355", connect)
            environment = dict(os.environ, KORVO_CONNECT=connect, CONNECT=connect)
            result = subprocess.run(["bash", "-c", script], cwd=self.root, env=environment,
                                    capture_output=True, text=True, timeout=TIMEOUT,
                                    stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def CheckScript(self, body, failing):
        result = self.RunScript(body)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if not failing:
            return
        for text, instead in failing.items():
            self.assertIn(text, body)
            body = body.replace(text, instead)
        result = self.RunScript(body)
        self.assertNotEqual(result.returncode, 0,
                            "a check that fails fails the script\n" + result.stdout + result.stderr)

    def RunScript(self, body):
        """Runs the script on a free port; once it has ended, nothing serves there."""
        port = testing.free_port()
        script = body.replace("127.0.0.1:7357", f"127.0.0.1:{port}")
        environment = dict(os.environ, PORT=str(port))
        result = subprocess.run(["bash", "-c", script], cwd=self.root, env=environment,
                                capture_output=True, text=True, timeout=TIMEOUT,
                                stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while Serving(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(Serving(port), "the script left its host running\n" + result.stderr)
        return result

    def CheckPython(self, body):
        with self.Host() as host:
            program = pathlib.Path(self.temp.name, "snippet.py")
            program.write_text(body.replace("127.0.0.1:7355", f"127.0.0.1:{host.port}"))
            output = Run("/usr/bin/python3", program, cwd=self.root)
            self.assertTrue(output.startswith("3.0\n"), output)
            self.assertIn("/halsim/ds/enabled True", output)
            self.assertIs(host.entries()["/halsim/ds/enabled"], False, "disabled on exit")

    def CheckProgram(self, body, expect):
        prefix = pathlib.Path(self.temp.name, "prefix")
        if not prefix.exists():
            Run(ARGS.cmake, "--install", ARGS.build, "--prefix", prefix)
        libdir = sorted(prefix.glob("lib*/**/libkorvo.so"))[0].parent
        source = pathlib.Path(self.temp.name, "program.cpp")
        source.write_text(body)
        program = pathlib.Path(self.temp.name, "program")
        Run(ARGS.cxx, "-std=c++20", "-o", program, source, f"-I{prefix / 'include'}",
            f"-L{libdir}", f"-Wl,-rpath,{libdir}", "-lkorvo", "-pthread")
        self.assertEqual(Run(program), expect)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--build", "--cmake", "--cxx"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    ARGS, rest = parser.parse_known_args()
    ARGS.build = ARGS.build.resolve()
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
