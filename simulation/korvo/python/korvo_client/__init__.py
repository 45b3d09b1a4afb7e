"""A small client of the Korvo table service over its WebSocket (docs/protocol.md, 1.3).

    import asyncio
    import korvo_client

    async def main():
        async with korvo_client.connect("ws://127.0.0.1:7355/ws") as client:
            await client.set("/sim/DS_CONTROL/alliance/station", 2)
            print(client.get("/halsim/ds/alliance_station_id"))

    asyncio.run(main())

`BlockingClient` offers the same calls without asyncio; `korvo_client.script` has what
scripts that drive a host's robot share (its tables' keys, disable_on_exit). Needs only the
standard library and Debian's python3-websockets.

This module is the client itself: one class whose calls share one connection and the mirror
its reader keeps. Opening the connection is in _opening, the errors in _errors, the values as
the wire carries them in _values, the calls without asyncio in blocking.
"""

import asyncio
import contextlib
import decimal
import difflib
import itertools
import json
import math
import numbers
import warnings

import websockets

from . import _values
from ._errors import KorvoError, KorvoWarning, WrittenBackError
from ._opening import CLOSE_TIMEOUT, TOKEN_VARIABLE, open_socket

__all__ = ["BlockingClient", "Client", "KorvoError", "KorvoWarning", "WrittenBackError",
           "connect", "TOKEN_VARIABLE"]

# How long a request (a write, a will, a delete) waits for the server's answer, the sending
# included.
ANSWER_TIMEOUT = 10.0

