#!/usr/bin/python3
"""How long a stop, a take-over load, another controller's state and SIGTERM
take while the receiver waits on a slow server: during a far seek into a
long FLAC file, and during a load with a start position. Prints one table
per program; asserts nothing.

    bench/slow_server_cut.py [--binary build/release/lorvantine-receiver] [--reference OTHER]
                             [--delays 2 8] [--runs 3] [--seconds 300]

The file is --seconds of seeded noise at 48 kHz stereo, which FLAC cannot
shrink, so a seek to 250 s lies far outside what the source holds and needs
a series of range requests. The tests' own server (CuttingServer) answers
each range request --delays seconds late. In each run controller A plays the
file and seeks to 250 s (or loads it at 100 s); one second after the first
range request reached the server, controller B sends the command and
controller C a state request, and the figures are the times from each send
to its reply (for SIGTERM, to the program's exit). Each run has a service
and a server of its own. A wait is given up after --give-up seconds and
shown as ">N". With --reference, the same runs are made with that program
too, and the table shows both.
"""
import argparse
import ctypes
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import Client, CuttingServer, PlayingService, load_member, seeded_pcm, write_track  # noqa: E402

CLONE_NEWNET = 0x40000000
RATE, CHANNELS = 48000, 2
FAR_SEEK, START = 250.0, 100.0


def send(client, rid, method, **members):
    client.conn.send(json.dumps({"version": 5, "id": rid, "method": method, **members}) + "\n")


def timed(client, rid, sent, give_up):
    """Seconds from `sent` to the reply to `rid`, and the reply; None when
    none came within `give_up` seconds."""
    try:
        reply, _ = client.reply_to(rid, timeout=give_up - (time.monotonic() - sent))
    except AssertionError:
        return None, None
    return time.monotonic() - sent, reply


def state_of(client):
    return client.request("state")[0]["state"]


def one_run(tmp, media, binary, delay, scenario, give_up):
    """Figures of one run: {what: seconds or None}."""
    os.environ["LV_BINARY"] = binary
    server = CuttingServer(media)
    svc = PlayingService(tmp)
    a, b, c = (Client(svc.port) for _ in range(3))
    figures = {}
    try:
        long_item = [{"title": "long", "duration": 300}]
        if scenario == "positioned load":
            server.range_delay = delay
            send(a, 99, "load", load=load_member([server.url("long.flac")], position=START, items=long_item))
        else:
            reply, _ = a.request("load", load=load_member([server.url("long.flac")], items=long_item))
            assert "failure" not in reply, reply
            deadline = time.monotonic() + 30
            while True:
                s = state_of(b)
                if s["status"] == "playing" and s["position"] >= 0.5:
                    break
                assert time.monotonic() < deadline, s
                time.sleep(0.02)
            server.range_delay = delay
            server.ranged.clear()
            send(a, 99, "seek", sessionID="s1", position=FAR_SEEK)
        assert server.ranged.wait(timeout=30), "no range request reached the server"
        time.sleep(1.0)
        sent = time.monotonic()
        if scenario.endswith("SIGTERM"):
            svc.proc.send_signal(signal.SIGTERM)
            try:
                svc.proc.wait(timeout=give_up)
                figures["SIGTERM"] = time.monotonic() - sent
                figures["exit status"] = svc.proc.returncode
            except subprocess.TimeoutExpired:
                figures["SIGTERM"] = None
            return figures
        if scenario.endswith("take-over"):
            send(b, 7, "load", load=load_member([server.url("short.flac")], session="s2",
                                                items=[{"title": "short", "duration": 3}]))
        else:
            send(b, 7, "stop", sessionID="s1")
        send(c, 8, "state")
        took, reply = timed(b, 7, sent, give_up)
        figures["command"] = took
        figures["command failure"] = reply.get("failure") if reply else None
        figures["state"], _ = timed(c, 8, sent, give_up)
        return figures
    finally:
        for cl in (a, b, c):
            try:
                cl.conn.close()
            except Exception:
                pass
        svc.kill()
        server.close()


def show(value, give_up):
    return f">{give_up:.0f}" if value is None else f"{value:.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--reference", help="another build of the program, measured the same way")
    parser.add_argument("--delays", type=float, nargs="+", default=[2.0, 8.0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--give-up", type=float, default=240)
    parser.add_argument("--scenarios", nargs="+",
                        default=["seek/stop", "seek/take-over", "seek/SIGTERM", "positioned load"])
    args = parser.parse_args()
    binaries = [("program", args.binary)] + ([("reference", args.reference)] if args.reference else [])
    for _, path in binaries:
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}; build it with scripts/build release")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)

    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        media = tmp / "media"
        media.mkdir()
        write_track(media / "long.flac", seeded_pcm(args.seconds, rate=RATE, channels=CHANNELS, seed=61), rate=RATE,
                    channels=CHANNELS)
        write_track(media / "short.flac", seeded_pcm(3.0, rate=RATE, channels=CHANNELS, seed=63), rate=RATE,
                    channels=CHANNELS)
        size = (media / "long.flac").stat().st_size
        print(f"long.flac: {args.seconds:.0f} s, {size / 1e6:.1f} MB; seek to {FAR_SEEK:.0f} s, "
              f"positioned load at {START:.0f} s; {args.runs} runs each; seconds from the send to the reply")
        for label, path in binaries:
            print(f"{label}: {path}")
        print(f"{'program':<10} {'S':>4} {'during':<16} {'command':<10} {'command s':<28} {'state s':<28}")
        for delay in args.delays:
            for scenario in args.scenarios:
                for label, path in binaries:
                    runs = []
                    for i in range(args.runs):
                        work = tmp / f"run-{label}-{delay}-{scenario.replace('/', '-')}-{i}"
                        work.mkdir()
                        runs.append(one_run(work, media, path, delay, scenario, args.give_up))
                    during, command = (scenario.split("/") + ["stop"])[:2]
                    if command == "SIGTERM":
                        cmd = [show(r.get("SIGTERM"), args.give_up) + (f"(exit {r['exit status']})"
                                                                       if r.get("exit status") else "")
                               for r in runs]
                        st = ["-"]
                    else:
                        cmd = [show(r.get("command"), args.give_up) + (f"({r['command failure']})"
                                                                       if r.get("command failure") else "")
                               for r in runs]
                        st = [show(r.get("state"), args.give_up) for r in runs]
                    print(f"{label:<10} {delay:>4.0f} {during:<16} {command:<10} {' '.join(cmd):<28} "
                          f"{' '.join(st):<28}", flush=True)


if __name__ == "__main__":
    main()
