"""A small client of the Korvo table service over its WebSocket (docs/protocol.md, 1.1).

    import asyncio
    import korvo_client

    async def main():
        async with korvo_client.connect("ws://127.0.0.1:7355/ws") as client:
            async with client.disable_on_exit():
                await client.set("/sim/DS_CONTROL/mode/enabled?", True)
                await client.wait_for("/halsim/ds/enabled", True, timeout=3)
            print(client.get("/halsim/ds/match_time"))

    asyncio.run(main())

`BlockingClient` offers the same calls without asyncio. Needs only the standard library and
Debian's python3-websockets.
"""

import asyncio
import contextlib
import itertools
import json
import math

import websockets

__all__ = ["BlockingClient", "Client", "KorvoError", "connect", "ENABLED_KEY"]

# The control entry that enables the robot; disable_on_exit() writes false into it.
ENABLED_KEY = "/sim/DS_CONTROL/mode/enabled?"

# How long set() waits for the server to acknowledge or refuse a write.
ANSWER_TIMEOUT = 10.0

_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_MAX_MESSAGE = 4 * 1024 * 1024


class KorvoError(Exception):
    """The server refused a message, or the connection failed; the message says why."""


def _decode_double(value):
    return _NON_FINITE.get(value, math.nan) if isinstance(value, str) else float(value)


def _decode(entry):
    kind, value = entry.get("type"), entry.get("value")
    if kind == "double":
        return _decode_double(value)
    if kind == "double[]":
        return [_decode_double(item) for item in value]
    return value


def _encode_double(value):
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


def _type_of(value):
    """The entry type that a Python value is written as, without an explicit one."""
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "double"
    if isinstance(value, str):
        return "string"
    if isinstance(value, (list, tuple)) and value:
        item = _type_of(value[0])
        if item in ("boolean", "double", "string") and all(_type_of(v) == item for v in value):
            return item + "[]"
    raise TypeError(f"cannot write {value!r} without a type: give type= "
                    "(boolean, double, string, boolean[], double[] or string[])")


def _encode(value, kind):
    if kind == "double" and isinstance(value, (int, float)) and not isinstance(value, bool):
        return _encode_double(float(value))
    if kind == "double[]" and isinstance(value, (list, tuple)):
        return [_encode_double(float(v)) if isinstance(v, (int, float)) else v for v in value]
    return list(value) if isinstance(value, tuple) else value


def _same(value, expected):
    """Equality that tells true from 1, and NaN from nothing, as the table does."""
    if isinstance(expected, bool) or isinstance(value, bool):
        return value is expected
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(value, float) and math.isnan(value)
    return value == expected