# The most a client's own message may hold; the server closes a connection that sends more.
_MAX_REQUEST = 64 * 1024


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
        # request id -> the ack or error that answers it, and what a set's key held then
        self._answers = {}
        self._set_keys = {}  # request id -> the key of a set that awaits its answer
        self._deleted = []  # every key the server reported deleted, in order
        self._version = None  # the protocol version of the first snapshot
        self._closed = None  # why the reader stopped, once it has
        self._ids = itertools.count(1)
        self._write_lock = asyncio.Lock()
        self._watchers = []
        self._reader = None

    @classmethod
    async def open(cls, url, timeout=10.0, token=None):
        """Connects and waits for the snapshot, both within `timeout` seconds, trying again
        while nothing serves at `url` yet; KorvoError if either fails. `token` (else the
        KORVO_TOKEN environment variable) is sent to a server that wants one."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        socket = await open_socket(url, deadline, timeout, token)
        client = cls(socket)
        client._reader = loop.create_task(client._read())
        try:
            await client._wait(lambda: client._whole, max(deadline - loop.time(), 0),
                               f"the server sent no snapshot within {timeout:g} s")
            if client._version is None:
                raise KorvoError(f"{url} speaks protocol 1.0; this client needs 1.1 (acks)")
        except BaseException:
            await client._abort()
            raise
        return client

    async def close(self):
        """Closes the connection, politely as far as the server answers within a second."""
        await self._stop_reader()
        await self._socket.close()

    async def _abort(self, reason=None):
        """Drops the connection at once: the server is not answering, or cannot be trusted."""
        if reason and self._closed is None:
            self._closed = reason
        self._socket.transport.abort()
        await self._stop_reader()
        # The library's own tasks end once it has seen the connection go; a loop closed
        # before that would complain of them.
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self._socket.wait_closed(), CLOSE_TIMEOUT)

    async def _stop_reader(self):
        if self._reader is not None:
            self._reader.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._reader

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

    async def set(self, key, value, type=None, check=True, create=False):
        """Writes one entry and returns the value in force afterwards. Raises KorvoError with
        the server's reason when it refuses the write, and WrittenBackError when the service
        side kept another value (a clamped number, a refused command; with `check=False` that
        value is returned instead). Warns (KorvoWarning) when the write created an entry that
        did not exist, unless `create` says that is meant."""
        wire = _values.entry(key, value, type)
        written = (wire["type"], _values.decode(wire))
        async with self._write_lock:
            self._check_open()
            existed = key in self._entries
            generation = self._generations.get(key, 0)
            before = self._entries.get(key)
            # A client's own write is not echoed back: the mirror takes it now, and a value
            # written back in response replaces it before the ack arrives.
            self._entries[key] = written
            try:
                answer, in_force = await self._request({"op": "set", **wire})
            except KorvoError:
                if self._generations.get(key, 0) == generation:
                    if before is None:
                        self._entries.pop(key, None)
                    else:
                        self._entries[key] = before
                raise
        if not existed and not create:
            warnings.warn(f"{key} did not exist; this created it (create=True says that is "
                          f"meant){self._nearest_hint(key)}", KorvoWarning, stacklevel=2)
        in_force = in_force or written
        reason = answer.get("refused")
        same_value = in_force[0] == written[0] and _values.same(in_force[1], written[1])
        if check and (reason or not same_value):
            if same_value:
                message = f"the service refused {key} = {value!r}: {reason}"
            else:
                message = (f"the service keeps {key} = {in_force[1]!r}, not {value!r} "
                           f"(written back)" + (f": {reason}" if reason else ""))
            raise WrittenBackError(message, key, in_force[1], reason)
        return in_force[1]

    def _type_hint(self, key, expected):
        """"; it holds a TYPE, and EXPECTED is a TYPE" when `key` holds another type than
        `expected` would be written as, or ""."""
        try:
            kind = _values.type_of(expected)
        except TypeError:
            return ""
        held = self.get_type(key)
        return "" if kind == held else f"; it holds a {held}, and {expected!r} is a {kind}"

    def _nearest_hint(self, key):
        """"; did you mean KEY?" with the known key nearest to `key`, or "" when none is."""
        nearest = difflib.get_close_matches(key, list(self._entries), n=2, cutoff=0.9)
        nearest = [candidate for candidate in nearest if candidate != key]
        return f"; did you mean {nearest[0]!r}?" if nearest else ""

    async def delete(self, key):
        """Deletes an entry that a client created. KorvoError when there is none, or when it
        is read-only or an extension's own."""
        async with self._write_lock:
            self._check_open()
            await self._request({"op": "delete", "key": key})

    async def delete_prefix(self, prefix):
        """Deletes every entry under `prefix` that a client created, and returns their keys;
        an extension's own entries stay. KorvoError when the prefix is read-only."""
        async with self._write_lock:
            self._check_open()
            seen = len(self._deleted)
            await self._request({"op": "delete", "prefix": prefix})
            return [key for key in self._deleted[seen:] if key.startswith(prefix)]

    async def set_will(self, values, keepalive=None, types=None):
        """Gives the connection a last will: `values` ({key: value}, each typed as set() does
        or by `types`) are written by the server when the connection ends, however it ends,
        the process being killed included. With `keepalive` (seconds, at least 0.2) the
        server also ends the connection and writes them when nothing at all arrives from
        this client for that long (its library answers the server's pings while the event
        loop runs). Replaces the will given before; an empty `values` clears it."""
        types = types or {}
        message = {"op": "will",
                   "entries": [_values.entry(key, value, types.get(key))
                               for key, value in values.items()]}
        if keepalive is not None:
            if isinstance(keepalive, bool) or not isinstance(keepalive, (numbers.Real,
                                                                          decimal.Decimal)):
                raise TypeError(f"keepalive must be a number of seconds, not {keepalive!r}")
            try:
                finite = math.isfinite(keepalive)
            except OverflowError:  # an integer past a double's range
                finite = False
            if not finite:
                raise ValueError(
                    f"keepalive must be a finite number of seconds, not {keepalive!r}")
            message["keepalive_ms"] = int(round(keepalive * 1000))
        async with self._write_lock:
            self._check_open()
            await self._request(message)

    async def clear_will(self):
        """The connection ends without writing anything."""
        await self.set_will({})

    async def wait_for(self, key, expected, timeout):
        """Waits until `key` holds `expected` (a value, or a function of the value that
        returns true) and returns the value. TimeoutError after `timeout` seconds, naming the
        nearest known key when `key` holds no value, and the type it holds when `expected`
        is of another (true is not 1, nor "true")."""
        check = expected if callable(expected) else (lambda value: _values.same(value, expected))

        def timed_out():
            if key not in self._entries:
                hint = self._nearest_hint(key)
            else:
                hint = "" if callable(expected) else self._type_hint(key, expected)
            return f"{key} is {self.get(key)!r} after {timeout:g} s{hint}"
        await self._wait(lambda: key in self._entries and check(self.get(key)), timeout,
                         timed_out)
        return self.get(key)

    async def wait_until(self, condition, timeout, message=None):
        """Waits until `condition()` is true, checked whenever something arrives (it reads
        the mirror: get(), entries()). TimeoutError after `timeout` seconds, with `message`
        (a text or a function returning one) if given."""
        await self._wait(condition, timeout,
                         message or (lambda: f"the condition did not hold within {timeout:g} s"))

    async def watch(self, prefix=""):
        """Yields (key, value) for every entry under `prefix`: the current ones, sorted by
        key, then each change as it arrives; (key, None) when an entry is deleted. Raises
        KorvoError when the connection ends."""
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
    async def write_on_exit(self, values, keepalive=1.0):
        """Writes `values` ({key: value}) when the block ends, however it ends: a will writes
        them if the script is killed, loses the connection or stops answering for
        `keepalive` seconds (None: only when the connection ends), and the block's end
        writes them otherwise (the value in force is taken, whatever it is)."""
        await self.set_will(values, keepalive)
        try:
            yield self
        finally:
            if self._closed is None:
                with contextlib.suppress(KorvoError):
                    for key, value in values.items():
                        await self.set(key, value, check=False)
                    await self.clear_will()

    def _check_open(self):
        if self._closed is not None:
            raise KorvoError(self._closed)

    async def _request(self, message):
        """Sends `message` with a fresh id, asking for an ack, and returns the ack with, for a
        set, what its key held when the ack came (None for no value); KorvoError with the
        server's reason when it answers with an error. The sending and the answer
        both come within ANSWER_TIMEOUT, else the connection is dropped. Called with the
        write lock held, so that requests go one at a time."""
        request_id = next(self._ids)
        text = json.dumps({**message, "id": request_id, "ack": True}, allow_nan=False,
                          ensure_ascii=False)
        try:
            size = len(text.encode())
        except UnicodeEncodeError as error:
            # A lone surrogate (a file name decoded with errors="surrogateescape", say) is no
            # text the server takes: refused there as no JSON, it could name no request, and
            # the answer would never come.
            bad = ascii(error.object[error.start:error.end])
            what = _describe_request(message).encode(errors="backslashreplace").decode()
            raise KorvoError(f"{what} holds text that is not valid UTF-8 ({bad}, a lone "
                             "surrogate); nothing was sent") from None
        if size > _MAX_REQUEST:
            # Refused here: the server would close the connection, and write its will.
            raise KorvoError(f"{_describe_request(message)} takes a message of {size} bytes, "
                             f"more than the {_MAX_REQUEST} the server takes; nothing was sent")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + ANSWER_TIMEOUT
        if message.get("op") == "set":
            self._set_keys[request_id] = message["key"]
        try:
            await asyncio.wait_for(self._socket.send(text), ANSWER_TIMEOUT)
            await self._wait(lambda: request_id in self._answers,
                             max(deadline - loop.time(), 0), "")
        except websockets.ConnectionClosed as error:
            raise KorvoError(f"the connection to the server was lost: {error}") from None
        except (TimeoutError, asyncio.TimeoutError):
            reason = f"the server did not answer within {ANSWER_TIMEOUT:g} s"
            await self._abort(reason)
            raise KorvoError(reason) from None
        finally:
            self._set_keys.pop(request_id, None)
        answer, in_force = self._answers.pop(request_id)
        if answer.get("op") == "error":
            raise KorvoError(f"the server refused {_describe_request(message)}: "
                             f"{answer.get('message', '')}")
        return answer, in_force

    async def _wait(self, predicate, timeout, timeout_message):
        """Waits until `predicate()` holds; TimeoutError after `timeout` seconds and
        KorvoError if the connection ends first."""
        if predicate():
            return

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
        except asyncio.CancelledError:
            raise
        except Exception as error:  # noqa: BLE001 - whatever a server sends ends here
            # Not JSON, nested too deeply to read, or not the protocol: nothing more from this
            # server is trusted, and the connection goes.
            self._closed = ("the server sent a message that is not understood: "
                            f"{type(error).__name__}: {str(error)[:200]}")
            self._socket.transport.abort()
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
            # A message's deletions come before its entries: a key deleted and written
            # again within one message holds the value.
            for key in message.get("deleted", []):
                if not isinstance(key, str):
                    raise TypeError("a deleted key that is not a string")
                self._entries.pop(key, None)
                self._generations[key] = self._generations.get(key, 0) + 1
                self._deleted.append(key)
                self._notify_watchers(key, None)
            for entry in message.get("entries", []):
                key = entry["key"]
                value = _values.decode(entry)
                self._entries[key] = (entry["type"], value)
                self._generations[key] = self._generations.get(key, 0) + 1
                self._notify_watchers(key, value)
            self._updates += 1
            # A large snapshot comes in parts, each but the last marked "more".
            if not message.get("more"):
                self._whole = True
        elif op in ("ack", "error") and message.get("id") is not None:
            # What a set's key holds as its answer arrives is the value in force: an update read
            # behind the answer is a later change (a clock step that has run), not its outcome.
            key = self._set_keys.get(message["id"])
            in_force = None if key is None else self._entries.get(key)
            self._answers[message["id"]] = (message, in_force)

    def _notify_watchers(self, key, value):
        for prefix, queue in self._watchers:
            if key.startswith(prefix):
                queue.put_nowait((key, value))


def _describe_request(message):
    if message["op"] == "set":
        return f"writing {message['key']}"
    if message["op"] == "delete":
        return f"deleting {message.get('key', message.get('prefix'))}"
    return "the will"


class _Connecting:
    """What connect() returns: awaitable, or an async context manager closing on exit."""

    def __init__(self, url, timeout, token):
        self._url, self._timeout, self._token, self._client = url, timeout, token, None

    def __await__(self):
        return Client.open(self._url, self._timeout, self._token).__await__()

    async def __aenter__(self):
        self._client = await Client.open(self._url, self._timeout, self._token)
        return self._client

    async def __aexit__(self, *exception):
        await self._client.close()


def connect(url="ws://127.0.0.1:7355/ws", timeout=10.0, token=None):
    """`client = await connect(url)` or `async with connect(url) as client:`."""
    return _Connecting(url, timeout, token)


from .blocking import BlockingClient  # noqa: E402  (it builds on Client)
