"""What scripts driving a host's robot share: the keys of the host's tables, a block that
disables the robot however it ends, a parser with --url, a number of seconds as an option's
type, a connection whose failure is the script's own error, a run of the script's coroutine
that Ctrl-C or SIGTERM cancels, and a session that leaves the robot safe however it ends.

    class EnableError(Exception):
        pass

    async def Enable(args):
        client = await script.connect(args.url, 10, EnableError)
        ...

    def main(argv):
        parser = script.argument_parser("Enable the robot for a while.")
        parser.add_argument("--time", type=script.seconds, default=5.0)
        args = script.parse_arguments(parser, argv)
        return script.run(Enable(args), EnableError, "the robot may still be enabled")

The example scripts (examples/) show run_safely.
"""

import argparse
import asyncio
import contextlib
import math
import signal
import sys

from . import BlockingClient, Client, KorvoError

__all__ = ["CONTROL", "ENABLED", "MATCH", "MODE", "ROBOT", "argument_parser", "connect",
           "disable_on_exit", "every_second", "joystick", "parse_arguments", "run", "run_safely",
           "seconds"]

# The host's tables (README: The control table, The host, The practice match).
CONTROL = "/sim/DS_CONTROL/"  # what clients write: the driver station
MODE = CONTROL + "mode/"
ENABLED = MODE + "enabled?"
ROBOT = "/halsim/ds/"  # what the robot program sees, as the host publishes it
MATCH = "/sim/MATCH/"  # the practice match


def joystick(slot):
    """The control table of joystick `slot`, 0 to 5."""
    return f"{CONTROL}joystick/{slot}/"


def disable_on_exit(client, keepalive=1.0):
    """Disables the robot when the block ends, however it ends: a will writes false into
    ENABLED if the script is killed, loses the connection or stops answering for `keepalive`
    seconds (None: only when the connection ends), and the block's end writes it otherwise.

        async with script.disable_on_exit(client): ...   # a Client
        with script.disable_on_exit(blocking_client): ...  # a BlockingClient, no keep-alive
    """
    if isinstance(client, BlockingClient):
        return client.write_on_exit({ENABLED: False})
    return client.write_on_exit({ENABLED: False}, keepalive)


def seconds(text, most=math.inf):
    """An option's number of seconds, from 0 to `most`; an argparse type."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or not 0 <= value <= most:
        bounds = "0 or more" if most == math.inf else f"from 0 to {most:g}"
        raise argparse.ArgumentTypeError(f"seconds must be {bounds}: {text!r}")
    return value


def argument_parser(description):
    """A parser whose first option is --url, the host's WebSocket."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--url", default="ws://127.0.0.1:7355/ws",
                        help="the host's WebSocket (default: %(default)s)")
    return parser


def parse_arguments(parser, argv):
    """Parses `argv`; a --url that is not ws:// or wss:// is bad usage (exit status 2)."""
    args = parser.parse_args(argv)
    if not args.url.startswith(("ws://", "wss://")):
        parser.error(f"--url must start with ws:// or wss://, not {args.url!r}")
    return args


async def connect(url, timeout, error_type):
    """Connects to the host at `url` and says so on stdout. A connection that fails, or no
    snapshot within `timeout` seconds, raises `error_type` with the reason."""
    try:
        client = await Client.open(url, timeout)
    except (KorvoError, TimeoutError) as error:
        raise error_type(str(error)) from None
    print(f"connected to {url}", flush=True)
    return client


async def every_second(client, seconds, error_type):
    """Yields once a second for `seconds` seconds, the last time at their end, so that a
    script can check and report while the robot does something for a while; raises
    `error_type` with the reason once the connection is lost.

        async for _ in script.every_second(client, 15, MatchError):
            print(client.get(script.ROBOT + "match_time"))
    """
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while True:
        left = end - loop.time()
        await asyncio.sleep(min(1.0, max(0.0, left)))
        if client.closed is not None:
            raise error_type(client.closed)
        yield
        if left <= 1.0:
            return


def run(coroutine, error_type, unfinished):
    """Runs `coroutine` on a new event loop, cancelling it on SIGINT or SIGTERM, and returns
    the exit status: 0 once it has finished, 1 when it raised `error_type` ("error: " and the
    message on stderr) or was cancelled ("error: interrupted, " and `unfinished`)."""
    loop = asyncio.new_event_loop()
    task = loop.create_task(coroutine)
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, task.cancel)
    try:
        loop.run_until_complete(task)
        return 0
    except error_type as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except asyncio.CancelledError:
        print(f"error: interrupted, {unfinished}", file=sys.stderr)
        return 1
    finally:
        loop.close()


def run_safely(url, timeout, error_type, body, make_safe, *, unfinished, made_safe, unconfirmed,
               will=None):
    """Connects to the host at `url` as connect() does, awaits `body(client)`, and then,
    however that ended (done, an error, Ctrl-C or SIGTERM), awaits `make_safe(client)` while
    the connection still stands, before closing it. `make_safe` returns True once the robot is
    seen safe, False when that could not be confirmed, and None when there was nothing to do.

    `will` ({key: value}) is left with the host before `body` runs, with a keep-alive of a
    second, for what no code of the script can do: the script killed (SIGKILL), stopped
    (Ctrl-Z) or cut off. It is taken back once `make_safe` has seen the robot safe, and left
    to be written when the connection closes otherwise.

    Returns the exit status as run() does (`unfinished` says what an interruption leaves);
    after a failure that `make_safe` remedied, `made_safe` goes to stderr ("robot disabled");
    when it could not be confirmed, "warning: could not confirm that " and `unconfirmed` do,
    and the status is 1."""
    outcome = {}

    async def session():
        client = await connect(url, timeout, error_type)
        try:
            if will:
                try:
                    await client.set_will(will, keepalive=1.0)
                except KorvoError as error:
                    raise error_type(f"could not leave a last will: {error}") from None
            await body(client)
        finally:
            outcome["safe"] = await make_safe(client)
            if will and outcome["safe"] is not False and client.closed is None:
                with contextlib.suppress(KorvoError):
                    await client.clear_will()
            await client.close()

    status = run(session(), error_type, unfinished)
    if outcome.get("safe") is False:
        print(f"warning: could not confirm that {unconfirmed}", file=sys.stderr)
        status = 1
    elif status != 0 and outcome.get("safe"):
        print(made_safe, file=sys.stderr)
    return status
