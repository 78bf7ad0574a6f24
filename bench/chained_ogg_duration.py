#!/usr/bin/python3
"""Chained Ogg Vorbis files of many long links: what the open costs, what the
first far seek costs, and when the duration becomes the links' sum; at the
library (bench/ogg_open_cost: seeks and bytes) and through the release
receiver over a test server that answers every request 40 ms late (requests
and wall time). Prints one table; asserts nothing.

    bench/chained_ogg_duration.py [--binary build/release/lorvantine-receiver]
        [--cost build/release/bench/ogg_open_cost] [--keep DIR] [--runs 3]

The files: 30 links of 60 s and 200 links of 13 s, noise at the top quality,
each link encoded on its own with a serial number of its own. The far seek
goes to 30 s before the end. The receiver's figures also give how far the
duration shown is from the links' sum at the open and after the seek (the
library's say whether the duration is known or only estimated). Makes a network namespace of its own for the
receiver (needs root, as the tests do).
"""
import argparse
import concurrent.futures
import ctypes
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import Client, CuttingServer, PlayingService, load_member  # noqa: E402

FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
FILES = [("thirty.ogg", 30, 60), ("two-hundred.ogg", 200, 13)]
CLONE_NEWNET = 0x40000000
DELAY = 0.04


def encode(path, seconds, serial):
    subprocess.run([*FF, "-f", "lavfi", "-i", f"anoisesrc=seed={serial}:amplitude=0.5:duration={seconds}", "-ac",
                    "2", "-c:a", "libvorbis", "-q:a", "10", "-serial_offset", str(serial), str(path)], check=True)
    return path


def make(folder, name, links, seconds):
    path = folder / name
    if not path.exists():
        with concurrent.futures.ThreadPoolExecutor() as pool:
            parts = list(pool.map(lambda i: encode(folder / f"{name}.{i}.ogg", seconds, 20000 + i), range(links)))
        with open(path, "wb") as out:
            for part in parts:
                out.write(part.read_bytes())
                part.unlink()
    return path


def total_seconds(path):
    """The links' sum: each link's last granule at 48 kHz (every link starts
    at granule 0)."""
    data = path.read_bytes()
    total, at = 0, 0
    while at + 27 <= len(data):
        size = 27 + data[at + 26] + sum(data[at + 27:at + 27 + data[at + 26]])
        if data[at + 5] & 4:
            total += struct.unpack_from("<q", data, at + 6)[0]
        at += size
    return total / 48000


def library(cost, path, total):
    out = subprocess.run([cost, f"{path}={total}"], check=True, capture_output=True, text=True, timeout=600).stdout
    return out.strip().split(" ", 1)[1]


def receiver(tmp, root, name, total):
    server = CuttingServer(root)
    server.delay = DELAY
    svc = PlayingService(tmp)
    row = {}
    try:
        c = Client(svc.port)
        began = time.monotonic()
        reply, _ = c.request("load", load=load_member([server.url(name)], items=[{"title": name, "duration": 0}]))
        assert "failure" not in reply, reply
        c.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0, timeout=60)
        row["playing"] = time.monotonic() - began
        row["open requests"] = len(server.requests)
        row["shown at open - sum"] = reply["state"]["duration"] - total
        requests = len(server.requests)
        since = len(c.pushed)
        began = time.monotonic()
        reply, _ = c.request("seek", sessionID="s1", position=total - 30, timeout=120)
        assert "failure" not in reply, reply
        row["seek"] = time.monotonic() - began
        row["seek requests"] = len(server.requests) - requests
        # The reply's state is the one after the seek; a state line pushed
        # during it may still be on its way when the reply is read.
        shown = [m["state"]["duration"] for m in c.pushed[since:] if m.get("state") is not None]
        after = reply["state"]["duration"] if reply.get("state") else shown[-1] if shown else 0
        row["shown after seek - sum"] = after - total
    finally:
        svc.kill()
        server.close()
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build/release/lorvantine-receiver"))
    parser.add_argument("--cost", default=str(ROOT / "build/release/bench/ogg_open_cost"))
    parser.add_argument("--keep", help="make the files here (and reuse them)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-library", action="store_true", help="only the receiver's figures")
    args = parser.parse_args()
    for program in (args.binary,) if args.no_library else (args.binary, args.cost):
        if not os.access(program, os.X_OK):
            sys.exit(f"no program at {program}; build it with scripts/build release")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    os.environ["LV_BINARY"] = args.binary
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        folder = pathlib.Path(args.keep) if args.keep else tmp / "media"
        folder.mkdir(parents=True, exist_ok=True)
        print(f"{'file':<16} {'size MB':>8} {'links s':>9}  library (ogg_open_cost)")
        rows = []
        for name, links, seconds in FILES:
            path = make(folder, name, links, seconds)
            total = total_seconds(path)
            cost = "-" if args.no_library else library(args.cost, path, total)
            print(f"{name:<16} {path.stat().st_size / 1e6:>8.1f} {total:>9.3f}  {cost}")
            for run in range(args.runs):
                work = tmp / f"{name}-{run}"
                work.mkdir()
                rows.append((name, receiver(work, folder, name, total)))
        print()
        print(f"receiver over {DELAY * 1000:.0f} ms a request, median of {args.runs} runs (min-max):")
        for name, _, _ in FILES:
            got = [r for n, r in rows if n == name]
            for key in ("playing", "open requests", "shown at open - sum", "seek", "seek requests",
                        "shown after seek - sum"):
                values = [r[key] for r in got]
                unit = "" if "requests" in key else " s"
                print(f"  {name:<16} {key:<22} {statistics.median(values):>9.3f}{unit}"
                      f"  ({min(values):.3f} to {max(values):.3f})")


if __name__ == "__main__":
    main()
