"""Helpers of the playback tests: seeded PCM fixtures, nginx serving them,
the service recording through "file:", and JSON controllers.

Every wait here has a time bound; every process started here ends with its
test.
"""
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import time

import pytest

from receiver_support import Controller, Service


def seeded_pcm(seconds, rate=44100, channels=2, seed=1):
    """Signed 16-bit little-endian noise: every frame differs, so a missing,
    repeated or misplaced frame shows."""
    frames = int(seconds * rate)
    return random.Random(seed).randbytes(frames * channels * 2)


def write_track(path, pcm, rate=44100, channels=2, codec="flac"):
    """Encodes raw PCM losslessly into `path` with Debian's ffmpeg."""
    raw = pathlib.Path(str(path) + ".raw")
    raw.write_bytes(pcm)
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "s16le", "-ar", str(rate), "-ac",
            str(channels), "-i", str(raw)]
    if codec == "flac":
        args += ["-c:a", "flac"]
    subprocess.run([*args, str(path)], check=True, timeout=60)
    raw.unlink()
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving one directory on a loopback port, with range requests."""

    def __init__(self, root, workdir):
        self.root = pathlib.Path(root)
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            conf = self.workdir / "nginx.conf"
            temp = self.workdir / "temp"
            temp.mkdir(exist_ok=True)
            conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.workdir}/nginx.pid;
error_log {self.workdir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {temp};
  proxy_temp_path {temp};
  fastcgi_temp_path {temp};
  uwsgi_temp_path {temp};
  scgi_temp_path {temp};
  types {{ audio/flac flac; audio/wav wav; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
  }}
}}
""")
            self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(self.workdir)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            if self._wait_ready():
                return
            self.close()
        raise AssertionError("nginx did not start")

    def _wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()


class Client:
    """A controller speaking JSON lines: requests with their replies, and the
    lines pushed to it meanwhile."""

    def __init__(self, port):
        self.conn = Controller(port)
        self.pushed = []  # every pushed message, in order, as parsed JSON
        self.next_id = 1

    def request(self, method, timeout=30, **members):
        """Sends a request and gives its reply; lines pushed before the reply
        are kept in `pushed` and also given back as the second value."""
        rid = self.next_id
        self.next_id += 1
        msg = {"version": 5, "id": rid, "method": method, **members}
        self.conn.send(json.dumps(msg) + "\n")
        return self.reply_to(rid, timeout)

    def send_raw(self, line, rid, timeout=30):
        self.conn.send(line if line.endswith("\n") else line + "\n")
        return self.reply_to(rid, timeout)

    def reply_to(self, rid, timeout=30):
        before = []
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read(deadline - time.monotonic())
            if "id" in msg:
                assert msg["id"] == rid, msg
                return msg, before
            before.append(msg)

    def read(self, timeout=10):
        line = self.conn.read_line(max(timeout, 0))
        assert line is not None, "nothing arrived in time"
        assert line != b"", "the connection ended"
        msg = json.loads(line)
        if "id" not in msg:
            self.pushed.append(msg)
        return msg

    def wait_for(self, predicate, timeout=20):
        """Reads pushed lines until one satisfies `predicate`; gives it."""
        for msg in self.pushed:
            if predicate(msg):
                return msg
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no pushed line satisfied the wait")
            msg = self.read(left)
            if "id" not in msg and predicate(msg):
                return msg

    def close(self):
        self.conn.close()


def state_is(**want):
    """A predicate: a pushed state line whose state has these values."""
    def check(msg):
        s = msg.get("state")
        return s is not None and all(s.get(k) == v for k, v in want.items())
    return check


def load_member(urls, session="s1", owner=None, items=None, **extra):
    items = items if items is not None else [{"title": f"t{i}", "duration": 2} for i in range(len(urls))]
    load = {"mode": "stream", "queue": items, "streamURLs": urls, "currentIndex": 0,
            "owner": owner if owner is not None else {"name": "Kim"}, "sessionID": session}
    load.update(extra)
    return load


class PlayingService(Service):
    """The service with the given output and a state file that keeps the
    volume at 1, so a recording holds the decoded samples unchanged."""

    def __init__(self, tmp_path, device="null", volume=1):
        (tmp_path / "state.json").write_text(json.dumps({"volume": volume}))
        super().__init__(tmp_path, device=device)

    def kill(self):
        if self.proc.poll() is None:
            self.stop(signal.SIGKILL)

    def output_lines(self):
        """Stops the service and gives every line it printed."""
        status, err, out = self.stop(signal.SIGTERM)
        assert status == 0, err
        return self.lines + out.splitlines()


@pytest.fixture
def media(tmp_path):
    root = tmp_path / "media"
    root.mkdir()
    server = Nginx(root, tmp_path / "nginx")
    yield server
    server.close()
