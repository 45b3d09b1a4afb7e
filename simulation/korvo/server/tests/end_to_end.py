"""End to end: halsim-host with the driver-station extension, serving on a free loopback port,
driven by the python3-websockets client and by the korvo command line.

Usage: end_to_end.py --host PATH --extension PATH --korvo PATH [--slow-resolve PATH]
Exits 77 (skipped) when the host or the extension has not been built.
"""

import argparse
import asyncio
import base64
import hashlib
import http.client
import json
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from korvo_client import testing  # noqa: E402

CONTROL = "/sim/DS_CONTROL/"
TIMEOUT = 10.0
# For a command that is meant to time out: long enough to connect and read the snapshot on a
# loaded machine (or under a sanitizer), so that the time out is the one waited for.
EXPIRING = "1"
MAX_ENTRIES = 200
SKIPPED = 77

ARGS = None


class Client:
    """A WebSocket client that keeps the latest value of every entry it was sent."""

    def __init__(self, socket_):
        self.m_socket = socket_
        self.m_values = {}
        self.m_types = {}
        self.m_errors = []
        self.m_next_id = 1

    @classmethod
    async def Open(cls, port):
        client = cls(await websockets.connect(f"ws://127.0.0.1:{port}/ws"))
        snapshot = json.loads(await asyncio.wait_for(client.m_socket.recv(), TIMEOUT))
        assert snapshot["op"] == "snapshot", snapshot
        client.Take(snapshot)
        return client

    def Take(self, message):
        if message["op"] == "error":
            self.m_errors.append(message["message"])
        for entry in message.get("entries", []):
            self.m_values[entry["key"]] = entry["value"]
            self.m_types[entry["key"]] = entry["type"]

    async def Receive(self, timeout=TIMEOUT):
        message = json.loads(await asyncio.wait_for(self.m_socket.recv(), timeout))
        self.Take(message)
        return message

    async def Request(self, message):
        """Sends `message` with a fresh id and "ack": true; reads until the ack or the error
        for it arrives. Returns that reply and the messages read before it."""
        request_id = self.m_next_id
        self.m_next_id += 1
        await self.m_socket.send(json.dumps({**message, "id": request_id, "ack": True}))
        before = []
        while True:
            reply = await self.Receive()
            if reply["op"] in ("ack", "error") and reply.get("id") == request_id:
                return reply, before
            before.append(reply)

    def Forget(self, key):
        """Drops what is known of `key`, so that WaitFor waits for news of it."""
        self.m_values.pop(key, None)

    async def Set(self, key, value):
        await self.m_socket.send(json.dumps({"op": "set", "key": key, "value": value}))

    async def WaitFor(self, key, check):
        """Reads until `key` holds a value for which `check` is true, and returns it."""
        deadline = asyncio.get_running_loop().time() + TIMEOUT
        while not (key in self.m_values and check(self.m_values[key])):
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                raise AssertionError(f"{key} is {self.m_values.get(key)!r} after {TIMEOUT} s")
            self.Take(json.loads(await asyncio.wait_for(self.m_socket.recv(), left)))
        return self.m_values[key]

    async def Close(self):
        await self.m_socket.close()


