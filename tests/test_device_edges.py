"""A track's edges on ALSA devices that hold audio of their own, checked frame
by frame on what reached their FIFO: a queue edit in a track's last moments,
a pause, and a card that stalls during one. The file plugin into a FIFO
drained at real-time pace holds what it has not yet written into the FIFO,
and gives that back; the paced test card plays from a buffer of its own that
can be taken back, as a sound card's can; the relaying test plugin behind
ALSA's plug plugin has sent on whatever it took, as a Bluetooth plugin has,
whatever its position says. A device that can give back what it holds keeps
only its next 10 ms, which it may already be fetching."""
import os
import random
import signal
import time

import pytest

from playback_support import Client, PlayingService, load_member, media, pieces, seeded_pcm, write_track  # noqa: F401
from receiver_support import FIFO_DEVICE, PACED_DEVICE, RELAY_DEVICE, FifoReader, fifo_home
from test_device_playback import RATE, as_s16
from test_gapless import edit_twice_during_a_held_reopen, indexes_shown, slow_server  # noqa: F401

pytestmark = pytest.mark.timeout(120)

SILENT_FRAME = bytes(4)

# What a device that gives back what it holds keeps of it: its next 10 ms,
# which it may already be fetching.
FETCHING = RATE // 100


def sounding(device_bytes):
    """The signed 16-bit frames that reached the device, without the silence
    it plays while nothing is written (seeded noise has no silent frame)."""
    pcm = as_s16(device_bytes)
    return b"".join(pcm[i:i + 4] for i in range(0, len(pcm), 4) if pcm[i:i + 4] != SILENT_FRAME)


def frames(pcm):
    return len(pcm) // 4


class DeviceSession:
    """A queue of seeded 48 kHz stereo tracks (seconds each) playing on the
    FIFO device (the paced test card with `card`, its plugin; the relaying
    plugin with `relay` too; `wedge` and `plug` as fifo_home takes them),
    with one controller; the last `spare` tracks are made but not queued.
    `media` serves the tracks: nginx, or a CuttingServer."""

    def __init__(self, tmp_path, media, seconds, spare=0, card=None, relay=False, wedge=None, plug=True, **load):
        self.urls, self.pcms, self.items = [], [], []
        for i, length in enumerate(seconds):
            pcm = seeded_pcm(length, rate=RATE, seed=90 + i)
            write_track(media.root / f"d{i}.flac", pcm, rate=RATE)
            self.urls.append(media.url(f"d{i}.flac"))
            self.pcms.append(pcm)
            self.items.append({"title": f"d{i}", "duration": length})
        env, fifo = fifo_home(tmp_path / "home", card, relay, wedge=wedge, plug=plug)
        # The file plugin plays as fast as it is read; the card keeps its
        # own pace, and its FIFO is read faster so that it never waits.
        self.reader = FifoReader(fifo, keep=True, speed=1 if card is None else 2)
        self.svc = None
        try:
            device = FIFO_DEVICE if card is None else RELAY_DEVICE if relay else PACED_DEVICE
            self.svc = PlayingService(tmp_path, device=f"system/{device}", env=env)
            self.c = Client(self.svc.port)
            n = len(seconds) - spare
            reply, _ = self.c.request("load", load=load_member(self.urls[:n], items=self.items[:n], **load))
            assert "failure" not in reply, reply
            self.loaded = len(self.c.pushed)
        except BaseException:
            self.close()
            raise

    def state(self):
        reply, _ = self.c.request("state")
        return reply["state"]

    def edit_queue(self, order):
        """Makes the queue after the current item the made tracks `order`
        (indexes, the current one first)."""
        reply, _ = self.c.request("queue", sessionID="s1", queueUpdate={
            "expectedIndex": 0, "currentIndex": 0, "queue": [self.items[i] for i in order],
            "streamURLs": [self.urls[i] for i in order]})
        assert "failure" not in reply, reply

    def wait_position(self, at, timeout=20):
        """Polls until the first item is shown at `at` seconds or later."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if s["currentIndex"] == 0 and s["position"] >= at:
                return s
            assert time.monotonic() < deadline, s
            time.sleep(0.005)

    def played(self):
        """Waits for the end of the session and for the device to let the
        FIFO go; the pieces of the tracks that reached it, in order, and the
        controller's lines."""
        self.c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, timeout=60,
                        since=self.loaded)
        assert self.reader.closed.wait(timeout=30), "the device was not closed after the queue's end"
        return pieces(sounding(self.reader.data), self.pcms), self.c.pushed[self.loaded:]

    def edited_at(self, at, order):
        """Edits the queue to `order` (as edit_queue) once the first item is
        shown at `at` seconds; gives what `played` gives, and closes the
        session."""
        try:
            self.wait_position(at)
            self.edit_queue(order)
            return self.played()
        finally:
            self.close()

    def close(self):
        if self.svc is not None:
            self.svc.kill()
        self.reader.close()


