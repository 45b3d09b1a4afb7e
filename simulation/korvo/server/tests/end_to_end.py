"""End to end: halsim-host with the driver-station extension, serving on a free loopback port,
driven by the python3-websockets client and by the korvo command line.

Usage: end_to_end.py --host PATH --extension PATH --korvo PATH
Exits 77 (skipped) when the host or the extension has not been built.
"""

import argparse
import asyncio
import http.client
import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import unittest

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from korvo_client import testing  # noqa: E402

CONTROL = "/sim/DS_CONTROL/"
TIMEOUT = 10.0
MAX_ENTRIES = 200
SKIPPED = 77

ARGS = None


class Client:
    """A WebSocket client that keeps the latest value of every entry it was sent."""

    def __init__(self, socket_):
        self.m_socket = socket_
        self.m_values = {}
        self.m_errors = []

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


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = testing.Host(ARGS.host, extensions=[ARGS.extension],
                                args=["--max-entries", MAX_ENTRIES]).start()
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

        # A write that the server refuses: its message on standard error, status 1.
        result = self.Korvo("set", "no-slash", "1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("invalid key", result.stderr)

        self.assertEqual(self.Korvo("get", CONTROL + "nothing").returncode, 1)
        self.assertEqual(self.Korvo("set", CONTROL + "timing_hz").returncode, 2)
        self.assertEqual(self.Korvo("frobnicate").returncode, 2)
        self.assertEqual(self.Korvo("--connect", "nowhere", "ls").returncode, 2)
        self.assertEqual(self.Korvo("get", "/x", port=testing.free_port()).returncode, 1)

    def test_korvo_set_gives_values_their_type(self):
        key = "/test/cli/value"
        cases = [
            (["true"], "boolean\ttrue"),
            (["-2.5"], "double\t-2.5"),
            (["1e3"], "double\t1000"),
            (["hello world"], 'string\t"hello world"'),
            (["NaN"], 'string\t"NaN"'),
            (["Infinity"], 'string\t"Infinity"'),
            (["NaN", "--type", "double"], "double\tNaN"),
            (["--type", "double", "--", "-Infinity"], "double\t-Infinity"),
            (["7", "--type", "string"], 'string\t"7"'),
            (["false", "--type", "boolean"], "boolean\tfalse"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                result = self.Korvo("set", key, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.Korvo("ls", key).stdout, f"{key}\t{expected}\n")
        for arguments in (["yes", "--type", "boolean"], ["fast", "--type", "double"],
                          ["1", "--type", "int"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(self.Korvo("set", key, *arguments).returncode, 2)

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
        self.assertEqual(watch.returncode, 0, error)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--korvo", required=True)
    ARGS, rest = parser.parse_known_args()
    for path in (ARGS.host, ARGS.extension, ARGS.korvo):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built", file=sys.stderr)
            return SKIPPED
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
