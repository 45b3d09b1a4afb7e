"""A real host for tests: a program with halsim-host's options (halsim-host itself, or a
robot program built on the host library), serving on a free 127.0.0.1 port.

    with Host(program, extensions=[extension]) as host:
        async with korvo_client.connect(host.url) as client:
            ...
    # stopped on exit: SIGTERM, then SIGKILL if it does not end in time
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.request

__all__ = ["Host", "free_port"]


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class _Output:
    """Everything a stream printed, read on a thread of its own so the process never
    blocks on a full pipe."""

    def __init__(self, stream):
        self._lock = threading.Condition()
        self._text = ""
        self._ended = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        with stream:
            for line in stream:
                with self._lock:
                    self._text += line
                    self._lock.notify_all()
        with self._lock:
            self._ended = True
            self._lock.notify_all()

    def wait_for(self, text, timeout):
        with self._lock:
            return self._lock.wait_for(lambda: text in self._text or self._ended, timeout) \
                and text in self._text

    def text(self):
        with self._lock:
            return self._text

    def join(self, timeout):
        self._thread.join(timeout)


class Host:
    """Starts `program --listen 127.0.0.1:PORT [--extension E]... [args]` on a free port and
    waits until it answers GET /api/entries; stop() or leaving the `with` block stops it."""

    def __init__(self, program, extensions=(), args=(), start_timeout=15.0, stop_timeout=10.0,
                 token=None):
        """`token`, if given, is the host's (--token); KORVO_TOKEN is not passed on, so a
        tester's own does not reach the host."""
        self._command = [str(program)]
        self.token = token
        for extension in extensions:
            self._command += ["--extension", str(extension)]
        self._command += [str(arg) for arg in args]
        if token is not None:
            self._command += ["--token", token]
        self._environment = {k: v for k, v in os.environ.items() if k != "KORVO_TOKEN"}
        self._start_timeout = start_timeout
        self._stop_timeout = stop_timeout
        self._process = None
        self._stdout = self._stderr = None
        self.port = None
        self.returncode = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exception):
        self.stop()

    def start(self):
        # The port may be taken between picking and binding: then the host exits at once
        # saying so, and another port is tried.
        for _ in range(5):
            self.port = free_port()
            self._process = subprocess.Popen(
                [*self._command, "--listen", f"127.0.0.1:{self.port}"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, errors="replace", env=self._environment)
            self._stdout, self._stderr = _Output(self._process.stdout), _Output(self._process.stderr)
            self.returncode = None
            if self._wait_until_serving():
                return self
            if self._process.poll() is None:
                self.stop()
                raise RuntimeError(f"{self._command[0]} did not serve on port {self.port} "
                                   f"within {self._start_timeout:g} s: {self.stderr}")
            self.stop()
            if "in use" not in self.stderr:
                raise RuntimeError(f"{self._command[0]} exited with {self.returncode}: "
                                   f"{self.stderr}")
        raise RuntimeError(f"no free port found for {self._command[0]}")

    def _wait_until_serving(self):
        deadline = time.monotonic() + self._start_timeout
        while time.monotonic() < deadline and self._process.poll() is None:
            try:
                self.entries()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig`, then SIGKILL if the host has not ended within the stop timeout, and
        returns its exit status (negative: the signal that ended it)."""
        if self._process is None:
            return self.returncode
        if self._process.poll() is None:
            self._process.send_signal(sig)
            try:
                self._process.wait(self._stop_timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for output in (self._stdout, self._stderr):
            output.join(self._stop_timeout)
        self.returncode = self._process.returncode
        self._process = None
        return self.returncode

    @property
    def running(self):
        return self._process is not None and self._process.poll() is None

    @property
    def stdout(self):
        return self._stdout.text() if self._stdout else ""

    @property
    def stderr(self):
        return self._stderr.text() if self._stderr else ""

    def wait_for_stdout(self, text, timeout=10.0):
        """Whether the host printed `text` on standard output within `timeout` seconds."""
        return self._stdout is not None and self._stdout.wait_for(text, timeout)

    def wait_for_stderr(self, text, timeout=10.0):
        """Whether the host printed `text` on standard error within `timeout` seconds: what
        it printed before it served may still be on its way through the pipe."""
        return self._stderr is not None and self._stderr.wait_for(text, timeout)

    @property
    def url(self):
        """The table service's WebSocket."""
        return f"ws://127.0.0.1:{self.port}/ws"

    @property
    def http_url(self):
        return f"http://127.0.0.1:{self.port}/"

    def entries(self):
        """Every entry's value by key, read once over HTTP."""
        request = urllib.request.Request(f"{self.http_url}api/entries")
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        with urllib.request.urlopen(request, timeout=3) as response:
            return {e["key"]: e["value"] for e in json.load(response)["entries"]}

    def wait_for_entry(self, key, condition, timeout=10.0):
        """The entry's value once `condition(value)` holds for it, read over HTTP every 50 ms;
        AssertionError, saying what it holds, after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.entries().get(key)
            if value is not None and condition(value):
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{key} holds {value!r} after {timeout:g} s")
            time.sleep(0.05)
