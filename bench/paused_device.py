#!/usr/bin/python3
"""What a pause costs on an ALSA device: the release program playing a FLAC
track from nginx into ALSA's file plugin over a FIFO drained at real-time
pace, measured idle (nothing loaded), playing, and paused (after the pause
has settled). Prints CPU milliseconds and wake-ups (context switches of all
its threads) per second of each.

Then what a resume costs the pump, on that device and on the tests' paced
card behind ALSA's plug plugin (tests/paced_alsa_device.c, built here with
cc): both give back what they hold at a pause, and the ring then holds more
than its capacity until the device has played it. For each, over a number
of cycles: the pump thread's CPU time in the half second after a play that
ends a settled pause, against a half second of steady playing; and how long
a pause sent right after a play's reply waits for its own reply. Asserts
nothing.

    bench/paused_device.py [--binary build/release/lorvantine-receiver] [--window 20] [--cycles 10]

Makes a network namespace of its own (needs root, as the tests do); takes
about four windows and a minute of cycles.
"""
import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import Client, Nginx, PlayingService, load_member, seeded_pcm, write_track  # noqa: E402
from receiver_support import FIFO_DEVICE, PACED_DEVICE, FifoReader, fifo_home  # noqa: E402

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


def thread_named(pid, name):
    """The id of the process's thread called `name`."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            if pathlib.Path(f"/proc/{pid}/task/{task}/comm").read_text().strip() == name:
                return int(task)
        except FileNotFoundError:
            pass
    raise RuntimeError(f"no thread called {name}")


def thread_cpu_ms(pid, tid):
    """CPU time the thread has run so far, from the scheduler's count."""
    return int(pathlib.Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0]) / 1e6


def resume_costs(tmp, nginx, card, cycles):
    """Pump CPU ms after each resume, in half a second of steady playing,
    and the waits of a pause right after a play (ms), on the FIFO device
    (card None) or the paced card."""
    home = tmp / ("home-card" if card else "home-fifo")
    env, fifo = fifo_home(home, card)
    reader = FifoReader(fifo, speed=1 if card is None else 2)
    svc = PlayingService(home, device=f"system/{PACED_DEVICE if card else FIFO_DEVICE}", env=env)
    resumed, steady, waits = [], [], []
    try:
        pid = svc.proc.pid
        c = Client(svc.port)
        items = [{"title": "long", "duration": 600}]
        reply, _ = c.request("load", load=load_member([nginx.url("long.flac")], items=items))
        assert "failure" not in reply, reply
        time.sleep(2)
        pump = thread_named(pid, "pump")
        for _ in range(cycles):
            p0 = thread_cpu_ms(pid, pump)
            time.sleep(0.5)
            steady.append(thread_cpu_ms(pid, pump) - p0)
            reply, _ = c.request("pause", sessionID="s1")
            assert "failure" not in reply, reply
            time.sleep(1)  # the device plays out what it kept
            p0 = thread_cpu_ms(pid, pump)
            reply, _ = c.request("play", sessionID="s1")
            assert "failure" not in reply, reply
            time.sleep(0.5)
            resumed.append(thread_cpu_ms(pid, pump) - p0)
        for _ in range(cycles):
            reply, _ = c.request("pause", sessionID="s1")
            time.sleep(1)
            reply, _ = c.request("play", sessionID="s1")
            t0 = time.monotonic()
            reply, _ = c.request("pause", sessionID="s1")
            waits.append((time.monotonic() - t0) * 1000)
            assert "failure" not in reply, reply
            reply, _ = c.request("play", sessionID="s1")
            time.sleep(0.5)
        c.close()
    finally:
        svc.kill()
        reader.close()
    return resumed, steady, waits


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--window", type=float, default=20, help="seconds each figure is measured over")
    parser.add_argument("--cycles", type=int, default=10, help="pauses and resumes on each device")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    os.environ["LV_BINARY"] = args.binary

    rows, resumes = [], []
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "media").mkdir()
        seconds = max(3 * args.window + 20, 2 * args.cycles + 20)
        write_track(tmp / "media" / "long.flac", seeded_pcm(seconds, rate=48000, seed=5), rate=48000)
        card = tmp / "libasound_module_pcm_lvtest_paced.so"
        subprocess.run(["cc", "-O2", "-DPIC", "-shared", "-fPIC", "-o", str(card),
                        str(ROOT / "tests" / "paced_alsa_device.c"), "-lasound", "-lpthread"], check=True, timeout=120)
        nginx = Nginx(tmp / "media", tmp / "nginx")
        try:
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
            for name, plugin in (("FIFO device", None), ("paced card", card)):
                resumes.append((name, *resume_costs(tmp, nginx, plugin, args.cycles)))
        finally:
            nginx.close()

    print(f"{'state':<10}{'CPU ms/s':>10}{'wake-ups/s':>12}")
    for name, cpu, wakes in rows:
        print(f"{name:<10}{cpu:>10.1f}{wakes:>12.1f}")
    print()
    print(f"{'device':<13}{'pump ms, 0.5 s after a resume':>31}{'steady 0.5 s':>14}"
          f"{'pause after play waits ms':>27}")
    print(f"{'':<13}{'mean':>16}{'max':>15}{'mean':>14}{'mean':>14}{'max':>13}")
    for name, resumed, steady, waits in resumes:
        print(f"{name:<13}{statistics.mean(resumed):>16.1f}{max(resumed):>15.1f}{statistics.mean(steady):>14.1f}"
              f"{statistics.mean(waits):>14.1f}{max(waits):>13.1f}")


if __name__ == "__main__":
    main()
