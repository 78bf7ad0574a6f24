#!/usr/bin/python3
"""The service's memory against its 48 MiB budget: the release program
through minutes of mixed use (a 96 kHz FLAC, AAC, MP3, Ogg Vorbis and a WAV;
gapless queues, seeks, skips, take-overs, positioned loads; two phones, an
observer, eight listening controllers and one that never reads) served by a
faulty server (some requests answered late, some bodies broken off, some
resumptions failed with 503) and by nginx, once with the faulty server slow
(every body sent at 4 MB/s) and once unthrottled; after each a stop and 15 s
idle, then a queue played in that process and in a fresh one. Last a quiet
play of one long FLAC from nginx in a fresh process, which must not grow.
Prints one table of the kernel's figures (VmRSS, VmHWM); asserts nothing.

    bench/memory_budget.py [--binary build/release/lorvantine-receiver]
                           [--minutes 3] [--quiet-minutes 2]
                           [--rate BYTES_A_SECOND ...] [--device null|fifo]

`--device fifo` plays through an ALSA device of the tests' own (ALSA's file
plugin over a FIFO drained at real-time pace), so that the platform
output's ring counts too. Makes a network namespace of its own (needs root,
as the tests do); takes about --minutes for each server, --quiet-minutes
and three minutes more.
"""
import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from memory_support import (FaultyServer, Listeners, Mix, make_mix_media, memory_kib, play_after,  # noqa: E402
                            reset_peak)
from playback_support import Client, Nginx, PlayingService, load_member, seeded_pcm, write_track  # noqa: E402
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home  # noqa: E402

CLONE_NEWNET = 0x40000000
IDLE_SECONDS = 15


