#!/usr/bin/python3
"""What every program on the host library gets, end to end: a robot program of its own
(TEST_ROBOT, robot/TestRobot.cpp) and halsim-host (HALSIM_HOST), each on a free loopback port.

- the default extensions, found beside the host library;
- the robot's view under /halsim/ds/, which no hook can freeze;
- the console under /halsim/console/, with what reaches the terminal unchanged;
- /halsim/robot/code_running, and a hook that throws ending the host with status 1;
- /halsim/robot/stuck_hook, naming a hook that has run for a second without returning;
- Publish() under /robot/;
- text from clients printed escaped.
"""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["KORVO_PYTHON"])
import korvo_client  # noqa: E402
from korvo_client import testing  # noqa: E402

ENABLED = "/sim/DS_CONTROL/mode/enabled?"
LINES = "/halsim/console/lines"
TOTAL = "/halsim/console/total"
CODE = "/halsim/robot/code_running"
STUCK = "/halsim/robot/stuck_hook"


def TestRobot(behaviour, *, extensions=(), args=(), environment=None):
    os.environ["HALSIM_TEST_ROBOT"] = behaviour
    for name, value in (environment or {}).items():
        os.environ[name] = value
    return testing.Host(os.environ["TEST_ROBOT"], extensions=extensions, args=args)


def Until(condition, timeout=10):
    """Whether `condition()` holds within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return bool(condition())


def ProcessState(pid):
    """The state letter of process `pid` ("S", "Z", ...), or None once it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None



class DefaultExtensionsTest(unittest.TestCase):
    def test_a_program_without_extension_options_gets_the_driver_station(self):
        with TestRobot("publish") as host:
            entries = host.entries()
            self.assertIn("/sim/DS_CONTROL/mode/enabled?", entries)
            self.assertIn("/sim/MATCH/phase", entries)
            self.assertTrue(host.wait_for_stderr("loaded 2 default extensions"), host.stderr)
            self.assertNotIn("no driver-station extension", host.stderr)
            self.assertIs(entries["/halsim/ds/enabled"], False)
            with korvo_client.BlockingClient(host.url) as client:
                client.set(ENABLED, True)
                client.wait_for("/halsim/ds/enabled", True, timeout=10)
                client.wait_for("/robot/periods", lambda n: n >= 3, timeout=10)
                # Text that is not UTF-8 reaches clients with U+FFFD in its place; a text
                # frame that is not UTF-8 would end their connection.
                self.assertEqual(client.get("/robot/label"), "caf\ufffd")
            entries = host.entries()
            self.assertIs(entries["/robot/drive/ready"], True)
            self.assertEqual(entries["/robot/state"], "driving")
            self.assertEqual(entries["/robot/wheels"], [0.5, -0.5])
            self.assertEqual(entries["/robot/buttons"], [True, False])
            self.assertEqual(entries["/robot/names"], ["left", "right"])
            self.assertEqual(entries["/robot/label"], "caf\ufffd")
            self.assertGreaterEqual(entries["/test/absolute"], 6)
            self.assertEqual(host.stop(), 0, host.stderr)

    def test_without_extensions_it_says_nothing_drives_the_robot(self):
        with TestRobot("", args=["--no-default-extensions"]) as host:
            self.assertNotIn("/sim/DS_CONTROL/mode/enabled?", host.entries())
            self.assertIn("warning: no driver-station extension: nothing drives this robot",
                          host.stderr)
            # The view is there all the same.
            self.assertIs(host.entries()["/halsim/ds/enabled"], False)


