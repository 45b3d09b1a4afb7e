"""The client's calls without asyncio, for scripts and tests that do not run an event loop."""

import asyncio
import contextlib

from . import Client, KorvoError

__all__ = ["BlockingClient"]


class BlockingClient:
    """The same calls as Client without asyncio, on an event loop of its own. Messages are
    read while a call runs, so get() shows what arrived up to the last call.

        with korvo_client.BlockingClient("ws://127.0.0.1:7355/ws") as client:
            client.set("/sim/DS_CONTROL/mode/enabled?", True)
            client.wait_for("/halsim/ds/enabled", True, timeout=3)
    """

    def __init__(self, url="ws://127.0.0.1:7355/ws", timeout=10.0, token=None):
        self._loop = asyncio.new_event_loop()
        try:
            self._client = self._loop.run_until_complete(Client.open(url, timeout, token))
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

    @property
    def closed(self):
        return self._client.closed

    def get(self, key, default=None):
        return self._client.get(key, default)

    def get_type(self, key):
        return self._client.get_type(key)

    def entries(self, prefix=""):
        return self._client.entries(prefix)

    def set(self, key, value, type=None, check=True, create=False):
        return self._loop.run_until_complete(
            self._client.set(key, value, type, check=check, create=create))

    def delete(self, key):
        return self._loop.run_until_complete(self._client.delete(key))

    def delete_prefix(self, prefix):
        return self._loop.run_until_complete(self._client.delete_prefix(prefix))

    def set_will(self, values, keepalive=None, types=None):
        return self._loop.run_until_complete(self._client.set_will(values, keepalive, types))

    def clear_will(self):
        return self._loop.run_until_complete(self._client.clear_will())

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
    def write_on_exit(self, values):
        """As Client.write_on_exit, with a will that only the connection's end sets off:
        this client answers the server only while one of its calls runs, so a keep-alive
        would end the connection whenever the script does something else for a while."""
        self.set_will(values)
        try:
            yield self
        finally:
            if not self._loop.is_closed() and self._client.closed is None:
                with contextlib.suppress(KorvoError):
                    for key, value in values.items():
                        self.set(key, value, check=False)
                    self.clear_will()
