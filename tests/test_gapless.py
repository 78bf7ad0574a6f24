"""A whole queue through the real program into a "file:" recording: queued
tracks join sample-exact, gapless or not, and across a change of format,
while every controller follows the current item."""
import json
import time

import pytest

from playback_support import (Client, CuttingServer, PlayingService, load_member, media, pieces,  # noqa: F401
                              seeded_pcm, write_track)

pytestmark = pytest.mark.timeout(120)


def play_queue(tmp_path, media, tracks, **load):
    """Loads the tracks (seconds, rate, channels) as one queue, waits for the
    end of the session and gives the recording, the controller's lines and
    the service's output."""
    urls, pcms = [], []
    for i, (seconds, rate, channels) in enumerate(tracks):
        pcm = seeded_pcm(seconds, rate=rate, channels=channels, seed=50 + i)
        write_track(media.root / f"g{i}.flac", pcm, rate=rate, channels=channels)
        urls.append(media.url(f"g{i}.flac"))
        pcms.append(pcm)
    recording = tmp_path / "rec.pcm"
    svc = PlayingService(tmp_path, device=f"file:{recording}")
    try:
        c = Client(svc.port)
        items = [{"title": f"g{i}", "duration": t[0]} for i, t in enumerate(tracks)]
        reply, _ = c.request("load", load=load_member(urls, items=items, **load))
        assert "failure" not in reply, reply
        loaded = len(c.pushed)
        c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, timeout=60,
                   since=loaded)
        return recording.read_bytes(), pcms, c.pushed[loaded:], svc.output_lines()
    finally:
        svc.kill()


def indexes_shown(lines):
    """The current indexes the controller was shown, in order, repeats dropped."""
    seen = []
    for m in lines:
        body = m.get("state") or m.get("progress")
        if body and body["sessionID"] == "s1" and (not seen or seen[-1] != body["currentIndex"]):
            seen.append(body["currentIndex"])
    return seen


# Lengths that are no whole number of 20 ms chunks or decoder blocks.
THREE = [(1.2345, 44100, 2), (0.7771, 44100, 2), (1.0503, 44100, 2)]


@pytest.mark.parametrize("gapless", [True, False])
def test_three_tracks_join_sample_exact(tmp_path, media, gapless):
    recording, pcms, lines, out = play_queue(tmp_path, media, THREE, gaplessPlayback=gapless)
    assert len(recording) == sum(map(len, pcms))
    assert recording == b"".join(pcms)
    assert indexes_shown(lines) == [0, 1, 2]
    assert "The queue finished." in out


def test_format_change_between_tracks(tmp_path, media):
    recording, pcms, lines, out = play_queue(tmp_path, media, [(1.1, 44100, 2), (0.9, 48000, 1)],
                                             gaplessPlayback=True)
    assert recording == pcms[0] + pcms[1]
    assert indexes_shown(lines) == [0, 1]
    # The position starts again with the second track: within its 0.9 s,
    # however late a loaded machine sent the first report of it, never
    # counting the first track's 1.1 s.
    second = [m for m in lines if (m.get("state") or m.get("progress") or {}).get("currentIndex") == 1]
    first = (second[0].get("state") or second[0].get("progress"))["position"]
    assert first < 0.9