class CodeStateTest(unittest.TestCase):
    def test_a_hook_that_throws_stops_the_robot_and_the_host_exits_one(self):
        with TestRobot("throw", extensions=[os.environ["DS_EXTENSION"]]) as host:
            self.assertIs(host.wait_for_entry(CODE, lambda v: True), True)
            with korvo_client.BlockingClient(host.url) as client:
                client.set(ENABLED, True)
                client.wait_for(CODE, False, timeout=10)
                message = ("[stderr] halsim: the robot program stopped: TeleopPeriodic threw "
                           "std::runtime_error: no motors; the robot is disabled")
                host.wait_for_entry(LINES, lambda lines: message in lines)
                # The host keeps serving, and the view keeps following the driver station.
                client.set("/sim/DS_CONTROL/alliance/station", 3)
                client.wait_for("/halsim/ds/alliance_station_id", 2, timeout=10)
                client.set(ENABLED, False)
            self.assertEqual(host.stop(), 1, host.stderr)
        self.assertIn("exit status 1: the robot program had stopped (TeleopPeriodic threw "
                      "std::runtime_error: no motors)", host.stderr)

    def test_a_hook_that_blocks_freezes_neither_the_view_nor_the_console(self):
        with tempfile.TemporaryDirectory() as directory:
            release = pathlib.Path(directory, "release")
            with TestRobot("block", extensions=[os.environ["DS_EXTENSION"]],
                           environment={"HALSIM_TEST_RELEASE": str(release)}) as host:
                with korvo_client.BlockingClient(host.url) as client:
                    client.set(ENABLED, True)
                    self.assertTrue(host.wait_for_stdout("test robot: teleoperated\n"))
                    client.set("/sim/DS_CONTROL/alliance/station", 2)
                    client.wait_for("/halsim/ds/alliance_station_id", 1, timeout=10)
                    client.wait_for("/halsim/ds/match_time", lambda t: t > 300, timeout=10)
                    host.wait_for_entry(LINES, lambda lines: "test robot: teleoperated" in lines)
                    self.assertIs(host.entries()[CODE], True)
                    self.assertNotIn("/robot/periods", host.entries())
                    # After a second the host names the hook that keeps the robot from its
                    # periods, while the code light stays on, and says when it returns.
                    client.wait_for(STUCK, "TeleopInit", timeout=10)
                    self.assertTrue(host.wait_for_stderr(
                        "halsim: TeleopInit has run for 1 s without returning; no other hook "
                        "runs until it does\n"), host.stderr)
                    release.touch()
                    client.wait_for("/robot/periods", lambda n: n >= 2, timeout=10)
                    client.wait_for(STUCK, "", timeout=10)
                    self.assertTrue(host.wait_for_stderr("halsim: TeleopInit returned after "),
                                    host.stderr)
                    client.set(ENABLED, False)
                self.assertEqual(host.stop(), 0, host.stderr)

    def test_a_robot_stopped_by_a_throw_does_not_hold_the_manual_clock(self):
        with TestRobot("throw", args=["--clock", "manual"]) as host:
            with korvo_client.BlockingClient(host.url) as client:
                client.set(ENABLED, True)
                client.set("/sim/CLOCK/step_ms", 100)
                client.wait_for(CODE, False, timeout=10)
                client.wait_for("/sim/CLOCK/step_ms", 0, timeout=10)
                client.set("/sim/CLOCK/step_ms", 1000)
                client.wait_for("/sim/CLOCK/step_ms", 0, timeout=10)
                self.assertEqual(host.entries()["/sim/CLOCK/now_ms"], 1100)
            self.assertNotIn("has not come back to the clock", host.stderr)
            self.assertEqual(host.stop(), 1, host.stderr)

    def test_a_hook_that_never_returns_holds_neither_the_host_nor_its_stop(self):
        # On the real clock, and on the manual one running as fast as it goes: the clock goes
        # on without the robot after its bound, and the stop ends the host after its own.
        for clock in (["--clock", "real"], ["--clock", "manual"]):
            with self.subTest(clock=clock[1]), tempfile.TemporaryDirectory() as directory:
                never = str(pathlib.Path(directory, "never"))
                with TestRobot("block", args=clock,
                               environment={"HALSIM_TEST_RELEASE": never}) as host:
                    with korvo_client.BlockingClient(host.url) as client:
                        if clock[1] == "manual":
                            client.set("/sim/CLOCK/rate", 0)
                            client.set("/sim/CLOCK/paused?", False)
                        client.set(ENABLED, True)
                        self.assertTrue(host.wait_for_stdout("test robot: teleoperated\n"))
                        if clock[1] == "manual":
                            self.assertTrue(host.wait_for_stderr("has not come back to the clock"))
                            now = host.entries()["/sim/CLOCK/now_ms"]
                            client.wait_for("/sim/CLOCK/now_ms", lambda t: t > now, timeout=10)
                        client.set("/sim/DS_CONTROL/alliance/station", 2)
                        client.wait_for("/halsim/ds/alliance_station_id", 1, timeout=10)
                        self.assertIs(host.entries()[CODE], True)
                    self.assertEqual(host.stop(), 1, host.stderr)
                    self.assertIn("not stopped within 3 s: a robot hook or an extension has not "
                                  "returned", host.stderr)
                    self.assertNotIn("test robot: released", host.stdout)

    def test_ctrl_c_to_the_process_group_stops_the_host_and_what_it_forked(self):
        # As a terminal sends it: to the host, its console's rescuer and the robot's child.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                environment = dict(os.environ, HALSIM_TEST_ROBOT="fork")
                host = subprocess.Popen([os.environ["TEST_ROBOT"], "--no-default-extensions",
                                         "--listen", "none"], env=environment, text=True,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, process_group=0)
                try:
                    while "press Ctrl-C" not in host.stderr.readline():
                        pass
                    os.killpg(host.pid, sig)
                    stdout, stderr = host.communicate(timeout=30)
                finally:
                    host.kill()
                    host.wait()
                self.assertEqual(host.returncode, 0, stderr)
                self.assertIn(f"{sig.name} received, stopping", stderr)

    def test_a_constructor_that_never_returns_holds_the_stop_its_bound_only(self):
        with tempfile.TemporaryDirectory() as directory:
            environment = dict(os.environ, HALSIM_TEST_ROBOT="construct",
                               HALSIM_TEST_RELEASE=str(pathlib.Path(directory, "never")))
            host = subprocess.Popen([os.environ["TEST_ROBOT"], "--no-default-extensions",
                                     "--listen", "none"], env=environment, text=True,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                self.assertEqual(host.stdout.readline(), "test robot: constructing\n")
                host.send_signal(signal.SIGTERM)
                stdout, stderr = host.communicate(timeout=30)
            finally:
                host.kill()
                host.wait()
        self.assertEqual(host.returncode, 1, stderr)
        self.assertIn("not started within 3 s of the stop: an extension or the robot program's "
                      "constructor has not returned; exit status 1", stderr)
        self.assertNotIn("test robot: released", stdout)

    def test_an_address_in_use_ends_the_host_before_the_robot_program_is_made(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            # The constructor would go on at once and RobotInit say "test robot: ready".
            environment = dict(os.environ, HALSIM_TEST_ROBOT="construct",
                               HALSIM_TEST_RELEASE=os.environ["TEST_ROBOT"])
            host = subprocess.run([os.environ["TEST_ROBOT"], "--listen", f"127.0.0.1:{port}"],
                                  env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, errors="replace", timeout=30)
        self.assertEqual(host.returncode, 1, host.stderr)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}: Address already in use", host.stderr)
        self.assertNotIn("test robot:", host.stdout + host.stderr)

    def test_a_child_that_the_program_forked_does_not_hold_the_stop(self):
        # The child holds a copy of every descriptor the host has, the console's included; it
        # ends once the host has.
        with TestRobot("fork", args=["--no-default-extensions"]) as host:
            self.assertTrue(host.wait_for_stdout("test robot: ready (fork)\n"))
            self.assertEqual(host.stop(), 0, host.stderr)

    def test_a_signal_to_a_forked_child_ends_the_child_not_the_host(self):
        # The child is a copy of the host without exec.
        with TestRobot("fork", args=["--no-default-extensions"]) as host:
            forked = lambda: re.search(r"test robot: forked (\d+)\n", host.stdout)
            self.assertTrue(Until(forked), host.stdout)
            child = int(forked().group(1))
            os.kill(child, signal.SIGTERM)
            # The host does not reap it: ended, it stays a zombie.
            self.assertTrue(Until(lambda: ProcessState(child) in ("Z", None)),
                            ProcessState(child))
            self.assertIs(host.entries()[CODE], True)
            self.assertNotIn("SIGTERM received", host.stderr)
            self.assertEqual(host.stop(), 0, host.stderr)


    def test_an_exit_from_a_hook_ends_the_host_and_says_so(self):
        # exit() skips the host's stop: the process ends with the status given, and the host
        # says why, so that exit(0) does not pass for a stop that was asked for. A child that
        # the program forked and that calls exit() says nothing.
        with TestRobot("exit", extensions=[os.environ["DS_EXTENSION"]]) as host:
            self.assertTrue(host.wait_for_stdout("test robot: child exited\n"), host.stdout)
            with korvo_client.BlockingClient(host.url) as client:
                client.set(ENABLED, True)
            self.assertTrue(Until(lambda: not host.running), host.stderr)
            self.assertEqual(host.stop(), 3, host.stderr)
        said = "exit() was called while the host ran (by the robot program or an extension)"
        self.assertEqual(host.stderr.count(said), 1, host.stderr)

    def test_a_process_that_the_program_forks_has_ctrl_c_and_sigterm_unblocked(self):
        # grep, forked and exec'd by the robot, prints its own masks: SIGINT and SIGTERM
        # neither blocked nor ignored.
        with TestRobot("spawn", args=["--no-default-extensions"]) as host:
            self.assertTrue(host.wait_for_stdout("SigBlk:"), host.stdout)
            self.assertTrue(host.wait_for_stdout("SigIgn:"), host.stdout)
            self.assertEqual(host.stop(), 0, host.stderr)
        masks = dict(line.split(":\t") for line in host.stdout.splitlines()
                     if line.startswith(("SigBlk:", "SigIgn:")))
        stop_signals = 1 << (signal.SIGINT - 1) | 1 << (signal.SIGTERM - 1)
        for name, mask in masks.items():
            self.assertEqual(int(mask, 16) & stop_signals, 0, f"{name} {mask}")


class ConsoleTest(unittest.TestCase):
    def test_the_console_shows_each_stream_marked_and_escaped(self):
        with TestRobot("console", args=["--no-default-extensions"]) as host:
            lines = host.wait_for_entry(LINES, lambda lines: "console: done" in lines)
            for line in ("test robot: ready (console)",
                         "plain output",
                         "[stderr] plain error",
                         "escape \\u001b[2J, bell \\u0007, bad byte \\xff, tab\tkept",
                         "\\u005bstderr] on standard output",
                         "[stderr] test_robot: no extensions loaded; robot program running, "
                         "press Ctrl-C to stop"):
                self.assertIn(line, lines)
            self.assertLess(lines.index("plain output"), lines.index("console: done"))
            self.assertEqual(host.entries()[TOTAL], len(lines))
            self.assertEqual(host.stop(), 0)
        self.assertIn("escape \x1b[2J, bell \a, bad byte \ufffd, tab\tkept\n", host.stdout)
        self.assertIn("plain error\n", host.stderr)

    def test_a_flood_keeps_the_last_lines_and_reaches_the_terminal_whole(self):
        with TestRobot("flood", args=["--no-default-extensions"]) as host:
            self.assertTrue(host.wait_for_stdout("console: done\n", timeout=30),
                            host.stdout[-300:])
            lines = host.wait_for_entry(LINES, lambda lines: lines and lines[-1] == "console: done")
            self.assertEqual(len(lines), 500)
            self.assertEqual(lines[:-1], [f"flood {i}" for i in range(1501, 2000)])
            # Before the flood: the first line, 1024 pieces of the megabyte, the host's lines.
            self.assertGreaterEqual(host.entries()[TOTAL], 1 + 1024 + 2000 + 1)
            self.assertEqual(host.stop(), 0)
        self.assertIn("\n" + "m" * (1024 * 1024) + "\n", host.stdout)
        self.assertTrue(host.stdout.endswith("".join(f"flood {i}\n" for i in range(2000)) +
                                             "console: done\n"), host.stdout[-200:])

    def test_entries_larger_than_a_client_may_write_reach_every_client_whole(self):
        # The console's 500 lines of 300 bytes and a published text of 5 MiB are each more
        # than a client's 64 KiB message: korvo and the Python client still read them.
        with TestRobot("large", args=["--no-default-extensions"]) as host:
            host.wait_for_entry(LINES, lambda lines: lines and lines[-1] == "console: done")
            host.wait_for_entry("/robot/large", lambda text: text is not None)
            korvo = [os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}"]
            for command, ending in ((["get", "/halsim/ds/enabled"], "false\n"),
                                    (["get", LINES], '"console: done"]\n'),
                                    (["get", "/robot/large"], "l" * 1000 + "\n")):
                with self.subTest(command=command):
                    done = subprocess.run(korvo + command, capture_output=True, text=True,
                                          timeout=30)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertTrue(done.stdout.endswith(ending), done.stdout[-100:])
            with korvo_client.BlockingClient(host.url) as client:
                self.assertEqual(client.get("/robot/large"), "l" * (5 * 1024 * 1024))
                self.assertEqual(client.get(LINES)[-2], "w" * 300)
            self.assertEqual(host.stop(), 0)


class EscapeTest(unittest.TestCase):
    def test_what_a_program_wrote_just_before_it_aborted_reaches_the_terminal_once(self):
        # The console's thread is still passing the lines on when abort() is called: they all
        # come out, in order, once. A few runs, since where the thread is then varies.
        expected = "".join(f"abort {i} {'a' * 60}\n" for i in range(4000))
        expected += "test robot: last line\n"
        for attempt in range(5):
            with self.subTest(attempt=attempt), TestRobot(
                    "abort", extensions=[os.environ["DS_EXTENSION"]]) as host:
                with korvo_client.BlockingClient(host.url) as client:
                    client.set(ENABLED, True)
                self.assertTrue(Until(lambda: not host.running), host.stderr[-300:])
                self.assertTrue(host.wait_for_stderr("test robot: last line\n"),
                                host.stderr[-300:])
                self.assertEqual(host.stderr.count("abort 0 "), 1, host.stderr[:300])
                start = host.stderr.index("abort 0 ")
                self.assertEqual(host.stderr[start:start + len(expected)], expected)
                self.assertEqual(host.stop(), -signal.SIGABRT)

    def test_a_joystick_name_cannot_forge_a_line_or_reach_the_terminal(self):
        with testing.Host(os.environ["HALSIM_HOST"],
                          extensions=[os.environ["DS_EXTENSION"]]) as host:
            with korvo_client.BlockingClient(host.url) as client:
                client.set("/sim/DS_CONTROL/joystick/0/name",
                           "x\nrobot: enabled=true mode=autonomous \x1b]0;owned\a\x1b[2J")
                self.assertTrue(host.wait_for_stdout("name=\"x\\n"), host.stdout)
            host.stop()
        lines = [line for line in host.stdout.splitlines() if "joystick 0" in line]
        self.assertEqual(lines, ['robot: joystick 0: axes=0 buttons=0 povs=0 name="x\\nrobot: '
                                 'enabled=true mode=autonomous \\u001b]0;owned\\u0007\\u001b[2J"'])
        self.assertNotIn("\x1b", host.stdout)
        self.assertEqual(len([line for line in host.stdout.splitlines()
                              if line.startswith("robot: enabled=true mode=autonomous")]), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
