#!/usr/bin/python3
"""Load-to-sound time of live radio, MP3 and Ogg Vorbis side by side: how
long the receiver takes from the load command to the first decoded samples
it hands its output. Prints a table; asserts nothing.

    bench/radio_start.py [--binary build/release/lorvantine-receiver] [--runs 5]

One icecast2 server of the bench's own, fed by ezstream, sends both
stations (about 128 kbit/s each, 44.1 kHz stereo) with its usual 64 KiB
burst on connect. Each run starts a service recording to "file:", loads one
station and measures the time from sending the load to the first bytes in
the recording, and to the load's reply; the formats take turns. Everything
runs in a network namespace of the bench's own.
"""
import argparse
import ctypes
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import Client, PlayingService, load_member  # noqa: E402
from radio_support import LiveRadio, encode_programme, have_radio_tools  # noqa: E402

CLONE_NEWNET = 0x40000000


def one_run(work, binary, url, give_up):
    """(seconds to the first sound, seconds to the load's reply); None where
    nothing came within `give_up`."""
    os.environ["LV_BINARY"] = binary
    recording = work / "rec.pcm"
    svc = PlayingService(work, device=f"file:{recording}")
    client = Client(svc.port)
    try:
        sent = time.monotonic()
        load = load_member([url], items=[{"title": "radio", "duration": 0}])
        client.conn.send(json.dumps({"version": 5, "id": 1, "method": "load", "load": load}) + "\n")
        replied = None
        sound = None
        deadline = sent + give_up
        while time.monotonic() < deadline and (sound is None or replied is None):
            if replied is None:
                line = client.conn.read_line(0.005)
                if line and b'"id":1' in line:
                    replied = time.monotonic() - sent
            else:
                time.sleep(0.005)
            if sound is None and recording.exists() and recording.stat().st_size > 0:
                sound = time.monotonic() - sent
        return sound, replied
    finally:
        client.close()
        svc.kill()


def show(values):
    got = [v for v in values if v is not None]
    if not got:
        return "-"
    missing = len(values) - len(got)
    text = f"{min(got):.2f} {statistics.median(got):.2f} {max(got):.2f}"
    return text + (f" ({missing} none)" if missing else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--give-up", type=float, default=30)
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")
    if not have_radio_tools():
        sys.exit("icecast2 and ezstream are missing; run scripts/setup test")
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("cannot make a network namespace (run me as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)

    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ogg = encode_programme(tmp / "programme.ogg", 600, "vorbis")
        mp3 = encode_programme(tmp / "programme.mp3", 600, "mp3")
        radio = LiveRadio(tmp / "radio", {"live.ogg": ogg, "live.mp3": mp3})
        try:
            # Both stations fill icecast's burst before the first run.
            time.sleep(5)
            results = {"MP3": ([], []), "Ogg Vorbis": ([], [])}
            for i in range(args.runs):
                for name, mount in (("MP3", "live.mp3"), ("Ogg Vorbis", "live.ogg")):
                    work = tmp / f"run-{mount}-{i}"
                    work.mkdir()
                    sound, replied = one_run(work, args.binary, radio.url(mount), args.give_up)
                    results[name][0].append(sound)
                    results[name][1].append(replied)
        finally:
            radio.close()
        print(f"program: {args.binary}")
        print(f"{args.runs} runs per station; seconds from the load's send: min median max")
        print(f"{'station':<12} {'to the first sound':<28} {'to the load reply':<28}")
        for name, (sounds, replies) in results.items():
            print(f"{name:<12} {show(sounds):<28} {show(replies):<28}")


if __name__ == "__main__":
    main()
