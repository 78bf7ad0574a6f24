#!/usr/bin/python3
"""Benchmark of the playing receiver: the release program on the "null"
output playing a long FLAC and MP3 track from nginx with 16 controllers
connected. Prints one table; asserts nothing.

    bench/playing_receiver.py [--binary build/release/lorvantine-receiver]

Run it on an otherwise quiet machine; it takes about as long as
--rss-after (5 minutes by default) plus a minute.
"""
import argparse
import json
import os
import pathlib
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import Nginx, load_member  # noqa: E402
from tables import percentile, print_table  # noqa: E402

CONTROLLERS = 16
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


class Controller:
    """One connection; a reader thread timestamps every line as it arrives."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.cond = threading.Condition()
        self.lines = []  # (arrival time, parsed message)
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.next_id = 1

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            now = time.monotonic()
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.lines.append((now, json.loads(line)))
                self.cond.notify_all()

    def send(self, method, **members):
        rid = self.next_id
        self.next_id += 1
        msg = {"version": 5, "id": rid, "method": method, **members}
        self.sock.sendall((json.dumps(msg) + "\n").encode())
        return rid

    def wait(self, predicate, since=0, timeout=30):
        """The first line from index `since` that satisfies `predicate`:
        (its index, arrival time, message)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    at, msg = self.lines[i]
                    if predicate(msg):
                        return i, at, msg
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise RuntimeError("no matching line arrived")
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.lines)

    def close(self):
        self.sock.close()


class Receiver:
    def __init__(self, binary, workdir, device):
        state = workdir / "state.json"
        state.write_text(json.dumps({"volume": 1}))
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--audio-device", device, "--name", "bench", "--state-file", str(state)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.started = time.monotonic()
        line = b""
        deadline = time.monotonic() + 20
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            if ready:
                line += os.read(self.proc.stdout.fileno(), 1)
        self.port = int(line.decode().rsplit(" ", 1)[1])
        # Keep standard output drained.
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while os.read(self.proc.stdout.fileno(), 65536):
            pass

    def stop(self):
        """SIGTERM while playing; gives the seconds until the process ended."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        return time.monotonic() - start

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def make_tracks(root, minutes):
    seconds = int(minutes * 60)
    wav = root / "track.wav"
    subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", str(wav), "synth", str(seconds),
                    "pinknoise", "vol", "0.3"], check=True, timeout=600)
    subprocess.run(["flac", "--silent", "-f", "-o", str(root / "track.flac"), str(wav)], check=True, timeout=600)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(wav), "-c:a", "libmp3lame", "-b:a",
                    "192k", str(root / "track.mp3")], check=True, timeout=600)
    wav.unlink()
    return seconds


def child_cpu(args):
    """CPU seconds a command took, children's rusage before and after."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1200)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def first_sample_latency(binary, workdir, url):
    """Load → the first byte in a "file:" recording (the null output shows
    nothing), polled every millisecond; the median of a few loads."""
    results = []
    for i in range(5):
        recording = workdir / f"first{i}.pcm"
        recording.unlink(missing_ok=True)
        rx = Receiver(binary, workdir, f"file:{recording}")
        try:
            c = Controller(rx.port)
            start = time.monotonic()
            c.send("load", load=load_member([url], session=f"f{i}"))
            while time.monotonic() - start < 20:
                if recording.exists() and recording.stat().st_size > 0:
                    results.append(time.monotonic() - start)
                    break
                time.sleep(0.001)
            c.close()
        finally:
            rx.kill()
    return statistics.median(results) if results else float("nan")


def play(binary, workdir, url, measure_seconds):
    """Plays `url` on "null" with 16 controllers; measures CPU per audio
    second over `measure_seconds` of playback."""
    rx = Receiver(binary, workdir, "null")
    controllers = [Controller(rx.port) for _ in range(CONTROLLERS)]
    c0 = controllers[0]
    c0.send("load", load=load_member([url], session="bench"))

    def position(msg):
        if "progress" in msg:
            return msg["progress"]["position"]
        if msg.get("state") and msg["state"].get("status") == "playing":
            return msg["state"]["position"]
        return None

    i, _, msg = c0.wait(lambda m: (position(m) or 0) > 0.5, timeout=30)
    cpu0, pos0 = cpu_seconds(rx.proc.pid), position(msg)
    time.sleep(measure_seconds)
    i, _, msg = c0.wait(lambda m: position(m) is not None and position(m) > pos0, since=c0.count() - 1,
                        timeout=30)
    cpu1, pos1 = cpu_seconds(rx.proc.pid), position(msg)
    return rx, controllers, (cpu1 - cpu0) / max(pos1 - pos0, 1e-9)


