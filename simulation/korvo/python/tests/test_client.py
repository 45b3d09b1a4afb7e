#!/usr/bin/python3
"""korvo_client against a real halsim-host with the driver-station extension.

HALSIM_HOST names the host program, DS_EXTENSION the driver-station extension and
MATCH_EXTENSION the practice match.
"""

import asyncio
import contextlib
import decimal
import fractions
import io
import json
import math
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import warnings

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import korvo_client  # noqa: E402
from korvo_client import script, testing  # noqa: E402

CONTROL = "/sim/DS_CONTROL/"
ENABLED = CONTROL + "mode/enabled?"


MATCH = "/sim/MATCH/"
PYTHON = "/usr/bin/python3"
CLIENT_PATH = str(pathlib.Path(__file__).resolve().parent.parent)


def StartHost(**options):
    return testing.Host(os.environ["HALSIM_HOST"],
                        extensions=[os.environ["DS_EXTENSION"], os.environ["MATCH_EXTENSION"]],
                        **options)


def Script(body):
    """A Python program that uses korvo_client, for a process to kill or pause."""
    return [PYTHON, "-c", f"import sys; sys.path.insert(0, {CLIENT_PATH!r})\n"
            + textwrap.dedent(body)]


class ClientTest(unittest.TestCase):
    """The asyncio client, one host for every case."""

    @classmethod
    def setUpClass(cls):
        cls.host = StartHost().start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def Run(self, scenario):
        async def Connected():
            async with korvo_client.connect(self.host.url) as client:
                try:
                    await scenario(client)
                finally:
                    await client.set(ENABLED, False)
        asyncio.run(Connected())

    def test_snapshot_fills_the_mirror(self):
        async def Scenario(client):
            self.assertEqual(client.get(CONTROL + "timing_hz"), 50.0)
            self.assertEqual(client.get_type(CONTROL + "timing_hz"), "double")
            self.assertIs(client.get(CONTROL + "mode/teleop?"), True)
            self.assertIsNone(client.get("/no/such/entry"))
            self.assertEqual(client.get("/no/such/entry", "none"), "none")
            mode = client.entries(CONTROL + "mode/")
            self.assertEqual(list(mode), sorted(mode))
            self.assertEqual(len(mode), 5, mode)
        self.Run(Scenario)

    def test_a_snapshot_in_parts_is_whole_once_open_returns(self):
        # 2 MB: the server sends the snapshot in several parts.
        keys = [f"/test/large/{i:02}" for i in range(40)]
        pad = "p" * 50000

        async def Scenario():
            async with korvo_client.connect(self.host.url) as writer:
                for key in keys:
                    await writer.set(key, pad + key)
            async with korvo_client.connect(self.host.url) as reader:
                self.assertEqual(reader.entries("/test/large/"),
                                 {key: pad + key for key in keys})
        asyncio.run(Scenario())

    def test_set_returns_the_value_in_force_or_raises_when_it_is_written_back(self):
        cases = [
            # name, key, value, type, the value in force, whether it was written back
            ("in range", CONTROL + "alliance/station", 2, None, 2.0, False),
            ("clamped", CONTROL + "alliance/station", 7, None, 3.0, True),
            ("rate clamped", CONTROL + "timing_hz", 250, None, 100.0, True),
            ("a string for a boolean setting", ENABLED, "yes", None, False, True),
            ("a new string entry", "/test/client/text", "hello", None, "hello", False),
            ("an integer as a double", "/test/client/number", 5, "double", 5.0, False),
            ("infinity", "/test/client/number", -math.inf, None, -math.inf, False),
            ("an array", "/test/client/axes", [0.5, -1], None, [0.5, -1.0], False),
            ("axes clamped", CONTROL + "joystick/5/axes", [2, 0], None, [1.0, 0.0], True),
            ("a period refused by the match", MATCH + "auto_s", -1, None, 15.0, True),
        ]

        async def Scenario(client):
            for name, key, value, kind, expected, written_back in cases:
                with self.subTest(name), warnings.catch_warnings():
                    warnings.simplefilter("ignore", korvo_client.KorvoWarning)
                    if written_back:
                        with self.assertRaises(korvo_client.WrittenBackError) as raised:
                            await client.set(key, value, type=kind)
                        self.assertEqual(raised.exception.value, expected)
                        self.assertIn("(written back)", str(raised.exception))
                    self.assertEqual(await client.set(key, value, type=kind, check=False),
                                     expected)
                    self.assertEqual(client.get(key), expected)
            self.assertTrue(math.isnan(await client.set("/test/client/number", math.nan)))
            await client.set(CONTROL + "alliance/station", 1)
            await client.set(CONTROL + "timing_hz", 50)
            await client.set(CONTROL + "joystick/5/axes", [], type="double[]")
        self.Run(Scenario)

    def test_the_match_refuses_with_its_reason(self):
        async def Scenario(client):
            await client.set(MATCH + "auto_s", 60)
            self.assertEqual(await client.set(MATCH + "command", "start"), "start")
            # The acknowledgement covers what the match did: it runs already.
            self.assertEqual(client.get(MATCH + "phase"), "autonomous")
            with self.assertRaises(korvo_client.WrittenBackError) as raised:
                await client.set(MATCH + "command", "start")
            self.assertEqual(raised.exception.reason,
                             "start refused: a match is running; abort it first")
            self.assertIn("refused", str(raised.exception))
            self.assertEqual(await client.set(MATCH + "command", "abort"), "abort")
            self.assertEqual(client.get(MATCH + "phase"), "aborted")
            await client.set(MATCH + "auto_s", 15)
        self.Run(Scenario)

    def test_new_keys_warn_and_typos_in_a_table_of_the_host_are_refused(self):
        async def Scenario(client):
            with self.assertWarnsRegex(korvo_client.KorvoWarning,
                                       "/test/client/made did not exist; this created it"):
                await client.set("/test/client/made", 1)
            with self.assertWarnsRegex(korvo_client.KorvoWarning,
                                       "did you mean '/test/client/made'"):
                await client.set("/test/client/mode", 1)
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                await client.set("/test/client/meant", 1, create=True)
                await client.set("/test/client/made", 2)
            with self.assertRaisesRegex(korvo_client.KorvoError,
                                        'did you mean "/sim/DS_CONTROL/mode/enabled\\?"'):
                await client.set(CONTROL + "mode/enable?", True)
            self.assertIsNone(client.get(CONTROL + "mode/enable?"))
        self.Run(Scenario)

    def test_delete_what_clients_made(self):
        async def Scenario(client):
            async with korvo_client.connect(self.host.url) as other:
                for key in ("/test/delete/a", "/test/delete/b/c", "/test/keep"):
                    await client.set(key, 1, create=True)
                changes = other.watch("/test/delete/a")
                self.assertEqual(await changes.__anext__(), ("/test/delete/a", 1.0))
                await client.delete("/test/delete/a")
                self.assertIsNone(client.get("/test/delete/a"))
                # Another client hears of it as a change without a value.
                self.assertEqual(await asyncio.wait_for(changes.__anext__(), 10),
                                 ("/test/delete/a", None))
                await changes.aclose()
                self.assertEqual(await client.delete_prefix("/test/delete/"), ["/test/delete/b/c"])
                self.assertEqual(await client.delete_prefix("/test/delete/"), [])
                self.assertEqual(client.get("/test/keep"), 1.0)
                await other.wait_until(lambda: other.get("/test/delete/b/c") is None, 10)
            for key, reason in (("/test/delete/a", "no entry"),
                                (ENABLED, "an extension's own entry"),
                                ("/halsim/ds/enabled", "read-only")):
                with self.subTest(key=key):
                    with self.assertRaisesRegex(korvo_client.KorvoError, reason):
                        await client.delete(key)
        self.Run(Scenario)

    def test_refused_write_raises_and_changes_nothing(self):
        async def Scenario(client):
            cases = [
                ("no-slash", 1, None, "invalid key"),
                ("/a//b", True, None, "invalid key"),
                ("/test/client/refused", 7, "string", "does not fit type string"),
                ("/test/client/refused", 1, "integer", "type"),
                ("/halsim/ds/enabled", True, None, "read-only"),
                # Refused before it goes: the server would close the connection.
                ("/test/client/large", "x" * 70000, None, "more than the 65536 the server takes"),
                # Text that is not UTF-8 (a lone surrogate): the server could not say which
                # request it refused, and the client waited for an answer in vain.
                ("/test/client/text", "\udcff", None, r"not valid UTF-8 \('\\udcff'"),
                ("/test/client/\ud800", 1, None, "writing /test/client/\\\\ud800 holds text"),
                ("/test/client/texts", ["a", "\udc80"], "string[]", "not valid UTF-8"),
            ]
            for key, value, kind, reason in cases:
                with self.subTest(key=key, type=kind):
                    before = client.get(key)
                    with self.assertRaisesRegex(korvo_client.KorvoError, reason):
                        await client.set(key, value, type=kind)
                    self.assertEqual(client.get(key), before)
            with self.assertRaisesRegex(korvo_client.KorvoError, "the will takes a message of"):
                await client.set_will({"/test/client/large": "x" * 70000})
            with self.assertRaisesRegex(korvo_client.KorvoError,
                                        "the will holds text that is not"):
                await client.set_will({"/test/client/text": "\udcff"})
            # The connection stays usable.
            self.assertEqual(await client.set(CONTROL + "alliance/station", 7, check=False), 3.0)
            await client.set(CONTROL + "alliance/station", 1)
        self.Run(Scenario)

    def test_values_that_cannot_be_written_are_refused_before_sending(self):
        async def Scenario(client):
            for value in (None, {"a": 1}, [], [1, "a"], object()):
                with self.subTest(value=value):
                    with self.assertRaises(TypeError):
                        await client.set("/test/client/bad", value)
            # Beyond a double's range: refused here, and the mirror keeps what it had.
            # 10**5000 has more digits than Python turns into text by default.
            cases = ((10**400, None), (-10**400, "double"), ([1, 10**400], "double[]"),
                     (10**5000, None))
            for case, (value, kind) in enumerate(cases):
                with self.subTest(case=case, type=kind):
                    with self.assertRaisesRegex(ValueError, "^cannot write /test/client/bad: an "
                                                "integer beyond a double's range"):
                        await client.set("/test/client/bad", value, type=kind)
                    self.assertIsNone(client.get("/test/client/bad"))
            # A keep-alive that is no number of seconds says so, rather than how it failed to
            # convert.
            for keepalive, error in ((float("nan"), ValueError), (float("inf"), ValueError),
                                     (10**400, ValueError), ("1", TypeError), (True, TypeError)):
                with self.subTest(keepalive=keepalive):
                    with self.assertRaisesRegex(error, "^keepalive must be a .*number of seconds"):
                        await client.set_will({"/test/client/bad": 1}, keepalive=keepalive)
            # Any real number of seconds will do.
            for keepalive in (fractions.Fraction(1, 2), decimal.Decimal("0.5"), 1):
                with self.subTest(keepalive=keepalive):
                    await client.set_will({"/test/client/bad": 1}, keepalive=keepalive)
            await client.clear_will()
        self.Run(Scenario)

    def test_wait_for_a_value_or_a_condition(self):
        async def Scenario(client):
            await client.set(ENABLED, True)
            self.assertIs(await client.wait_for("/halsim/ds/enabled", True, timeout=10), True)
            first = await client.wait_for("/halsim/ds/match_time", lambda v: v > 0, timeout=10)
            later = await client.wait_for("/halsim/ds/match_time", lambda v: v > first,
                                          timeout=10)
            self.assertGreater(later, first)
            # An array waited for as a tuple, as set() takes one.
            await client.set("/test/client/pair", (0.5, 1), type="double[]", create=True)
            self.assertEqual(await client.wait_for("/test/client/pair", (0.5, 1), timeout=10),
                             [0.5, 1.0])
            # true is not 1, nor "true": the message says what the entry holds.
            for expected, kind in ((1, "double"), ("true", "string")):
                with self.subTest(expected=expected):
                    with self.assertRaisesRegex(
                            TimeoutError, "^/halsim/ds/enabled is True after 0.05 s; it holds "
                            f"a boolean, and {expected!r} is a {kind}$"):
                        await client.wait_for("/halsim/ds/enabled", expected, timeout=0.05)
            with self.assertRaisesRegex(TimeoutError, "is True after 0.05 s$"):
                await client.wait_for("/halsim/ds/enabled", False, timeout=0.05)
            with self.assertRaisesRegex(TimeoutError, "None after 0.05 s$"):
                await client.wait_for("/no/such/entry", 0, timeout=0.05)
            # A mistyped key names the one meant.
            with self.assertRaisesRegex(TimeoutError, "/halsim/ds/enabeld is None after 0.05 s; "
                                        "did you mean '/halsim/ds/enabled'[?]$"):
                await client.wait_for("/halsim/ds/enabeld", True, timeout=0.05)
        self.Run(Scenario)

    def test_watch_gives_current_values_then_changes(self):
        async def Scenario(client):
            async with korvo_client.connect(self.host.url) as other:
                changes = client.watch(CONTROL + "alliance/")
                first = [await changes.__anext__() for _ in range(2)]
                self.assertEqual(first, [(CONTROL + "alliance/red?", True),
                                         (CONTROL + "alliance/station", 1.0)])
                await other.set(CONTROL + "alliance/red?", False)
                self.assertEqual(await asyncio.wait_for(changes.__anext__(), 10),
                                 (CONTROL + "alliance/red?", False))
                await other.set(CONTROL + "alliance/red?", True)
                self.assertEqual(await asyncio.wait_for(changes.__anext__(), 10),
                                 (CONTROL + "alliance/red?", True))
                await changes.aclose()
        self.Run(Scenario)

    def test_disable_on_exit_disables_whatever_ends_the_block(self):
        class Failure(Exception):
            pass

        async def Scenario(client):
            with self.assertRaises(Failure):
                async with script.disable_on_exit(client):
                    await client.set(ENABLED, True)
                    await client.wait_for("/halsim/ds/enabled", True, timeout=10)
                    raise Failure()
            self.assertIs(client.get(ENABLED), False)
            await client.wait_for("/halsim/ds/enabled", False, timeout=10)
            self.assertIs(self.host.entries()[ENABLED], False)
        self.Run(Scenario)

    def test_blocking_client(self):
        with korvo_client.BlockingClient(self.host.url) as client:
            with script.disable_on_exit(client):
                self.assertEqual(client.set(CONTROL + "alliance/station", 9, check=False), 3.0)
                client.set(ENABLED, True)
                self.assertIs(client.wait_for("/halsim/ds/enabled", True, timeout=10), True)
                changes = client.watch("/halsim/ds/match_time", timeout=10)
                self.assertEqual(next(changes)[0], "/halsim/ds/match_time")
                changes.close()
                with self.assertRaises(TimeoutError):
                    next(client.watch("/nothing/here/", timeout=0.1))
            self.assertIs(client.wait_for("/halsim/ds/enabled", False, timeout=10), False)
            client.set(CONTROL + "alliance/station", 1)

    def test_run_safely_reports_how_the_robot_was_left(self):
        class Failure(Exception):
            pass

        cases = [
            # the body fails, what make_safe returns, the status, and stderr
            (False, True, 0, ""),
            (True, True, 1, "error: the work failed\nmade safe\n"),
            (True, None, 1, "error: the work failed\n"),
            (True, False, 1,
             "error: the work failed\nwarning: could not confirm that it is safe\n"),
            (False, False, 1, "warning: could not confirm that it is safe\n"),
        ]
        for fails, safe, status, errors in cases:
            with self.subTest(fails=fails, safe=safe):
                seen = {}

                async def Body(client):
                    await client.set(ENABLED, True)
                    if fails:
                        raise Failure("the work failed")

                async def MakeSafe(client):
                    # While the connection still stands.
                    seen["open"] = client.closed is None
                    await client.set(ENABLED, False)
                    seen["client"] = client
                    return safe

                stderr = io.StringIO()
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(stderr):
                    result = script.run_safely(self.host.url, 10, Failure, Body, MakeSafe,
                                               unfinished="unfinished", made_safe="made safe",
                                               unconfirmed="it is safe")
                self.assertEqual((result, stderr.getvalue()), (status, errors))
                self.assertTrue(seen["open"])
                self.assertIsNotNone(seen["client"].closed, "the connection was left open")
                self.assertIs(self.host.entries()[ENABLED], False)