class Client:
    """One connection to a server: a mirror of every entry it was sent, kept current by a
    reader task, and the calls to write and to wait. Use it from one event loop."""

    def __init__(self, socket):
        self._socket = socket
        self._entries = {}  # key -> (type, value)
        self._changed = asyncio.Condition()
        self._updates = 0  # messages with entries read so far
        self._whole = False  # every part of the first snapshot has been read
        self._generations = {}  # key -> how many values of it were read
        self._errors = []  # (id or None, message) that answer the write in flight
        self._acks = set()  # ids of acknowledged writes
        self._version = None  # the protocol version of the first snapshot
        self._closed = None  # why the reader stopped, once it has
        self._ids = itertools.count(1)
        self._write_lock = asyncio.Lock()
        self._watchers = []
        self._reader = None

    @classmethod
    async def open(cls, url, timeout=10.0):
        """Connects and waits for the snapshot; KorvoError if either fails."""
        try:
            socket = await websockets.connect(url, open_timeout=timeout, close_timeout=2,
                                              max_size=_MAX_MESSAGE)
        except asyncio.TimeoutError:
            # Something listens there but does not answer as a WebSocket server would; the
            # timeout itself carries no message.
            raise KorvoError(f"cannot connect to {url}: no answer to the WebSocket handshake "
                             f"within {timeout:g} s") from None
        except (OSError, websockets.InvalidURI, websockets.InvalidHandshake) as error:
            raise KorvoError(f"cannot connect to {url}: {error}") from None
        client = cls(socket)
        client._reader = asyncio.get_running_loop().create_task(client._read())
        try:
            await client._wait(lambda: client._whole, timeout, "the server sent no snapshot")
            if client._version is None:
                raise KorvoError(f"{url} speaks protocol 1.0; this client needs 1.1 (acks)")
        except BaseException:
            await client.close()
            raise
        return client

    async def close(self):
        if self._reader is not None:
            self._reader.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._reader
        await self._socket.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exception):
        await self.close()

    @property
    def closed(self):
        """Why the connection ended, or None while it stands."""
        return self._closed

    def get(self, key, default=None):
        """The entry's latest value known here (a float for a double), or `default`."""
        entry = self._entries.get(key)
        return entry[1] if entry else default

    def get_type(self, key):
        """The entry's type ("boolean", "double", "string", ...), or None if unknown."""
        entry = self._entries.get(key)
        return entry[0] if entry else None

    def entries(self, prefix=""):
        """The values of every entry whose key starts with `prefix`, by key."""
        return {k: v for k, (_, v) in sorted(self._entries.items()) if k.startswith(prefix)}

    async def set(self, key, value, type=None):
        """Writes one entry and returns the value in force afterwards: the value written,
        or the one the service side wrote back instead (a clamped number, for instance).
        Raises KorvoError with the server's reason when it refuses the write."""
        kind = type or _type_of(value)
        encoded = _encode(value, kind)
        async with self._write_lock:
            self._check_open()
            write_id = next(self._ids)
            # Errors answer only this client's messages, and its writes go one at a time.
            self._errors.clear()
            generation = self._generations.get(key, 0)
            before = self._entries.get(key)
            # A client's own write is not echoed back: the mirror takes it now, and a value
            # written back in response replaces it before the ack arrives.
            self._entries[key] = (kind, _decode({"type": kind, "value": encoded}))
            # The type always goes along: a double that is not finite travels as a string.
            message = {"op": "set", "key": key, "type": kind, "value": encoded, "id": write_id,
                       "ack": True}
            try:
                await self._socket.send(json.dumps(message, allow_nan=False))
                await self._wait(lambda: write_id in self._acks or
                                 any(error_id == write_id for error_id, _ in self._errors),
                                 ANSWER_TIMEOUT, "")
            except websockets.ConnectionClosed as error:
                raise KorvoError(f"the connection to the server was lost: {error}") from None
            except TimeoutError:
                raise KorvoError(f"the server did not answer within {ANSWER_TIMEOUT:g} s") \
                    from None
            finally:
                self._acks.discard(write_id)
            for error_id, text in self._errors:
                if error_id == write_id:
                    if self._generations.get(key, 0) == generation:
                        if before is None:
                            self._entries.pop(key, None)
                        else:
                            self._entries[key] = before
                    raise KorvoError(f"the server refused writing {key}: {text}")
            return self.get(key)

    async def wait_for(self, key, expected, timeout):
        """Waits until `key` holds `expected` (a value, or a function of the value that
        returns true) and returns the value. TimeoutError after `timeout` seconds."""
        check = expected if callable(expected) else (lambda value: _same(value, expected))
        await self._wait(lambda: key in self._entries and check(self.get(key)), timeout,
                         lambda: f"{key} is {self.get(key)!r} after {timeout:g} s")
        return self.get(key)

    async def wait_until(self, condition, timeout, message=None):
        """Waits until `condition()` is true, checked whenever something arrives (it reads
        the mirror: get(), entries()). TimeoutError after `timeout` seconds, with `message`
        (a text or a function returning one) if given."""
        await self._wait(condition, timeout,
                         message or (lambda: f"the condition did not hold within {timeout:g} s"))

    async def watch(self, prefix=""):
        """Yields (key, value) for every entry under `prefix`: the current ones, sorted by
        key, then each change as it arrives. Raises KorvoError when the connection ends."""
        queue = asyncio.Queue()
        for key, value in self.entries(prefix).items():
            queue.put_nowait((key, value))
        watcher = (prefix, queue)
        self._watchers.append(watcher)
        try:
            while True:
                item = await queue.get()
                if item is None:
                    self._check_open()
                yield item
        finally:
            self._watchers.remove(watcher)

    @contextlib.asynccontextmanager
    async def disable_on_exit(self, key=ENABLED_KEY):
        """Disables the robot when the block ends, however it ends."""
        try:
            yield self
        finally:
            if self._closed is None:
                with contextlib.suppress(KorvoError):
                    await self.set(key, False)

    def _check_open(self):
        if self._closed is not None:
            raise KorvoError(self._closed)

    async def _wait(self, predicate, timeout, timeout_message):
        """Waits until `predicate()` holds; TimeoutError after `timeout` seconds and
        KorvoError if the connection ends first."""
        async def until():
            async with self._changed:
                while not predicate():
                    self._check_open()
                    await self._changed.wait()
        try:
            await asyncio.wait_for(until(), timeout)
        except asyncio.TimeoutError:
            message = timeout_message() if callable(timeout_message) else timeout_message
            raise TimeoutError(message) from None

    async def _read(self):
        try:
            async for text in self._socket:
                self._take(json.loads(text))
                async with self._changed:
                    self._changed.notify_all()
            self._closed = "the server closed the connection"
        except websockets.ConnectionClosed as error:
            self._closed = f"the connection to the server was lost: {error}"
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            self._closed = f"the server sent a message that is not understood: {error}"
        finally:
            if self._closed is None:
                self._closed = "the client was closed"
            for _, queue in self._watchers:
                queue.put_nowait(None)
            async with self._changed:
                self._changed.notify_all()

    def _take(self, message):
        op = message.get("op")
        if op == "snapshot" and self._updates == 0:
            self._version = message.get("version")
        if op in ("snapshot", "update"):
            for entry in message.get("entries", []):
                key = entry["key"]
                value = _decode(entry)
                self._entries[key] = (entry["type"], value)
                self._generations[key] = self._generations.get(key, 0) + 1
                for prefix, queue in self._watchers:
                    if key.startswith(prefix):
                        queue.put_nowait((key, value))
            self._updates += 1
            # A large snapshot comes in parts, each but the last marked "more".
            if not message.get("more"):
                self._whole = True
        elif op == "error":
            self._errors.append((message.get("id"), message.get("message", "")))
        elif op == "ack":
            self._acks.add(message.get("id"))


