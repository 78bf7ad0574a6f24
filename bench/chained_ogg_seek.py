#!/usr/bin/python3
"""Range requests and wall time of opening a chained Ogg Vorbis file and of
seeking into its later links, through the receiver's HTTP source and decoder
(bench/open_and_seek) over loopback nginx. Prints one table; asserts nothing.

    bench/chained_ogg_seek.py [--binary build/release/bench/open_and_seek] [--seconds 240] [--runs 5]

The file has three links (44.1 kHz stereo, 48 kHz mono, 44.1 kHz stereo),
each --seconds long with its own serial number. Each run opens the file
(probing, the link scan, the first block decoded), then seeks once, into the
middle of the second link or of the third, and reads the first block there. A request counts for the step during which nginx began it
(its log time less its request time).
"""
import argparse
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playback_support import free_port  # noqa: E402

FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
# Noise at a music-like quality setting, so that with the default length the
# file (about 15 MB) outgrows the source's window of 8 MiB ahead of the
# reader and a seek into a later link needs a request of its own.
LINKS = [(44100, 2, "whitenoise"), (48000, 1, "pinknoise"), (44100, 2, "brownnoise")]


def make_file(folder, seconds):
    parts = []
    for i, (rate, channels, synth) in enumerate(LINKS):
        wav = folder / f"link{i}.wav"
        ogg = folder / f"link{i}.ogg"
        subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", str(wav), "synth",
                        str(seconds), *synth.split(), "vol", "0.3"], check=True, timeout=600)
        subprocess.run([*FF, "-i", str(wav), "-c:a", "libvorbis", "-q:a", "6", "-fflags", "+bitexact",
                        "-serial_offset", str(1000 + i), str(ogg)], check=True, timeout=600)
        parts.append(ogg.read_bytes())
    path = folder / "media" / "chain3.ogg"
    path.parent.mkdir()
    path.write_bytes(b"".join(parts))
    starts = [sum(len(p) for p in parts[:i]) for i in range(len(parts))]
    return path, starts


class LoggingNginx:
    """nginx on a loopback port, logging when each request began and the
    range it asked for."""

    def __init__(self, root, workdir):
        workdir.mkdir()
        self.log = workdir / "access.log"
        self.port = free_port()
        conf = workdir / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format timed '$msec $request_time $status $body_bytes_sent "$http_range"';
  access_log {self.log} timed;
  client_body_temp_path {workdir};
  proxy_temp_path {workdir};
  fastcgi_temp_path {workdir};
  uwsgi_temp_path {workdir};
  scgi_temp_path {workdir};
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(workdir)], stdin=subprocess.DEVNULL)

    def requests(self):
        """(start time, status, bytes sent, range) of every logged request."""
        out = []
        for line in self.log.read_text().splitlines():
            msec, took, status, sent, rng = line.split(" ", 4)
            out.append((float(msec) - float(took), int(status), int(sent), rng.strip('"')))
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def run_once(binary, url, targets):
    result = subprocess.run([str(binary), url, *map(str, targets)], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise SystemExit(f"open_and_seek failed: {result.stderr.strip()}")
    steps = []
    for line in result.stdout.splitlines():
        f = line.split()
        steps.append({"name": f[1], "start": float(f[3]), "end": float(f[5]), "ms": float(f[7]),
                      "position": float(f[9])})
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "bench" / "open_and_seek"))
    parser.add_argument("--seconds", type=float, default=240)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--targets", type=float, nargs="*", help="seek times (default: the middle of links 2 and 3)")
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="lv-chained-ogg-"))
    nginx = None
    try:
        path, boundaries = make_file(folder, args.seconds)
        nginx = LoggingNginx(path.parent, folder / "nginx")
        url = f"http://127.0.0.1:{nginx.port}/{path.name}"
        targets = args.targets if args.targets is not None else [1.5 * args.seconds, 2.5 * args.seconds]
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", nginx.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("nginx did not start")
                time.sleep(0.05)
        # Each seek is measured right after an open of its own, so that no
        # earlier seek has left its link in the window.
        runs = {t: [run_once(args.binary, url, [t]) for _ in range(args.runs)] for t in targets}
        nginx.close()
        requests = sorted(nginx.requests())
        nginx = None
        print(f"file: {path.stat().st_size} bytes, 3 links of {args.seconds:g} s starting at bytes "
              + ", ".join(map(str, boundaries)) + f"; {args.runs} runs of open + one seek per target")
        print(f"{'step':<16} | {'requests':>8} | {'bytes sent':>10} | {'ms median':>9} | {'ms max':>8} | position s")

        def during(step):
            # nginx's times are to the millisecond.
            return [r for r in requests if step["start"] - 0.001 <= r[0] <= step["end"] + 0.001]

        def row(name, steps):
            counts = [len(during(s)) for s in steps]
            sent = [sum(r[2] for r in during(s)) for s in steps]
            times = [s["ms"] for s in steps]
            print(f"{name:<16} | {statistics.median(counts):>8g} | {int(statistics.median(sent)):>10} | "
                  f"{statistics.median(times):>9.1f} | {max(times):>8.1f} | {steps[0]['position']:.3f}")

        row("open", [steps[0] for t in targets for steps in runs[t]])
        for t in targets:
            row(f"seek {t:g} (link {int(t // args.seconds) + 1})", [steps[1] for steps in runs[t]])
        print("requests of the first run of each target (step, range asked, status, bytes sent):")
        for t in targets:
            for step in runs[t][0]:
                for r in during(step):
                    print(f"  {step['name']:<10} {r[3] or '(none)':<24} {r[1]} {r[2]}")
    finally:
        if nginx:
            nginx.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