class Sampler:
    """Reads the resident size of a process every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.1):
            try:
                self.samples.append((time.monotonic(), memory_kib(self.pid, "VmRSS")))
            except (OSError, AssertionError):
                return

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)


class Speaker:
    """The service on the chosen device, with what that device needs."""

    def __init__(self, tmp, name, binary, device):
        self.dir = tmp / name
        self.dir.mkdir()
        self.reader = None
        if device == "fifo":
            env, fifo = fifo_home(self.dir / "home")
            self.reader = FifoReader(fifo, speed=1)
            self.svc = PlayingService(self.dir, device=f"system/{FIFO_DEVICE}", env=env, binary=binary)
        else:
            self.svc = PlayingService(self.dir, binary=binary)
        self.pid = self.svc.proc.pid
        self.port = self.svc.port
        c = Client(self.port)
        c.request("state")
        c.close()
        self.at_start = memory_kib(self.pid, "VmRSS")

    def close(self):
        self.svc.kill()
        if self.reader:
            self.reader.close()


def mib(kib):
    return f"{kib / 1024:.1f}"


def mixed_use(tmp, args, rate, nginx, durations, fresh_queue):
    """Minutes of the mix on a fresh speaker through the faulty server at
    `rate`, a stop, the idle time and the queue after it; gives the rows."""
    server = f"{rate / 1e6:g} MB/s" if rate else "unthrottled"
    print(f"{args.minutes:g} minutes of mixed use, faulty server {server}...", file=sys.stderr)
    faulty = FaultyServer(tmp / "media", seed=52, rate=rate or None)
    used = Speaker(tmp, f"used-{int(rate)}", args.binary, args.device)
    rows = [(f"faulty server {server}:", "", ""), ("  after start-up", mib(used.at_start), "")]
    try:
        sampler = Sampler(used.pid)
        listeners = Listeners(used.port)
        mix = Mix(used.port, faulty, nginx, durations)
        began = time.monotonic()
        rounds = 0
        round_ends = []
        try:
            while rounds == 0 or time.monotonic() - began < args.minutes * 60:
                mix.play_round(rounds)
                rounds += 1
                round_ends.append(memory_kib(used.pid, "VmRSS"))
        finally:
            mix.close()
            listeners.close()
            sampler.close()
        took = time.monotonic() - began
        peak = memory_kib(used.pid, "VmHWM")
        over = sum(0.1 for _, kib in sampler.samples if kib >= 48 * 1024)
        rows.append((f"  mixed use: {rounds} rounds, {took / 60:.1f} min", "", mib(peak)))
        rows.append(("  RSS at the rounds' ends", f"{mib(min(round_ends))}..{mib(max(round_ends))}", ""))
        rows.append(("  seconds at or above 48 MiB", f"{over:.1f}", ""))
        time.sleep(IDLE_SECONDS)
        rows.append((f"  idle {IDLE_SECONDS} s after the stop", mib(memory_kib(used.pid, "VmRSS")), ""))
        reset_peak(used.pid)
        play_after(used.port, nginx, durations)
        rows.append(("  queue after the mix", "", mib(memory_kib(used.pid, "VmHWM"))))
        rows.append(("  queue in a fresh process", "", mib(fresh_queue)))
        counts = faulty.counts
        rows.append((f"  faults: {counts['delayed']} late, {counts['dropped']} broken off, {counts['failed']} "
                     f"503 of {counts['requests']}", "", ""))
    finally:
        used.close()
        faulty.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--minutes", type=float, default=3, help="minutes of mixed use")
    parser.add_argument("--quiet-minutes", type=float, default=2, help="minutes of the quiet one-file play")
    parser.add_argument("--rate", type=float, action="append",
                        help="bytes a second of each body of the faulty server, 0 for as fast as it can; "
                        "one mixed use per --rate (default: 4000000 and 0)")
    parser.add_argument("--device", choices=("null", "fifo"), default="null")
    args = parser.parse_args()
    args.rate = args.rate or [4_000_000, 0]
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    os.environ["LV_BINARY"] = args.binary

    rows = []
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        print("making the media...", file=sys.stderr)
        durations = make_mix_media(tmp / "media")
        quiet_seconds = args.quiet_minutes * 60 + 10
        write_track(tmp / "media" / "quiet.flac", seeded_pcm(quiet_seconds, seed=52))
        nginx = Nginx(tmp / "media", tmp / "nginx")
        try:
            print("a queue in a fresh process...", file=sys.stderr)
            fresh = Speaker(tmp, "fresh", args.binary, args.device)
            try:
                reset_peak(fresh.pid)
                play_after(fresh.port, nginx, durations)
                fresh_queue = memory_kib(fresh.pid, "VmHWM")
            finally:
                fresh.close()

            for rate in args.rate:
                rows.extend(mixed_use(tmp, args, rate, nginx, durations, fresh_queue))

            print(f"{args.quiet_minutes:g} minutes of quiet play...", file=sys.stderr)
            quiet = Speaker(tmp, "quiet", args.binary, args.device)
            try:
                c = Client(quiet.port)
                items = [{"title": "quiet", "duration": quiet_seconds}]
                reply, _ = c.request("load", load=load_member([nginx.url("quiet.flac")], items=items))
                assert "failure" not in reply, reply
                time.sleep(10)
                early = memory_kib(quiet.pid, "VmRSS")
                time.sleep(max(args.quiet_minutes * 60 - 10, 0))
                late = memory_kib(quiet.pid, "VmRSS")
                c.close()
                rows.append(("quiet play of one FLAC from nginx:", "", ""))
                rows.append(("  after start-up", mib(quiet.at_start), ""))
                rows.append(("  at 10 s", mib(early), ""))
                rows.append((f"  at {args.quiet_minutes * 60:g} s", mib(late), mib(memory_kib(quiet.pid, "VmHWM"))))
                rows.append(("  growth from 10 s on", f"{(late - early) / 1024:+.1f}", ""))
            finally:
                quiet.close()
        finally:
            nginx.close()

    width = max(len(r[0]) for r in rows)
    print(f"{'phase':<{width}} | {'RSS MiB':>12} | {'peak MiB':>8}")
    print(f"{'-' * width}-+-{'-' * 12}-+-{'-' * 8}")
    for name, rss, peak in rows:
        print(f"{name:<{width}} | {rss:>12} | {peak:>8}")
    print(f"\nbudget: soft limit 48 MiB; device {args.device}; {args.minutes:g} minutes of mixed use a server")


if __name__ == "__main__":
    main()
