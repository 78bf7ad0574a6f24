"""Loading a queue into the real program: playing it through nginx into a
"file:" recording, the refusals, take-overs and failed loads."""
import json

import pytest

from playback_support import (Client, CuttingServer, PlayingService, load_member, media, seeded_pcm,  # noqa: F401
                              state_is, write_track)

pytestmark = pytest.mark.timeout(120)

OPEN_SENTENCE = "The receiver could not play this source."


@pytest.fixture
def track(media):
    """A two-second seeded FLAC track and its samples."""
    pcm = seeded_pcm(2.0, seed=7)
    write_track(media.root / "a.flac", pcm)
    return media.url("a.flac"), pcm


@pytest.fixture
def long_track(media):
    pcm = seeded_pcm(30.0, rate=8000, channels=1, seed=9)
    write_track(media.root / "long.flac", pcm, rate=8000, channels=1)
    return media.url("long.flac")


def test_load_plays_to_the_end_and_records_exactly_the_samples(tmp_path, track):
    url, pcm = track
    recording = tmp_path / "rec.pcm"
    svc = PlayingService(tmp_path, device=f"file:{recording}")
    try:
        c = Client(svc.port)
        reply, before = c.request("load", load=load_member([url]))
        assert reply["sessionID"] == "s1" and "failure" not in reply, reply
        assert reply["state"]["status"] == "playing"
        assert reply["state"]["queue"] == [{"title": "t0", "duration": 2}]
        loading = [m for m in before if m.get("state", {}).get("status") == "loading"]
        assert loading and loading[0]["state"]["buffering"] is True and loading[0]["sessionID"] == "s1"

        progress = c.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0)
        assert progress["progress"]["sessionID"] == "s1" and progress["progress"]["currentIndex"] == 0
        # The end of the only track.
        c.wait_for(lambda m: m.get("state") is not None and m["state"]["ended"], timeout=30)
        assert recording.read_bytes() == pcm
        lines = svc.output_lines()
        assert "Playing 1 track(s) for Kim." in lines
    finally:
        svc.kill()


def test_refused_loads(tmp_path, media):
    ok = media.url("a.flac")
    base = load_member([ok], session="s9")
    cases = [
        ("load absent", None, "malformed", "The playback mode is invalid."),
        ("independent", {**base, "mode": "independent"}, "sourceUnavailable",
         "This receiver has no connected Lorvantine library."),
        ("mode other", {**base, "mode": "radio"}, "malformed", "The playback mode is invalid."),
        ("queue empty", {**base, "queue": [], "streamURLs": []}, "malformed", "The playback queue is invalid."),
        ("item without duration", {**base, "queue": [{"title": "x"}]}, "malformed",
         "The playback queue is invalid."),
        ("ftp stream", {**base, "streamURLs": ["ftp://127.0.0.1/a.flac"]}, "malformed",
         "The stream queue is invalid."),
        ("index outside", {**base, "currentIndex": 1}, "malformed", "The queue position is invalid."),
        ("owner array", {**base, "owner": []}, "malformed", "The playback owner is invalid."),
        ("session empty", {**base, "sessionID": ""}, "malformed", "The playback owner is invalid."),
        ("position -1", {**base, "position": -1}, "malformed", "The playback timeline is invalid."),
        ("repeat ALL", {**base, "repeatMode": "ALL"}, "malformed", "The repeat mode is invalid."),
        ("stream missing (404)", load_member([media.url("missing.flac")], session="s9"), "sourceUnavailable",
         OPEN_SENTENCE),
    ]
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        for name, load, failure, error in cases:
            members = {} if load is None else {"load": load}
            reply, _ = c.request("load", **members)
            assert (reply.get("failure"), reply.get("error"), reply["sessionID"]) == (failure, error, None), name
        reply, _ = c.request("state")
        assert reply["state"]["sessionID"] is None and reply["state"]["status"] == "stopped"
    finally:
        svc.kill()