class TailSession:
    """A queue of seeded tracks (seconds each, 44.1 kHz stereo) playing into
    a "file:" recording, with one controller."""

    def __init__(self, tmp_path, media, seconds, **load):
        self.urls, self.pcms, self.items = [], [], []
        for i, length in enumerate(seconds):
            pcm = seeded_pcm(length, seed=70 + i)
            write_track(media.root / f"e{i}.flac", pcm)
            self.urls.append(media.url(f"e{i}.flac"))
            self.pcms.append(pcm)
            self.items.append({"title": f"e{i}", "duration": length})
        self.recording = tmp_path / "rec.pcm"
        self.svc = PlayingService(tmp_path, device=f"file:{self.recording}")
        self.c = Client(self.svc.port)
        # The last `spare` tracks are made but not queued.
        n = len(seconds) - load.pop("spare", 0)
        reply, _ = self.c.request("load", load=load_member(self.urls[:n], items=self.items[:n], **load))
        assert "failure" not in reply, reply
        self.loaded = len(self.c.pushed)

    def into_the_tail(self, duration, before_end=0.25):
        """Seeks the playing item to `before_end` seconds before its end and
        waits until playback is heard past that point: the output then holds
        the item's last moments and, gapless, the start of the next one."""
        target = duration - before_end
        reply, _ = self.c.request("seek", sessionID="s1", position=target)
        assert "failure" not in reply, reply
        deadline = time.monotonic() + 10
        while True:
            reply, _ = self.c.request("state")
            s = reply["state"]
            if s["position"] >= target + 0.02:
                assert s["currentIndex"] == 0 and s["position"] < duration - 0.1, s
                return s
            assert time.monotonic() < deadline, s

    def paused_in_the_tail(self, duration, before_end=0.17):
        """Seeks the playing item close to its end and pauses it once it is
        heard within `before_end` seconds of that end, less than the
        output's least lead: the output then holds the item's last moments
        and, gapless, the start of the next one, written but not heard. The
        first half of the item plays first: the next one is opened ahead
        meanwhile, even from a slow server."""
        self.c.wait_for(lambda m: (m.get("progress") or {}).get("position", 0) >= duration / 2, since=self.loaded)
        reply, _ = self.c.request("seek", sessionID="s1", position=duration - 0.3)
        assert "failure" not in reply, reply
        deadline = time.monotonic() + 10
        while True:
            reply, _ = self.c.request("state")
            if reply["state"]["position"] >= duration - before_end:
                break
            assert time.monotonic() < deadline, reply["state"]
        reply, _ = self.c.request("pause", sessionID="s1")
        s = reply["state"]
        assert (s["currentIndex"], s["status"]) == (0, "paused") and s["position"] < duration, s

    def edit(self, order):
        """Replaces the queue by the made tracks at the indexes in `order`,
        the playing item first."""
        reply, _ = self.c.request("queue", sessionID="s1", queueUpdate={
            "expectedIndex": 0, "currentIndex": 0, "queue": [self.items[i] for i in order],
            "streamURLs": [self.urls[i] for i in order]})
        assert "failure" not in reply, reply

    def played(self):
        """Waits for the end of the session; the recording's pieces and the
        controller's lines."""
        self.c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, timeout=60,
                        since=self.loaded)
        self.svc.output_lines()
        return pieces(self.recording.read_bytes(), self.pcms), self.c.pushed

    def close(self):
        self.svc.kill()


def frames(pcm):
    return len(pcm) // 4


def taken_back(played, heard_track):
    """The pieces without those written ahead of the heard track and then
    dropped: a piece of another track right before the heard track plays on
    from a point inside it (the output had taken the start of the next track
    when a seek or an edit sent it back)."""
    out = []
    for i, piece in enumerate(played):
        nxt = played[i + 1] if i + 1 < len(played) else None
        if piece[0] != heard_track and piece[1] == 0 and nxt and nxt[0] == heard_track and nxt[1] > 0:
            continue
        out.append(piece)
    return out


@pytest.mark.parametrize("gapless", [True, False])
@pytest.mark.parametrize("queued", [True, False], ids=["next item queued", "end of the queue"])
def test_seek_in_the_last_moments_acts_on_the_heard_track(tmp_path, media, gapless, queued):
    tail = TailSession(tmp_path, media, [2.0, 1.5] if queued else [2.0], gaplessPlayback=gapless)
    try:
        tail.into_the_tail(2.0)
        reply, before = tail.c.request("seek", sessionID="s1", position=1.0)
        assert "failure" not in reply, reply
        assert (reply["state"]["currentIndex"], reply["state"]["position"]) == (0, 1.0), reply["state"]
        assert [m["position"] for m in before if m.get("event") == "seeked"] == [1.0]
        played, lines = tail.played()
    finally:
        tail.close()
    a = frames(tail.pcms[0])
    want = [(0, 44100, a)] + ([(1, 0, frames(tail.pcms[1]))] if queued else [])
    assert taken_back(played, 0)[-len(want):] == want, played
    assert indexes_shown(lines) == ([0, 1] if queued else [0])


EDITS = {
    # the queue after the edit, as indexes into the three tracks made
    "the next item removed": [0, 2],
    "an item inserted": [0, 2, 1],
}


@pytest.mark.parametrize("gapless", [True, False])
@pytest.mark.parametrize("edit", EDITS)
def test_queue_edit_in_the_last_moments_decides_what_follows(tmp_path, media, gapless, edit):
    # A, B queued; C is the track an edit brings in.
    tail = TailSession(tmp_path, media, [2.0, 1.0, 0.8], gaplessPlayback=gapless, spare=1)
    order = EDITS[edit]
    try:
        tail.into_the_tail(2.0)
        tail.edit(order)
        played, lines = tail.played()
    finally:
        tail.close()
    assert_plays_as_edited(tail, played, lines, order)


