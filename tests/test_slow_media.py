"""Seeks and positioned loads over a server that keeps the program waiting,
through the real program: a stop, a take-over and SIGTERM cut through
whatever the engine waits on; a command that is refused leaves another
controller's seek alone; a seek that lands late is announced; a seek whose
requests fail shows that nothing plays, and leaves the position where the
audio was heard.

The media are seeded noise, which no encoder can shrink, so a seek far into
a long FLAC file lies well outside what the program holds and needs a
series of range requests, each of which the server of the tests' own
(CuttingServer) answers late or fails."""
import json
import signal
import time

import pytest

from playback_support import Client, CuttingServer, PlayingService, load_member, pieces, seeded_pcm, write_track
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home
from test_device_edges import sounding

pytestmark = pytest.mark.timeout(180)

RATE, CHANNELS = 48000, 2
FRAME = 2 * CHANNELS
LONG = 120.0  # seconds of the long FLAC
FAR = 100.0  # a seek target far beyond what the program holds
WAV_SECONDS, WAV_FAR = 60.0, 50.0
EARLY = "Playback ended before this track finished. Press Play to retry."
# Each of a seek's range requests is answered this late...
SLOW = 8.0
# ...and a stop, a take-over or SIGTERM must not wait for a single one of
# them: this bound is half of one request's wait, and the program needs
# a small part of it even on a loaded machine.
PROMPT = SLOW / 2


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The long FLAC (48 kHz, so that it plays unresampled on the FIFO
    device), a WAV long enough that a far seek lies outside what the
    program holds, and a short FLAC for a take-over; with the PCM of the
    long FLAC."""
    root = tmp_path_factory.mktemp("slow-media")
    pcm = seeded_pcm(LONG, rate=RATE, channels=CHANNELS, seed=61)
    write_track(root / "long.flac", pcm, rate=RATE, channels=CHANNELS)
    write_track(root / "long.wav", seeded_pcm(WAV_SECONDS, rate=RATE, channels=CHANNELS, seed=62), rate=RATE,
                channels=CHANNELS, codec="wav")
    write_track(root / "short.flac", seeded_pcm(3.0, rate=RATE, channels=CHANNELS, seed=63), rate=RATE,
                channels=CHANNELS)
    return root, pcm


@pytest.fixture
def server(files):
    s = CuttingServer(files[0])
    yield s
    s.close()


class Session:
    """The service (recording to "file:" unless told otherwise) with three
    controllers: `a` plays, `b` and `c` are the others."""

    def __init__(self, tmp_path, server, device=None, env=None):
        self.server = server
        self.recording = tmp_path / "rec.pcm"
        self.svc = PlayingService(tmp_path, device=device or f"file:{self.recording}", env=env)
        self.a, self.b, self.c = (Client(self.svc.port) for _ in range(3))

    def load(self, name="long.flac", duration=LONG, client=None, session="s1", **extra):
        client = client or self.a
        return client.request("load", load=load_member([self.server.url(name)], session=session,
                                                       items=[{"title": name, "duration": duration}], **extra))[0]

    def send(self, client, rid, method, **members):
        client.conn.send(json.dumps({"version": 5, "id": rid, "method": method, **members}) + "\n")

    def state(self, client=None):
        return (client or self.b).request("state")[0]["state"]

    def wait_playing_at(self, at, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if s["status"] == "playing" and s["position"] >= at:
                return s
            assert time.monotonic() < deadline, s
            time.sleep(0.01)

    def seek_far_while_playing(self, delay):
        """Controller A plays the long FLAC and asks (request 99) for a far
        seek, whose range requests the server answers `delay` seconds late;
        gives once the first of them has reached the server."""
        assert "failure" not in self.load()
        self.wait_playing_at(0.5)
        self.server.range_delay = delay
        self.server.ranged.clear()
        self.send(self.a, 99, "seek", sessionID="s1", position=FAR)
        assert self.server.ranged.wait(timeout=20), "the seek made no range request"

    def close(self):
        self.svc.kill()


def timed_reply(client, rid, timeout):
    start = time.monotonic()
    reply, _ = client.reply_to(rid, timeout=timeout)
    return reply, time.monotonic() - start


def outcome(reply):
    return (reply.get("failure"), reply.get("error"))


def cut_short(session, how):
    """B stops or takes over (and C asks for the state), or SIGTERM ends the
    service, while A's command waits for the slow server: each is answered
    promptly. False when the service is gone (SIGTERM)."""
    if how == "SIGTERM":
        start = time.monotonic()
        status, err, _ = session.svc.stop(signal.SIGTERM, timeout=60)
        took = time.monotonic() - start
        assert status == 0, err
        assert took < PROMPT, f"SIGTERM took {took:.1f} s"
        return False
    if how == "stop":
        session.send(session.b, 7, "stop", sessionID="s1")
    else:
        session.send(session.b, 7, "load", load=load_member([session.server.url("short.flac")], session="s2",
                                                            items=[{"title": "short", "duration": 3}]))
    session.send(session.c, 8, "state")
    reply, took = timed_reply(session.b, 7, timeout=60)
    assert "failure" not in reply, reply
    assert took < PROMPT, f"the {how} was answered after {took:.1f} s"
    state, took_state = timed_reply(session.c, 8, timeout=60)
    assert "failure" not in state, state
    assert took_state < PROMPT, f"the state was answered after {took_state:.1f} s"
    return True


@pytest.mark.parametrize("how", ["stop", "take-over", "SIGTERM"])
def test_stop_take_over_and_sigterm_cut_a_slow_far_seek_short(tmp_path, server, how):
    session = Session(tmp_path, server)
    try:
        session.seek_far_while_playing(SLOW)
        if not cut_short(session, how):
            return
        seek, _ = session.a.reply_to(99, timeout=10)
        assert outcome(seek) == ("malformed", "the seek was cancelled"), seek
        if how == "take-over":
            # The new session plays its track.
            session.b.wait_for(lambda m: (m.get("state") or m.get("progress") or {}).get("sessionID") == "s2"
                               and (m.get("state") or m.get("progress"))["position"] > 0.3, timeout=20)
        assert session.svc.output_lines()
    finally:
        session.close()


def load_far(session, client, rid):
    session.send(client, rid, "load", load=load_member([session.server.url("long.flac")], position=FAR,
                                                       items=[{"title": "long", "duration": LONG}]))


@pytest.mark.parametrize("how", ["stop", "take-over", "SIGTERM"])
def test_a_load_with_a_start_position_is_cut_short_at_once(tmp_path, server, how):
    session = Session(tmp_path, server)
    try:
        server.range_delay = SLOW
        # Cut short while its start seek waits for the server.
        load_far(session, session.a, 5)
        assert server.ranged.wait(timeout=20), "the start seek made no range request"
        if not cut_short(session, how):
            return
        load, _ = session.a.reply_to(5, timeout=10)
        assert outcome(load) == ("malformed", "the load was cancelled"), load
        if how == "stop":
            assert session.state()["sessionID"] is None
        else:
            # The session the cut load had installed is taken over, and the
            # new one plays its track.
            session.a.wait_for(lambda m: m.get("event") == "takenOver" and m["sessionID"] == "s1", timeout=10)
            session.b.wait_for(lambda m: (m.get("state") or m.get("progress") or {}).get("sessionID") == "s2"
                               and (m.get("state") or m.get("progress"))["position"] > 0.3, timeout=20)
    finally:
        session.close()


def test_a_load_with_a_start_position_is_bounded_by_its_limit(tmp_path, server):
    session = Session(tmp_path, server)
    try:
        # Left alone, the seek that cannot finish in time ends with the
        # load's own limit of 15 s.
        server.range_delay = SLOW
        start = time.monotonic()
        load_far(session, session.a, 6)
        load, _ = session.a.reply_to(6, timeout=120)
        took = time.monotonic() - start
        assert outcome(load) == ("sourceUnavailable", "The receiver could not play this source."), load
        assert took < 15 + PROMPT, f"the load was answered after {took:.1f} s"
        assert session.state()["sessionID"] is None
    finally:
        session.close()


@pytest.mark.parametrize("during", ["seek", "positioned load"])
@pytest.mark.parametrize("refused", ["stale stop", "invalid load"])
def test_a_refused_command_leaves_another_controllers_seek_alone(tmp_path, server, refused, during):
    session = Session(tmp_path, server)
    try:
        # Slow enough to be overtaken, quick enough to land within the
        # seek's own limit, or the load's.
        if during == "seek":
            session.seek_far_while_playing(0.5)
        else:
            server.range_delay = 0.5
            load_far(session, session.a, 99)
            assert server.ranged.wait(timeout=20), "the start seek made no range request"
        if refused == "stale stop":
            session.send(session.b, 7, "stop", sessionID="s0")
            want = ("sessionEnded", "The playback session is no longer active.")
        else:
            session.send(session.b, 7, "load", load=load_member([server.url("short.flac")], session="s2", items=[]))
            want = ("malformed", "The playback queue is invalid.")
        reply, before = session.a.reply_to(99, timeout=60)
        assert "failure" not in reply, reply
        if during == "seek":
            assert [m for m in before if m.get("event") == "seeked"] == [
                {"version": 5, "sessionID": "s1", "event": "seeked", "position": FAR}], before
        reply, _ = session.b.reply_to(7, timeout=30)
        assert outcome(reply) == want, reply
        s = session.state(session.c)
        assert (s["sessionID"], s["status"]) == ("s1", "playing"), s
        assert s["position"] >= FAR, s
    finally:
        session.close()


def test_a_seek_that_outlasts_its_limit_is_announced_when_it_lands(tmp_path, server):
    session = Session(tmp_path, server)
    try:
        # The seek needs a dozen range requests: with each one late by 2 s it
        # outlasts its limit of 15 s.
        session.seek_far_while_playing(2.0)
        seek, _ = session.a.reply_to(99, timeout=60)
        assert outcome(seek) == ("malformed", "the seek did not finish in time"), seek
        # The seek is still under way, and the state says that nothing plays.
        assert session.state()["buffering"] is True
        landed = session.b.wait_for(lambda m: m.get("event") == "seeked", timeout=90)
        assert landed == {"version": 5, "sessionID": "s1", "event": "seeked", "position": FAR}, landed
        s = session.state()
        assert s["position"] >= FAR and s["buffering"] is False, s
    finally:
        session.close()


def test_a_seek_in_the_last_moments_that_outlasts_its_limit_is_announced_when_it_lands(tmp_path, server):
    session = Session(tmp_path, server)
    try:
        # Paused in the long FLAC's last moments, with the short one written
        # behind it (gapless) but not heard: a seek then opens the long one
        # again and searches it there, which outlasts the limit of 15 s.
        load = load_member([server.url("long.flac"), server.url("short.flac")], position=LONG - 3,
                           gaplessPlayback=True, items=[{"title": "long", "duration": LONG},
                                                        {"title": "short", "duration": 3.0}])
        reply, _ = session.a.request("load", load=load)
        assert "failure" not in reply, reply
        session.wait_playing_at(LONG - 2.5)
        reply, _ = session.a.request("seek", sessionID="s1", position=LONG - 0.3)
        assert "failure" not in reply, reply
        deadline = time.monotonic() + 10
        while session.state()["position"] < LONG - 0.17:
            assert time.monotonic() < deadline
        reply, _ = session.a.request("pause", sessionID="s1")
        s = reply["state"]
        assert (s["currentIndex"], s["status"]) == (0, "paused") and s["position"] < LONG, s
        server.range_delay = 2.0
        server.ranged.clear()
        session.send(session.a, 99, "seek", sessionID="s1", position=FAR)
        seek, _ = session.a.reply_to(99, timeout=60)
        assert outcome(seek) == ("malformed", "the seek did not finish in time"), seek
        landed = session.b.wait_for(lambda m: m.get("event") == "seeked" and m["position"] == FAR, timeout=90)
        assert landed == {"version": 5, "sessionID": "s1", "event": "seeked", "position": FAR}, landed
        s = session.state()
        assert (s["currentIndex"], s["status"], s["buffering"]) == (0, "paused", False) and s["position"] >= FAR, s
    finally:
        session.close()


@pytest.mark.parametrize("name, target", [("long.flac", FAR), ("long.wav", WAV_FAR)],
                         ids=["the seek reads", "only the reads after it"])
def test_a_seek_whose_requests_fail_never_shows_playing_over_silence(tmp_path, server, name, target):
    session = Session(tmp_path, server)
    try:
        duration = LONG if name.endswith(".flac") else WAV_SECONDS
        assert "failure" not in session.load(name, duration)
        before = session.wait_playing_at(1.0)["position"]
        # Transient failures: the program retries them for a while.
        server.range_status = 500
        since = len(session.b.pushed)
        session.send(session.a, 99, "seek", sessionID="s1", position=target)
        # While the source retries, the state says so.
        waiting = session.b.wait_for(lambda m: (m.get("state") or {}).get("buffering") is True, timeout=10,
                                     since=since)
        size = session.recording.stat().st_size
        failed = session.b.wait_for(lambda m: (m.get("state") or {}).get("error") is not None, timeout=60,
                                    since=since)
        after = session.b.pushed[session.b.pushed.index(waiting):session.b.pushed.index(failed)]
        assert not [m for m in after if m.get("state") and m["state"]["status"] == "playing"
                    and not m["state"]["buffering"]], after
        assert session.recording.stat().st_size == size, "audio was written while the state waited"
        s = failed["state"]
        assert (s["status"], s["error"], s["buffering"]) == ("paused", EARLY, False), s
        if name.endswith(".wav"):
            # The seek itself landed; nothing was heard after it.
            assert s["position"] == pytest.approx(target, abs=0.01), s
        else:
            # It never left the place where it was heard.
            assert before <= s["position"] < before + 1.0, (before, s)
        session.a.reply_to(99, timeout=30)
    finally:
        session.close()


@pytest.mark.parametrize("device", ["file", "FIFO"])
def test_after_a_failed_seek_the_position_is_the_one_heard(tmp_path, server, files, device):
    """Paused, the output holds audio that was written and not heard; a
    seek whose requests fail for good throws that away. The position shown
    then is where the heard audio ends, and a retry goes on from there."""
    reader = None
    env = None
    fifo_device = None
    if device == "FIFO":
        env, fifo = fifo_home(tmp_path / "home")
        reader = FifoReader(fifo, keep=True, speed=1)
        fifo_device = f"system/{FIFO_DEVICE}"
    session = Session(tmp_path, server, device=fifo_device, env=env)
    try:
        assert "failure" not in session.load()
        session.wait_playing_at(1.0)
        paused, _ = session.a.request("pause", sessionID="s1")
        assert paused["state"]["status"] == "paused", paused
        if reader is not None:
            # The device plays out what it took, then stops.
            last, still = reader.read, time.monotonic()
            while time.monotonic() - still < 1.0:
                time.sleep(0.05)
                if reader.read != last:
                    last, still = reader.read, time.monotonic()
        heard_before = session.state()["position"]
        server.range_status = 404
        seek, _ = session.a.request("seek", sessionID="s1", position=FAR)
        assert seek.get("failure") == "malformed", seek
        s = session.b.wait_for(lambda m: (m.get("state") or {}).get("error") is not None, timeout=30)["state"]
        assert (s["status"], s["error"]) == ("paused", EARLY), s
        assert s["position"] == pytest.approx(heard_before, abs=0.005), (heard_before, s)
        if reader is not None:
            assert reader.closed.wait(timeout=10), "the device was not let go"
            heard = len(sounding(reader.data)) // FRAME
            assert round(s["position"] * RATE) == heard, (s, heard)
        else:
            written = session.recording.stat().st_size // FRAME
            assert written > round(s["position"] * RATE), "the file recorded less than was shown heard"

        # The retry plays on from there: on the device, one unbroken run.
        server.range_status = None
        start = len(session.b.pushed)
        reply, _ = session.a.request("play", sessionID="s1")
        assert "failure" not in reply, reply
        session.b.wait_for(lambda m: (m.get("progress") or m.get("state") or {}).get("position", 0)
                           >= s["position"] + 0.5, since=start, timeout=30)
        reply, _ = session.a.request("stop", sessionID="s1")
        assert "failure" not in reply, reply
        pcm = files[1]
        if reader is not None:
            assert reader.closed.wait(timeout=10), "the device was not let go"
            played = pieces(sounding(reader.data), [pcm])
            assert len(played) == 1 and played[0][:2] == (0, 0), played
        else:
            played = pieces(session.recording.read_bytes(), [pcm])
            assert played[0][:2] == (0, round(s["position"] * RATE)), played
    finally:
        session.close()
        if reader is not None:
            reader.close()
