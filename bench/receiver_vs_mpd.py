#!/usr/bin/python3
"""The cost of playing, side by side: the release receiver and Debian's mpd
play the same FLAC and MP3 track from one nginx, on a null output and on an
ALSA device that takes 48 kHz stereo float (ALSA's plug plugin over its
file plugin, into a named pipe that this script drains at real-time pace),
one program at a time. For each it measures the CPU
time per second of audio (from /proc/<pid>/stat), the wake-ups per second
(voluntary and involuntary context switches of every thread, from
/proc/<pid>/task/*/status) and the resident memory, and prints one table
with the receiver's figures as ratios of mpd's. Asserts nothing.

Run it in a network namespace of its own (the receiver advertises itself by
multicast on every adapter it finds), on an otherwise quiet machine:

    unshare -n sh -c 'ip link set lo up && /usr/bin/python3 bench/receiver_vs_mpd.py'

Options: --binary (default build/release/lorvantine-receiver), --minutes
(length of the tracks), --warm-up and --window (seconds of playing before
and during the measurement).
"""
import argparse
import os
import pathlib
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from playback_support import Client, Nginx, free_port, load_member  # noqa: E402
from playing_receiver import cpu_seconds, make_tracks  # noqa: E402

FIFO_DEVICE = "FIFO Speaker"  # the description the receiver selects it by
# The ALSA device plays 48 kHz stereo 32-bit float, as a card that offers
# only that (HDMI, many USB cards): both programs then put the same bytes
# through the pipe, and each pays for its own conversion to that format.
DEVICE_BYTES_PER_SECOND = 48000 * 2 * 4


def context_switches(pid):
    """Voluntary and involuntary context switches summed over the threads
    alive now."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


class PacedFifo:
    """The reading end of the ALSA file-plugin device: drains the named pipe
    at `bytes_per_second`, checking every 10 ms, as a sound card would take
    its frames. The file plugin's null slave plays as fast as it is read, so
    this reader is the device's clock."""

    def __init__(self, path, bytes_per_second):
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.rate = bytes_per_second
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        start = time.monotonic()
        taken = 0
        while not self.stopping.is_set():
            budget = int((time.monotonic() - start) * self.rate)
            if taken >= budget:
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, min(1 << 16, budget - taken))
            except BlockingIOError:
                continue
            if not chunk:
                # No writer at the moment: that time earns no reading.
                start, taken = time.monotonic(), 0
                time.sleep(0.01)
                continue
            taken += len(chunk)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        os.close(self.fd)


def alsa_home(home, fifo):
    """A home whose .asoundrc has the FIFO device, and the environment that
    makes a program use it and no sound server of the machine."""
    home.mkdir(parents=True, exist_ok=True)
    (home / ".asoundrc").write_text(
        f'pcm.lvbench_file {{ type file file "{fifo}" format "raw" slave.pcm "null" }}\n'
        f'pcm.lvbench_fifo {{ type plug slave {{ pcm "lvbench_file" rate 48000 format FLOAT_LE channels 2 }}\n'
        f'  hint {{ show on description "{FIFO_DEVICE}" }} }}\n')
    env = dict(os.environ)
    env.update({"HOME": str(home), "PULSE_SERVER": str(home / "no-pulse"), "JACK_DEFAULT_SERVER": "lv-bench-no-jack"})
    env.pop("XDG_CONFIG_HOME", None)
    return env


def wait_for_line(proc, timeout=20):
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if ready:
            byte = os.read(proc.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
    return line.decode()


def end_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def drain(stream):
    threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(stream.fileno(), 65536), b"")],
                     daemon=True).start()


class Receiver:
    name = "receiver"

    def __init__(self, binary, workdir, output, env):
        state = workdir / "state.json"
        state.write_text('{"volume": 1}')
        device = "null" if output == "null" else f"system/{FIFO_DEVICE}"
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--audio-device", device, "--name", "bench", "--state-file", str(state)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = wait_for_line(self.proc)
        if "listening on" not in line:
            raise RuntimeError(f"the receiver did not start: {line!r}")
        self.port = int(line.rsplit(" ", 1)[1])
        drain(self.proc.stdout)

    def play(self, url):
        c = Client(self.port)
        reply, _ = c.request("load", load=load_member([url], session="bench",
                                                     items=[{"title": "bench", "duration": 600}]))
        if "failure" in reply:
            raise RuntimeError(f"the receiver refused the load: {reply}")
        # Nobody listens while the figures are taken, as nobody talks to
        # mpd then: the session plays on without its controller.
        c.close()

    def position(self):
        c = Client(self.port)
        try:
            reply, _ = c.request("state")
            return reply["state"]["position"]
        finally:
            c.close()


    def stop(self):
        end_process(self.proc)