def reply_latencies(c, n):
    out = []
    for _ in range(n):
        since = c.count()
        start = time.monotonic()
        rid = c.send("state")
        _, at, _ = c.wait(lambda m, rid=rid: m.get("id") == rid, since=since)
        out.append(at - start)
    return out


def broadcast_latencies(controllers, n):
    """Request → the state line at the last of the controllers, under the
    session that play() loaded; None when the receiver refuses the request."""
    out = []
    for k in range(n):
        level = 0.5 + (k % 2) * 0.25
        marks = [c.count() for c in controllers]
        start = time.monotonic()
        rid = controllers[0].send("volume", sessionID="bench", volume=level)
        _, _, reply = controllers[0].wait(lambda m, rid=rid: m.get("id") == rid, since=marks[0])
        if "failure" in reply:
            return None
        last = 0
        for c, since in zip(controllers, marks):
            _, at, _ = c.wait(lambda m, level=level: "id" not in m and (m.get("state") or {}).get("volume") == level,
                              since=since)
            last = max(last, at)
        out.append(last - start)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--minutes", type=float, default=10, help="length of the tracks")
    parser.add_argument("--rss-after", type=float, default=300, help="seconds of playing before the RSS reading")
    parser.add_argument("--cpu-window", type=float, default=20, help="seconds of playing the CPU is measured over")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")

    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        media = tmp / "media"
        media.mkdir()
        print("making the tracks...", file=sys.stderr)
        seconds = make_tracks(media, args.minutes)
        nginx = Nginx(media, tmp / "nginx")
        rows = []
        try:
            for kind in ("flac", "mp3"):
                path = media / f"track.{kind}"
                url = nginx.url(path.name)
                print(f"{kind}: first sample...", file=sys.stderr)
                first = first_sample_latency(args.binary, tmp, url)
                print(f"{kind}: playing...", file=sys.stderr)
                rx, controllers, cpu = play(args.binary, tmp, url, args.cpu_window)
                try:
                    ffmpeg_cpu = child_cpu(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-f", "null",
                                            "-"]) / seconds
                    reference = ffmpeg_cpu
                    flac_cpu = float("nan")
                    if kind == "flac":
                        flac_cpu = child_cpu(["flac", "--silent", "-d", "-c", str(path)]) / seconds
                    replies = reply_latencies(controllers[1], 2000)
                    broadcasts = broadcast_latencies(controllers, 100)
                    wait = args.rss_after - (time.monotonic() - rx.started)
                    if wait > 0:
                        print(f"{kind}: waiting {wait:.0f} s for the RSS reading...", file=sys.stderr)
                        time.sleep(wait)
                    rss_later = memory_kib(rx.proc.pid, "VmRSS")
                    peak = memory_kib(rx.proc.pid, "VmHWM")
                    term = rx.stop()
                finally:
                    for c in controllers:
                        c.close()
                    rx.kill()
                rows.append({
                    "track": f"{kind.upper()} {args.minutes:g} min",
                    "first sample ms": first * 1000,
                    "CPU s/s": cpu,
                    "ffmpeg CPU s/s": ffmpeg_cpu,
                    "vs ffmpeg": cpu / reference if reference > 0 else float("nan"),
                    "flac -d CPU s/s": flac_cpu,
                    "vs flac -d": cpu / flac_cpu if flac_cpu == flac_cpu and flac_cpu > 0 else float("nan"),
                    "peak RSS MiB": peak / 1024,
                    f"RSS at {args.rss_after:g} s MiB": rss_later / 1024,
                    "state p50 ms": percentile(replies, 50) * 1000,
                    "state p99 ms": percentile(replies, 99) * 1000,
                    "bcast p50 ms": percentile(broadcasts, 50) * 1000 if broadcasts else float("nan"),
                    "bcast p99 ms": percentile(broadcasts, 99) * 1000 if broadcasts else float("nan"),
                    "SIGTERM→exit ms": term * 1000,
                })
        finally:
            nginx.close()

    print_table(rows, min_width=10)
    print(f"\n{CONTROLLERS} controllers connected; 'state' replies over 2000 requests; broadcasts: "
          f"'volume' request to the last of {CONTROLLERS} controllers, 100 times; first sample: load to the "
          "first byte of a \"file:\" recording, median of 5; CPU over "
          f"{args.cpu_window:g} s of playing on \"null\".")


if __name__ == "__main__":
    main()
