"""Helpers of the memory tests and benchmark: media in the formats a
household plays, a media server that answers late, breaks bodies off and
fails requests, the service's memory as the kernel counts it, and a mix of
ordinary use driven through real controllers.

Every wait here has a time bound; every process and thread started here
ends with its test.
"""
import pathlib
import random
import select
import socket
import subprocess
import threading
import time

from playback_support import Client, CuttingServer, load_member


# ---- media ----

def _encode(path, raw_args, raw, codec_args):
    src = pathlib.Path(str(path) + ".raw")
    src.write_bytes(raw)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *raw_args, "-i", str(src), *codec_args,
                    str(path)], check=True, timeout=120)
    src.unlink()


# The media of the mix and their seconds. Noise, so that no encoder shrinks
# the lossless files: the 96 kHz FLAC fills a source's whole window.
MIX_MEDIA = {
    "hires.flac": 30.0,   # 96 kHz, 24-bit stereo: about 17 MB
    "song.m4a": 8.0,      # AAC
    "song.mp3": 8.0,
    "song.ogg": 8.0,      # Vorbis
    "long.wav": 60.0,     # 48 kHz 16-bit: a seek lands outside the window
    "a.flac": 3.0,        # a short gapless queue, 44.1 kHz
    "b.flac": 3.0,
    "c.flac": 3.0,
}


def make_mix_media(root):
    """Writes the media of the mix into `root`; gives their durations by
    name."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    rng = random.Random(51)
    s16 = lambda seconds, rate: rng.randbytes(int(seconds * rate) * 4)  # noqa: E731
    _encode(root / "hires.flac", ["-f", "s32le", "-ar", "96000", "-ac", "2"],
            rng.randbytes(int(MIX_MEDIA["hires.flac"] * 96000) * 8),
            ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"])
    pcm = ["-f", "s16le", "-ar", "44100", "-ac", "2"]
    _encode(root / "song.m4a", pcm, s16(MIX_MEDIA["song.m4a"], 44100), ["-c:a", "aac", "-b:a", "256k"])
    _encode(root / "song.mp3", pcm, s16(MIX_MEDIA["song.mp3"], 44100), ["-c:a", "libmp3lame", "-b:a", "320k"])
    _encode(root / "song.ogg", pcm, s16(MIX_MEDIA["song.ogg"], 44100), ["-c:a", "libvorbis", "-q:a", "8"])
    _encode(root / "long.wav", ["-f", "s16le", "-ar", "48000", "-ac", "2"], s16(MIX_MEDIA["long.wav"], 48000),
            ["-c:a", "pcm_s16le"])
    for name in ("a.flac", "b.flac", "c.flac"):
        _encode(root / name, pcm, s16(MIX_MEDIA[name], 44100), ["-c:a", "flac"])
    return dict(MIX_MEDIA)


# ---- the faulty server ----

class FaultyServer(CuttingServer):
    """The tests' own server (CuttingServer) with faults drawn from a seeded
    schedule: a request is answered up to `max_delay` seconds late (with
    probability `delays`), its body is broken off after a random part of it
    (`drops`: the connection closes early), or a request for bytes past the
    start (a resumption's or a seek's, which the program retries) is
    answered 503 (`errors`). With `rate` every body is sent at that many
    bytes a second, as over a slow link. `counts` says how many of each
    were served."""

    def __init__(self, root, seed=1, delays=0.3, max_delay=0.8, drops=0.25, errors=0.08, rate=None):
        super().__init__(root)
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.delays, self.max_delay, self.drops, self.errors = delays, max_delay, drops, errors
        self.counts = {"requests": 0, "delayed": 0, "dropped": 0, "failed": 0}
        self.faults = self._draw
        self.rate = rate

    def _draw(self, length, ranged):
        with self.lock:
            r = self.rng
            delay = r.uniform(0.05, self.max_delay) if r.random() < self.delays else 0
            failed = ranged and r.random() < self.errors
            broken = None
            if not failed and length > 65536 and r.random() < self.drops:
                broken = r.randrange(65536, length)
            self.counts["requests"] += 1
            self.counts["delayed"] += bool(delay)
            self.counts["failed"] += failed
            self.counts["dropped"] += broken is not None
            return delay, broken, failed


# ---- the service's memory ----

def memory_kib(pid, key):
    """A line of /proc/PID/status in KiB: "VmRSS", "VmHWM", "RssAnon"..."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key} for process {pid}")


def reset_peak(pid):
    """Starts the kernel's peak resident size (VmHWM) of the process again
    from its present size."""
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")


# ---- the mix ----

class Listeners:
    """Controllers that only listen: `count` read every line pushed to them
    on a thread of their own, one never reads at all."""

    def __init__(self, port, count=8):
        self.readers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
        self.sleeper = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while not self.done.is_set():
            ready, _, _ = select.select(self.readers, [], [], 0.2)
            for s in ready:
                try:
                    if not s.recv(65536):
                        self.readers.remove(s)
                except OSError:
                    self.readers.remove(s)

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)
        for s in [*self.readers, self.sleeper]:
            s.close()


