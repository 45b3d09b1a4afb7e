"""Opening a connection to a server: the token, the tries while nothing serves there yet (a
host that is starting), and what a failure says."""

import asyncio
import errno
import itertools
import os
import re

import websockets

from ._errors import KorvoError

# The environment variable that holds the server's token when none is given.
TOKEN_VARIABLE = "KORVO_TOKEN"

# How long a polite close may take before the connection is just dropped.
CLOSE_TIMEOUT = 1.0

# The first wait between attempts to connect to a server that is not listening yet; it
# doubles up to the last.
_RETRY_DELAYS = (0.025, 0.05, 0.1, 0.2, 0.25)

# A client's own messages are at most 64 KiB, but the host's entries (a robot program's
# published values, the console's lines) and updates of a whole table can be much larger; as
# for korvo, the limit only guards against nonsense.
_MAX_MESSAGE = 256 * 1024 * 1024

# What a server's token is made of (halsim-host's --token).
_TOKEN_PATTERN = re.compile(r"[A-Za-z0-9._~-]+")


async def open_socket(url, deadline, timeout, token=None):
    """The WebSocket to `url`, connected before `deadline` (the running loop's time; `timeout`
    is the time it stands for, for messages), tried again while nothing serves there yet;
    KorvoError if it cannot be. `token` (else the KORVO_TOKEN environment variable) is sent
    to a server that wants one."""
    loop = asyncio.get_running_loop()
    token = token if token is not None else os.environ.get(TOKEN_VARIABLE)
    if token and not _TOKEN_PATTERN.fullmatch(token):
        # No server's token has such a character: a line end read with it from a file, a
        # space pasted with it. Sent, a line end would end the header and split the request.
        raise KorvoError(f"cannot connect to {url}: the token (token= or {TOKEN_VARIABLE}) "
                         "holds characters that no token has (a space or a line end, say); "
                         "a token is letters, digits and - . _ ~")
    headers = {"Authorization": f"Bearer {token}"} if token else None
    for attempt in itertools.count():
        try:
            return await websockets.connect(
                url, open_timeout=max(deadline - loop.time(), 0.001),
                close_timeout=CLOSE_TIMEOUT, max_size=_MAX_MESSAGE, extra_headers=headers)
        except asyncio.TimeoutError:
            # Something listens there but does not answer as a WebSocket server would; the
            # timeout itself carries no message.
            raise KorvoError(f"cannot connect to {url}: no answer to the WebSocket "
                             f"handshake within {timeout:g} s") from None
        # ValueError: an address that cannot be, as a port past 65535.
        except (OSError, ValueError, websockets.InvalidURI,
                websockets.InvalidHandshake) as error:
            delay = _RETRY_DELAYS[min(attempt, len(_RETRY_DELAYS) - 1)]
            if not _is_refused_connection(error) or loop.time() + delay >= deadline:
                raise KorvoError(f"cannot connect to {url}: {_describe(error)}") from None
            await asyncio.sleep(delay)


def _is_refused_connection(error):
    """Whether connecting failed only because nothing serves there yet (a host starting) or
    every slot is taken for now: worth another try within the timeout."""
    if isinstance(error, websockets.InvalidStatusCode):
        return error.status_code == 503
    return isinstance(error, OSError) and error.errno == errno.ECONNREFUSED




def _describe(error):
    """What went wrong with a connection, for a message; never the request's headers."""
    if isinstance(error, websockets.InvalidStatusCode):
        if error.status_code == 401:
            return ("HTTP 401: the server wants its token (token= or the "
                    f"{TOKEN_VARIABLE} environment variable)")
        return f"HTTP {error.status_code}"
    return str(error) or type(error).__name__