def assert_plays_as_edited(tail, played, lines, order):
    """A to its end (after whatever was taken back), then exactly the tracks
    of the last edit, each whole; and every line names the item heard."""
    kept = taken_back(played, 0)
    assert kept[-len(order):][1:] == [(i, 0, frames(tail.pcms[i])) for i in order[1:]], played
    assert kept[-len(order)][0] == 0 and kept[-len(order)][2] == frames(tail.pcms[0]), played
    assert indexes_shown(lines) == list(range(len(order)))
    # The title at the index shown.
    for m in lines:
        s = m.get("state")
        if s and s["sessionID"] == "s1" and s["currentIndex"] > 0:
            assert s["queue"][s["currentIndex"]]["title"] == tail.items[order[s["currentIndex"]]]["title"], s


@pytest.fixture
def slow_server(tmp_path):
    server = CuttingServer(tmp_path / "slow")
    yield server
    server.close()


def edit_twice_during_a_held_reopen(client, edit, server, heard, first, second):
    """While playback is paused in the last moments of the heard track (the
    path `heard` on `server`), `edit` makes the queue `first`, which takes
    back the track written ahead and so opens the heard one again; while the
    server holds that opening, `second`; then the server answers and
    playback goes on."""
    server.hold.add(heard)
    edit(first)
    assert server.holding.wait(timeout=20), "the heard track was not opened again"
    edit(second)
    server.release.set()
    reply, _ = client.request("play", sessionID="s1")
    assert "failure" not in reply, reply


def test_queue_edit_while_the_heard_track_reopens_is_kept(tmp_path, slow_server):
    """An edit that takes back the track written ahead opens the heard one
    again; a second edit made while that opening waits on a slow server is
    the one that plays."""
    # A, B, C, D queued; E is the track the second edit brings in.
    tail = TailSession(tmp_path, slow_server, [2.0, 1.0, 0.8, 0.6, 0.5], gaplessPlayback=True, spare=1)
    try:
        tail.paused_in_the_tail(2.0)
        edit_twice_during_a_held_reopen(tail.c, tail.edit, slow_server, "/e0.flac", [0, 2, 3], [0, 4, 2, 3])
        played, lines = tail.played()
    finally:
        slow_server.release.set()
        tail.close()
    assert_plays_as_edited(tail, played, lines, [0, 4, 2, 3])


@pytest.mark.parametrize("method", ["stop", "load"])
def test_stop_or_load_cuts_short_a_seek_that_waits_for_a_slow_reopen(tmp_path, slow_server, method):
    """A seek in the tail opens the heard track again over a server that
    keeps it waiting; a second controller's stop, or its load of another
    queue, ends that seek and is answered while the server still holds the
    opening."""
    tail = TailSession(tmp_path, slow_server, [2.0, 1.0], gaplessPlayback=True)
    other = Client(tail.svc.port)
    try:
        tail.paused_in_the_tail(2.0)
        slow_server.hold.add("/e0.flac")
        tail.c.conn.send(json.dumps({"version": 5, "id": 99, "method": "seek", "sessionID": "s1",
                                     "position": 1.0}) + "\n")
        assert slow_server.holding.wait(timeout=20), "A was not opened again"
        if method == "stop":
            reply, _ = other.request("stop", sessionID="s1")
        else:
            reply, _ = other.request("load", load=load_member([tail.urls[1]], session="s2", items=[tail.items[1]]))
        assert "failure" not in reply, reply
        # The seek gave way: it did not run into its own time limit first.
        seek, _ = tail.c.reply_to(99)
        assert (seek.get("failure"), seek.get("error")) == ("malformed", "the seek was cancelled"), seek
        assert not slow_server.release.is_set()
        if method == "load":
            other.wait_for(lambda m: (m.get("progress") or {}).get("sessionID") == "s2")
        else:
            other.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None)
        slow_server.release.set()
        tail.svc.output_lines()
    finally:
        slow_server.release.set()
        tail.close()


@pytest.mark.parametrize("gapless", [True, False])
def test_repeat_one_in_the_last_moments_repeats_the_heard_track(tmp_path, media, gapless):
    tail = TailSession(tmp_path, media, [2.0, 1.0], gaplessPlayback=gapless)
    try:
        tail.into_the_tail(2.0)
        since = len(tail.c.pushed)
        reply, _ = tail.c.request("repeatMode", sessionID="s1", repeatMode="one")
        assert "failure" not in reply, reply
        # A starts again; then the queue goes on as before.
        tail.c.wait_for(lambda m: (m.get("state") or m.get("progress") or {}).get("position", 9) < 1.0, since=since)
        reply, _ = tail.c.request("repeatMode", sessionID="s1", repeatMode="off")
        assert "failure" not in reply, reply
        played, lines = tail.played()
    finally:
        tail.close()
    a, b = frames(tail.pcms[0]), frames(tail.pcms[1])
    kept = taken_back(played, 0)
    assert kept[-2:] == [(0, 0, a), (1, 0, b)], played
    assert kept[-3][0] == 0 and kept[-3][2] == a, played
    assert indexes_shown(lines) == [0, 1]