class Mix:
    """Ordinary use of one speaker by two phones, with an observer asking
    for the state: queues in every format, gapless joins, seeks near and
    far, skips, take-overs, positioned loads, a stop. `faulty` serves the
    media through the faulty server, `plain` through nginx. Every step waits
    for the speaker to play what it was asked to, so the memory it takes is
    really taken."""

    def __init__(self, port, faulty, plain, durations):
        self.faulty, self.plain, self.durations = faulty, plain, durations
        self.a, self.b, self.observer = Client(port), Client(port), Client(port)
        self.steps = 0

    def close(self):
        for c in (self.a, self.b, self.observer):
            c.close()

    def state(self):
        reply, _ = self.observer.request("state")
        self.observer.pushed.clear()
        return reply["state"]

    def wait_playing(self, index, at, timeout=40):
        """Waits until the speaker plays track `index` at `at` seconds or
        later; gives that state."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if s["status"] == "playing" and s["currentIndex"] == index and s["position"] >= at:
                return s
            assert time.monotonic() < deadline, f"step {self.steps}: waiting for track {index} at {at}: {s}"
            time.sleep(0.05)

    def load(self, client, session, urls, names, **extra):
        items = [{"title": n, "artist": "The Household Band", "album": "Every Format There Is",
                  "artwork": f"http://127.0.0.1/artwork/{i}.jpg", "duration": self.durations[n]}
                 for i, n in enumerate(names)]
        for c in (self.a, self.b):
            c.pushed.clear()
        reply, _ = client.request("load", timeout=60, load=load_member(urls, session=session, items=items, **extra))
        assert "failure" not in reply and "error" not in reply, reply
        self.steps += 1

    def command(self, client, method, **members):
        reply, _ = client.request(method, timeout=60, **members)
        assert "failure" not in reply and "error" not in reply, (method, reply)
        self.steps += 1
        return reply

    def play_round(self, round_no):
        """One round of the mix; each round's sessions are new, so each
        load by the other phone is a take-over."""
        f, p, d = self.faulty, self.plain, self.durations
        sa, sb = f"a{round_no}", f"b{round_no}"
        # The 96 kHz FLAC and then the AAC, gapless; a far seek, a skip.
        self.load(self.a, sa, [f.url("hires.flac"), f.url("song.m4a")], ["hires.flac", "song.m4a"],
                  gaplessPlayback=True)
        self.wait_playing(0, 1.0)
        self.command(self.a, "seek", sessionID=sa, position=22.0)
        self.wait_playing(0, 22.5)
        self.command(self.a, "next", sessionID=sa)
        self.wait_playing(1, 0.5)
        # A take-over: MP3, Vorbis and the FLAC, gapless; the MP3's end is
        # crossed, the Vorbis is skipped, the FLAC opens late in its file.
        self.load(self.b, sb, [f.url("song.mp3"), f.url("song.ogg"), f.url("hires.flac")],
                  ["song.mp3", "song.ogg", "hires.flac"], gaplessPlayback=True)
        self.wait_playing(0, 0.5)
        self.command(self.b, "seek", sessionID=sb, position=d["song.mp3"] - 1.0)
        self.wait_playing(1, 0.3)
        self.command(self.b, "next", sessionID=sb)
        self.wait_playing(2, 0.3)
        self.command(self.b, "seek", sessionID=sb, position=12.0)
        self.wait_playing(2, 12.3)
        # Taken back: a gapless queue of short FLACs played across a join,
        # then a skip back.
        self.load(self.a, sa + "x", [p.url("a.flac"), p.url("b.flac"), p.url("c.flac")],
                  ["a.flac", "b.flac", "c.flac"], gaplessPlayback=True, position=d["a.flac"] - 1.0)
        self.wait_playing(1, 0.3)
        self.command(self.a, "previous", sessionID=sa + "x")
        self.wait_playing(0, 0.3)
        # The long WAV with seeks outside the window, back and forth.
        self.load(self.b, sb + "x", [f.url("long.wav")], ["long.wav"])
        for at in (40.0, 5.0, 52.0):
            self.command(self.b, "seek", sessionID=sb + "x", position=at)
            self.wait_playing(0, at + 0.3)
        # A positioned load of the FLAC, paused, played, stopped.
        self.load(self.a, sa + "y", [f.url("hires.flac"), f.url("song.ogg")], ["hires.flac", "song.ogg"],
                  position=18.0, gaplessPlayback=True)
        self.wait_playing(0, 18.3)
        self.command(self.a, "pause", sessionID=sa + "y")
        self.command(self.a, "play", sessionID=sa + "y")
        self.wait_playing(0, 18.6)
        # Quick skips through a gapless queue of large files, and quick
        # take-overs back and forth, each while the last one still fills
        # its window.
        hires = [f.url("hires.flac")] * 4
        self.load(self.b, sb + "z", hires, ["hires.flac"] * 4, gaplessPlayback=True)
        for index in range(1, 4):
            self.wait_playing(index - 1, 0.3)
            self.command(self.b, "next", sessionID=sb + "z")
        self.wait_playing(3, 0.3)
        for turn in range(6):
            # Within the last seconds, where the next track opens at once.
            at = d["hires.flac"] - 9.0 + turn
            client, session = (self.a, f"{sa}t{turn}") if turn % 2 == 0 else (self.b, f"{sb}t{turn}")
            self.load(client, session, hires[:2], ["hires.flac"] * 2, gaplessPlayback=True, position=at)
            self.wait_playing(0, at + 0.3)
        self.command(client, "stop", sessionID=session)


def play_after(port, plain, durations, session="q"):
    """The queue played to compare a used speaker with a fresh one: the AAC
    near its end, across a gapless join into the 96 kHz FLAC, played a
    little; then stopped."""
    mix = Mix(port, None, plain, durations)
    try:
        mix.load(mix.a, session, [plain.url("song.m4a"), plain.url("hires.flac")], ["song.m4a", "hires.flac"],
                 gaplessPlayback=True, position=durations["song.m4a"] - 1.5)
        mix.wait_playing(1, 2.0)
        mix.command(mix.a, "stop", sessionID=session)
    finally:
        mix.close()