class Mpd:
    name = "mpd"

    def __init__(self, workdir, output, env):
        self.port = free_port()
        workdir.mkdir(parents=True, exist_ok=True)
        (workdir / "playlists").mkdir(exist_ok=True)
        if output == "null":
            out = 'audio_output {\n  type "null"\n  name "null"\n  mixer_type "none"\n}\n'
        else:
            out = 'audio_output {\n  type "alsa"\n  name "fifo"\n  device "lvbench_fifo"\n  mixer_type "none"\n}\n'
        conf = workdir / "mpd.conf"
        conf.write_text(f"""playlist_directory "{workdir}/playlists"
log_file "{workdir}/mpd.log"
bind_to_address "127.0.0.1"
port "{self.port}"
zeroconf_enabled "no"
auto_update "no"
replaygain "off"
{out}""")
        self.proc = subprocess.Popen(["mpd", "--no-daemon", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        drain(self.proc.stderr)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError(f"mpd did not start; see {workdir}/mpd.log")
                time.sleep(0.05)
        self.reader = self.sock.makefile("rb")
        greeting = self.reader.readline()
        if not greeting.startswith(b"OK MPD"):
            raise RuntimeError(f"mpd greeted with {greeting!r}")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        answer = {}
        while True:
            got = self.reader.readline().decode()
            if got == "OK\n":
                return answer
            if got.startswith("ACK") or not got:
                raise RuntimeError(f"mpd answered {line!r} with {got!r}")
            key, _, value = got.rstrip("\n").partition(": ")
            answer[key] = value

    def play(self, url):
        self.command(f'add "{url}"')
        self.command("play")

    def position(self):
        return float(self.command("status").get("elapsed", 0))

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        end_process(self.proc)


def measure(make, url, output, workdir, warm_up, window):
    """Plays `url` with the program that `make` starts; gives (CPU ms per s
    of audio, wake-ups per s, RSS MiB, s of audio per s)."""
    fifo = None
    env = dict(os.environ)
    if output == "alsa":
        fifo = PacedFifo(workdir / "speaker.fifo", DEVICE_BYTES_PER_SECOND)
        env = alsa_home(workdir / "home", workdir / "speaker.fifo")
    program = None
    try:
        program = make(env)
        program.play(url)
        deadline = time.monotonic() + 60
        while program.position() < warm_up:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{program.name} did not play on {output}")
            time.sleep(0.1)
        pid = program.proc.pid
        t0, cpu0, switches0, pos0 = time.monotonic(), cpu_seconds(pid), context_switches(pid), program.position()
        time.sleep(window)
        t1, cpu1, switches1, pos1 = time.monotonic(), cpu_seconds(pid), context_switches(pid), program.position()
        rss = rss_mib(pid)
        audio = max(pos1 - pos0, 1e-9)
        return (cpu1 - cpu0) * 1000 / audio, (switches1 - switches0) / (t1 - t0), rss, audio / (t1 - t0)
    finally:
        if program:
            program.stop()
        if fifo:
            fifo.close()


def in_own_namespace():
    """True when loopback is the only network adapter here."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "lorvantine-receiver"))
    parser.add_argument("--minutes", type=float, default=10, help="length of the tracks")
    parser.add_argument("--warm-up", type=float, default=5, help="seconds of audio before the measurement")
    parser.add_argument("--window", type=float, default=120, help="seconds the measurement lasts")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no program at {args.binary}; build it with scripts/build release")
    if not in_own_namespace():
        sys.exit("run me in a network namespace of my own: unshare -n sh -c 'ip link set lo up && "
                 "/usr/bin/python3 bench/receiver_vs_mpd.py'")
    if args.warm_up + args.window + 10 > args.minutes * 60:
        sys.exit("the tracks are too short for the warm-up and the window")
    version = subprocess.run(["mpd", "--version"], capture_output=True, text=True).stdout.split("\n", 1)[0]

    rows = []
    with tempfile.TemporaryDirectory(prefix="lv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        media = tmp / "media"
        media.mkdir()
        print("making the tracks...", file=sys.stderr)
        make_tracks(media, args.minutes)
        nginx = Nginx(media, tmp / "nginx")
        try:
            for output in ("null", "alsa"):
                for kind in ("flac", "mp3"):
                    url = nginx.url(f"track.{kind}")
                    figures = {}
                    for name in ("receiver", "mpd"):
                        workdir = tmp / f"{name}-{output}-{kind}"
                        workdir.mkdir()
                        print(f"{output}, {kind}: {name}...", file=sys.stderr)
                        if name == "receiver":
                            make = lambda env, w=workdir, o=output: Receiver(args.binary, w, o, env)  # noqa: E731
                        else:
                            make = lambda env, w=workdir, o=output: Mpd(w, o, env)  # noqa: E731
                        figures[name] = measure(make, url, output, workdir, args.warm_up, args.window)
                    rows.append((output, kind, figures["receiver"], figures["mpd"]))
        finally:
            nginx.close()

    header = ["output, track", "receiver CPU ms per s of audio", "wake-ups/s", "RSS MiB", "mpd CPU ms/s", "wake-ups/s",
              "RSS MiB", "CPU ratio", "wake-up ratio", "RSS ratio", "audio s/s (rx, mpd)"]
    label = {"null": "null", "alsa": "ALSA device"}
    lines = []
    for output, kind, (rcpu, rwake, rrss, rpace), (mcpu, mwake, mrss, mpace) in rows:
        lines.append([f"{label[output]}, {kind.upper()}", f"{rcpu:.2f}", f"{rwake:.0f}", f"{rrss:.1f}", f"{mcpu:.2f}",
                      f"{mwake:.0f}", f"{mrss:.1f}", f"{rcpu / mcpu:.2f}", f"{rwake / mwake:.2f}", f"{rrss / mrss:.2f}",
                      f"{rpace:.2f}, {mpace:.2f}"])
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for line in lines:
        print("| " + " | ".join(line) + " |")
    print(f"\n{args.minutes:g}-minute tracks (44.1 kHz stereo pink noise; FLAC, MP3 at 192 kbit/s) from one nginx; "
          f"figures over {args.window:g} s of playing after {args.warm_up:g} s; ratios are the receiver's over "
          f"{version or 'mpd'}'s; the ALSA device (48 kHz stereo float: ALSA's plug and file plugins) writes into a pipe drained at real-time pace; "
          "no controller connected while measuring.")


if __name__ == "__main__":
    main()
