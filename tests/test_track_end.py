"""Track ends through the real program: the queue playing on, repeat modes
at its end, and streams that break off early, served by a server of the
tests' own that cuts them short."""
import subprocess

import pytest

from playback_support import (Client, CuttingServer, PlayingService, load_member, media,  # noqa: F401
                              seeded_pcm, state_is, write_track)

pytestmark = pytest.mark.timeout(120)

EARLY = "Playback ended before this track finished. Press Play to retry."
RATE = 8000


@pytest.fixture
def short_tracks(media):
    urls = []
    for i in range(2):
        write_track(media.root / f"s{i}.flac", seeded_pcm(1.0, rate=RATE, channels=1, seed=20 + i),
                    rate=RATE, channels=1)
        urls.append(media.url(f"s{i}.flac"))
    return urls


@pytest.fixture
def cutting(tmp_path):
    root = tmp_path / "cut"
    root.mkdir()
    write_track(root / "cut.flac", seeded_pcm(5.0, seed=30))
    write_track(root / "next.flac", seeded_pcm(5.0, seed=31))
    server = CuttingServer(root)
    # The stream breaks off at about 1.5 s.
    server.cut_at = int((root / "cut.flac").stat().st_size * 0.3)
    yield server
    server.close()


def items(*durations):
    return [{"title": f"t{i}", "duration": d} for i, d in enumerate(durations)]


def ended_session(m):
    return m.get("state") is not None and m["state"]["sessionID"] is None


def test_queue_plays_on_and_finishes(tmp_path, short_tracks):
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        reply, _ = c.request("load", load=load_member(short_tracks, items=items(1, 1)))
        assert reply["state"]["currentIndex"] == 0
        loaded = len(c.pushed)
        c.wait_for(state_is(currentIndex=1, status="playing"), timeout=30, since=loaded)
        c.wait_for(ended_session, timeout=30, since=loaded)
        # The last state of the session: the end of its last item.
        ends = [m["state"] for m in c.pushed if m.get("state", {}).get("sessionID") == "s1"]
        assert ends[-1]["ended"] and ends[-1]["error"] is None and ends[-1]["currentIndex"] == 1
        assert "The queue finished." in svc.output_lines()
    finally:
        svc.kill()


@pytest.mark.parametrize("mode,count", [("all", 2), ("one", 1)])
def test_repeat_modes_at_the_end_of_the_queue(tmp_path, short_tracks, mode, count):
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        c.request("load", load=load_member(short_tracks[:count], items=items(*[1] * count), repeatMode=mode))
        loaded = len(c.pushed)
        last = count - 1
        # The last item ends; the queue starts over (all) or the item repeats
        # (one): it loads again and plays from the start.
        end = c.wait_for(lambda m: m.get("state", {}).get("currentIndex") == last and m["state"]["ended"],
                         timeout=30)
        c.wait_for(state_is(status="playing", currentIndex=0, ended=False), timeout=30,
                   since=c.pushed.index(end) + 1)
        assert not [m for m in c.pushed[loaded:] if ended_session(m)]
        reply, _ = c.request("stop", sessionID="s1")
        assert "failure" not in reply
    finally:
        svc.kill()


def test_stream_cut_short_pauses_and_play_retries_there(tmp_path, cutting):
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        c.request("load", load=load_member([cutting.url("cut.flac"), cutting.url("next.flac")], items=items(5, 5)))
        paused = c.wait_for(state_is(status="paused", error=EARLY), timeout=30)
        s = paused["state"]
        assert s["currentIndex"] == 0 and s["ended"] is False and 0 < s["position"] <= 1.6, s
        # The controller's play takes up the track where it broke off.
        cutting.cut_at = None
        reply, _ = c.request("play", sessionID="s1")
        assert "failure" not in reply, reply
        assert reply["state"]["status"] == "playing" and reply["state"]["error"] is None
        assert reply["state"]["position"] >= s["position"] - 0.1
        c.wait_for(lambda m: m.get("progress", {}).get("position", 0) > s["position"] + 0.5)
        lines = svc.output_lines()
        early = f"The stream ended early at 0:{int(s['position']):02d}; waiting for Play."
        assert early in lines
    finally:
        svc.kill()


def decodable_seconds(data, rate=44100, channels=2):
    """The audio that Debian's ffmpeg decodes from these bytes of a FLAC
    file: all that a receiver can play of a stream cut off there."""
    proc = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-f", "flac", "-i", "pipe:0",
                           "-f", "s16le", "-ac", str(channels), "-ar", str(rate), "pipe:1"],
                          input=data, capture_output=True, timeout=60)
    return len(proc.stdout) / (2 * channels) / rate


def test_cut_stream_ends_where_its_audio_ends(tmp_path, cutting):
    # The bytes before the cut hold well over a second of audio; the
    # speaker plays all of it, and the early end is shown there.
    whole = decodable_seconds((cutting.root / "cut.flac").read_bytes()[:cutting.cut_at])
    assert whole > 1
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        c.request("load", load=load_member([cutting.url("cut.flac")], items=items(5)))
        paused = c.wait_for(state_is(status="paused", error=EARLY), timeout=30)
        # Within one FLAC block (4,608 frames) of the decodable end.
        assert abs(paused["state"]["position"] - whole) < 0.11, (paused["state"]["position"], whole)
    finally:
        svc.kill()


def test_failed_retry_keeps_the_session_paused(tmp_path, cutting):
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        c.request("load", load=load_member([cutting.url("cut.flac")], items=items(5)))
        paused = c.wait_for(state_is(status="paused", error=EARLY), timeout=30)
        (cutting.root / "cut.flac").rename(cutting.root / "gone.flac")
        reply, _ = c.request("play", sessionID="s1")
        assert (reply["failure"], reply["error"]) == ("sourceUnavailable", "The receiver could not retry this stream.")
        reply, _ = c.request("state")
        s = reply["state"]
        assert (s["sessionID"], s["status"], s["error"]) == ("s1", "paused", "The receiver could not retry this stream.")
        assert s["position"] == paused["state"]["position"]
    finally:
        svc.kill()


def test_premature_crossing_stays_on_the_broken_track(tmp_path, media):
    # A file that simply ends at 30 %: its stream ends cleanly, long before
    # the five seconds its header and the queue declare.
    write_track(media.root / "whole.flac", seeded_pcm(5.0, seed=60))
    whole = (media.root / "whole.flac").read_bytes()
    (media.root / "short.flac").write_bytes(whole[:int(len(whole) * 0.3)])
    write_track(media.root / "next.flac", seeded_pcm(5.0, seed=61))
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        c.request("load", load=load_member([media.url("short.flac"), media.url("next.flac")], items=items(5, 5),
                                           gaplessPlayback=True))
        paused = c.wait_for(state_is(status="paused", error=EARLY), timeout=30)
        assert paused["state"]["currentIndex"] == 0 and 0 < paused["state"]["position"] < 2
        # The engine is halted there: nothing plays on into the next item.
        reply, _ = c.request("state")
        assert (reply["state"]["status"], reply["state"]["currentIndex"]) == ("paused", 0)
        reply, _ = c.request("next", sessionID="s1")
        s = reply["state"]
        assert (s["currentIndex"], s["error"], s["status"]) == (1, None, "paused"), s
        assert any(l.startswith("The stream ended early at 0:0") for l in svc.output_lines())
    finally:
        svc.kill()
