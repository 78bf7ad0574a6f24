"""Hostile and sloppy controllers for the end-to-end tests and the benches:
floods of controllers that pipeline requests, end their input and never
read, and a watch over the service's threads and memory while they come.

Every socket and thread started here ends with the flood or the watch that
started it; every wait has a time bound.
"""
import json
import pathlib
import socket
import threading
import time

STATE_REQUEST = b'{"version":5,"id":1,"method":"state"}\n'


def padded_items(count, pad):
    """`count` queue items of 2 s whose state text is about `pad` bytes
    longer each, so that every state line is large."""
    return [{"title": "t%d" % i, "duration": 2, "pad": "p" * pad} for i in range(count)]


class HalfClosingFlood:
    """Opens `rate` connections a second for `seconds`: each pipelines
    `requests` state requests, ends its input (as `nc -N` does) and never
    reads, with a receive buffer as small as the system allows; it keeps
    its socket for `hold` seconds and then closes it. `opened` counts the
    connections made."""

    def __init__(self, port, rate, seconds, requests, hold, host="127.0.0.1"):
        self.port, self.host = port, host
        self.rate, self.seconds, self.requests, self.hold = rate, seconds, requests, hold
        self.opened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _open(self, payload):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect((self.host, self.port))
        except OSError:
            s.close()
            return None
        try:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        except OSError:  # refused: the speaker closed it already
            pass
        self.opened += 1
        return s

    def _run(self):
        payload = STATE_REQUEST * self.requests
        held = []  # (close time, socket), oldest first
        start = time.monotonic()
        n = 0
        try:
            while not self._stop.is_set():
                now = time.monotonic()
                while held and held[0][0] <= now:
                    held.pop(0)[1].close()
                if now - start >= self.seconds:
                    break
                due = start + n / self.rate
                if now < due:
                    self._stop.wait(min(due - now, 0.05))
                    continue
                s = self._open(payload)
                n += 1
                if s is not None:
                    held.append((time.monotonic() + self.hold, s))
            # The last ones keep their full hold unless the flood is stopped.
            while held and not self._stop.is_set():
                self._stop.wait(max(0.0, min(held[0][0] - time.monotonic(), 0.05)))
                now = time.monotonic()
                while held and held[0][0] <= now:
                    held.pop(0)[1].close()
        finally:
            for _, s in held:
                s.close()

    def running(self):
        return self._thread.is_alive()

    def wait(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)


class ProcessWatch:
    """Samples a process every `interval` seconds: its resident memory, its
    thread count and how many of its threads carry each of `names`; keeps
    the largest of each."""

    def __init__(self, pid, names=("ctl-write", "ctl-read"), interval=0.02):
        self.pid = pid
        self.names = names
        self.interval = interval
        self.peak_rss_kib = 0
        self.peak_threads = 0
        self.peak_named = {n: 0 for n in names}
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def status(self, key):
        for line in pathlib.Path("/proc/%d/status" % self.pid).read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
        return 0

    def named_threads(self):
        counts = {n: 0 for n in self.names}
        for task in pathlib.Path("/proc/%d/task" % self.pid).iterdir():
            try:
                comm = (task / "comm").read_text().strip()
            except OSError:  # the thread ended meanwhile
                continue
            if comm in counts:
                counts[comm] += 1
        return counts

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak_rss_kib = max(self.peak_rss_kib, self.status("VmRSS"))
                self.peak_threads = max(self.peak_threads, self.status("Threads"))
                for n, c in self.named_threads().items():
                    self.peak_named[n] = max(self.peak_named[n], c)
                self.samples += 1
            except OSError:  # the process ended
                return
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


def state_line_size(port, host="127.0.0.1", timeout=10):
    """The length of the speaker's reply to one state request."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(STATE_REQUEST)
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if "id" in json.loads(line):
                    return len(line) + 1
    raise AssertionError("no reply to a state request")
