#!/usr/bin/python3
"""korvo_client against a real halsim-host with the driver-station extension.

HALSIM_HOST names the host program and DS_EXTENSION the driver-station extension.
"""

import asyncio
import math
import os
import pathlib
import signal
import socket
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import korvo_client  # noqa: E402
from korvo_client import testing  # noqa: E402

CONTROL = "/sim/DS_CONTROL/"
ENABLED = CONTROL + "mode/enabled?"


def StartHost(**options):
    return testing.Host(os.environ["HALSIM_HOST"], extensions=[os.environ["DS_EXTENSION"]],
                        **options)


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

    def test_set_returns_the_value_in_force(self):
        cases = [
            ("in range", CONTROL + "alliance/station", 2, None, 2.0),
            ("clamped and written back", CONTROL + "alliance/station", 7, None, 3.0),
            ("rate clamped", CONTROL + "timing_hz", 250, None, 100.0),
            ("a string for a boolean setting", ENABLED, "yes", None, False),
            ("a new string entry", "/test/client/text", "hello", None, "hello"),
            ("an integer as a double", "/test/client/number", 5, "double", 5.0),
            ("infinity", "/test/client/number", -math.inf, None, -math.inf),
        ]

        async def Scenario(client):
            for name, key, value, kind, expected in cases:
                with self.subTest(name):
                    self.assertEqual(await client.set(key, value, type=kind), expected)
                    self.assertEqual(client.get(key), expected)
            self.assertTrue(math.isnan(await client.set("/test/client/number", math.nan)))
            await client.set(CONTROL + "alliance/station", 1)
            await client.set(CONTROL + "timing_hz", 50)
        self.Run(Scenario)

    def test_refused_write_raises_and_changes_nothing(self):
        async def Scenario(client):
            cases = [
                ("no-slash", 1, None, "invalid key"),
                ("/a//b", True, None, "invalid key"),
                ("/test/client/refused", 7, "string", "does not fit type string"),
                ("/test/client/refused", 1, "integer", "type"),
                ("/halsim/ds/enabled", True, None, "read-only"),
            ]
            for key, value, kind, reason in cases:
                with self.subTest(key=key, type=kind):
                    before = client.get(key)
                    with self.assertRaisesRegex(korvo_client.KorvoError, reason):
                        await client.set(key, value, type=kind)
                    self.assertEqual(client.get(key), before)
            # The connection stays usable.
            self.assertEqual(await client.set(CONTROL + "alliance/station", 7), 3.0)
            await client.set(CONTROL + "alliance/station", 1)
        self.Run(Scenario)

    def test_values_without_a_type_are_refused_before_sending(self):
        async def Scenario(client):
            for value in (None, {"a": 1}, [], [1, "a"], object()):
                with self.subTest(value=value):
                    with self.assertRaises(TypeError):
                        await client.set("/test/client/bad", value)
        self.Run(Scenario)

    def test_wait_for_a_value_or_a_condition(self):
        async def Scenario(client):
            await client.set(ENABLED, True)
            self.assertIs(await client.wait_for("/halsim/ds/enabled", True, timeout=10), True)
            first = await client.wait_for("/halsim/ds/match_time", lambda v: v > 0, timeout=10)
            later = await client.wait_for("/halsim/ds/match_time", lambda v: v > first,
                                          timeout=10)
            self.assertGreater(later, first)
            # true is not 1.
            with self.assertRaisesRegex(TimeoutError, "/halsim/ds/enabled is True after 0.1 s"):
                await client.wait_for("/halsim/ds/enabled", 1, timeout=0.1)
            with self.assertRaisesRegex(TimeoutError, "None after"):
                await client.wait_for("/no/such/entry", 0, timeout=0.05)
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
                async with client.disable_on_exit():
                    await client.set(ENABLED, True)
                    await client.wait_for("/halsim/ds/enabled", True, timeout=10)
                    raise Failure()
            self.assertIs(client.get(ENABLED), False)
            await client.wait_for("/halsim/ds/enabled", False, timeout=10)
            self.assertIs(self.host.entries()[ENABLED], False)
        self.Run(Scenario)

    def test_blocking_client(self):
        with korvo_client.BlockingClient(self.host.url) as client:
            with client.disable_on_exit():
                self.assertEqual(client.set(CONTROL + "alliance/station", 9), 3.0)
                client.set(ENABLED, True)
                self.assertIs(client.wait_for("/halsim/ds/enabled", True, timeout=10), True)
                changes = client.watch("/halsim/ds/match_time", timeout=10)
                self.assertEqual(next(changes)[0], "/halsim/ds/match_time")
                changes.close()
                with self.assertRaises(TimeoutError):
                    next(client.watch("/nothing/here/", timeout=0.1))
            self.assertIs(client.wait_for("/halsim/ds/enabled", False, timeout=10), False)
            client.set(CONTROL + "alliance/station", 1)


class ConnectionTest(unittest.TestCase):
    """Connecting, losing the host, and the test launcher itself."""

    def test_nothing_to_connect_to(self):
        with self.assertRaisesRegex(korvo_client.KorvoError, "cannot connect"):
            korvo_client.BlockingClient(f"ws://127.0.0.1:{testing.free_port()}/ws", timeout=3)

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
