"""A whole queue through the real program into a "file:" recording: queued
tracks join sample-exact, gapless or not, and across a change of format,
while every controller follows the current item."""
import time

import pytest

from playback_support import (Client, PlayingService, load_member, media, pieces, seeded_pcm,  # noqa: F401
                              write_track)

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
    # The position starts again with the second track.
    second = [m for m in lines if (m.get("state") or m.get("progress") or {}).get("currentIndex") == 1]
    first = (second[0].get("state") or second[0].get("progress"))["position"]
    assert first < 0.5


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
        reply, _ = tail.c.request("queue", sessionID="s1", queueUpdate={
            "expectedIndex": 0, "currentIndex": 0, "queue": [tail.items[i] for i in order],
            "streamURLs": [tail.urls[i] for i in order]})
        assert "failure" not in reply, reply
        played, lines = tail.played()
    finally:
        tail.close()
    kept = taken_back(played, 0)
    # A to its end, then exactly what the edit queued, each whole.
    assert kept[-len(order):][1:] == [(i, 0, frames(tail.pcms[i])) for i in order[1:]], played
    assert kept[-len(order)][0] == 0 and kept[-len(order)][2] == frames(tail.pcms[0]), played
    assert indexes_shown(lines) == list(range(len(order)))
    # Every line names the item heard: the title at the index shown.
    for m in lines:
        s = m.get("state")
        if s and s["sessionID"] == "s1" and s["currentIndex"] > 0:
            assert s["queue"][s["currentIndex"]]["title"] == tail.items[order[s["currentIndex"]]]["title"], s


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
