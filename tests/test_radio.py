"""Internet radio and other streams without a size, through the real program:
live stations from icecast2 fed by ezstream (Debian's), and on-demand files
from a server of the tests' own that sends them chunked, without a length.

- A station whose server freezes for a while (SIGSTOP, then SIGCONT) plays
  again within seconds of the server answering: what the server sends after
  the reconnect is new programme, never to be discarded as bytes already
  had; meanwhile the state says buffering.
- A seek on a live station is answered at once, skips nothing and leaves
  the position true.
- A seek on an on-demand file without a size lands exactly on its target,
  forwards and back.
- An on-demand file without a size whose connection drops, and whose server
  then sends it again from its start, goes on at the frame heard.
"""
import pathlib
import struct
import time

import pytest

from playback_support import Client, CuttingServer, PlayingService, load_member, pieces, seeded_pcm, write_track
from radio_support import STEP, TONE0, TONES, LiveRadio, encode_programme, have_radio_tools
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home

pytestmark = [pytest.mark.timeout(240),
              pytest.mark.skipif(not have_radio_tools(), reason="icecast2 and ezstream are not installed")]

RATE, CHANNELS, FRAME = 44100, 2, 4
STALL_AT, STALL = 40.0, 15.0
# Sound must be back this soon after the server answers again.
BACK_WITHIN = 5.0


