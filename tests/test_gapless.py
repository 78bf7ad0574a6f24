"""A whole queue through the real program into a "file:" recording: queued
tracks join sample-exact, gapless or not, and across a change of format,
while every controller follows the current item."""
import pytest

from playback_support import Client, PlayingService, load_member, media, seeded_pcm, write_track  # noqa: F401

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