class _Connecting:
    """What connect() returns: awaitable, or an async context manager closing on exit."""

    def __init__(self, url, timeout):
        self._url, self._timeout, self._client = url, timeout, None

    def __await__(self):
        return Client.open(self._url, self._timeout).__await__()

    async def __aenter__(self):
        self._client = await Client.open(self._url, self._timeout)
        return self._client

    async def __aexit__(self, *exception):
        await self._client.close()


def connect(url="ws://127.0.0.1:7355/ws", timeout=10.0):
    """`client = await connect(url)` or `async with connect(url) as client:`."""
    return _Connecting(url, timeout)


class BlockingClient:
    """The same calls as Client without asyncio, on an event loop of its own. Messages are
    read while a call runs, so get() shows what arrived up to the last call.

        with korvo_client.BlockingClient("ws://127.0.0.1:7355/ws") as client:
            with client.disable_on_exit():
                client.set("/sim/DS_CONTROL/mode/enabled?", True)
                client.wait_for("/halsim/ds/enabled", True, timeout=3)
    """

    def __init__(self, url="ws://127.0.0.1:7355/ws", timeout=10.0):
        self._loop = asyncio.new_event_loop()
        try:
            self._client = self._loop.run_until_complete(Client.open(url, timeout))
        except BaseException:
            self._loop.close()
            raise

    def close(self):
        if not self._loop.is_closed():
            self._loop.run_until_complete(self._client.close())
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def get(self, key, default=None):
        return self._client.get(key, default)

    def get_type(self, key):
        return self._client.get_type(key)

    def entries(self, prefix=""):
        return self._client.entries(prefix)

    def set(self, key, value, type=None):
        return self._loop.run_until_complete(self._client.set(key, value, type))

    def wait_for(self, key, expected, timeout):
        return self._loop.run_until_complete(self._client.wait_for(key, expected, timeout))

    def wait_until(self, condition, timeout, message=None):
        return self._loop.run_until_complete(self._client.wait_until(condition, timeout, message))

    def watch(self, prefix="", timeout=None):
        """Yields (key, value) like Client.watch; TimeoutError when nothing arrives for
        `timeout` seconds (None: wait as long as it takes)."""
        changes = self._client.watch(prefix)
        try:
            while True:
                try:
                    yield self._loop.run_until_complete(
                        asyncio.wait_for(changes.__anext__(), timeout))
                except asyncio.TimeoutError:
                    raise TimeoutError(f"nothing under {prefix!r} for {timeout:g} s") from None
        finally:
            self._loop.run_until_complete(changes.aclose())

    @contextlib.contextmanager
    def disable_on_exit(self, key=ENABLED_KEY):
        try:
            yield self
        finally:
            if not self._loop.is_closed() and self._client.closed is None:
                with contextlib.suppress(KorvoError):
                    self.set(key, False)