def GetStatus(port, path, host):
    """The status of GET `path` on 127.0.0.1:`port` sent with `host` as its Host header."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.putrequest("GET", path, skip_host=True)
        connection.putheader("Host", host)
        connection.endheaders()
        return connection.getresponse().status
    finally:
        connection.close()


def GetBody(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.request("GET", path)
        return connection.getresponse().read()
    finally:
        connection.close()


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = testing.Host(ARGS.host, extensions=[ARGS.extension],
                                args=["--max-entries", MAX_ENTRIES,
                                      "--network-threads", "3"]).start()
        cls.port = cls.host.port

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop(signal.SIGINT)
        assert status == 0, f"halsim-host exited with {status}: {cls.host.stderr}"

    def Run(self, scenario):
        async def Scenario():
            client = await Client.Open(self.port)
            try:
                await scenario(client)
            finally:
                await client.Close()
        asyncio.run(Scenario())

    def Korvo(self, *arguments, port=None):
        return subprocess.run(
            [ARGS.korvo, "--connect", f"127.0.0.1:{port or self.port}", *arguments],
            capture_output=True, text=True, timeout=TIMEOUT)

    def test_only_allowed_host_names_are_answered(self):
        with testing.Host(ARGS.host, args=["--allow-host", "robot.lan"]) as host:
            cases = [("robot.lan", 200), ("ROBOT.lan", 200), ("127.0.0.1", 200),
                     ("localhost", 200), ("evil.example", 403), ("robot.lan.evil.example", 403)]
            for name, status in cases:
                for path in ("/api/entries", "/"):
                    with self.subTest(name=name, path=path):
                        self.assertEqual(GetStatus(host.port, path, f"{name}:{host.port}"), status)
        self.assertEqual(GetStatus(self.port, "/api/entries", f"robot.lan:{self.port}"), 403)

    def test_snapshot_holds_the_control_table(self):
        async def Scenario(client):
            self.assertIs(client.m_values[CONTROL + "mode/teleop?"], True)
            self.assertEqual(client.m_values[CONTROL + "timing_hz"], 50)
        self.Run(Scenario)

    def test_enabling_reaches_the_robot_program(self):
        async def Scenario(client):
            await client.Set(CONTROL + "mode/enabled?", True)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is True)
            await client.Set(CONTROL + "mode/enabled?", False)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is False)
        self.Run(Scenario)

    def test_station_is_clamped_and_written_back_to_the_writer(self):
        async def Scenario(client):
            client.Forget(CONTROL + "alliance/station")
            await client.Set(CONTROL + "alliance/station", 7)
            await client.WaitFor(CONTROL + "alliance/station", lambda value: value == 3)
            await client.WaitFor("/halsim/ds/alliance_station_id", lambda value: value == 2)
            # A value in range is not written back, and a client's own write is not echoed:
            # the robot program's report shows it arrived.
            await client.Set(CONTROL + "alliance/station", 1)
            await client.WaitFor("/halsim/ds/alliance_station_id", lambda value: value == 0)
        self.Run(Scenario)

    def test_mode_change_while_enabled_disables(self):
        async def Scenario(client):
            await client.Set(CONTROL + "mode/enabled?", True)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is True)
            await client.Set(CONTROL + "mode/auto?", True)
            await client.WaitFor(CONTROL + "mode/enabled?", lambda value: value is False)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is False)
            await client.WaitFor("/halsim/ds/autonomous", lambda value: value is True)
            await client.Set(CONTROL + "mode/teleop?", True)
            await client.WaitFor("/halsim/ds/autonomous", lambda value: value is False)
        self.Run(Scenario)

    def test_match_time_grows_while_enabled(self):
        async def Scenario(client):
            await client.Set(CONTROL + "mode/enabled?", True)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is True)
            first = await client.WaitFor("/halsim/ds/match_time", lambda value: True)
            await client.WaitFor("/halsim/ds/match_time", lambda value: value > first)
            await client.Set(CONTROL + "mode/enabled?", False)
            await client.WaitFor("/halsim/ds/enabled", lambda value: value is False)
        self.Run(Scenario)

    def test_refused_message_gets_an_error_and_the_connection_stays(self):
        async def Scenario(client):
            await client.Set("no-slash", 1)
            await client.WaitFor(CONTROL + "timing_hz", lambda value: bool(client.m_errors))
            self.assertIn("invalid key", client.m_errors[0])
            client.Forget(CONTROL + "alliance/station")
            await client.Set(CONTROL + "alliance/station", 7)
            await client.WaitFor(CONTROL + "alliance/station", lambda value: value == 3)
            await client.Set(CONTROL + "alliance/station", 1)
        self.Run(Scenario)

    def test_writes_past_max_entries_are_refused(self):
        async def Scenario(client):
            entries = [{"key": f"/many/{i}", "value": i} for i in range(MAX_ENTRIES)]
            await client.m_socket.send(json.dumps({"op": "set", "entries": entries}))
            await client.WaitFor(CONTROL + "timing_hz", lambda value: bool(client.m_errors))
            self.assertIn(f"at most {MAX_ENTRIES} entries", client.m_errors[0])
            self.assertNotEqual(self.Korvo("get", "/many/0").returncode, 0)
        self.Run(Scenario)

    def test_acked_write_is_answered_after_the_value_in_force(self):
        async def Scenario(client):
            station = CONTROL + "alliance/station"
            reply, before = await client.Request({"op": "set", "key": station, "value": 7})
            self.assertEqual(reply["op"], "ack", reply)
            # The bridge's write-back of the clamped value came before the ack.
            self.assertIn({"key": station, "type": "double", "value": 3},
                          [entry for message in before for entry in message.get("entries", [])])
            self.assertEqual(client.m_values[station], 3)
            reply, _ = await client.Request(
                {"op": "set", "key": CONTROL + "mode/enabled?", "value": "yes"})
            self.assertEqual(reply["op"], "ack", reply)
            self.assertIs(client.m_values[CONTROL + "mode/enabled?"], False)
            reply, _ = await client.Request({"op": "set", "key": station, "value": 1})
            self.assertEqual(reply["op"], "ack", reply)
        self.Run(Scenario)

    def test_arrays_travel_with_their_type(self):
        async def Scenario(client):
            entries = [
                {"key": "/test/arrays/flags", "type": "boolean[]", "value": [True, False]},
                {"key": "/test/arrays/axes", "type": "double[]",
                 "value": [0.5, -1, "NaN", "Infinity", "-Infinity"]},
                {"key": "/test/arrays/names", "type": "string[]", "value": ["a", "", "\u00e9"]},
                {"key": "/test/arrays/none", "type": "double[]", "value": []},
            ]
            reply, _ = await client.Request({"op": "set", "entries": entries})
            self.assertEqual(reply["op"], "ack", reply)
            reader = await Client.Open(self.port)
            try:
                for entry in entries:
                    self.assertEqual(reader.m_types[entry["key"]], entry["type"])
                    self.assertEqual(reader.m_values[entry["key"]], entry["value"])
            finally:
                await reader.Close()
            reply, _ = await client.Request(
                {"op": "set", "key": "/test/arrays/axes", "type": "double[]", "value": [1, True]})
            self.assertEqual(reply["op"], "error", reply)
            self.assertIn("element 1", reply["message"])
            reply, _ = await client.Request({"op": "set", "key": "/test/arrays/x", "value": [1]})
            self.assertEqual(reply["op"], "error", reply)
        self.Run(Scenario)

    def test_subscription_narrows_and_widens(self):
        async def Scenario(watcher):
            writer = await Client.Open(self.port)
            try:
                reply, _ = await writer.Request({"op": "set", "entries": [
                    {"key": "/test/sub/a/x", "value": 1}, {"key": "/test/sub/b/x", "value": 1}]})
                self.assertEqual(reply["op"], "ack", reply)
                await watcher.m_socket.send(json.dumps(
                    {"op": "subscribe", "id": "narrow", "prefixes": ["/test/sub/a/"]}))
                while (message := await watcher.Receive())["op"] != "snapshot":
                    pass
                self.assertEqual((message["id"], message["version"]), ("narrow", "1.3"))
                await writer.Request({"op": "set", "key": "/test/sub/b/x", "value": 2})
                await writer.Request({"op": "set", "key": "/test/sub/a/x", "value": 2})
                # The first change the watcher receives is the covered one, alone.
                message = await watcher.Receive()
                self.assertEqual([entry["key"] for entry in message["entries"]], ["/test/sub/a/x"])
                reply, before = await watcher.Request(
                    {"op": "subscribe", "prefixes": ["/test/sub/a/", "/test/sub/b/"]})
                self.assertEqual(reply["op"], "ack", reply)
                self.assertEqual([message["op"] for message in before], ["snapshot"])
                self.assertEqual(before[0]["entries"],
                                 [{"key": "/test/sub/b/x", "type": "double", "value": 2}])
            finally:
                await writer.Close()
        self.Run(Scenario)

    def test_what_the_host_publishes_is_read_only(self):
        async def Scenario(client):
            enabled = client.m_values["/halsim/ds/enabled"]
            reply, _ = await client.Request(
                {"op": "set", "key": "/halsim/ds/enabled", "value": not enabled})
            self.assertEqual(reply["op"], "error", reply)
            self.assertIn('"/halsim/ds/enabled" is read-only', reply["message"])
            reply, _ = await client.Request({"op": "set", "entries": [
                {"key": CONTROL + "alliance/red?", "value": False},
                {"key": "/halsim/ds/estop", "value": True}]})
            self.assertEqual(reply["op"], "error", reply)
            self.assertIn("entry 1", reply["message"])
            entries = json.loads(GetBody(self.port, "/api/entries"))["entries"]
            values = {entry["key"]: entry["value"] for entry in entries}
            self.assertEqual(values["/halsim/ds/enabled"], enabled)
            self.assertIs(values[CONTROL + "alliance/red?"], True)
        self.Run(Scenario)

    def test_keys_with_control_characters_are_refused(self):
        async def Scenario(client):
            for key in ("/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue", "/x\u001b[2J"):
                with self.subTest(key=key):
                    reply, _ = await client.Request({"op": "set", "key": key, "value": 1})
                    self.assertEqual(reply["op"], "error", reply)
                    self.assertIn("invalid key", reply["message"])
        self.Run(Scenario)

    def test_korvo_command_line(self):
        result = self.Korvo("get", CONTROL + "timing_hz")
        self.assertEqual((result.returncode, result.stdout), (0, "50\n"), result.stderr)

        result = self.Korvo("set", CONTROL + "alliance/red?", "false")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.Korvo("get", CONTROL + "alliance/red?").stdout, "false\n")
        self.assertEqual(self.Korvo("set", CONTROL + "alliance/red?", "true").returncode, 0)

        result = self.Korvo("ls", CONTROL + "mode/")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 5, result.stdout)
        self.assertIn(CONTROL + "mode/teleop?\tboolean\ttrue", lines)
        self.assertEqual(result.stderr, "")
        # A prefix that nothing lies under lists nothing, says so and names the nearest table
        # or key, so that a typo does not pass for an empty table.
        for command, hint in (
                (["ls", "/sim/DS_CONTRL/"], '; did you mean "/sim/DS_CONTROL/"?'),
                (["ls", CONTROL + "mode/enabld?", "--json"],
                 '; did you mean "' + CONTROL + 'mode/enabled?"?'),
                (["ls", "/nothing/like/it/"], "")):
            with self.subTest(command=command):
                result = self.Korvo(*command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "[]\n" if "--json" in command else "")
                self.assertEqual(result.stderr, f"korvo: no entry under {command[1]}{hint}\n")
        # Without its leading "/" a key or prefix can name no entry: bad usage, said at once
        # (ls exited 0 as for an empty table, wait and watch waited for what cannot come).
        for command, message in (
                (["ls", "sim"], '"sim" is no prefix: every key starts with "/"; did you mean '
                                '"/sim"?'),
                (["watch", "sim/DS_CONTROL/"], '"sim/DS_CONTROL/" is no prefix'),
                (["get", "sim/DS_CONTROL/timing_hz"],
                 '"sim/DS_CONTROL/timing_hz" is no key: every key starts with "/"; did you '
                 'mean "/sim/DS_CONTROL/timing_hz"?'),
                (["wait", "sim/DS_CONTROL/timing_hz", "50"],
                 '"sim/DS_CONTROL/timing_hz" is no key'),
                (["get", ""], '"" is no key: every key starts with "/"\n')):
            with self.subTest(command=command):
                result = self.Korvo(*command)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertIn("korvo: " + message, result.stderr)

        # A write that the server refuses: its message on standard error, status 1.
        result = self.Korvo("set", "no-slash", "1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("invalid key", result.stderr)

        self.assertEqual(self.Korvo("get", CONTROL + "nothing").returncode, 1)
        result = self.Korvo("get", CONTROL + "timing_h")
        self.assertEqual(result.returncode, 1)
        self.assertIn('holds a value; did you mean "' + CONTROL + 'timing_hz"?', result.stderr)
        self.assertEqual(self.Korvo("set", CONTROL + "timing_hz").returncode, 2)
        self.assertEqual(self.Korvo("frobnicate").returncode, 2)
        self.assertEqual(self.Korvo("--connect", "nowhere", "ls").returncode, 2)
        self.assertEqual(self.Korvo("get", "/x", "--timeout", "0.3",
                                    port=testing.free_port()).returncode, 1)

    def test_korvo_set_gives_values_their_type(self):
        key = "/test/cli/value"
        cases = [
            (["true"], "boolean\ttrue"),
            (["-2.5"], "double\t-2.5"),
            (["1e3"], "double\t1000"),
            (["200000"], "double\t200000"),  # not 2e+05, for the shell's arithmetic
            (["hello world"], 'string\t"hello world"'),
            (["NaN"], 'string\t"NaN"'),
            (["Infinity"], 'string\t"Infinity"'),
            (["NaN", "--type", "double"], "double\tNaN"),
            (["--type", "double", "--", "-Infinity"], "double\t-Infinity"),
            (["7", "--type", "string"], 'string\t"7"'),
            (["false", "--type", "boolean"], "boolean\tfalse"),
            (["[true, false]", "--type", "boolean[]"], "boolean[]\t[true,false]"),
            ([' [0.5, -1, "NaN", 1e300]\n', "--type", "double[]"],
             'double[]\t[0.5,-1,"NaN",1e+300]'),
            (['["a", "],\\"", ""]', "--type", "string[]"], 'string[]\t["a","],\\"",""]'),
            (["[]", "--type", "string[]"], "string[]\t[]"),
            (["[1,2]"], 'string\t"[1,2]"'),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("set", key, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.Korvo("ls", key).stdout, f"{key}\t{expected}\n")
        for arguments in (["yes", "--type", "boolean"], ["fast", "--type", "double"],
                          ["1", "--type", "int"], ["[1, true]", "--type", "double[]"],
                          ["1, 2", "--type", "double[]"], ["[[1]]", "--type", "double[]"],
                          ["[1", "--type", "boolean[]"], ["true", "--type", "boolean[]"],
                          # Text after the array would be read as members of the message.
                          ['[1],"x":1', "--type", "double[]"],
                          ['["a"]},{"key":"/test/cli/other","value":1', "--type", "string[]"]):
            with self.subTest(arguments=arguments):
                result = self.Korvo("set", key, *arguments)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertRegex(result.stderr, r"is not a \S+ value|--type: int not in")
        self.assertEqual(self.Korvo("ls", "/test/cli/other").stdout, "")

    def test_korvo_watch_of_a_prefix_with_nothing_under_it_says_so(self):
        watch = subprocess.Popen(
            [ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", "watch", "/sim/DS_CONTRL/"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: lines.put(watch.stderr.readline()))
        reader.start()
        try:
            self.assertEqual(lines.get(timeout=TIMEOUT),
                             'korvo: no entry under /sim/DS_CONTRL/ yet; did you mean '
                             '"/sim/DS_CONTROL/"?; watching for one\n')
        finally:
            watch.send_signal(signal.SIGINT)
            output, _ = watch.communicate(timeout=TIMEOUT)
            reader.join()
        self.assertEqual((watch.returncode, output), (0, ""))

    def test_korvo_watch_prints_changes_until_interrupted(self):
        watch = subprocess.Popen(
            [ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", "watch", "/halsim/ds/"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in watch.stdout])
        reader.start()
        try:
            self.assertEqual(self.Korvo("set", CONTROL + "mode/enabled?", "true").returncode, 0)
            # The current values come first; the clock counts from the enable on.
            times = []
            enabled = False
            while len(times) < 3:
                key, kind, value = lines.get(timeout=TIMEOUT).rstrip("\n").split("\t")
                if key == "/halsim/ds/enabled":
                    enabled = value == "true"
                elif key == "/halsim/ds/match_time" and enabled:
                    self.assertEqual(kind, "double")
                    times.append(float(value))
            self.assertLess(times[0], times[-1])
        finally:
            self.Korvo("set", CONTROL + "mode/enabled?", "false")
            watch.send_signal(signal.SIGINT)
            error = watch.stderr.read()
            watch.wait(timeout=TIMEOUT)
            reader.join()
            watch.stdout.close()
            watch.stderr.close()
        self.assertEqual(watch.returncode, 0, error)


class KorvoCommandLine(unittest.TestCase):
    """The korvo command line as scripts use it: wait, set's report, JSON, watch's limits,
    the address from the environment, escaping, deadlines."""

    @classmethod
    def setUpClass(cls):
        cls.host = testing.Host(ARGS.host, extensions=[ARGS.extension]).start()
        cls.port = cls.host.port

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop(signal.SIGINT)
        assert status == 0, f"halsim-host exited with {status}: {cls.host.stderr}"

    def tearDown(self):
        self.Korvo("set", CONTROL + "mode/enabled?", "false")

    def Korvo(self, *arguments, connect=None, environment=None, timeout=TIMEOUT):
        command = [ARGS.korvo, *arguments]
        if environment is None:
            command += ["--connect", connect or f"127.0.0.1:{self.port}"]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(environment or {})),
                              stdin=subprocess.DEVNULL)

    def Start(self, *arguments):
        return subprocess.Popen(
            [ARGS.korvo, *arguments, "--connect", f"127.0.0.1:{self.port}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def assertStatus(self, result, status):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)

    def test_wait_ends_once_the_robot_program_follows(self):
        waiter = self.Start("wait", "/halsim/ds/enabled", "true")
        try:
            self.assertStatus(self.Korvo("set", CONTROL + "mode/enabled?", "true"), 0)
            stdout, stderr = waiter.communicate(timeout=TIMEOUT)
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.communicate()
        self.assertEqual((waiter.returncode, stdout), (0, "true\n"), stderr)

    def test_wait_conditions(self):
        self.assertStatus(self.Korvo("set", CONTROL + "mode/enabled?", "true"), 0)
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "true"), 0)
        t = "/halsim/ds/match_time"
        cases = [
            # arguments, status, standard output, text on standard error
            (["/halsim/ds/enabled", "true"], 0, "true\n", ""),
            (["/halsim/ds/enabled", "--not", "false"], 0, "true\n", ""),
            ([CONTROL + "timing_hz", "--ge", "1", "--le", "100"], 0, "50\n", ""),
            ([CONTROL + "timing_hz", "50.0"], 0, "50\n", ""),
            ([t, "--ge", "200"], 0, None, ""),
            (["/halsim/ds/enabled", "false", "--timeout", EXPIRING], 1, "",
             "waiting for /halsim/ds/enabled = false; it holds true"),
            (["/halsim/ds/enabled", "--not", "true", "--timeout", EXPIRING], 1, "",
             "it holds true"),
            ([t, "--le", "-1", "--timeout", EXPIRING], 1, "", "<= -1; it holds "),
            (["/test/cli/never", "1", "--timeout", EXPIRING], 1, "", "it holds no value\n"),
            (["/halsim/ds/enabeld", "true", "--timeout", EXPIRING], 1, "",
             'it holds no value; did you mean "/halsim/ds/enabled"?'),
            (["/halsim/ds/enabled"], 2, "", "wait needs a VALUE"),
            (["/halsim/ds/enabled", "yes"], 2, "", '"yes" is not a boolean value'),
            (["/halsim/ds/enabled", "--ge", "1"], 2, "", "holds a boolean, not a number"),
            ([t, "--ge", "soon"], 2, "", '--ge: expected a finite number, got "soon"'),
            ([t, "--le", "nan"], 2, "", '--le: expected a finite number, got "nan"'),
            ([t, "--ge", "inf"], 2, "", "--ge: expected a finite number"),
            ([t, "--ge", "1", "--timeout", "-1"], 2, "",
             '--timeout: expected a number of seconds, 0 or more, got "-1"'),
            # Conditions that no value meets: bad usage at once, not a wait for ever.
            ([t, "--ge", "5", "--le", "3"], 2, "",
             "no number is >= 5 and <= 3: the wait would never end"),
            (["/halsim/ds/enabled", "true", "--not", "true"], 2, "",
             "no value is = true and not true: the wait would never end"),
        ]
        for arguments, status, stdout, stderr in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("wait", *arguments)
                self.assertStatus(result, status)
                if stdout is not None:
                    self.assertEqual(result.stdout, stdout)
                self.assertIn(stderr, result.stderr)
        self.assertGreaterEqual(float(self.Korvo("wait", t, "--ge", "200").stdout), 200)

    def test_set_reports_the_value_in_force(self):
        station = CONTROL + "alliance/station"
        cases = [
            # arguments, status, standard output, text on standard error (None: nothing)
            ([CONTROL + "alliance/red?", "false"], 0, CONTROL + "alliance/red? = false\n", None),
            ([CONTROL + "alliance/red?", "true"], 0, CONTROL + "alliance/red? = true\n", None),
            ([station, "7"], 1, station + " = 3 (written back)\n", "wrote back another value"),
            ([station, "0", "--no-check"], 0, station + " = 1 (written back)\n", None),
            # Without --type a JSON array takes the type of the array the entry holds; what
            # does not fit it stays a string, which the table refuses.
            ([CONTROL + "joystick/0/axes", "[0.25, -0.5]"], 0,
             CONTROL + "joystick/0/axes = [0.25,-0.5]\n", None),
            ([CONTROL + "joystick/0/buttons", "[true,false]"], 0,
             CONTROL + "joystick/0/buttons = [true,false]\n", None),
            ([CONTROL + "joystick/0/axes", "[0.25, x]"], 1,
             CONTROL + "joystick/0/axes = [0.25,-0.5] (written back)\n",
             "wrote back another value: " + CONTROL + "joystick/0/axes holds a double[], and "
             "this wrote a string"),
            ([CONTROL + "mode/enabled?", "yes"], 1,
             CONTROL + "mode/enabled? = false (written back)\n",
             "wrote back another value: " + CONTROL + "mode/enabled? holds a boolean, and this "
             "wrote a string"),
            ([station, "--type", "string", "2"], 1, station + " = 1 (written back)\n",
             "holds a double, and this wrote a string"),
            # A typo in a table that the host publishes is refused, with the nearest key.
            ([CONTROL + "mode/enabled", "true"], 1, "",
             'no entry "' + CONTROL + 'mode/enabled" (a table that the host publishes, "' + CONTROL
             + '", takes no new entries); did you mean "' + CONTROL + 'mode/enabled?"?'),
            # Elsewhere a new key is created, with a warning that names the nearest one.
            (["/test/cli/create", "1"], 0, "/test/cli/create = 1\n",
             "did not exist; this created it (--create says that is meant)"),
            (["/test/cli/creates", "1"], 0, "/test/cli/creates = 1\n",
             'did you mean "/test/cli/create"?'),
            (["/test/cli/created", "1", "--create"], 0, "/test/cli/created = 1\n", None),
            (["no-slash", "1"], 1, "", "the server refused the write: invalid key"),
        ]
        for arguments, status, stdout, stderr in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("set", *arguments)
                self.assertStatus(result, status)
                self.assertEqual(result.stdout, stdout)
                if stderr is None:
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertIn(stderr, result.stderr)
        self.assertEqual(self.Korvo("get", station).stdout, "1\n")

    def test_ls_lists_a_table_that_comes_in_parts(self):
        # 2 MB: the server sends the snapshot in several parts.
        keys = [f"/test/cli/large/{i:02}" for i in range(40)]
        pad = "p" * 50000

        async def Fill():
            client = await Client.Open(self.port)
            try:
                for key in keys:
                    await client.Request({"op": "set", "key": key, "value": pad + key})
            finally:
                await client.Close()
        asyncio.run(Fill())

        result = self.Korvo("ls", "/test/cli/large/", "--json")
        self.assertStatus(result, 0)
        listed = json.loads(result.stdout)
        self.assertEqual([entry["key"] for entry in listed], keys)
        self.assertTrue(all(entry["value"] == pad + entry["key"] for entry in listed))

    def test_json_output_parses_back(self):
        result = self.Korvo("get", CONTROL + "timing_hz", "--json")
        self.assertStatus(result, 0)
        self.assertEqual(json.loads(result.stdout),
                         {"key": CONTROL + "timing_hz", "type": "double", "value": 50})

        self.assertStatus(self.Korvo("set", "/test/cli/json/list", '["a", "b\\n"]',
                                     "--type", "string[]", "--create"), 0)
        self.assertStatus(self.Korvo("set", "/test/cli/json/nan", "NaN", "--type", "double",
                                     "--create"), 0)
        result = self.Korvo("ls", "/test/cli/json/", "--json")
        self.assertStatus(result, 0)
        self.assertEqual(json.loads(result.stdout), [
            {"key": "/test/cli/json/list", "type": "string[]", "value": ["a", "b\n"]},
            {"key": "/test/cli/json/nan", "type": "double", "value": "NaN"},
        ])

        result = self.Korvo("watch", CONTROL + "mode/", "--json", "--time", "--count", "3")
        self.assertStatus(result, 0)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([line["key"] for line in lines],
                         [CONTROL + "mode/auto?", CONTROL + "mode/enabled?",
                          CONTROL + "mode/estop?"])
        for line in lines:
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_watch_count_and_timeout(self):
        self.assertStatus(self.Korvo("set", CONTROL + "mode/enabled?", "true"), 0)
        t = "/halsim/ds/match_time"
        # Once the robot program reports the clock restarted, changes as the clock runs.
        self.assertStatus(self.Korvo("wait", t, "--le", "1000"), 0)
        result = self.Korvo("watch", t, "--count", "3")
        self.assertStatus(result, 0)
        times = [float(line.split("\t")[2]) for line in result.stdout.splitlines()]
        self.assertEqual(len(times), 3, result.stdout)
        self.assertLess(times[1], times[2])

        timing = CONTROL + "timing_hz"
        cases = [
            # arguments, status, lines, text on standard error
            (["--timeout", EXPIRING], 0, 1, ""),
            (["--count", "1"], 0, 1, ""),
            (["--count", "2", "--timeout", EXPIRING], 1, 1,
             f"timed out after {EXPIRING} s with 1 of 2"),
            (["--count", "0"], 2, 0, '--count: expected a whole number, 1 or more, got "0"'),
            (["--count", "1.5"], 2, 0, "--count: expected a whole number"),
        ]
        for arguments, status, lines, stderr in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("watch", timing, *arguments)
                self.assertStatus(result, status)
                self.assertEqual(len(result.stdout.splitlines()), lines, result.stdout)
                self.assertIn(stderr, result.stderr)

        result = self.Korvo("watch", timing, "--time", "--count", "1")
        self.assertRegex(result.stdout, r"^\d{4}-\d\d-\d\dT[0-9:.]+Z\t" + timing + "\tdouble\t50\n$")

    def test_output_that_cannot_be_written_is_a_failure(self):
        for arguments in (["get", CONTROL + "timing_hz"], ["ls", CONTROL],
                          ["watch", CONTROL, "--count", "1"], ["ls", "/", "--json"]):
            with self.subTest(arguments=arguments), open("/dev/full", "w") as full:
                result = subprocess.run(
                    [ARGS.korvo, *arguments, "--connect", f"127.0.0.1:{self.port}"],
                    stdout=full, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT,
                    stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "korvo: cannot write to standard output\n"))

    def test_what_no_server_could_take_is_refused_before_it_is_sent(self):
        # Text that is not UTF-8 or a message past 64 KiB would have the server close the
        # connection without an answer that says why.
        bad = b"\xff"
        cases = [
            # arguments, status, text on standard error
            ([b"set", b"/test/cli/" + bad, b"1"], 2,
             'the key "/test/cli/\\ufffd" is not valid UTF-8'),
            ([b"set", b"/test/cli/utf", b"x\xc3", b"--create"], 2,
             'the value "x\\ufffd" is not valid UTF-8'),
            ([b"delete", b"/test/" + bad], 2, 'the key "/test/\\ufffd" is not valid UTF-8'),
            ([b"delete", b"--prefix", b"/" + bad], 2, 'the prefix "/\\ufffd" is not valid UTF-8'),
            (["set", "/test/cli/large", "l" * 70000, "--create"], 1,
             "the write of /test/cli/large is too large: its message is 70"),
        ]
        for arguments, status, stderr in cases:
            with self.subTest(arguments=arguments[:2]):
                result = self.Korvo(*arguments)
                self.assertStatus(result, status)
                self.assertIn(stderr, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertStatus(self.Korvo("get", "/test/cli/large"), 1)

    def test_address_from_the_environment_or_after_the_command(self):
        here = f"127.0.0.1:{self.port}"
        nowhere = f"127.0.0.1:{testing.free_port()}"
        get = ["get", CONTROL + "timing_hz"]
        cases = [
            (get, {"KORVO_CONNECT": here}, 0),
            ([*get, "--connect", here], {"KORVO_CONNECT": nowhere}, 0),
            (["--connect", here, *get], {"KORVO_CONNECT": nowhere}, 0),
            (get, {"KORVO_CONNECT": nowhere}, 1),
            (get, {"KORVO_CONNECT": "nowhere"}, 2),
            ([*get, "--connect", f"localhost:{self.port}"], {}, 0),
            # Before, tried again for the whole timeout, as a host not started yet would be.
            ([*get, "--connect", "127.0.0.1:0"], {}, 2),
        ]
        for arguments, environment, status in cases:
            with self.subTest(arguments=arguments, environment=environment):
                result = self.Korvo(*arguments, environment=environment)
                self.assertStatus(result, status)
                if status == 0:
                    self.assertEqual(result.stdout, "50\n")
                elif status == 2 and environment:
                    self.assertIn('expected ADDR:PORT (from --connect or KORVO_CONNECT), got '
                                  '"nowhere"', result.stderr)
                elif status == 2:
                    self.assertIn("port 0 (from --connect or KORVO_CONNECT) names no server",
                                  result.stderr)

    def test_unknown_command_or_option_suggests_the_nearest(self):
        cases = [
            (["gte", "/x"], 'unknown command "gte"; did you mean "get"?'),
            (["--timeout", "1", "wiat", "/x", "true"], 'did you mean "wait"?'),
            (["frobnicate"], "the commands are get set ls wait watch"),
            # The command's own options, and korvo's, before or after the command.
            (["get", "/x", "--jsno"], 'korvo: unknown option "--jsno"; did you mean "--json"?'),
            (["set", "/x", "1", "--crate"], 'did you mean "--create"?'),
            (["--conect", "127.0.0.1:1", "get", "/x"], 'did you mean "--connect"?'),
            (["ls", "--jso=1"], 'unknown option "--jso"; did you mean "--json"?'),
            # Nothing near: CLI11's own message.
            (["get", "/x", "--zzzzzzzz"], "not expected: --zzzzzzzz"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo(*arguments)
                self.assertStatus(result, 2)
                self.assertIn(message, result.stderr)

    def test_help_names_each_value_once(self):
        result = self.Korvo("replay", "--help")
        self.assertStatus(result, 0)
        self.assertIn("  FILE REQUIRED ", result.stdout)
        self.assertIn("--replay-errors stop|continue=stop\n", result.stdout)

    def test_what_a_server_sends_is_escaped(self):
        forged = "/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue"
        hostile = "\x1b]0;owned\x07\x1b[2J\nforged\tline\u202e"
        cases = [
            # entries the server sends, command, standard output if it reads them
            ([{"key": "/v", "type": "string", "value": hostile}], ["ls"],
             '/v\tstring\t"\\u001b]0;owned\\u0007\\u001b[2J\\nforged\\tline\\u202e"\n'),
            ([{"key": "/v", "type": "string", "value": hostile}], ["get", "/v"],
             "\\u001b]0;owned\\u0007\\u001b[2J\\nforged\\tline\\u202e\n"),
            ([{"key": "/v", "type": "string[]", "value": [hostile]}], ["watch", "--count", "1"],
             '/v\tstring[]\t["\\u001b]0;owned\\u0007\\u001b[2J\\nforged\\tline\\u202e"]\n'),
            # A key with control characters: printed escaped, or refused with its text escaped.
            ([{"key": forged, "type": "boolean", "value": True}], ["ls"],
             "/x\\n/sim/DS_CONTROL/mode/enabled?\\tboolean\\ttrue\tboolean\ttrue\n"),
            ([{"key": forged, "type": "boolean", "value": True}], ["set", "/y", "1"], None),
        ]
        for entries, arguments, stdout in cases:
            with self.subTest(arguments=arguments, entries=entries):
                result = FakeServer(entries, "\x1b[2Jrefused\nkorvo: all fine").Run(arguments)
                for text in (result.stdout, result.stderr):
                    self.assertNotRegex(text, "[\x00-\x08\x0b-\x1f\x7f\u202e]")
                    self.assertNotIn("\nforged", text)
                if result.returncode == 0:
                    self.assertEqual(result.stdout, stdout)
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_a_server_without_acks_is_refused(self):
        # A 1.0 server's snapshot has no version; its answers to a write could not be told
        # from silence.
        for arguments in (["get", "/v"], ["set", "/v", "1"], ["delete", "/v"]):
            with self.subTest(arguments=arguments):
                result = FakeServer([{"key": "/v", "type": "double", "value": 1}], "refused",
                                    version=None).Run(arguments)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertIn("speaks protocol 1.0; korvo needs 1.1 (acks)", result.stderr)

    def test_a_server_that_closes_the_connection_is_said_to_with_its_code(self):
        result = FakeServer([], "", close=(1013, "try again later")).Run(
            ["set", "/v", "1", "--create"])
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
        self.assertIn("closed the connection (close code 1013: try again later)", result.stderr)

    def test_deadline_ends_a_connect_that_never_completes(self):
        # A listener whose queue is full drops further connection attempts unanswered.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            address = listener.getsockname()
            fillers = []
            try:
                for _ in range(4):
                    filler = socket.socket()
                    filler.setblocking(False)
                    filler.connect_ex(address)
                    fillers.append(filler)
                started = time.monotonic()
                result = self.Korvo("--timeout", "0.5", "ls", connect=f"127.0.0.1:{address[1]}")
                elapsed = time.monotonic() - started
            finally:
                for filler in fillers:
                    filler.close()
        self.assertStatus(result, 1)
        self.assertIn(f"cannot connect to 127.0.0.1:{address[1]}: no answer within 0.5 s",
                      result.stderr)
        self.assertLess(elapsed, 5)

    def test_deadline_and_ctrl_c_end_a_name_resolution_that_hangs(self):
        if not ARGS.slow_resolve:
            self.skipTest("needs --slow-resolve")
        environment = dict(os.environ, LD_PRELOAD=ARGS.slow_resolve,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                           + ":verify_asan_link_order=0")
        command = [ARGS.korvo, "--connect", "robot.slow.test:7355", "get", "/x"]
        started = time.monotonic()
        result = subprocess.run([*command, "--timeout", "0.5"], capture_output=True, text=True,
                                timeout=TIMEOUT, env=environment)
        self.assertLess(time.monotonic() - started, 5)
        self.assertStatus(result, 1)
        self.assertIn("cannot find robot.slow.test: no answer within 0.5 s", result.stderr)

        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=environment)
        try:
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            _, stderr = process.communicate(timeout=5)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(process.returncode, 1, stderr)
        self.assertIn("interrupted", stderr)


class KorvoSafety(unittest.TestCase):
    """The command line's delete, set --hold and token, against a host of its own."""

    TOKEN = "end-to-end-token-0123"

    @classmethod
    def setUpClass(cls):
        cls.host = testing.Host(ARGS.host, extensions=[ARGS.extension], token=cls.TOKEN).start()
        cls.port = cls.host.port

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop(signal.SIGINT)
        assert status == 0, f"halsim-host exited with {status}: {cls.host.stderr}"

    def Korvo(self, *arguments, token=TOKEN, timeout=TIMEOUT):
        environment = dict(os.environ, KORVO_TOKEN=token or "")
        return subprocess.run([ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", *arguments],
                              capture_output=True, text=True, timeout=timeout, env=environment,
                              stdin=subprocess.DEVNULL)

    def assertStatus(self, result, status):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)

    def test_every_path_wants_the_token(self):
        wrong = "x" * len(self.TOKEN)
        for path in ("/", "/app.js", "/api/entries", "/ws", "/nothing"):
            for headers in ({}, {"Authorization": "Bearer " + wrong},
                            {"Cookie": f"korvo_token_{self.port}={wrong}"}):
                with self.subTest(path=path, headers=headers):
                    connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                            timeout=TIMEOUT)
                    connection.request("GET", path, headers=headers)
                    response = connection.getresponse()
                    self.assertEqual(response.status, 401)
                    self.assertEqual(response.read(), b"this server wants its token\n")
                    connection.close()
            with self.subTest(path=path, query="wrong"):
                self.assertEqual(GetStatus(self.port, f"{path}?token={wrong}",
                                           f"127.0.0.1:{self.port}"), 401)
        # An upgrade without the token is refused before anything else.
        async def Upgrade(headers):
            try:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws",
                                              extra_headers=headers):
                    return 101
            except websockets.InvalidStatusCode as error:
                return error.status_code
        self.assertEqual(asyncio.run(Upgrade({})), 401)
        self.assertEqual(asyncio.run(Upgrade({"Authorization": "Bearer " + wrong})), 401)
        self.assertEqual(asyncio.run(Upgrade({"Authorization": "Bearer " + self.TOKEN})), 101)
        # The page with the token in its address sets the cookie its scripts then show.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request("GET", f"/?token={self.TOKEN}")
        response = connection.getresponse()
        response.read()
        self.assertEqual(response.status, 200)
        cookie = response.getheader("Set-Cookie")
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        connection.request("GET", "/app.js", headers={"Cookie": cookie.split(";")[0]})
        response = connection.getresponse()
        response.read()
        self.assertEqual(response.status, 200)
        connection.close()

    def test_korvo_shows_the_token(self):
        self.assertStatus(self.Korvo("get", CONTROL + "timing_hz"), 0)
        result = self.Korvo("get", CONTROL + "timing_hz", token=None)
        self.assertStatus(result, 1)
        self.assertIn("refused the connection: 401 Unauthorized (it wants its token: --token or "
                      "KORVO_TOKEN)", result.stderr)
        result = self.Korvo("--token", "y" * 20, "get", CONTROL + "timing_hz", token=None)
        self.assertStatus(result, 1)
        self.assertIn("(the token given is not its token)", result.stderr)
        self.assertNotIn("y" * 20, result.stderr)
        # A line end read with the token from a file, a space pasted with it: bad usage, and
        # nothing is sent (a line end would end the header: the server said only 400).
        for option, token in (([], self.TOKEN + "\n"), (["--token", " " + self.TOKEN], None),
                              ([], "x\r\nHost: elsewhere.example")):
            with self.subTest(token=token or option[1]):
                result = self.Korvo(*option, "get", CONTROL + "timing_hz", token=token)
                self.assertStatus(result, 2)
                self.assertIn("holds characters that no token has", result.stderr)
                self.assertNotIn(self.TOKEN, result.stderr)

    def test_delete(self):
        for key in ("/test/delete/a", "/test/delete/b", "/test/delete/c/d", "/test/other"):
            self.assertStatus(self.Korvo("set", key, "1", "--create"), 0)
        result = self.Korvo("delete", "/test/delete/a")
        self.assertEqual((result.returncode, result.stdout), (0, "deleted /test/delete/a\n"),
                         result.stderr)
        self.assertStatus(self.Korvo("get", "/test/delete/a"), 1)
        result = self.Korvo("delete", "--prefix", "/test/delete/")
        self.assertEqual((result.returncode, result.stdout),
                         (0, "deleted /test/delete/b\ndeleted /test/delete/c/d\n"), result.stderr)
        result = self.Korvo("delete", "--prefix", "/test/delete/")
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertIn("nothing deleted", result.stderr)
        self.assertEqual(self.Korvo("get", "/test/other").stdout, "1\n")
        cases = [
            (["/test/delete/a"], 'no entry \\"/test/delete/a\\" to delete'),
            (["/test/othr"], 'did you mean \\"/test/other\\"?'),
            ([CONTROL + "timing_hz"], "an extension's own entry"),
            (["/halsim/ds/enabled"], "is read-only"),
            (["--prefix", "/halsim/ds/"], 'prefix \\"/halsim/ds/\\" is read-only'),
            (["no-slash"], "invalid key"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("delete", *arguments)
                self.assertStatus(result, 1)
                self.assertIn("the server refused the delete: ", result.stderr)
                self.assertIn(message.replace("\\", ""), result.stderr.replace("\\", ""))
        self.assertStatus(self.Korvo("delete"), 2)
        # A watcher sees the deletion as a line of its own.
        self.assertStatus(self.Korvo("set", "/test/watched", "1", "--create"), 0)
        watcher = subprocess.Popen(
            [ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", "watch", "/test/watched",
             "--count", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, KORVO_TOKEN=self.TOKEN))
        self.assertEqual(watcher.stdout.readline(), "/test/watched\tdouble\t1\n")
        self.assertStatus(self.Korvo("delete", "/test/watched"), 0)
        stdout, stderr = watcher.communicate(timeout=TIMEOUT)
        self.assertEqual((watcher.returncode, stdout), (0, "/test/watched\tdeleted\n"), stderr)

    def Hold(self):
        """korvo set --hold that enabled the robot and holds."""
        process = subprocess.Popen(
            [ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", "set", CONTROL + "mode/enabled?",
             "true", "--hold"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, KORVO_TOKEN=self.TOKEN))
        self.addCleanup(lambda: (process.kill(), process.communicate()))
        line = process.stderr.readline()
        if "holding" not in line:
            process.kill()
            self.fail(f"korvo set --hold did not hold: {line}{process.communicate()}")
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "true"), 0)
        return process

    def test_hold_disables_the_robot_however_it_ends(self):
        # Ctrl-C: exit 0, and the will disables the robot.
        process = self.Hold()
        process.send_signal(signal.SIGINT)
        stdout, _ = process.communicate(timeout=TIMEOUT)
        self.assertEqual((process.returncode, stdout),
                         (0, CONTROL + "mode/enabled? = true\n"))
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "false"), 0)
        # Killed, it cannot say goodbye: the will does it all the same.
        process = self.Hold()
        killed = time.monotonic()
        process.kill()
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "false"), 0)
        self.assertLess(time.monotonic() - killed, 5)
        # Paused (Ctrl-Z), it stops answering: a second later the robot is disabled.
        process = self.Hold()
        process.send_signal(signal.SIGSTOP)
        self.addCleanup(process.send_signal, signal.SIGCONT)
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "false"), 0)

    def test_hold_of_a_joystick_lets_it_go_however_it_ends(self):
        # As the dashboard's slots: a stick held by a korvo that went must not drive the
        # robot for the next operator who enables it.
        cases = [("axes", "double[]", "[0.5, -1]", "[0, 0]"),
                 ("buttons", "boolean[]", "[true, false, true]", "[false, false, false]"),
                 ("povs", "double[]", "[90]", "[-1]")]
        for field, kind, held, rest in cases:
            for how in (signal.SIGINT, signal.SIGKILL):
                with self.subTest(field=field, signal=how.name):
                    key = CONTROL + "joystick/1/" + field
                    process = subprocess.Popen(
                        [ARGS.korvo, "--connect", f"127.0.0.1:{self.port}", "set", key, held,
                         "--type", kind, "--hold"], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True,
                        env=dict(os.environ, KORVO_TOKEN=self.TOKEN))
                    self.addCleanup(lambda: (process.kill(), process.communicate()))
                    self.assertIn("holding", process.stderr.readline())
                    self.assertStatus(self.Korvo("wait", "/halsim/ds/joystick/1/" + field, held),
                                      0)
                    process.send_signal(how)
                    self.assertStatus(self.Korvo("wait", "/halsim/ds/joystick/1/" + field, rest),
                                      0)
                    self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "false"), 0)

    def test_hold_of_a_stick_written_back_lets_it_go_as_it_stands(self):
        # Past full travel, the stick is written back at full travel: the write fails the
        # command, but the stick it moved must not stay pushed for the next operator.
        key = CONTROL + "joystick/2/axes"
        result = self.Korvo("set", key, "[0, 1.5]", "--type", "double[]", "--hold")
        self.assertStatus(result, 1)
        self.assertIn("(written back)", result.stdout)
        self.assertStatus(self.Korvo("wait", "/halsim/ds/joystick/2/axes", "[0, 0]"), 0)
        self.assertStatus(self.Korvo("wait", "/halsim/ds/enabled", "false"), 0)

    def test_hold_needs_the_control_table(self):
        with testing.Host(ARGS.host, args=["--no-default-extensions"]) as bare:
            result = subprocess.run(
                [ARGS.korvo, "--connect", f"127.0.0.1:{bare.port}", "set", "/test/x", "1",
                 "--create", "--hold"], capture_output=True, text=True, timeout=TIMEOUT,
                env={k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"})
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
        self.assertIn("--hold disables the robot", result.stderr)

    def test_the_token_is_printed_once_and_never_after(self):
        with testing.Host(ARGS.host, extensions=[ARGS.extension], token=self.TOKEN) as host:
            for token in (self.TOKEN, "wrong-token-of-some-length", None):
                subprocess.run([ARGS.korvo, "--connect", f"127.0.0.1:{host.port}", "set",
                                CONTROL + "mode/enabled?", "false"], capture_output=True,
                               timeout=TIMEOUT, env=dict(os.environ, KORVO_TOKEN=token or ""))
            GetStatus(host.port, f"/?token={self.TOKEN}", f"127.0.0.1:{host.port}")
            GetStatus(host.port, "/api/entries?token=nope", f"127.0.0.1:{host.port}")
            # What clients read of the host's output never holds it.
            request = urllib.request.Request(f"{host.http_url}api/entries",
                                             headers={"Authorization": "Bearer " + self.TOKEN})
            with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
                self.assertNotIn(self.TOKEN, response.read().decode())
            host.stop(signal.SIGINT)
        lines = (host.stdout + host.stderr).splitlines()
        holding = [line for line in lines if self.TOKEN in line]
        self.assertEqual(len(holding), 1, lines)
        self.assertIn(f"dashboard at http://127.0.0.1:{host.port}/?token={self.TOKEN}",
                      holding[0])
        self.assertGreater(len(lines), lines.index(holding[0]) + 1, lines)


def WebSocketAccept(key):
    return base64.b64encode(hashlib.sha1(
        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC11B65").encode()).digest()).decode()


class StallingServer:
    """A server that upgrades, sends a snapshot, then one frame that breaks the WebSocket
    rules, and never answers again nor closes: what the command line must not hang on."""

    def __init__(self):
        self.m_listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.m_listener.getsockname()[1]
        self.m_connections = []
        self.m_thread = threading.Thread(target=self.Serve, daemon=True)
        self.m_thread.start()

    def Serve(self):
        while True:
            try:
                connection, _ = self.m_listener.accept()
            except OSError:
                return
            self.m_connections.append(connection)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                request += chunk
            key = next(line.split(b":", 1)[1].strip().decode()
                       for line in request.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key"))
            connection.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                f"{WebSocketAccept(key)}\r\n\r\n").encode())
            snapshot = b'{"op":"snapshot","version":"1.2","entries":[]}'
            connection.sendall(bytes([0x81, len(snapshot)]) + snapshot)
            # Opcode 3 is reserved: the client must fail the connection, and waits in vain
            # for this server's close.
            connection.sendall(bytes([0x83, 0]))

    def Close(self):
        self.m_listener.close()
        for connection in self.m_connections:
            connection.close()


class KorvoDeadlines(unittest.TestCase):
    """Every wait of the command line under its deadline; a signal ends it at once."""

    def test_a_server_that_never_finishes_the_close(self):
        server = StallingServer()
        self.addCleanup(server.Close)
        command = [ARGS.korvo, "--connect", f"127.0.0.1:{server.port}"]
        for arguments in (["wait", "/x", "1", "--timeout", "1"], ["set", "/x", "1", "--timeout", "1"],
                          ["watch", "--timeout", "1", "--count", "5"], ["get", "/x", "--timeout", "1"]):
            with self.subTest(arguments=arguments):
                started = time.monotonic()
                result = subprocess.run([*command, *arguments], capture_output=True, text=True,
                                        timeout=TIMEOUT)
                self.assertLess(time.monotonic() - started, 1.9)
                self.assertEqual(result.returncode, 1, result.stderr)
        for sent in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sent):
                process = subprocess.Popen([*command, "watch"], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                # The snapshot's lines come, and then the bad frame.
                time.sleep(0.3)
                signalled = time.monotonic()
                process.send_signal(sent)
                try:
                    process.communicate(timeout=5)
                finally:
                    process.kill()
                self.assertLess(time.monotonic() - signalled, 1)

    def test_a_name_from_the_command_line_is_escaped(self):
        for arguments, environment in (([ "--connect", "\x1b[2J:1"], {}),
                                       ([], {"KORVO_CONNECT": "\x1b]0;owned\x07:1"})):
            with self.subTest(arguments=arguments, environment=environment):
                result = subprocess.run([ARGS.korvo, *arguments, "get", "/x", "--timeout", "2"],
                                        capture_output=True, text=True, timeout=TIMEOUT,
                                        env=dict(os.environ, **environment))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotRegex(result.stderr, "[\x00-\x08\x0b-\x1f\x7f]")
                self.assertIn("cannot find \\u001b", result.stderr)

    def test_commands_wait_for_a_host_that_starts(self):
        port = testing.free_port()
        waiter = subprocess.Popen(
            [ARGS.korvo, "--connect", f"127.0.0.1:{port}", "wait", CONTROL + "timing_hz", "50",
             "--timeout", "10"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"})
        # The host starts once korvo is trying already.
        time.sleep(0.3)
        host = subprocess.Popen([ARGS.host, "--extension", ARGS.extension, "--listen",
                                 f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                env={k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"})
        try:
            stdout, stderr = waiter.communicate(timeout=TIMEOUT + 5)
        finally:
            waiter.kill()
            host.terminate()
            host.wait(TIMEOUT)
        self.assertEqual((waiter.returncode, stdout), (0, "50\n"), stderr)


class FakeServer:
    """A WebSocket server that sends a snapshot of the given entries and answers every
    message with an error, or with `close` ((code, reason)) closes the connection at the first
    one; for what the command line must not trust."""

    def __init__(self, entries, error, version="1.2", close=None):
        snapshot = {"op": "snapshot", "entries": entries}
        if version is not None:
            snapshot["version"] = version
        self.m_snapshot = json.dumps(snapshot)
        self.m_error = json.dumps({"op": "error", "message": error})
        self.m_close = close

    async def Serve(self, socket_, path=None):
        try:
            await socket_.send(self.m_snapshot)
            async for _ in socket_:
                if self.m_close:
                    await socket_.close(*self.m_close)
                    return
                await socket_.send(self.m_error)
        except websockets.ConnectionClosed:
            pass  # the command line hangs up on a server it does not trust

    def Run(self, arguments):
        async def Scenario():
            async with websockets.serve(self.Serve, "127.0.0.1", 0) as server:
                port = server.sockets[0].getsockname()[1]
                process = await asyncio.create_subprocess_exec(
                    ARGS.korvo, *arguments, "--connect", f"127.0.0.1:{port}", "--timeout", "5",
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                stdout, stderr = await asyncio.wait_for(process.communicate(), TIMEOUT)
                return subprocess.CompletedProcess(arguments, process.returncode,
                                                   stdout.decode(), stderr.decode())
        return asyncio.run(Scenario())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--korvo", required=True)
    parser.add_argument("--slow-resolve", help="a library whose getaddrinfo never ends for "
                        "names that end in .slow.test, preloaded into korvo")
    ARGS, rest = parser.parse_known_args()
    for path in (ARGS.host, ARGS.extension, ARGS.korvo):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built", file=sys.stderr)
            return SKIPPED
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
