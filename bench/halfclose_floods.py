#!/usr/bin/python3
"""Benchmark of the receiver under floods of controllers that pipeline
state requests, end their input and never read (each with a receive buffer
as small as the system allows and replies of a few MB, more than the
sockets take), while one controller changes the volume and another watches
the broadcasts. Prints one table; asserts nothing.

    bench/halfclose_floods.py [--binary [LABEL=]PATH ...]

Each --binary adds a set of rows (say before=old/lorvantine-receiver
after=build/release/lorvantine-receiver); the default is the release build
of this tree. Makes a network namespace of its own (needs root, as the
tests do). Takes about a minute per row.
"""
import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from tables import percentile, print_table  # noqa: E402

CLONE_NEWNET = 0x40000000

# (queue items, connections a second, seconds, seconds each keeps its socket)
FLOODS = [(0, 20, 20, 10), (1000, 20, 20, 10), (1000, 40, 40, 10)]
REPLY_BYTES = 3_500_000  # what each flooding controller asks for


def run_flood(binary, workdir, media, items, rate, seconds, hold):
    from controller_floods import HalfClosingFlood, ProcessWatch, padded_items, state_line_size
    from playback_support import Client, load_member
    from receiver_support import Service

    os.environ["LV_BINARY"] = binary
    run = pathlib.Path(tempfile.mkdtemp(dir=workdir))
    service = Service(run)
    flood = None
    try:
        watcher, changer = Client(service.port), Client(service.port)
        session = None
        if items:
            reply, _ = changer.request("load", load=load_member([media.url("a.flac")] * items,
                                                                items=padded_items(items, 200), autoplay=False))
            assert "failure" not in reply, reply
            session = "s1"
        size = state_line_size(service.port)
        watch = ProcessWatch(service.proc.pid)
        base_rss = watch.status("VmRSS")
        base_threads = watch.status("Threads")
        watch.start()
        flood = HalfClosingFlood(service.port, rate, seconds, REPLY_BYTES // size + 1, hold).start()
        latencies = []
        watcher_dropped = False
        level = 0.5
        while flood.running():
            level = 0.25 if level == 0.5 else 0.5
            start = time.monotonic()
            reply, _ = changer.request("volume", sessionID=session, volume=level, timeout=60)
            try:
                watcher.follow(lambda m, level=level: "state" in m and m["state"]["volume"] == level, timeout=60)
            except AssertionError:
                watcher_dropped = True
                break
            latencies.append(time.monotonic() - start)
            time.sleep(0.25)
        flood.wait(seconds + hold + 60)
        time.sleep(2)
        watch.stop()
        rss_after = watch.status("VmRSS")
        threads_after = watch.status("Threads")
        return {
            "state line kB": size / 1000,
            "opened": flood.opened,
            "held max": watch.peak_named["ctl-write"],
            "threads base": base_threads,
            "threads peak": watch.peak_threads,
            "threads after": threads_after,
            "RSS base MiB": base_rss / 1024,
            "RSS peak MiB": watch.peak_rss_kib / 1024,
            "RSS after MiB": rss_after / 1024,
            "bcast p50 ms": percentile(latencies, 50) * 1000 if latencies else float("nan"),
            "bcast p99 ms": percentile(latencies, 99) * 1000 if latencies else float("nan"),
            "bcast max ms": max(latencies) * 1000 if latencies else float("nan"),
            "watcher": "dropped" if watcher_dropped else "kept",
        }
    finally:
        if flood is not None:
            flood.stop()
        service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", default=[],
                        help="[LABEL=]PATH of a lorvantine-receiver; may be given more than once")
    args = parser.parse_args()
    binaries = []
    for spec in args.binary or [str(ROOT / "build" / "release" / "lorvantine-receiver")]:
        label, _, path = spec.rpartition("=")
        path = os.path.abspath(path)
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}; build it with scripts/build release")
        binaries.append((label or os.path.basename(os.path.dirname(path)), path))

    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)

    from playback_support import Nginx

    rows = []
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        root = tmp / "media"
        root.mkdir()
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                        "-t", "3", "-c:a", "flac", str(root / "a.flac")], check=True, timeout=60)
        media = Nginx(root, tmp / "nginx")
        try:
            for label, path in binaries:
                for items, rate, seconds, hold in FLOODS:
                    print(f"{label}: {rate}/s for {seconds} s, queue of {items}...", file=sys.stderr)
                    row = {"binary": label, "queue": items, "flood": f"{rate}/s {seconds} s"}
                    row.update(run_flood(path, tmp, media, items, rate, seconds, hold))
                    rows.append(row)
        finally:
            media.close()

    print_table(rows)
    print(f"\nEach flooding controller pipelines state requests for about {REPLY_BYTES / 1e6:g} MB of replies, "
          "ends its input, never reads, and closes its socket 10 s after it opened it. 'held max': most "
          "connections with a writer at once; threads and RSS sampled every 20 ms; 'after': 2 s after the last "
          "socket closed; broadcasts: a 'volume' request of one controller to the state line at another, "
          "every 0.25 s during the flood.")


if __name__ == "__main__":
    main()
