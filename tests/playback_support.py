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


def pieces(recording, sources, frame_bytes=4, key_frames=8):
    """Splits a recording into the runs of consecutive source frames it is
    made of: a list of (source index, first frame, end frame) in recording
    order. A few frames of seeded noise name their place in a source
    unambiguously, so every seek, skip and join shows as the start of a new
    run. Fails when some stretch of the recording is in no source."""
    out = []
    at = 0
    key = frame_bytes * key_frames
    while at < len(recording):
        probe = recording[at:at + key]
        found = None
        for index, pcm in enumerate(sources):
            offset = pcm.find(probe)
            while offset >= 0 and offset % frame_bytes:
                offset = pcm.find(probe, offset + 1)
            if offset >= 0:
                found = (index, offset)
                break
        assert found, "bytes %d to %d of the recording are in no source; so far %r" % (at, at + key, out)
        index, offset = found
        length = _common_length(recording, at, sources[index], offset) // frame_bytes * frame_bytes
        out.append((index, offset // frame_bytes, (offset + length) // frame_bytes))
        at += length
    return out


def _common_length(a, a0, b, b0, step=65536):
    """How many bytes a[a0:] and b[b0:] share from their start."""
    n = min(len(a) - a0, len(b) - b0)
    lo = 0
    while lo < n:
        hi = min(lo + step, n)
        if a[a0 + lo:a0 + hi] == b[b0 + lo:b0 + hi]:
            lo = hi
            continue
        while hi - lo > 1:  # the first difference lies in [lo, hi)
            mid = (lo + hi) // 2
            if a[a0 + lo:a0 + mid] == b[b0 + lo:b0 + mid]:
                lo = mid
            else:
                hi = mid
        return lo
    return lo


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving one directory with range requests: on a loopback port,
    or with `namespace` (a namespace of the test bed) inside that namespace
    on its address `host`."""

    def __init__(self, root, workdir, host="127.0.0.1", namespace=None):
        self.root = pathlib.Path(root)
        self.host = host
        self.namespace = namespace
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
    listen {self.host}:{self.port};
    root {self.root};
  }}
}}
""")
            prefix = namespace.prefix() if namespace is not None else []
            self.proc = subprocess.Popen([*prefix, "nginx", "-c", str(conf), "-p", str(self.workdir)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            if self._wait_ready():
                return
            self.close()
        raise AssertionError("nginx did not start")

    def _wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.namespace is None:
                    conn = socket.create_connection((self.host, self.port), timeout=1)
                else:
                    conn = self.namespace.connect(self.host, self.port, timeout=1)
                conn.close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self, name):
        return f"http://{self.host}:{self.port}/{name}"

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

    def __init__(self, port, host="127.0.0.1", namespace=None):
        self.conn = Controller(port, host=host, namespace=namespace)
        self.pushed = []  # every pushed message, in order, as parsed JSON
        self.followed = 0  # where the next `follow` starts in `pushed`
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

    def wait_for(self, predicate, timeout=20, since=0):
        """The first pushed line from number `since` on that satisfies
        `predicate`, reading more lines as needed."""
        for msg in self.pushed[since:]:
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

    def follow(self, predicate, timeout=20):
        """Like `wait_for`, but from the line after the one the previous
        `follow` gave: a sequence of follows sees the pushed lines in the
        order they came, so a line that satisfied an earlier step never
        satisfies a later one."""
        since = self.followed
        msg = self.wait_for(predicate, timeout=timeout, since=since)
        self.followed = next(i for i in range(since, len(self.pushed)) if self.pushed[i] is msg) + 1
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
    volume at 1, so a recording holds the decoded samples unchanged; with
    `volume` None the state file stays as an earlier run left it. Other
    arguments go to `Service`."""

    def __init__(self, tmp_path, device="null", volume=1, **service):
        if volume is not None:
            (tmp_path / "state.json").write_text(json.dumps({"volume": volume}))
        super().__init__(tmp_path, device=device, **service)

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


class CuttingServer:
    """A small HTTP server of the tests' own that serves files with range
    requests but, while `cut_at` is set, breaks off every body that reaches
    that byte offset there (the connection closes early) and answers the
    request that would resume from exactly there with 404: the stream always
    ends at the same point, while seeks elsewhere still work. Each request
    is answered `delay` seconds late, as over a slow network. A request for
    a path in `hold` waits until `release` is set (at most a minute), and
    sets `holding` while it waits: a slow server, for as long as the test
    wants. A request for bytes past the start (a seek's) is answered
    `range_delay` seconds late, or with `range_status` when set; each one
    sets `ranged`. With `faults` set, each request first asks it, with the
    length of the body it asks for and whether it is for bytes past the
    start, for a delay in seconds, where in that body it breaks off (None:
    it does not) and whether it is answered 503 instead; with `rate` set,
    each body is sent at that many bytes a second. With `chunked` set, it
    serves as some servers of files made on demand do: without a length
    (chunked), ignoring Range (every answer is 200 with the whole file);
    with `drop_first_at` too, the first answer breaks off after that many
    bytes (in the middle of a chunk)."""

    def __init__(self, root):
        import http.server
        import threading

        server = self
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.cut_at = None
        self.delay = 0
        self.requests = []
        self.hold = set()
        self.holding = threading.Event()
        self.release = threading.Event()
        self.range_delay = 0
        self.range_status = None
        self.ranged = threading.Event()
        self.closing = threading.Event()
        self.faults = None
        self.rate = None
        self.chunked = False
        self.drop_first_at = None

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = server.root / self.path.lstrip("/")
                if not path.is_file():
                    # A missing file that is held answers its 404 once released.
                    if self.path in server.hold:
                        server.holding.set()
                        server.release.wait(timeout=60)
                    self.send_error(404)
                    return
                size = path.stat().st_size
                start = 0
                rng = self.headers.get("Range")
                if rng and rng.startswith("bytes="):
                    start = int(rng[6:].split("-")[0])
                server.requests.append((self.path, start))
                if server.chunked:
                    self.send_chunked(path, server.drop_first_at if len(server.requests) == 1 else None)
                    return
                delay, broken, failed = server.faults(size - start, start > 0) if server.faults else (0, None, False)
                if delay:
                    server.closing.wait(timeout=delay)
                if failed:
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    return
                if start > 0:
                    server.ranged.set()
                    if server.range_delay:
                        server.closing.wait(timeout=server.range_delay)
                    if server.range_status:
                        self.send_response(server.range_status)
                        self.send_header("Content-Length", "0")
                        self.send_header("Connection", "close")
                        self.end_headers()
                        return
                if server.delay:
                    time.sleep(server.delay)
                if self.path in server.hold:
                    server.holding.set()
                    server.release.wait(timeout=60)
                cut = server.cut_at
                if cut is not None and start > cut:
                    cut = None
                if start >= size or start == cut:
                    self.send_response(404 if start < size else 416)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    return
                self.send_response(206 if rng else 200)
                self.send_header("Content-Type", "audio/flac" if path.suffix == ".flac" else "audio/wav")
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(size - start))
                if rng:
                    self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
                self.send_header("Connection", "close")
                self.end_headers()
                end = size if cut is None else min(cut, size)
                if broken is not None:
                    end = min(end, start + broken)
                # in pieces, so that a large file costs only what the client reads
                try:
                    with open(path, "rb") as f:
                        f.seek(start)
                        while start < end and not server.closing.is_set():
                            piece = f.read(min(65536, end - start))
                            if not piece:
                                break
                            self.wfile.write(piece)
                            start += len(piece)
                            if server.rate:
                                server.closing.wait(timeout=len(piece) / server.rate)
                    self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

            def send_chunked(self, path, drop):
                self.send_response(200)
                self.send_header("Content-Type", "audio/flac" if path.suffix == ".flac" else "audio/wav")
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                sent = 0
                try:
                    with open(path, "rb") as f:
                        while piece := f.read(16384):
                            if drop is not None and sent + len(piece) > drop:
                                # Half a chunk, then the connection ends.
                                self.wfile.write(b"%x\r\n" % len(piece) + piece[:len(piece) // 2])
                                self.wfile.flush()
                                return
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                            sent += len(piece)
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.closing.set()
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