def test_take_over_between_two_controllers(tmp_path, long_track):
    svc = PlayingService(tmp_path)
    try:
        a, b = Client(svc.port), Client(svc.port)
        reply, _ = a.request("load", load=load_member([long_track], session="s1", owner={"name": "Ann"},
                                                      items=[{"title": "long", "duration": 30}]))
        assert reply["sessionID"] == "s1"
        reply, before = b.request("load", load=load_member([long_track], session="s2", owner={"Name": "Bo"},
                                                           items=[{"title": "other", "duration": 30}]))
        assert reply["sessionID"] == "s2" and reply["state"]["owner"] == {"Name": "Bo"}
        events = [m for m in before if m.get("event") == "takenOver"]
        assert len(events) == 1, before
        ev = events[0]
        assert ev["sessionID"] == "s1" and ev["owner"] == {"Name": "Bo"}
        assert ev["state"]["sessionID"] == "s2" and ev["state"]["buffering"] is False
        assert list(ev) == ["version", "sessionID", "event", "owner", "state"]
        # The previous owner's controller sees the same event.
        seen = a.wait_for(lambda m: m.get("event") == "takenOver")
        assert seen == ev
        lines = svc.output_lines()
        assert "Bo took over the speaker." in lines
        assert lines.index("Playing 1 track(s) for Bo.") < lines.index("Bo took over the speaker.")
    finally:
        svc.kill()


def test_failed_replacement_restores_the_previous_queue_where_it_stood(tmp_path, media, long_track):
    svc = PlayingService(tmp_path)
    try:
        a, b = Client(svc.port), Client(svc.port)
        a.request("load", load=load_member([long_track], session="s1", items=[{"title": "long", "duration": 30}]))
        moved = a.wait_for(lambda m: "progress" in m and m["progress"]["position"] >= 1.0)
        reply, _ = b.request("load", load=load_member([media.url("missing.flac")], session="s2"))
        assert (reply["failure"], reply["error"], reply["sessionID"]) == ("sourceUnavailable", OPEN_SENTENCE, "s1")
        reply, _ = b.request("state")
        s = reply["state"]
        assert s["sessionID"] == "s1" and s["queue"] == [{"title": "long", "duration": 30}]
        assert s["status"] == "playing" and s["position"] >= moved["progress"]["position"]
        assert not [m for m in b.pushed if m.get("event") == "takenOver"]
        assert "A replacement queue could not play; the previous queue continues." in svc.output_lines()
    finally:
        svc.kill()


def test_failed_first_load_ends_the_session_for_every_controller(tmp_path):
    # The 404 is held until the watcher has seen the load under way: a load
    # that fails before the broadcaster gets the state lock shows no
    # "loading" line, which a busy machine makes likely.
    server = CuttingServer(tmp_path / "www")
    server.hold.add("/missing.flac")
    svc = PlayingService(tmp_path)
    try:
        watcher, loader = Client(svc.port), Client(svc.port)
        watcher.request("state")
        load = {"version": 5, "id": 1, "method": "load",
                "load": load_member([server.url("missing.flac")], session="s1")}
        loader.conn.send(json.dumps(load) + "\n")
        loading = watcher.wait_for(state_is(status="loading", sessionID="s1"))
        server.release.set()
        reply, _ = loader.reply_to(1)
        assert (reply["failure"], reply["sessionID"]) == ("sourceUnavailable", None)
        final = watcher.wait_for(lambda m: m.get("state") is not None and m["state"]["status"] != "loading",
                                 timeout=5, since=watcher.pushed.index(loading) + 1)
        assert final["state"]["sessionID"] is None and final["state"]["buffering"] is False
    finally:
        svc.kill()
        server.close()


def test_queue_size_limits(tmp_path, track):
    url, _ = track
    svc = PlayingService(tmp_path)
    try:
        c = Client(svc.port)
        items = [{"title": f"t{i}", "duration": 2} for i in range(1000)]
        reply, _ = c.request("load", load=load_member([url] * 1000, items=items, autoplay=False))
        assert "failure" not in reply and len(reply["state"]["queue"]) == 1000
        # Fits the request limit, but every "<" takes six bytes in the state.
        big = [{"title": "<" * 700_000, "duration": 2}]
        reply, _ = c.request("load", load=load_member([url], session="s2", items=big))
        assert (reply["failure"], reply["error"]) == ("malformed", "The playback queue is invalid.")
        assert reply["sessionID"] == "s1"
        # Every controller stays connected.
        reply, _ = c.request("state")
        assert reply["state"]["sessionID"] == "s1"
    finally:
        svc.kill()
