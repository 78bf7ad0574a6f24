#!/usr/bin/python3
"""What a pause costs on an ALSA device: the release program playing a FLAC
track from nginx into ALSA's file plugin over a FIFO drained at real-time
pace, measured idle (nothing loaded), playing, and paused (after the pause
has settled). Prints CPU milliseconds and wake-ups (context switches of all
its threads) per second of each; asserts nothing.

    bench/paused_device.py [--binary build/release/lorvantine-receiver] [--window 20]

Makes a network namespace of its own (needs root, as the tests do); takes
about four windows.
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

from playback_support import Client, Nginx, PlayingService, load_member, seeded_pcm, write_track  # noqa: E402
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CLONE_NEWNET = 0x40000000


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def switches(pid):
    """Context switches so far of the threads alive now."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in pathlib.Path(f"/proc/{pid}/task/{task}/status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def measure(pid, window):
    """CPU ms per second and wake-ups per second over `window` seconds."""
    c0, s0, t0 = cpu_seconds(pid), switches(pid), time.monotonic()
    time.sleep(window)
    c1, s1, t1 = cpu_seconds(pid), switches(pid), time.monotonic()
    return (c1 - c0) * 1000 / (t1 - t0), (s1 - s0) / (t1 - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--window", type=float, default=20, help="seconds each figure is measured over")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    os.environ["LV_BINARY"] = args.binary

    rows = []
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "media").mkdir()
        seconds = 3 * args.window + 20
        write_track(tmp / "media" / "long.flac", seeded_pcm(seconds, rate=48000, seed=5), rate=48000)
        nginx = Nginx(tmp / "media", tmp / "nginx")
        env, fifo = fifo_home(tmp / "home")
        reader = FifoReader(fifo, speed=1)
        svc = PlayingService(tmp, device=f"system/{FIFO_DEVICE}", env=env)
        try:
            pid = svc.proc.pid
            c = Client(svc.port)
            time.sleep(2)
            rows.append(("idle", *measure(pid, args.window)))
            items = [{"title": "long", "duration": seconds}]
            reply, _ = c.request("load", load=load_member([nginx.url("long.flac")], items=items))
            assert "failure" not in reply, reply
            time.sleep(2)
            rows.append(("playing", *measure(pid, args.window)))
            reply, _ = c.request("pause", sessionID="s1")
            assert "failure" not in reply, reply
            time.sleep(2)  # the device plays out what it held, then rests
            rows.append(("paused", *measure(pid, args.window)))
            c.close()
        finally:
            svc.kill()
            reader.close()
            nginx.close()

    print(f"{'state':<10}{'CPU ms/s':>10}{'wake-ups/s':>12}")
    for name, cpu, wakes in rows:
        print(f"{name:<10}{cpu:>10.1f}{wakes:>12.1f}")


if __name__ == "__main__":
    main()
