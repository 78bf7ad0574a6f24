"""Helpers of the controller tests: the running service and raw controllers."""
import json
import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest

from conftest import binary_path

LISTENING = re.compile(r"^Sondrelle \S+ \(protocol 5\) '.*' listening on (\d+)$")


class Service:
    """The real program in service mode on a system-chosen port, silent output."""

    def __init__(self, tmp_path, name="test speaker", device="null"):
        self.state_file = tmp_path / "state.json"
        self.proc = subprocess.Popen(
            [binary_path(), "--port", "0", "--audio-device", device, "--name", name,
             "--state-file", str(self.state_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True)
        self.lines = []
        self.port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self._read_line(deadline - time.monotonic())
            if line is None:
                break
            self.lines.append(line)
            m = LISTENING.match(line)
            if m:
                self.port = int(m.group(1))
                return
        err = self.stop(signal.SIGKILL)[1]
        if "not available in this build" in err:
            pytest.skip("the service mode is not wired into this build yet")
        raise AssertionError(f"the service did not start: {self.lines!r} {err!r}")

    def _read_line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], max(timeout, 0))
        if not ready:
            return None
        line = self.proc.stdout.readline()
        return line.rstrip("\n") if line else None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends the signal and waits; gives (status, stderr, rest of stdout)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=10)
            raise AssertionError("the service did not stop in time")
        return self.proc.returncode, err, out


class Controller:
    """One raw TCP connection to the control port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_line(self, timeout=10):
        """The next line with its line feed; b"" at the end of the stream;
        None when nothing complete arrived in time."""
        deadline = time.monotonic() + timeout
        while True:
            lf = self.buf.find(b"\n")
            if lf >= 0:
                line, self.buf = self.buf[:lf + 1], self.buf[lf + 1:]
                return line
            if self.eof:
                return b""
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.eof = True
            else:
                self.buf += chunk

    def reply(self, timeout=10):
        """The next line that answers a request, skipping the lines the
        speaker pushes meanwhile (state and progress lines, events: those
        without an "id"); b"" at the end of the stream; None when no answer
        arrived in time. Also the way to wait for the connection's end."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(deadline - time.monotonic(), 0))
            if not line or not is_pushed(line):
                return line

    read_end = reply

    def close(self):
        self.sock.close()


def is_pushed(line):
    """Whether a received line is one the speaker pushed of its own accord:
    a JSON object without an "id" member."""
    try:
        msg = json.loads(line)
    except ValueError:
        return False
    return isinstance(msg, dict) and "id" not in msg