class FakeServer:
    """A WebSocket server on a thread of its own that sends a 1.2 snapshot and then what
    `then(socket)` sends; for servers that a client must not trust."""

    def __init__(self, then):
        self._then = then
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    async def _serve(self, socket, path=None):
        await socket.send(json.dumps({"op": "snapshot", "version": "1.2", "entries": []}))
        with contextlib.suppress(websockets.ConnectionClosed):
            await self._then(socket)

    async def _start(self):
        return await websockets.serve(self._serve, "127.0.0.1", 0)

    def __enter__(self):
        self._thread.start()
        server = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        self.url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/ws"
        return self

    def __exit__(self, *exception):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


class WillTest(unittest.TestCase):
    """script.disable_on_exit's will: the robot disabled whatever becomes of the script."""

    # A script that enables the robot inside disable_on_exit and then waits to be killed.
    DRIVER = """
        import asyncio, sys, korvo_client
        from korvo_client import script
        async def main():
            async with korvo_client.connect(sys.argv[1]) as client:
                async with script.disable_on_exit(client, keepalive=float(sys.argv[2])):
                    await client.set("/sim/DS_CONTROL/mode/enabled?", True)
                    await client.wait_for("/halsim/ds/enabled", True, 10)
                    print("enabled", flush=True)
                    await asyncio.sleep(60)
        asyncio.run(main())
        """

    def Drive(self, host, keepalive):
        """A driver script, once it has enabled the robot."""
        process = subprocess.Popen([*Script(self.DRIVER), host.url, str(keepalive)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.communicate()))
        line = process.stdout.readline()
        if line != "enabled\n":
            process.kill()
            self.fail(f"the driver did not enable the robot: {process.communicate()[1]}")
        return process

    def test_a_script_killed_with_sigkill_disables_the_robot(self):
        keepalive = 1.0
        with StartHost() as host, korvo_client.BlockingClient(host.url) as watcher:
            process = self.Drive(host, keepalive)
            watcher.wait_for("/halsim/ds/enabled", True, timeout=10)
            killed = time.monotonic()
            process.kill()
            watcher.wait_for("/halsim/ds/enabled", False, timeout=10)
            self.assertLess(time.monotonic() - killed, keepalive + 0.1)
            self.assertIs(watcher.get(ENABLED), False)

    def test_a_paused_script_disables_the_robot_after_its_keepalive(self):
        keepalive = 0.5
        with StartHost() as host, korvo_client.BlockingClient(host.url) as watcher:
            process = self.Drive(host, keepalive)
            watcher.wait_for("/halsim/ds/enabled", True, timeout=10)
            # Its socket stays open, but nothing comes from it any more.
            paused = time.monotonic()
            process.send_signal(signal.SIGSTOP)
            self.addCleanup(process.send_signal, signal.SIGCONT)
            watcher.wait_for("/halsim/ds/enabled", False, timeout=10)
            # Its last pong answered a ping at most a third of the keep-alive before.
            self.assertGreater(time.monotonic() - paused, keepalive * 2 / 3 - 0.05)

    def test_a_script_that_ends_its_block_clears_its_will(self):
        with StartHost() as host, korvo_client.BlockingClient(host.url) as watcher:
            ending = Script("""
                import asyncio, sys, korvo_client
                from korvo_client import script
                async def main():
                    async with korvo_client.connect(sys.argv[1]) as client:
                        async with script.disable_on_exit(client):
                            pass
                        await client.set("/sim/DS_CONTROL/mode/enabled?", True)
                        await client.wait_for("/halsim/ds/enabled", True, 10)
                asyncio.run(main())
                """)
            result = subprocess.run([*ending, host.url], capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            # Enabled after the block: the script's end leaves the robot as it was.
            self.assertIs(watcher.wait_for("/halsim/ds/enabled", True, timeout=10), True)
            watcher.set(ENABLED, False)


class ConnectionTest(unittest.TestCase):
    """Connecting, losing the host, servers that misbehave, and the test launcher itself."""

    def RunClient(self, body, *arguments):
        """Runs a client script; returns its status, output and errors."""
        return subprocess.run([*Script(body), *arguments], capture_output=True, text=True,
                              timeout=60)

    def test_connect_waits_for_a_host_that_starts(self):
        port = testing.free_port()
        url = f"ws://127.0.0.1:{port}/ws"
        connected = {}

        def Connect():
            try:
                with korvo_client.BlockingClient(url, timeout=20) as client:
                    connected["timing"] = client.get(CONTROL + "timing_hz")
            except korvo_client.KorvoError as error:
                connected["error"] = str(error)
        thread = threading.Thread(target=Connect)
        thread.start()
        # The host starts once the client is trying already.
        time.sleep(0.3)
        host = subprocess.Popen([os.environ["HALSIM_HOST"], "--extension",
                                 os.environ["DS_EXTENSION"], "--listen", f"127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"})
        try:
            thread.join(30)
        finally:
            host.terminate()
            host.wait(10)
        self.assertEqual(connected, {"timing": 50.0})

    def test_a_token_is_sent_when_the_host_wants_one(self):
        token = "a-token-for-this-test-only"
        with testing.Host(os.environ["HALSIM_HOST"], token=token) as host:
            with self.assertRaisesRegex(korvo_client.KorvoError,
                                        "HTTP 401: the server wants its token"):
                korvo_client.BlockingClient(host.url, timeout=3, token="")
            with self.assertRaisesRegex(korvo_client.KorvoError, "HTTP 401"):
                korvo_client.BlockingClient(host.url, timeout=3, token="x" * len(token))
            # A line end read with the token from a file, a space pasted with it: said so, and
            # nothing is sent (a line end would end the header, and the server said only 400).
            for mistyped in (token + "\n", " " + token, "x\r\nHost: elsewhere.example"):
                with self.subTest(token=mistyped):
                    with self.assertRaisesRegex(korvo_client.KorvoError,
                                                "holds characters that no token has") as caught:
                        korvo_client.BlockingClient(host.url, timeout=3, token=mistyped)
                    self.assertNotIn(token, str(caught.exception))
            with korvo_client.BlockingClient(host.url, token=token) as client:
                self.assertIn("/halsim/robot/code_running", client.entries("/halsim/"))
            environment = dict(os.environ, KORVO_TOKEN=token)
            result = subprocess.run([*Script("""
                import sys, korvo_client
                with korvo_client.BlockingClient(sys.argv[1]) as client:
                    print(client.get("/halsim/robot/code_running"))
                """), host.url], capture_output=True, text=True, timeout=30, env=environment)
            self.assertEqual((result.returncode, result.stdout), (0, "True\n"), result.stderr)

    def test_a_message_nested_too_deeply_is_a_clear_error(self):
        async def Nested(socket):
            await socket.send('{"op":"update","entries":' + "[" * 100000 + "]" * 100000 + "}")
            await socket.wait_closed()
        with FakeServer(Nested) as server:
            result = self.RunClient("""
                import asyncio, sys, korvo_client
                async def main():
                    async with korvo_client.connect(sys.argv[1]) as client:
                        try:
                            await client.wait_for("/never", True, 10)
                        except korvo_client.KorvoError as error:
                            print("KorvoError:", error)
                asyncio.run(main())
                """, server.url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("KorvoError: the server sent a message that is not understood", result.stdout)
        self.assertEqual(result.stderr, "")

    def test_set_returns_the_value_in_force_at_its_ack_not_a_later_one(self):
        # The host may change the entry again right behind the ack (a clock step that has run
        # writes step_ms 0): the write stood all the same, and the update after it is no
        # write-back of it.
        async def AckThenChange(socket):
            async for text in socket:
                message = json.loads(text)
                if message.get("op") == "set":
                    await socket.send(json.dumps({"op": "ack", "id": message["id"]}))
                    await socket.send(json.dumps({"op": "update", "entries": [
                        {"key": message["key"], "type": "double", "value": 0}]}))
        with FakeServer(AckThenChange) as server, \
                korvo_client.BlockingClient(server.url) as client:
            for _ in range(20):
                self.assertEqual(client.set("/sim/CLOCK/step_ms", 20, create=True), 20)
                client.wait_for("/sim/CLOCK/step_ms", 0, timeout=10)

    def test_no_answer_is_an_error_within_the_answer_timeout(self):
        async def Silent(socket):
            async for _ in socket:
                pass
        with FakeServer(Silent) as server:
            result = self.RunClient("""
                import asyncio, sys, time, korvo_client
                korvo_client.ANSWER_TIMEOUT = 0.5
                async def main():
                    started = time.monotonic()
                    try:
                        async with korvo_client.connect(sys.argv[1]) as client:
                            started = time.monotonic()
                            await client.set("/x", 1)
                    except korvo_client.KorvoError as error:
                        print(f"{error}; {time.monotonic() - started:.2f}")
                asyncio.run(main())
                """, server.url)
        self.assertEqual(result.returncode, 0, result.stderr)
        message, elapsed = result.stdout.strip().rsplit("; ", 1)
        self.assertEqual(message, "the server did not answer within 0.5 s")
        # The block ends with the error: no close waits for the server that stopped answering.
        self.assertLess(float(elapsed), 1.5)

    def test_nothing_to_connect_to(self):
        with self.assertRaisesRegex(korvo_client.KorvoError, "cannot connect"):
            korvo_client.BlockingClient(f"ws://127.0.0.1:{testing.free_port()}/ws", timeout=3)
        # Mistyped addresses: KorvoError too (a port past 65535 raised a bare ValueError).
        for url, reason in (("ws://127.0.0.1:73550/ws", "Port out of range"),
                            ("ws://[::1/ws", "Invalid IPv6 URL"),
                            ("127.0.0.1:7355", "isn't a valid URI")):
            with self.subTest(url=url):
                with self.assertRaisesRegex(korvo_client.KorvoError,
                                            f"cannot connect to .*{reason}"):
                    korvo_client.BlockingClient(url, timeout=3)

    def test_a_listener_that_never_answers_the_handshake(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            url = f"ws://127.0.0.1:{listener.getsockname()[1]}/ws"
            # The connection waits in the listener's backlog: nothing ever reads the request.
            with self.assertRaisesRegex(korvo_client.KorvoError,
                                        f"cannot connect to {url}: no answer to the WebSocket "
                                        "handshake within 1 s"):
                korvo_client.BlockingClient(url, timeout=1)

    def test_calls_fail_once_the_host_is_gone(self):
        async def Scenario(host):
            client = await korvo_client.connect(host.url)
            waiting = asyncio.create_task(client.wait_for("/never/set", True, timeout=30))
            await asyncio.sleep(0.1)
            await asyncio.to_thread(host.stop)
            with self.assertRaisesRegex(korvo_client.KorvoError, "connection"):
                await waiting
            with self.assertRaises(korvo_client.KorvoError):
                await client.set(ENABLED, True)
            self.assertIsNotNone(client.closed)
            await client.close()
        with StartHost() as host:
            asyncio.run(Scenario(host))
            self.assertEqual(host.returncode, 0, host.stderr)

    def test_set_on_a_host_that_publishes_nothing(self):
        # No other message arrives to wake the writer: the server's pong alone must.
        with testing.Host(os.environ["HALSIM_HOST"], args=["--no-default-extensions"]) as host:
            with korvo_client.BlockingClient(host.url) as client:
                self.assertEqual(client.set("/test/quiet", "done"), "done")
                self.assertEqual(host.entries()["/test/quiet"], "done")

    def test_launcher_reports_a_host_that_does_not_start(self):
        host = testing.Host(os.environ["HALSIM_HOST"], extensions=["/nonexistent/lib.so"])
        with self.assertRaisesRegex(RuntimeError, "exited with 2.*No such file"):
            host.start()
        self.assertFalse(host.running)

    def test_launcher_kills_a_host_that_ignores_sigterm(self):
        # A stand-in that serves /api/entries on --listen and ignores SIGTERM.
        stubborn = textwrap.dedent("""\
            import http.server, signal, sys
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            host, port = sys.argv[sys.argv.index("--listen") + 1].rsplit(":", 1)
            class Handler(http.server.BaseHTTPRequestHandler):
                def do_GET(self):
                    self.send_response(200)
                    self.end_headers()
                    self.wfile.write(b'{"entries": []}')
                def log_message(self, *args):
                    pass
            http.server.HTTPServer((host, int(port)), Handler).serve_forever()
            """)
        with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
            script.write(stubborn)
            script.flush()
            host = testing.Host("/usr/bin/python3", args=[script.name], stop_timeout=0.5)
            with host:
                self.assertEqual(host.entries(), {})
            self.assertEqual(host.returncode, -signal.SIGKILL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
