"""Runs the real service in the background for end-to-end tests.

Every wait here has a time bound, and every process started here is killed
when its test ends, also when the test fails.
"""
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import time

from conftest import binary_path

LISTENING = re.compile(r"^Sondrelle (\S+) \(protocol (\d+)\) '(.*)' listening on (\d+)$")


class Service:
    """One run of `lorvantine-receiver` in service mode."""

    def __init__(self, args, env=None, wrapper=()):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [*wrapper, binary_path(), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self.port = None
        self.name = None
        self._buffer = b""

    def read_line(self, timeout=10):
        """The next line of standard output, or None at its end or time-out."""
        deadline = time.monotonic() + timeout
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        try:
            while b"\n" not in self._buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return None
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    return None
                self._buffer += chunk
        finally:
            sel.close()
        line, self._buffer = self._buffer.split(b"\n", 1)
        text = line.decode()
        self.lines.append(text)
        return text

    def wait_listening(self, timeout=60):
        """Waits for the listening line and takes the bound port from it (a
        bound, not a figure: under its sanitizers on a loaded machine the
        program takes seconds to start)."""
        line = self.read_line(timeout)
        assert line is not None, "no listening line; stderr: %r" % self.stderr_now()
        m = LISTENING.match(line)
        assert m, line
        self.name = m.group(3)
        self.port = int(m.group(4))
        return m

    def connect(self, timeout=5):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    # A bound for the exit, not a figure: the program under its sanitizers
    # checks its memory on the way out, which a loaded machine stretches.
    def stop(self, signum=signal.SIGTERM, timeout=20):
        """Sends the signal and gives (status, rest of stdout, stderr)."""
        self.proc.send_signal(signum)
        return self.finish(timeout)

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, (self._buffer + out).decode(), err.decode()

    def stderr_now(self):
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stderr.read().decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


# The lines of the speaker's discovery, which runs beside whatever a test
# looks at (in the tests' own network namespace it waits for an address).
DISCOVERY_LINE = re.compile(r"^(Advertising on |Waiting for a network address |Network addresses changed|"
                            r"Another speaker answered|Speaker discovery is retrying)")


def without_discovery(out):
    """Standard output without the discovery lines."""
    return "".join(line for line in out.splitlines(keepends=True) if not DISCOVERY_LINE.match(line))


def service_args(state_file, port=0, name="Kitchen", extra=()):
    return ["--port", str(port), "--state-file", str(state_file), "--audio-device", "null",
            "--name", name, *extra]


def sees_end_of_file(sock, timeout=5):
    """True when the peer closes the connection within the time-out. Lines
    the speaker pushes meanwhile (JSON objects without an "id") are skipped;
    any other line means the connection is still in use."""
    deadline = time.monotonic() + timeout
    buf = b""
    while True:
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if not _is_pushed(line):
                return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        if not chunk:
            return True
        buf += chunk


def _is_pushed(line):
    try:
        msg = json.loads(line)
    except ValueError:
        return False
    return isinstance(msg, dict) and "id" not in msg


def hidden_machine_id(tmp_path):
    """A command prefix that runs the program in a mount namespace of its own
    where /etc/machine-id is empty, as on a machine without one. The program
    is exec'ed, so its process id is the one the test signals."""
    empty = tmp_path / "empty-machine-id"
    empty.write_text("")
    probe = subprocess.run(
        ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/machine-id', str(empty)],
        capture_output=True, timeout=10)
    if probe.returncode != 0:
        return None
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/machine-id && exec "$@"', str(empty)]