def heard_seconds(data, rate=RATE, sample="h"):
    """The programme's seconds (mod TONES) that a stereo recording of the
    tone programme plays (signed 16-bit, or "f" for 32-bit float), one per
    run of 50 ms blocks that sound the same tone, in order."""
    block = rate // 20
    size = struct.calcsize(sample)
    left = struct.unpack("<%d%s" % (len(data) // size, sample), data[:len(data) // size * size])[0::2]
    runs = []
    for at in range(0, len(left) - block, block):
        s = left[at:at + block]
        crossings = sum(1 for a, b in zip(s, s[1:]) if (a < 0) != (b < 0))
        hz = crossings * 10.0
        k = round((hz - TONE0) / STEP)
        if 0 <= k < TONES and abs(hz - (TONE0 + STEP * k)) <= 12:
            if not runs or runs[-1] != k:
                runs.append(k)
    return runs


def skips(runs):
    """The places where the heard seconds do not follow one another."""
    return [(a, b) for a, b in zip(runs, runs[1:]) if b != (a + 1) % TONES]


@pytest.fixture(scope="module")
def programmes(tmp_path_factory):
    root = tmp_path_factory.mktemp("programmes")
    return {"ogg": encode_programme(root / "tones.ogg", 150, "vorbis"),
            "mp3": encode_programme(root / "tones.mp3", 150, "mp3")}


class Listener:
    """The service recording to "file:" (with `device`, playing on the FIFO
    device, which keeps what it took), with one controller, playing `url`."""

    def __init__(self, tmp_path, url, device=False):
        tmp_path.mkdir(parents=True, exist_ok=True)
        self.recording = tmp_path / "rec.pcm"
        self.reader = None
        if device:
            env, fifo = fifo_home(tmp_path / "home")
            self.reader = FifoReader(fifo, keep=True, speed=1)
            self.svc = PlayingService(tmp_path, device=f"system/{FIFO_DEVICE}", env=env)
        else:
            self.svc = PlayingService(tmp_path, device=f"file:{self.recording}")
        self.c = Client(self.svc.port)
        reply, _ = self.c.request("load", load=load_member([url], items=[{"title": "radio", "duration": 0}]))
        assert "failure" not in reply, reply

    def state(self):
        return self.c.request("state")[0]["state"]

    def heard(self):
        """What sounded: the device's FIFO, or the recording."""
        if self.reader:
            return heard_seconds(bytes(self.reader.data), rate=48000, sample="f")
        return heard_seconds(self.recording.read_bytes())

    def close(self):
        self.c.close()
        self.svc.kill()
        if self.reader:
            self.reader.close()
            self.reader = None


def wait_state(listeners, check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        states = [x.state() for x in listeners]
        if all(check(s) for s in states):
            return states
        assert time.monotonic() < deadline, f"{what}: {states}"
        time.sleep(0.1)


def test_a_stalled_station_plays_again_within_seconds_of_its_server(tmp_path, programmes):
    """Ogg Vorbis and MP3 stations of one server, each with a listener of its
    own: the server freezes 40 s into the programme for 15 s."""
    radio = LiveRadio(tmp_path / "radio", {"live.ogg": programmes["ogg"], "live.mp3": programmes["mp3"]})
    listeners = []
    try:
        listeners = [Listener(tmp_path / name, radio.url(name)) for name in ("live.ogg", "live.mp3")]
        wait_state(listeners, lambda s: s["status"] == "playing" and s["position"] >= STALL_AT, STALL_AT + 60,
                   "playing into the programme")
        radio.stall()
        stalled = time.monotonic()
        # What the program held plays out; then nothing sounds, and the
        # state says so while the position stands still.
        silent = wait_state(listeners, lambda s: s["buffering"], STALL, "buffering while the server is frozen")
        assert all(s["status"] == "playing" for s in silent), silent
        time.sleep(max(0.0, stalled + STALL - time.monotonic()))
        frozen = [x.state()["position"] for x in listeners]
        radio.resume()
        resumed = time.monotonic()
        back = [None] * len(listeners)
        while not all(back):
            for i, x in enumerate(listeners):
                s = x.state()
                if back[i] is None and not s["buffering"] and s["position"] > frozen[i] + 0.2:
                    back[i] = (time.monotonic() - resumed, s["position"])
            assert time.monotonic() - resumed < BACK_WITHIN, \
                f"no sound within {BACK_WITHIN} s of the server answering: frozen at {frozen}, {back}"
            time.sleep(0.05)
        # The position goes on from what was heard: it counts what sounds.
        for (took, position), was in zip(back, frozen):
            assert position <= was + took + 1.0, (position, was, took)
    finally:
        for x in listeners:
            x.close()
        radio.close()


@pytest.mark.parametrize("device", [False, True], ids=["file", "device"])
def test_a_seek_on_a_live_station_is_refused_at_once_and_skips_nothing(tmp_path, programmes, device):
    radio = LiveRadio(tmp_path / "radio", {"live.mp3": programmes["mp3"]})
    x = None
    try:
        x = Listener(tmp_path / "listener", radio.url("live.mp3"), device=device)
        wait_state([x], lambda s: s["status"] == "playing" and s["position"] >= 3, 60, "playing")
        for target in (60.0, 0.5):
            before = x.state()["position"]
            asked = time.monotonic()
            reply, _ = x.c.request("seek", sessionID="s1", position=target)
            took = time.monotonic() - asked
            assert (reply.get("failure"), reply.get("error")) == ("malformed", "this stream cannot seek"), reply
            assert took < 3, f"the refusal took {took:.1f} s"
            after = x.state()
            assert after["status"] == "playing" and not after["buffering"], after
            assert abs(after["position"] - (before + (time.monotonic() - asked))) < 1.0, (before, after)
            time.sleep(1.5)
        wait_state([x], lambda s: s["position"] >= before + 3, 20, "playing on")
        runs = x.heard()
        assert len(runs) >= 7, runs
        assert not skips(runs), f"the programme skipped: {skips(runs)} in {runs}"
    finally:
        if x:
            x.close()
        radio.close()


def on_demand_server(root, drop_first_at=None):
    server = CuttingServer(root)
    server.chunked = True
    server.drop_first_at = drop_first_at
    return server


@pytest.fixture(scope="module")
def on_demand(tmp_path_factory):
    """A FLAC file of 30 s of seeded noise (about 5 MB, so that its start
    leaves what the program holds behind it as it plays) and its PCM."""
    root = tmp_path_factory.mktemp("on-demand")
    pcm = seeded_pcm(30.0, rate=RATE, channels=CHANNELS, seed=47)
    write_track(root / "long.flac", pcm, rate=RATE, channels=CHANNELS)
    return root, pcm


def test_seeks_on_a_file_without_a_size_land_exactly(tmp_path, on_demand):
    root, pcm = on_demand
    server = on_demand_server(root)
    x = None
    try:
        x = Listener(tmp_path / "listener", server.url("long.flac"))
        wait_state([x], lambda s: s["status"] == "playing" and s["position"] >= 1.0, 30, "playing")
        targets = [15.0, 1.0, 20.5]
        for target in targets:
            asked = time.monotonic()
            reply, _ = x.c.request("seek", sessionID="s1", position=target)
            assert "failure" not in reply, reply
            s = x.state()
            assert target <= s["position"] <= target + (time.monotonic() - asked) + 0.5, (target, s)
            wait_state([x], lambda s: s["position"] >= target + 1.0, 30, f"playing on from {target}")
        # Past the end: the file ends.
        reply, _ = x.c.request("seek", sessionID="s1", position=300)
        assert "failure" not in reply, reply
        wait_state([x], lambda s: s["status"] != "playing", 30, "the end after a seek past it")
        x.close()
        got = pieces(x.recording.read_bytes(), [pcm])
        starts = [first for _, first, _ in got]
        assert starts[0] == 0, got
        assert starts[1:] == [round(t * RATE) for t in targets], got
    finally:
        if x:
            x.close()
        server.close()


def test_a_dropped_file_without_a_size_sent_again_from_its_start_goes_on_at_the_frame_heard(tmp_path):
    root = tmp_path / "media"
    root.mkdir()
    pcm = seeded_pcm(8.0, rate=RATE, channels=CHANNELS, seed=48)
    write_track(root / "short.flac", pcm, rate=RATE, channels=CHANNELS)
    server = on_demand_server(root, drop_first_at=(root / "short.flac").stat().st_size // 2)
    x = None
    try:
        x = Listener(tmp_path / "listener", server.url("short.flac"))
        wait_state([x], lambda s: s["status"] != "playing" or s["position"] >= 8.0, 60, "the end of the file")
        wait_state([x], lambda s: s["status"] != "playing", 30, "the end of the file")
        # The program asked for the rest, and got the file from its start.
        assert len(server.requests) >= 2 and server.requests[1][1] > 0, server.requests
        x.close()
        assert pieces(x.recording.read_bytes(), [pcm]) == [(0, 0, len(pcm) // FRAME)]
    finally:
        if x:
            x.close()
        server.close()