EDITS = {
    # the queue after the edit, as indexes into the three tracks made
    "the next item removed": [0],
    "the next item replaced": [0, 2],
}


@pytest.mark.parametrize("card", [False, True], ids=["file plugin", "paced card"])
@pytest.mark.parametrize("before_end", [0.7, 0.15],
                         ids=["next track in the ring only", "next track taken by the device"])
@pytest.mark.parametrize("edit", EDITS)
def test_tail_edit_on_the_device_plays_no_frame_twice(tmp_path, media, edit, before_end, card, request):
    # A, B queued; C is the track an edit brings in. At 0.7 s before A's
    # end the device holds only A; at 0.15 s it has taken B's first frames
    # too. The file plugin gives back what it has not written into its
    # FIFO, the card what it has not played.
    session = DeviceSession(tmp_path, media, [2.5, 1.0, 0.8], spare=1, gaplessPlayback=True,
                            card=request.getfixturevalue("paced_card") if card else None)
    order = EDITS[edit]
    played, lines = session.edited_at(2.5 - before_end, order)
    assert_plays_as_edited(session, played, lines, order, dropped=FETCHING if before_end < 0.5 else 0)


def assert_plays_as_edited(session, played, lines, order, dropped):
    """A whole and once, then the tracks of the last edit (indexes into the
    tracks made, A first), each whole and once, with every line naming the
    item heard; of B, which the edit dropped, at most its first `dropped`
    frames, which the device had taken (or was fetching) as the edit came."""
    assert played[0] == (0, 0, frames(session.pcms[0])), played
    rest = played[1:]
    if rest and rest[0][0] == 1 and 1 not in order:
        assert rest[0][1] == 0 and rest[0][2] <= dropped, played
        rest = rest[1:]
    assert rest == [(i, 0, frames(session.pcms[i])) for i in order[1:]], played
    assert indexes_shown(lines) == list(range(len(order)))


def last_moments(count, seed):
    """Tail edits at random moments of a 2.5 s track's last 0.3 s, the same
    on every run: (the edit, seconds before the end). The device has taken
    the next track's start by then, or is about to."""
    rng = random.Random(seed)
    kinds = list(EDITS)
    return [(kinds[i % len(kinds)], round(rng.uniform(0.1, 0.3), 3)) for i in range(count)]


