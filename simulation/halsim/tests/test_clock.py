#!/usr/bin/python3
"""The host's clock end to end, on the example robot (EXAMPLE_ROBOT) with the default
extensions, driven with the korvo command line (KORVO):

- /sim/CLOCK/ on the real and the manual clock: what it shows, what it takes, what it writes
  back or refuses;
- --record: what clients wrote, at the host's times, with the header and the end;
- --replay: the writes at their times, the manual clock paused at the recording's end (on
  real time the robot left disabled), refused lines reported with their number and what the
  table said, --replay-errors, files that are no recording;
- korvo replay: the same against a running host, on its manual clock or on real time; one
  that is interrupted or killed, or ends on real time, leaves the robot disabled;
- the README's CI check (CHECK_MATCH, examples/check_match.sh): it passes, and fails with
  status 1 when the robot does not do what it checks.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["KORVO_PYTHON"])
from korvo_client import testing  # noqa: E402

CLOCK = "/sim/CLOCK/"
STATION = "/sim/DS_CONTROL/alliance/station"
COMMAND = "/sim/MATCH/command"


def Robot(*args):
    return testing.Host(os.environ["EXAMPLE_ROBOT"], args=args)


def Korvo(host, *args):
    return subprocess.run([os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}", *args],
                          capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)


def Step(host, ms):
    """Runs the manual clock `ms` further and waits until it has."""
    Korvo(host, "set", CLOCK + "step_ms", str(ms))
    waited = Korvo(host, "wait", CLOCK + "step_ms", "0")
    assert waited.returncode == 0, waited.stderr


def WaitFor(host, key, condition, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        value = host.entries().get(key)
        if value is not None and condition(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{key} holds {value!r}")
        time.sleep(0.02)


def CpuSeconds(host):
    """The processor time the host's process has used so far."""
    fields = pathlib.Path(f"/proc/{host._process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def Recording(*lines, end=None):
    """A recording's text: the header, the writes (time in ms, key, type, value) and the end."""
    text = [json.dumps({"format": "korvo-recording", "version": 1, "clock": "manual"})]
    for ms, key, kind, value in lines:
        text.append(json.dumps({"time_ns": ms * 1_000_000, "op": "set", "key": key, "type": kind,
                                "value": value}))
    if end is not None:
        text.append(json.dumps({"time_ns": end * 1_000_000, "end": True}))
    return "\n".join(text) + "\n"


class ClockTableTest(unittest.TestCase):
    def test_the_real_clock_runs_on_and_takes_no_control(self):
        with Robot() as host:
            entries = host.entries()
            self.assertEqual(entries[CLOCK + "mode"], "real")
            self.assertIs(entries[CLOCK + "paused?"], False)
            self.assertEqual(entries[CLOCK + "rate"], 1)
            WaitFor(host, CLOCK + "now_ms", lambda ms: ms > 0)
            WaitFor(host, "/halsim/ds/sim_time_ms", lambda ms: ms > 0)
            for key, value in (("paused?", "true"), ("rate", "0"), ("step_ms", "100")):
                written = Korvo(host, "set", CLOCK + key, value)
                self.assertEqual(written.returncode, 1, written.stdout)
                self.assertIn("(written back)", written.stdout)
                self.assertIn("the clock is real time (the host's --clock real)", written.stderr)
            self.assertIs(host.entries()[CLOCK + "paused?"], False)
            # What the real clock holds already is no refusal.
            for key, value in (("paused?", "false"), ("rate", "1")):
                written = Korvo(host, "set", CLOCK + key, value)
                self.assertEqual(written.returncode, 0, written.stderr)

    def test_the_manual_clock_stands_still_until_told(self):
        with Robot("--clock", "manual") as host:
            entries = host.entries()
            self.assertEqual(entries[CLOCK + "mode"], "manual")
            self.assertIs(entries[CLOCK + "paused?"], True)
            self.assertEqual(entries[CLOCK + "now_ms"], 0)
            Step(host, 250)
            entries = host.entries()
            self.assertEqual(entries[CLOCK + "now_ms"], 250)
            self.assertIs(entries[CLOCK + "paused?"], True)
            WaitFor(host, "/halsim/ds/sim_time_ms", lambda ms: ms == 200)
            # Rates from 0 to 1000; the rest is written back with the rate in force and why. So
            # are steps that do not fit, and a paused? that is not a boolean.
            rate = "rate is 0 (as fast as it goes) or more, at most 1000"
            step = "step_ms is a number of milliseconds above 0, at most a year"
            cases = [("rate", "10", 0, "10", None),
                     ("rate", "5000", 1, "1000", rate + "; runs at 1000"),
                     ("rate", "2.5", 0, "2.5", None),
                     ("rate", "-1", 1, "2.5", rate + "; keeps 2.5"),
                     ("rate", "fast", 1, "2.5", rate + "; keeps 2.5"),
                     ("rate", "0", 0, "0", None), ("step_ms", "-5", 1, "0", step),
                     ("step_ms", "1e12", 1, "0", step), ("step_ms", "soon", 1, "0", step),
                     ("step_ms", "0", 0, "0", None),
                     ("paused?", "maybe", 1, "true", "paused? is true or false")]
            for key, value, status, shown, why in cases:
                with self.subTest(key=key, value=value):
                    written = Korvo(host, "set", CLOCK + key, value)
                    self.assertEqual(written.returncode, status, written.stderr)
                    self.assertIn(f"{key} = {shown}", written.stdout)
                    if why:
                        self.assertIn(why, written.stderr)
            for key in ("mode", "now_ms", "record_file", "replay"):
                with self.subTest(read_only=key):
                    refused = Korvo(host, "set", CLOCK + key, "1")
                    self.assertEqual(refused.returncode, 1)
                    self.assertIn("read-only", refused.stderr)
            # The host's own table: no client adds to it.
            refused = Korvo(host, "set", CLOCK + "step", "100", "--create")
            self.assertEqual(refused.returncode, 1)
            self.assertNotIn(CLOCK + "step", host.entries())
            # Running at rate 0, the time flies; a step then runs on to its end and pauses.
            Korvo(host, "set", CLOCK + "paused?", "false")
            WaitFor(host, CLOCK + "now_ms", lambda ms: ms > 10000)
            Step(host, 100)
            self.assertIs(host.entries()[CLOCK + "paused?"], True)
            now = host.entries()[CLOCK + "now_ms"]
            time.sleep(0.3)
            self.assertEqual(host.entries()[CLOCK + "now_ms"], now)
            # Pausing gives up a step under way (one of a year here): the clock stands there.
            year = 365 * 24 * 3600 * 1000
            Korvo(host, "set", CLOCK + "step_ms", str(year))
            WaitFor(host, CLOCK + "now_ms", lambda ms: ms > now)
            # A step that does not fit leaves the one under way as it was, and shows it: a 0
            # would read as that step done.
            for value in ("-5", "soon", "0"):
                with self.subTest(while_stepping=value):
                    refused = Korvo(host, "set", CLOCK + "step_ms", value)
                    self.assertEqual(refused.returncode, 1, refused.stderr)
                    self.assertIn(f"step_ms = {year} (written back)", refused.stdout)
                    self.assertIn(step, refused.stderr)
            stepping = host.entries()[CLOCK + "now_ms"]
            WaitFor(host, CLOCK + "now_ms", lambda ms: ms > stepping)
            self.assertEqual(host.entries()[CLOCK + "step_ms"], year)
            paused = Korvo(host, "set", CLOCK + "paused?", "true")
            self.assertEqual(paused.returncode, 0, paused.stderr)
            waited = Korvo(host, "wait", CLOCK + "step_ms", "0")
            self.assertEqual(waited.returncode, 0, waited.stdout)
            now = host.entries()[CLOCK + "now_ms"]
            time.sleep(0.3)
            self.assertEqual(host.entries()[CLOCK + "now_ms"], now)

    def test_a_clock_that_is_neither_is_bad_usage(self):
        done = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--clock", "fast"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--clock", done.stderr)


class RecordReplayTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = pathlib.Path(self.directory.name)

    def tearDown(self):
        self.directory.cleanup()

    def test_records_what_clients_write_at_the_hosts_times(self):
        recording = self.path / "match.jsonl"
        with Robot("--clock", "manual", "--record", recording) as host:
            self.assertIs(host.entries()[CLOCK + "record?"], True)
            self.assertEqual(host.entries()[CLOCK + "record_file"], str(recording))
            Step(host, 1500)
            Korvo(host, "set", COMMAND, "start", "--no-check")
            WaitFor(host, "/sim/MATCH/phase", lambda phase: phase == "autonomous")
            Step(host, 2000)
            Korvo(host, "set", STATION, "2")
            Step(host, 500)
            Korvo(host, "set", CLOCK + "record?", "false")
            self.assertIs(host.entries()[CLOCK + "record?"], False)
        lines = [json.loads(line) for line in recording.read_text().splitlines()]
        self.assertEqual(lines[0], {"format": "korvo-recording", "version": 1, "clock": "manual"})
        # The practice match's own writes into the control table follow from the start: left out.
        self.assertEqual(lines[1:], [
            {"time_ns": 1_500_000_000, "op": "set", "key": COMMAND, "type": "string",
             "value": "start"},
            {"time_ns": 3_500_000_000, "op": "set", "key": STATION, "type": "double", "value": 2},
            {"time_ns": 4_000_000_000, "end": True},
        ])

    def test_a_write_the_table_wrote_back_is_recorded_as_it_took_effect(self):
        recording = self.path / "written_back.jsonl"
        axes = "/sim/DS_CONTROL/joystick/0/axes"
        writes = [(STATION, ["7"], 3),  # out of range: clamped
                  (axes, ["--type", "double[]", "[5, 0.5]"], [1, 0.5]),
                  ("/sim/DS_CONTROL/mode/enabled?", ["--type", "double", "1"], False)]  # a type
        with Robot("--clock", "manual", "--record", recording) as host:
            for key, value, _ in writes:
                Korvo(host, "set", key, *value)
            Korvo(host, "set", CLOCK + "record?", "false")
        lines = [json.loads(line) for line in recording.read_text().splitlines()]
        self.assertEqual([(line["key"], line["value"]) for line in lines[1:-1]],
                         [(key, in_force) for key, _, in_force in writes])
        # Replayed, the same writes take the same effect, and none is refused.
        with Robot("--clock", "manual", "--replay", recording) as host:
            Step(host, 1)
            WaitFor(host, CLOCK + "replay", lambda state: state == "done")
            self.assertEqual(host.entries()[CLOCK + "replay_errors"], 0)
            self.assertEqual(host.entries()[STATION], 3)

    def test_replays_at_the_recorded_times_then_pauses_where_it_ended(self):
        recording = self.path / "replay.jsonl"
        recording.write_text(Recording((1000, COMMAND, "string", "start"),
                                       (20000, STATION, "double", 3), end=25000))
        with Robot("--clock", "manual", "--replay", recording) as host:
            self.assertEqual(host.entries()[CLOCK + "replay"], "running")
            Step(host, 999)
            self.assertEqual(host.entries()["/sim/MATCH/phase"], "idle")
            Step(host, 1)
            WaitFor(host, "/sim/MATCH/phase", lambda phase: phase == "autonomous")
            Korvo(host, "set", CLOCK + "rate", "0")
            Korvo(host, "set", CLOCK + "paused?", "false")
            WaitFor(host, CLOCK + "replay", lambda state: state == "done")
            entries = host.entries()
            self.assertIs(entries[CLOCK + "paused?"], True)
            self.assertEqual(entries[CLOCK + "now_ms"], 25000)
            self.assertEqual(entries[STATION], 3)
            self.assertEqual(entries[CLOCK + "replay_errors"], 0)
            # Paused at 25 s: the match is in its teleoperated period, 9 s of it gone.
            self.assertEqual(entries["/sim/MATCH/phase"], "teleoperated")
            self.assertIn("replayed", host.stderr)

    def test_refused_lines_are_reported_and_stop_or_skip_as_asked(self):
        recording = self.path / "refused.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2),
                                       (10, STATION, "double", 7),
                                       (20, "/sim/DS_CONTROL/mode/enable?", "boolean", True),
                                       (30, "/robot/speed", "double", 1),
                                       (35, "/sim/DS_CONTROL/mode/estop?", "boolean", True),
                                       (38, COMMAND, "string", "start"),
                                       (40, "/sim/DS_CONTROL/alliance/red?", "boolean", False))
                             + "{not json\n"
                             + json.dumps({"op": "set", "key": STATION, "type": "double",
                                           "value": 1}) + "\n"
                             + json.dumps({"time_ns": 50_000_000, "end": True}) + "\n")
        reports = [
            "line 3: /sim/DS_CONTROL/alliance/station = 7: written back: the table holds 3",
            "line 4: /sim/DS_CONTROL/mode/enable? = true: the table has no such entry",
            "line 5: /robot/speed = 1: not an entry of the control tables",
            # The practice match's own reason.
            'line 7: /sim/MATCH/command = "start": start refused: the robot is e-stopped; '
            'clear the e-stop first',
            "line 9: not valid JSON",
            # The reader's own words, quotes and all, on standard error and in the table.
            'line 10: a line needs a "time_ns"',
        ]
        # Paused at the end, or at the refused line where the replay stopped.
        for errors, state, reported, red, at in (("continue", "done", reports, False, 50),
                                                 ("stop", "stopped", reports[:1], True, 10)):
            with self.subTest(errors=errors):
                with Robot("--clock", "manual", "--replay", recording,
                           "--replay-errors", errors) as host:
                    Korvo(host, "set", CLOCK + "rate", "0")
                    Korvo(host, "set", CLOCK + "paused?", "false")
                    WaitFor(host, CLOCK + "replay", lambda now: now != "running")
                    entries = host.entries()
                    self.assertEqual(entries[CLOCK + "replay"], state)
                    self.assertEqual(entries[CLOCK + "replay_errors"], len(reported))
                    self.assertTrue(entries[CLOCK + "replay_message"].startswith(
                        reported[-1]), entries[CLOCK + "replay_message"])
                    for report in reported:
                        self.assertIn(report, host.stderr)
                    self.assertIn("(7 writes, 2 lines that cannot be read)", host.stderr)
                    self.assertIs(entries["/sim/DS_CONTROL/alliance/red?"], red)
                    WaitFor(host, CLOCK + "paused?", lambda paused: paused is True)
                    self.assertEqual(host.entries()[CLOCK + "now_ms"], at)

    def test_a_replay_on_real_time_leaves_the_robot_disabled_where_it_ends(self):
        # The real clock runs on after the replay: the robot would drive on as the recording
        # left it, with no operator. It is left as an operator's will leaves it.
        enabled = "/sim/DS_CONTROL/mode/enabled?"
        axes = "/sim/DS_CONTROL/joystick/0/axes"
        buttons = "/sim/DS_CONTROL/joystick/1/buttons"
        cases = [("ended in a match", "done", "continue",
                  Recording((0, COMMAND, "string", "start"), (0, axes, "double[]", [0.5, -1]),
                            (0, buttons, "boolean[]", [True, False, True]), end=300),
                  {axes: [0, 0], buttons: [False, False, False], "/sim/MATCH/phase": "aborted"}),
                 ("stopped at a refused line", "stopped", "stop",
                  Recording((0, enabled, "boolean", True), (0, axes, "double[]", [1]),
                            (100, STATION, "double", 7), end=60_000),
                  {axes: [0], "/sim/MATCH/phase": "idle"}),
                 # A stick that the table clamped to full travel is still pushed; one whose
                 # new shape it refused goes to rest in the shape it kept.
                 ("a stick written back, stopped there", "stopped", "stop",
                  Recording((0, enabled, "boolean", True), (0, axes, "double[]", [0, -1.5]),
                            end=300), {axes: [0, 0]}),
                 ("a stick written back and a shape refused", "done", "continue",
                  Recording((0, enabled, "boolean", True), (0, axes, "double[]", [0, -1.5]),
                            (0, buttons, "boolean[]", [True]),
                            (0, buttons, "boolean[]", [True] * 33), end=300),
                  {axes: [0, 0], buttons: [False]})]
        for name, state, errors, text, expected in cases:
            with self.subTest(name):
                recording = self.path / "real.jsonl"
                recording.write_text(text)
                with Robot("--replay", recording, "--replay-errors", errors) as host:
                    WaitFor(host, CLOCK + "replay", lambda now: now != "running")
                    # Disabled before the replay says it is over.
                    entries = host.entries()
                    self.assertEqual(entries[CLOCK + "replay"], state)
                    self.assertIs(entries[enabled], False)
                    for key, value in expected.items():
                        self.assertEqual(entries[key], value, key)
                    self.assertIn("the robot is left disabled", host.stderr)
                    WaitFor(host, "/halsim/ds/enabled", lambda value: value is False)

    def test_a_recording_cut_short_loses_its_last_line_only(self):
        recording = self.path / "cut.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2)) +
                             '{"time_ns":5,"op":"set","key":"/sim/DS_CON')
        with Robot("--clock", "manual", "--replay", recording) as host:
            WaitFor(host, CLOCK + "replay", lambda state: state == "done")
            self.assertEqual(host.entries()[STATION], 2)
            self.assertIn("line 3 is cut short", host.stderr)

    def test_a_file_that_is_no_recording_is_bad_usage(self):
        os.mkfifo(self.path / "fifo.jsonl")  # never written: reading it would never end
        (self.path / "directory.jsonl").mkdir()
        cases = [("missing.jsonl", None, "missing.jsonl"),
                 ("empty.jsonl", "", "not a recording"),
                 ("other.jsonl", '{"format":"something-else","version":1}\n', "not a recording"),
                 ("newer.jsonl", '{"format":"korvo-recording","version":9}\n', "version 9 is newer"),
                 # The reader's own quotes as they are; the path escaped.
                 ("zero.jsonl", '{"format":"korvo-recording","version":0}\n',
                  'the header needs a "version"'),
                 ("bell\a.jsonl", "", "bell\\u0007.jsonl: empty"),
                 ("fifo.jsonl", None, "not a regular file"),
                 ("directory.jsonl", None, "directory"),
                 ("/dev/zero", None, "not a regular file")]
        for name, text, said in cases:
            with self.subTest(file=name):
                if text is not None:
                    (self.path / name).write_text(text)
                done = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--replay", self.path / name,
                                       "--listen", "none"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)

    def test_a_write_past_the_clocks_end_waits_without_spinning(self):
        recording = self.path / "far.jsonl"
        recording.write_text(Recording() + json.dumps(
            {"time_ns": 2**63 - 1000, "op": "set", "key": STATION, "type": "double", "value": 2})
            + "\n")
        with Robot("--replay", recording) as host:
            host.wait_for_stderr("replaying")
            used = CpuSeconds(host)
            time.sleep(0.5)
            # Asleep until then, not woken at once by a deadline wrapped into the past.
            self.assertLess(CpuSeconds(host) - used, 0.2)
            self.assertEqual(host.entries()[STATION], 1)
            self.assertEqual(host.entries()[CLOCK + "replay"], "running")

    def test_a_recording_that_cannot_be_written_ends_the_host(self):
        os.mkfifo(self.path / "fifo.jsonl")  # no reader: opening it would wait for one
        # /dev/full opens but takes not even the header.
        for name in ("no/such/dir.jsonl", ".", "fifo.jsonl", "/dev/full"):
            with self.subTest(file=name):
                done = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--record", self.path / name,
                                       "--listen", "none"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertIn("cannot record into", done.stderr)
                self.assertNotIn("recording what clients write", done.stderr)

    def test_a_record_request_that_cannot_be_written_is_refused_with_why(self):
        # The host's directory is gone (removed while it runs): no file can be made there.
        gone = self.path / "gone"
        gone.mkdir()
        host, here = Robot(), os.getcwd()
        os.chdir(gone)
        try:
            host.start()
        finally:
            os.chdir(here)
        try:
            gone.rmdir()
            asked = Korvo(host, "set", CLOCK + "record?", "true")
            self.assertEqual(asked.returncode, 1, asked.stdout + asked.stderr)
            self.assertIn("(written back)", asked.stdout)
            self.assertRegex(asked.stderr, r"korvo: cannot record into halsim-recording-[-0-9]+"
                                           r"\.jsonl: No such file or directory")
            self.assertIs(host.entries()[CLOCK + "record?"], False)
            self.assertEqual(host.entries()[CLOCK + "record_file"], "")
        finally:
            host.stop()


    def test_recording_into_the_replayed_file_is_bad_usage_and_leaves_it_whole(self):
        recording = self.path / "match.jsonl"
        text = Recording((0, STATION, "double", 2), end=10)
        recording.write_text(text)
        (self.path / "link.jsonl").symlink_to(recording)
        for record in (recording, self.path / "link.jsonl"):
            with self.subTest(record=record.name):
                done = subprocess.run([os.environ["EXAMPLE_ROBOT"], "--replay", recording,
                                       "--record", record, "--listen", "none"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("it is the recording being replayed", done.stderr)
                self.assertEqual(recording.read_text(), text)


class KorvoReplayTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = pathlib.Path(self.directory.name)

    def tearDown(self):
        self.directory.cleanup()

    def test_steps_a_manual_host_to_each_write_and_leaves_it_paused_at_the_end(self):
        recording = pathlib.Path(os.environ["CHECK_MATCH"]).with_name("practice_match.jsonl")
        # The host's own replay and korvo's give the robot the same match.
        with Robot("--clock", "manual", "--replay", recording) as host:
            Korvo(host, "set", CLOCK + "rate", "0")
            Korvo(host, "set", CLOCK + "paused?", "false")
            WaitFor(host, CLOCK + "replay", lambda state: state == "done")
            by_host = {key: value for key, value in host.entries().items()
                       if key.startswith(("/robot/", "/sim/MATCH/phase", CLOCK + "now_ms"))}
        with Robot("--clock", "manual") as host:
            Step(host, 700)  # from where it stands: the recording's times count from there
            done = Korvo(host, "replay", recording)
            self.assertEqual(done.returncode, 0, done.stderr)
            # Paused, so left as the recording ended.
            self.assertEqual(done.stdout, f"{recording}: 5 writes replayed, 0 refused\n")
            entries = host.entries()
            self.assertIs(entries[CLOCK + "paused?"], True)
            self.assertEqual(entries[CLOCK + "now_ms"], 153700)
            by_korvo = {key: value for key, value in entries.items()
                        if key.startswith(("/robot/", "/sim/MATCH/phase"))}
        self.assertEqual(by_host.pop(CLOCK + "now_ms"), 153000)
        self.assertEqual(by_korvo, by_host)
        self.assertEqual(by_korvo["/robot/teleop_periods"], 6750)

    def test_reports_refused_lines_and_stops_or_goes_on(self):
        recording = self.path / "refused.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2),
                                       (10, STATION, "double", 7),
                                       (20, "/sim/DS_CONTROL/mode/enable?", "boolean", True),
                                       # Only the control tables are replayed, as by the host:
                                       # not the clock that the replay itself runs.
                                       (25, CLOCK + "paused?", "boolean", False),
                                       (30, "/sim/DS_CONTROL/alliance/red?", "boolean", False),
                                       end=40))
        reports = ["korvo: line 3: /sim/DS_CONTROL/alliance/station = 7: written back: the table "
                   "holds 3",
                   "korvo: line 4: /sim/DS_CONTROL/mode/enable? = true: the table has no such entry",
                   "korvo: line 5: /sim/CLOCK/paused? = false: not an entry of the control tables "
                   "(/sim/DS_CONTROL/, /sim/MATCH/)"]
        for errors, reported, red, summary in (
                ("stop", reports[:1], True, "1 write replayed, 1 refused, the replay stopped there"),
                ("continue", reports, False, "2 writes replayed, 3 refused")):
            with self.subTest(errors=errors):
                with Robot("--clock", "manual") as host:
                    done = Korvo(host, "replay", recording, "--replay-errors", errors)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertEqual(done.stderr.splitlines(), reported)
                    self.assertEqual(done.stdout, f"{recording}: {summary}\n")
                    entries = host.entries()
                    self.assertIs(entries["/sim/DS_CONTROL/alliance/red?"], red)
                    # Left paused where the recording ended, or where it stopped.
                    self.assertIs(entries[CLOCK + "paused?"], True)
                    self.assertEqual(entries[CLOCK + "now_ms"], 40 if errors == "continue" else 10)

    def test_waits_for_each_write_on_a_host_on_real_time(self):
        recording = self.path / "real.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2), (300, STATION, "double", 3),
                                       end=500))
        with Robot() as host:
            started = time.monotonic()
            done = Korvo(host, "replay", recording)
            took = time.monotonic() - started
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertGreaterEqual(took, 0.5)
            self.assertEqual(host.entries()[STATION], 3)

    def test_a_replay_that_is_lost_or_ends_on_real_time_leaves_the_robot_disabled(self):
        enabled = "/sim/DS_CONTROL/mode/enabled?"
        endless = self.path / "endless.jsonl"
        axes = "/sim/DS_CONTROL/joystick/0/axes"
        # A joystick it drove goes back to rest too, in the shape it last had.
        endless.write_text(Recording((0, axes, "double[]", [0.5]), (0, enabled, "boolean", True),
                                     (0, axes, "double[]", [0.5, -1]), end=600_000))
        ended = self.path / "ended.jsonl"
        ended.write_text(Recording((0, COMMAND, "string", "start"),
                                   (100, axes, "double[]", [0.5, -1]), end=300))
        with Robot() as host:
            # Stopped (Ctrl-Z), it is silent: within a second or so the robot is disabled, as
            # for `set --hold`, not after the server's own keep-alive of up to 30 s.
            for how in (signal.SIGINT, signal.SIGKILL, signal.SIGSTOP):
                with self.subTest(signal=how.name):
                    replay = subprocess.Popen(
                        [os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}", "replay",
                         endless], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        WaitFor(host, "/halsim/ds/enabled", lambda value: value is True)
                        WaitFor(host, "/halsim/ds/joystick/0/axes",
                                lambda value: value == [0.5, -1])
                        replay.send_signal(how)
                        WaitFor(host, "/halsim/ds/enabled", lambda value: value is False,
                                timeout=5)
                        WaitFor(host, "/halsim/ds/joystick/0/axes", lambda value: value == [0, 0])
                    finally:
                        replay.kill()
                        replay.wait()
            # One that ends on real time leaves it disabled too, with the match it started
            # aborted and its joystick at rest: the clock runs on with no one there.
            done = Korvo(host, "replay", ended)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout,
                             f"{ended}: 2 writes replayed, 0 refused; the robot is left disabled\n")
            entries = host.entries()
            self.assertIs(entries[enabled], False)
            self.assertEqual(entries[axes], [0, 0])
            self.assertEqual(entries["/sim/MATCH/phase"], "aborted")
            WaitFor(host, "/halsim/ds/enabled", lambda value: value is False)

    def test_a_joystick_whose_new_shape_is_refused_is_left_at_rest_in_the_shape_in_force(self):
        # A will of the refused shape would be refused too, and leave the stick pushed.
        enabled = "/sim/DS_CONTROL/mode/enabled?"
        axes = "/sim/DS_CONTROL/joystick/0/axes"
        buttons = "/sim/DS_CONTROL/joystick/0/buttons"
        lines = [(0, enabled, "boolean", True), (0, axes, "double[]", [0, -1]),
                 (0, buttons, "boolean[]", [True]), (100, axes, "double[]", [0] * 13),
                 (100, buttons, "boolean[]", [True] * 33), (100, STATION, "double", 2)]
        cases = [("ends, stopped at the refused line", ["--replay-errors", "stop"], 300, None),
                 ("ends, going on after it", ["--replay-errors", "continue"], 300, None),
                 ("killed after it", ["--replay-errors", "continue"], 600_000, signal.SIGKILL)]
        with Robot() as host:
            for name, errors, end, how in cases:
                with self.subTest(name):
                    recording = self.path / "shape.jsonl"
                    recording.write_text(Recording(*lines, end=end))
                    Korvo(host, "set", STATION, "1")
                    replay = subprocess.Popen(
                        [os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}", "replay",
                         recording, *errors], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        text=True)
                    try:
                        if how is None:
                            self.assertIn("the robot is left disabled",
                                          replay.communicate(timeout=10)[0])
                        else:
                            WaitFor(host, STATION, lambda station: station == 2)
                            replay.send_signal(how)
                            WaitFor(host, "/halsim/ds/enabled", lambda value: value is False,
                                    timeout=5)
                        WaitFor(host, "/halsim/ds/joystick/0/axes", lambda value: value == [0, 0])
                        WaitFor(host, "/halsim/ds/joystick/0/buttons",
                                lambda value: value == [False])
                    finally:
                        replay.kill()
                        replay.wait()
                        replay.stdout.close()

    def test_a_replay_or_hold_that_started_a_match_and_is_lost_in_its_pause_aborts_it(self):
        # In the pause the robot is disabled already: a will that only disabled it changed
        # nothing, and the match enabled the robot for teleoperated with no one there.
        match = self.path / "match.jsonl"
        match.write_text(Recording((0, "/sim/MATCH/auto_s", "double", 0.2),
                                   (0, "/sim/MATCH/pause_s", "double", 60),
                                   (0, COMMAND, "string", "start"), end=600_000))
        korvo = [os.environ["KORVO"], "--connect"]
        cases = [("replay killed", ["replay", match], signal.SIGKILL),
                 ("replay interrupted", ["replay", match], signal.SIGINT),
                 ("hold killed", ["set", COMMAND, "start", "--hold"], signal.SIGKILL),
                 ("hold stopped", ["set", COMMAND, "start", "--hold"], signal.SIGSTOP)]
        with Robot() as host:
            for name, args, how in cases:
                with self.subTest(name):
                    if args[0] == "set":
                        Korvo(host, "set", "/sim/MATCH/auto_s", "0.2")
                        Korvo(host, "set", "/sim/MATCH/pause_s", "60")
                    lost = subprocess.Popen([*korvo, f"127.0.0.1:{host.port}", *args],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        WaitFor(host, "/sim/MATCH/phase", lambda phase: phase == "pause")
                        lost.send_signal(how)
                        WaitFor(host, "/sim/MATCH/phase", lambda phase: phase == "aborted")
                    finally:
                        lost.kill()
                        lost.wait()
                    self.assertIs(host.entries()["/sim/DS_CONTROL/mode/enabled?"], False)
            # A held start that the host refused leaves the host's reason where it was.
            Korvo(host, "set", "/sim/DS_CONTROL/mode/estop?", "true")
            refused = Korvo(host, "set", COMMAND, "start", "--hold")
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertEqual(host.entries()["/sim/MATCH/message"],
                             "start refused: the robot is e-stopped; clear the e-stop first")

    def test_a_step_that_another_client_cuts_short_fails_the_replay(self):
        # The writes after it would come at other times than the recording's: no success.
        recording = self.path / "long.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2), (300_000, STATION, "double", 3),
                                       end=365 * 24 * 3600 * 1000))
        # The host's own replay pauses the clock where it stops, at its refused line.
        other = self.path / "other.jsonl"
        other.write_text(Recording((1000, "/sim/DS_CONTROL/mode/enable?", "boolean", True), end=2000))
        for name, args in (("paused by a client", ()), ("the host's replay stopped", ("--replay",
                                                                                      other))):
            with self.subTest(name), Robot("--clock", "manual", *args) as host:
                replay = subprocess.Popen(
                    [os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}", "replay",
                     recording], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    if not args:
                        WaitFor(host, CLOCK + "now_ms", lambda ms: ms > 0)
                        Korvo(host, "set", CLOCK + "paused?", "true")
                    out, err = replay.communicate(timeout=20)
                finally:
                    replay.kill()
                    replay.wait()
                self.assertEqual(replay.returncode, 1, err)
                self.assertEqual(out, "")
                self.assertIn("another client paused or stepped it", err)
                self.assertNotEqual(host.entries()[STATION], 3)
        # A clock that ran before the replay paused it is no other client's doing: the host
        # shows where the pause left it before it answers.
        short = self.path / "short.jsonl"
        short.write_text(Recording((0, STATION, "double", 2), (500, STATION, "double", 3), end=900))
        with Robot("--clock", "manual") as host:
            Korvo(host, "set", CLOCK + "rate", "0")
            Korvo(host, "set", CLOCK + "paused?", "false")
            WaitFor(host, CLOCK + "now_ms", lambda ms: ms > 0)
            done = Korvo(host, "replay", short)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(host.entries()[STATION], 3)

    def test_a_file_that_is_no_recording_is_bad_usage(self):
        (self.path / "other.jsonl").write_text('{"format":"other"}\n')
        os.mkfifo(self.path / "fifo.jsonl")
        with Robot("--clock", "manual") as host:
            for name, said in (("other.jsonl", "not a recording"), ("missing.jsonl", "missing"),
                               ("fifo.jsonl", "not a regular file")):
                with self.subTest(file=name):
                    done = Korvo(host, "replay", self.path / name)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(said, done.stderr)

    def test_a_step_longer_than_the_timeout_is_waited_for_while_the_host_works(self):
        # 240 s of the example robot as fast as it goes take about a second here: --timeout
        # bounds the host's silence, and the time it publishes as it goes breaks it.
        recording = self.path / "long.jsonl"
        recording.write_text(Recording((0, STATION, "double", 2), end=240_000))
        with Robot("--clock", "manual") as host:
            done = Korvo(host, "replay", recording, "--timeout", "0.5")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(host.entries()[CLOCK + "now_ms"], 240_000)

    def test_a_write_past_the_clocks_end_is_not_made_at_once_on_real_time(self):
        recording = self.path / "far.jsonl"
        recording.write_text(Recording() + json.dumps(
            {"time_ns": 2**63 - 1000, "op": "set", "key": STATION, "type": "double", "value": 2})
            + "\n")
        with Robot() as host:
            replay = subprocess.Popen([os.environ["KORVO"], "--connect", f"127.0.0.1:{host.port}",
                                       "replay", recording], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                with self.assertRaises(subprocess.TimeoutExpired):
                    replay.wait(timeout=0.5)
                self.assertEqual(host.entries()[STATION], 1)
            finally:
                replay.kill()
                replay.wait()


class CiCheckTest(unittest.TestCase):
    def Run(self, recording=None):
        environment = dict(os.environ, ROBOT=os.environ["EXAMPLE_ROBOT"], KORVO=os.environ["KORVO"],
                           PORT=str(testing.free_port()))
        if recording is not None:
            environment["RECORDING"] = str(recording)
        return subprocess.run(["bash", os.environ["CHECK_MATCH"]], env=environment,
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_the_readmes_check_passes_on_the_example_robot(self):
        done = self.Run()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("the robot passed: 153000 ms of simulated time", done.stdout)

    def test_it_fails_when_the_robot_does_not_do_what_it_checks(self):
        # The same match with the stick never pushed: the robot stands still.
        with tempfile.TemporaryDirectory() as directory:
            recording = pathlib.Path(directory) / "still.jsonl"
            original = pathlib.Path(os.environ["CHECK_MATCH"]).with_name("practice_match.jsonl")
            recording.write_text("".join(line for line in original.read_text().splitlines(True)
                                         if "/axes" not in line))
            done = self.Run(recording)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("check failed: /robot/speed is 0, not 0.5", done.stderr)

    def test_a_robot_that_ends_at_its_start_fails_with_what_it_said(self):
        # As a copy of the script beside no recording of its own finds it.
        done = self.Run("/nonexistent/practice_match.jsonl")
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("check failed: the robot program ended:", done.stderr)
        self.assertIn("/nonexistent/practice_match.jsonl", done.stderr)


if __name__ == "__main__":
    unittest.main()