@pytest.mark.parametrize("device", ["file plugin", "paced card", "relaying plugin"])
@pytest.mark.parametrize("edit,before_end", last_moments(4, seed=50))
def test_tail_edit_in_the_last_moments_plays_only_what_the_device_keeps(tmp_path, media, paced_card, device, edit,
                                                                       before_end):
    # A 2.5 s and B 1 s queued, C an edit brings in. ALSA's own plugins,
    # in front of the card or of the null plugin, give back what they hold
    # but their next 10 ms; the relaying plugin has sent on what it took and
    # gives back nothing, so nothing it took sounds twice.
    session = DeviceSession(tmp_path, media, [2.5, 1.0, 0.8], spare=1, gaplessPlayback=True,
                            card=None if device == "file plugin" else paced_card,
                            relay=device == "relaying plugin")
    order = EDITS[edit]
    played, lines = session.edited_at(2.5 - before_end, order)
    # Of the dropped track, what the device was fetching, or, on the
    # relaying plugin, what it had taken.
    assert_plays_as_edited(session, played, lines, order,
                           dropped=RATE // 2 if device == "relaying plugin" else FETCHING)


def test_later_of_two_edits_during_a_held_reopen_plays_on_the_device(tmp_path, slow_server):
    """Paused in the last moments, the FIFO device gives back what it took
    of the next track. An edit that drops that track opens the heard one
    again; a second edit made while that opening waits on a slow server is
    the one that plays, and no frame of the dropped track sounds but what
    the device was fetching."""
    # A, B, C, D queued; E is the track the second edit brings in.
    session = DeviceSession(tmp_path, slow_server, [2.0, 1.0, 0.8, 0.6, 0.5], spare=1, gaplessPlayback=True)
    try:
        session.wait_position(2.0 - 0.17)
        reply, _ = session.c.request("pause", sessionID="s1")
        s = reply["state"]
        assert (s["currentIndex"], s["status"]) == (0, "paused") and s["position"] < 2.0, s
        edit_twice_during_a_held_reopen(session.c, session.edit_queue, slow_server, "/d0.flac", [0, 2, 3],
                                        [0, 4, 2, 3])
        played, lines = session.played()
    finally:
        slow_server.release.set()
        session.close()
    assert_plays_as_edited(session, played, lines, [0, 4, 2, 3], dropped=FETCHING)


def tail_rounds(count, seed):
    """Tail edits and seeks at random moments, the same on every run: (what,
    seconds before the end of a 2.5 s track, seconds a seek goes forward).
    An edit comes while the next track is written and the device has not
    taken it yet, so that the heard track goes on from what was heard; a
    seek goes forward by twice what the device holds, so that no frame may
    sound twice."""
    rng = random.Random(seed)
    kinds = [*EDITS, "seek"]
    rounds = []
    for i in range(count):
        what = kinds[i % len(kinds)]
        before_end = rng.uniform(0.8, 0.9) if what == "seek" else rng.uniform(0.45, 0.75)
        rounds.append((what, round(before_end, 3), round(rng.uniform(0.6, 0.65), 3)))
    return rounds


@pytest.mark.parametrize("relay", [True, False], ids=["relaying plugin", "paced card"])
@pytest.mark.parametrize("what,before_end,ahead", tail_rounds(4, seed=7))
def test_tail_edits_and_seeks_behind_plug_play_no_frame_twice(tmp_path, media, paced_card, relay, what, before_end,
                                                              ahead):
    # A 2.5 s and B 1 s queued, C an edit brings in. Behind `plug`, the card
    # gives back what it has not played, and the relaying plugin gives back
    # nothing: it sent on what it took, whatever its position says, and
    # taking that back would replay it.
    session = DeviceSession(tmp_path, media, [2.5, 1.0, 0.8], spare=1, gaplessPlayback=True, card=paced_card,
                            relay=relay)
    order = [0, 1] if what == "seek" else EDITS[what]
    try:
        shown = session.wait_position(2.5 - before_end)
        if what == "seek":
            target = round(min(shown["position"] + ahead, 2.45), 3)
            reply, _ = session.c.request("seek", sessionID="s1", position=target)
            assert "failure" not in reply, reply
        else:
            session.edit_queue(order)
        played, lines = session.played()
    finally:
        session.close()
    a = frames(session.pcms[0])
    if what == "seek":
        # What the device held when the seek came, then A from the target on.
        frame = round(target * RATE)
        assert len(played) >= 2 and played[0][:2] == (0, 0) and played[0][2] <= frame, played
        assert played[1] == (0, frame, a), played
        rest = played[2:]
    else:
        assert played[0] == (0, 0, a), played
        rest = played[1:]
    if rest and rest[0][0] == 1 and order[1:2] != [1]:
        # B's start, which the device took before the edit: only where it
        # cannot be taken back, and never more than the device holds.
        assert relay and rest[0][1] == 0 and rest[0][2] <= RATE // 2, played
        rest = rest[1:]
    assert rest == [(i, 0, frames(session.pcms[i])) for i in order[1:]], played
    assert indexes_shown(lines) == list(range(len(order)))


@pytest.mark.parametrize("card", [False, True], ids=["file plugin", "paced card"])
def test_pause_on_the_device_rests_it_and_goes_on_at_the_paused_frame(tmp_path, media, card, request):
    # The card drops what it holds when it is stopped: a rest before it
    # played out would lose frames.
    session = DeviceSession(tmp_path, media, [3.0, 1.0], gaplessPlayback=True,
                            card=request.getfixturevalue("paced_card") if card else None)
    try:
        session.wait_position(1.0)
        reply, _ = session.c.request("pause", sessionID="s1")
        assert reply["state"]["status"] == "paused", reply
        shown = [reply["state"]["position"]]
        # The device plays out what it took, then stops: nothing more
        # reaches the FIFO, not even silence.
        deadline = time.monotonic() + 20
        still_since, last = time.monotonic(), session.reader.read
        while time.monotonic() - still_since < 1.0:
            assert time.monotonic() < deadline, "the paused device never stopped playing"
            time.sleep(0.05)
            shown.append(session.state()["position"])
            if session.reader.read != last:
                still_since, last = time.monotonic(), session.reader.read
        reply, _ = session.c.request("play", sessionID="s1")
        assert reply["state"]["status"] == "playing", reply
        shown.append(reply["state"]["position"])
        session.wait_position(shown[-1] + 0.5)
        shown.append(session.state()["position"])
        played, lines = session.played()
    finally:
        session.close()
    # The position never goes back, not even by the chunk that a write puts
    # in the output a moment before the engine counts it.
    back = [(a, b) for a, b in zip(shown, shown[1:]) if b < a - 1e-9]
    assert not back, (back, shown)
    # Nothing doubled, nothing skipped.
    assert played == [(0, 0, frames(session.pcms[0])), (1, 0, frames(session.pcms[1]))], played
    assert indexes_shown(lines) == [0, 1]


@pytest.mark.parametrize("card", [False, True], ids=["file plugin", "paced card"])
@pytest.mark.parametrize("queued", [[2.5, 1.0], [2.5]], ids=["a next track", "the queue's last track"])
def test_pause_near_a_tracks_end_shows_what_sounds_and_plays_on(tmp_path, media, card, queued, request):
    # A pause 0.2 s before A's end, with the device holding 0.3 s. The card
    # gives back what it holds and stops at the paused frame; the file
    # plugin plays out what it took, into B where B follows. Either way the
    # state shows what sounded last, the session outlives the pause, and
    # play goes on from there.
    session = DeviceSession(tmp_path, media, queued, gaplessPlayback=True,
                            card=request.getfixturevalue("paced_card") if card else None)
    try:
        session.wait_position(2.5 - 0.2)
        reply, _ = session.c.request("pause", sessionID="s1")
        assert reply["state"]["status"] == "paused", reply
        # A long pause: the device has played out what it kept and rests.
        shown = []
        deadline = time.monotonic() + 20
        still_since, last = time.monotonic(), session.reader.read
        while time.monotonic() - still_since < 1.5:
            assert time.monotonic() < deadline, "the paused device never stopped playing"
            time.sleep(0.05)
            shown.append(session.state())
            if session.reader.read != last:
                still_since, last = time.monotonic(), session.reader.read
        heard = pieces(sounding(session.reader.data), session.pcms)[-1]
        s = session.state()
        assert s["sessionID"] == "s1" and s["status"] == "paused", s
        assert s["currentIndex"] == heard[0], (heard, s)
        assert abs(s["position"] - heard[2] / RATE) < 0.05, (heard, s)
        # Never past the end of the item shown.
        beyond = [(x["currentIndex"], x["position"]) for x in shown
                  if x["sessionID"] == "s1" and x["position"] > queued[x["currentIndex"]] + 0.001]
        assert not beyond, beyond
        # Play goes on; where everything played during the pause, the
        # session ends now, and may have by the time the reply is made.
        reply, _ = session.c.request("play", sessionID="s1")
        assert "failure" not in reply, reply
        assert reply["state"]["status"] == "playing" or reply["state"]["ended"], reply
        played, lines = session.played()
    finally:
        session.close()
    assert played == [(i, 0, frames(pcm)) for i, pcm in enumerate(session.pcms)], played
    assert indexes_shown(lines) == list(range(len(queued)))


def test_device_thread_carries_its_role(tmp_path, media):
    session = DeviceSession(tmp_path, media, [2.0])
    try:
        session.wait_position(0.2)
        names = []
        for task in os.listdir(f"/proc/{session.svc.proc.pid}/task"):
            try:
                with open(f"/proc/{session.svc.proc.pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
    finally:
        session.close()
    # The device was opened by the controller's reader, whose name it
    # would otherwise carry.
    assert "out-device" in names, names
    assert names.count("ctl-read") == 1, names


ENGINE_REASON = "The speaker's audio engine stopped. Start playback again."


@pytest.mark.parametrize("plug", [True, False], ids=["plughw", "hw"])
def test_card_that_stalls_during_a_pause_is_reported_after_play(tmp_path, media, paced_card, plug):
    """A pause takes back what the card held and puts it in the output's
    ring beside what was written. The card then stalls, as a USB card's
    stream may: after play it takes nothing. The output fails as a card
    that stalls while playing does, every command is answered meanwhile,
    and a terminate signal ends the service."""
    wedge = tmp_path / "card.wedge"
    session = DeviceSession(tmp_path, media, [8.0], card=paced_card, wedge=wedge, plug=plug)
    try:
        session.wait_position(1.0)
        reply, _ = session.c.request("pause", sessionID="s1")
        assert reply["state"]["status"] == "paused", reply
        wedge.touch()
        # The card has stopped: nothing more reaches its FIFO, not even
        # the silence it played.
        deadline = time.monotonic() + 20
        still_since, last = time.monotonic(), session.reader.read
        while time.monotonic() - still_since < 0.5:
            assert time.monotonic() < deadline, "the card never stalled"
            time.sleep(0.05)
            if session.reader.read != last:
                still_since, last = time.monotonic(), session.reader.read
        reply, _ = session.c.request("play", sessionID="s1")
        assert reply["state"]["status"] == "playing", reply
        # Answered while the engine's writer waits on the card (or, once
        # the output failed, refused at once).
        for method in ("pause", "play", "state"):
            session.c.request(method, timeout=20, sessionID="s1")
        failed = session.svc.wait_line(lambda line: line.startswith("The audio output failed: "), timeout=30)
        assert failed == "The audio output failed: the system audio output stopped playing", session.svc.lines
        session.c.wait_for(lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON, timeout=20,
                           since=session.loaded)
        reply, _ = session.c.request("state", timeout=20)
        assert "failure" not in reply, reply
        status, err, _ = session.svc.stop(signal.SIGTERM)
        assert status == 0, err
    finally:
        wedge.unlink(missing_ok=True)
        session.close()
