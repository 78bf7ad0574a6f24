"""The transport and queue commands through the real program, one table of
cases per command."""
import json
import time

import pytest

from playback_support import Client, PlayingService, load_member, media, seeded_pcm, write_track  # noqa: F401

pytestmark = pytest.mark.timeout(180)

INVALID_INDEX = ("malformed", "The queue position is invalid.")


@pytest.fixture
def tracks(media):
    """Three 30 s tracks; the queue declares them 20 s long."""
    urls = []
    for i in range(3):
        write_track(media.root / f"q{i}.flac", seeded_pcm(30.0, rate=8000, channels=1, seed=40 + i),
                    rate=8000, channels=1)
        urls.append(media.url(f"q{i}.flac"))
    return urls


@pytest.fixture
def service(tmp_path):
    svc = PlayingService(tmp_path)
    yield svc
    svc.kill()


def items(n):
    return [{"title": f"t{i}", "duration": 20} for i in range(n)]


def paused_session(c, urls, index=0, repeat="off", session="s1"):
    reply, _ = c.request("load", load=load_member(urls, session=session, items=items(len(urls)), currentIndex=index,
                                                 autoplay=False, repeatMode=repeat))
    assert "failure" not in reply, reply
    return reply


def outcome(reply):
    return (reply.get("failure"), reply.get("error"))


def test_seek(service, tracks):
    c = Client(service.port)
    paused_session(c, tracks[:1])
    cases = [
        # position sent, the clamped target
        (-4, 0),
        (7.5, 7.5),
    ]
    for sent, target in cases:
        reply, before = c.request("seek", sessionID="s1", position=sent)
        assert "failure" not in reply, (sent, reply)
        seeked = [m for m in before if m.get("event") == "seeked"]
        assert seeked == [{"version": 5, "sessionID": "s1", "event": "seeked", "position": target}], (sent, before)
        assert reply["state"]["position"] == target and reply["state"]["status"] == "paused", sent
    reply, _ = c.request("seek", sessionID="s1", position="5")
    assert outcome(reply) == ("malformed", "The seek position is invalid.")
    reply, _ = c.request("seek", sessionID="other", position=5)
    assert outcome(reply) == ("sessionEnded", "The playback session is no longer active.")

    # While transport-stopped the target is announced, the state stays at 0
    # and play starts from 0.
    c.request("stop", sessionID="s1", retainingQueue=True)
    reply, before = c.request("seek", sessionID="s1", position=9)
    assert [m["position"] for m in before if m.get("event") == "seeked"] == [9]
    assert reply["state"]["position"] == 0 and reply["state"]["status"] == "stopped"
    reply, _ = c.request("play", sessionID="s1")
    assert reply["state"]["status"] == "playing" and reply["state"]["position"] < 1

    # Past the end: the larger of the declared (20 s) and the measured
    # (30 s) duration bounds the target.
    reply, before = c.request("seek", sessionID="s1", position=500)
    assert "failure" not in reply
    assert [m["position"] for m in before if m.get("event") == "seeked"] == [30]


def test_track_selection(service, tracks):
    c = Client(service.port)
    cases = [
        # name, start index, repeat mode, seek to, method and members, index and position after
        ("previous at 3.0 s goes back", 1, "off", 3.0, ("previous", {}), 0, 0),
        ("previous at 3.5 s restarts", 1, "off", 3.5, ("previous", {}), 1, 0),
        ("previous on the first item within 3 s", 0, "off", 1.0, ("previous", {}), 0, 1.0),
        ("next on the last item, off", 2, "off", 1.0, ("next", {}), 2, 1.0),
        ("next on the last item, one", 2, "one", 1.0, ("next", {}), 2, 1.0),
        ("next on the last item, all", 2, "all", 1.0, ("next", {}), 0, 0),
        ("next with repeat one moves on", 0, "one", 1.0, ("next", {}), 1, 0),
        ("queueIndex of the current item reloads it", 1, "off", 5.0, ("queueIndex", {"queueIndex": 1}), 1, 0),
        ("queueIndex 2", 0, "off", 5.0, ("queueIndex", {"queueIndex": 2}), 2, 0),
    ]
    for n, (name, index, repeat, at, (method, members), want_index, want_position) in enumerate(cases):
        paused_session(c, tracks, index=index, repeat=repeat, session=f"s{n}")
        c.request("seek", sessionID=f"s{n}", position=at)
        reply, _ = c.request(method, sessionID=f"s{n}", **members)
        assert "failure" not in reply, (name, reply)
        s = reply["state"]
        assert (s["currentIndex"], s["position"]) == (want_index, want_position), name
        assert s["status"] == "paused", name
    refusals = [
        ({"queueIndex": -1}, INVALID_INDEX),
        ({"queueIndex": 3}, INVALID_INDEX),
        ({"queueIndex": 2.0}, ("malformed", "The queue position is missing.")),
        ({"queueIndex": "2"}, ("malformed", "The queue position is missing.")),
    ]
    for members, want in refusals:
        reply, _ = c.request("queueIndex", sessionID=f"s{len(cases) - 1}", **members)
        assert outcome(reply) == want, members


def test_stop(service, tracks):
    c = Client(service.port)
    reply, _ = c.request("stop", retainingQueue=True)
    assert outcome(reply) == ("sessionEnded", "The playback session is no longer active.")
    reply, _ = c.request("stop")
    assert "failure" not in reply and reply["sessionID"] is None

    # A transport stop keeps the session and its place in the queue; play
    # starts the item again from 0.
    paused_session(c, tracks, index=1)
    c.request("seek", sessionID="s1", position=5)
    reply, _ = c.request("stop", sessionID="s1", retainingQueue=True)
    s = reply["state"]
    assert (s["sessionID"], s["status"], s["position"], s["transportStopped"], s["currentIndex"]) == \
        ("s1", "stopped", 0, True, 1)
    reply, _ = c.request("play", sessionID="s1")
    s = reply["state"]
    assert (s["status"], s["currentIndex"], s["transportStopped"]) == ("playing", 1, False) and s["position"] < 1

    # A plain stop: the last state of the session reaches the requester
    # before its reply, which names the ended session; then the session is
    # gone.
    start = len(c.pushed)
    reply, before = c.request("stop", sessionID="s1", retainingQueue="true")
    assert reply["sessionID"] == "s1"
    last = [m for m in before if m.get("state") and m["sessionID"] == "s1"]
    assert last and last[-1]["state"]["status"] == "stopped"
    c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, since=start)
    assert "Playback stopped by its controller." in service.output_lines()


def test_volume(service, tracks, tmp_path):
    c = Client(service.port)
    paused_session(c, tracks[:1])
    cases = [(1.7, 1), (-0.2, 0), (0.25, 0.25)]
    for sent, level in cases:
        reply, _ = c.request("volume", sessionID="s1", volume=sent)
        assert "failure" not in reply and reply["state"]["volume"] == level, sent
        assert json.loads(service.state_file.read_text())["volume"] == level, sent
    reply, _ = c.request("volume", sessionID="s1", volume="0.5")
    assert outcome(reply) == ("malformed", "The volume is invalid.")

    # A state file that cannot be written: the new volume is in effect all
    # the same, the answer carries the file error, and no temporary file
    # stays behind.
    service.state_file.unlink()
    service.state_file.mkdir()
    reply, _ = c.request("volume", sessionID="s1", volume=0.6)
    assert reply["failure"] == "malformed" and reply["error"], reply
    reply, _ = c.request("state")
    assert reply["state"]["volume"] == 0.6
    assert sorted(p.name for p in service.state_file.parent.iterdir() if "state" in p.name) == ["state.json"]


def test_repeat_mode(service, tracks):
    c = Client(service.port)
    paused_session(c, tracks)
    for sent, want in [("all", "all"), ("all", "all"), ("one", "one"), ("off", "off")]:
        reply, _ = c.request("repeatMode", sessionID="s1", repeatMode=sent)
        assert "failure" not in reply and reply["state"]["repeatMode"] == want, sent
    for bad in ["ALL", 1, None]:
        reply, _ = c.request("repeatMode", sessionID="s1", repeatMode=bad)
        assert outcome(reply) == ("malformed", "The repeat mode is invalid."), bad


def test_queue_update(service, tracks):
    c = Client(service.port)
    current = {"title": "t0", "duration": 20, "tags": {"x": [1, 2]}}
    c.request("load", load=load_member(tracks[:2], items=[current, {"title": "t1", "duration": 20}], autoplay=False))
    urls = json.dumps([tracks[2], tracks[0]])
    conflict = ("conflict", "The speaker moved to another song. Try again.")
    cases = [
        # the current item as the update sends it (raw JSON), expectedIndex, the outcome
        ('{ "tags" : { "x" : [ 1.0, 2 ] }, "duration": 2e1, "title":"t\\u0030", "art":null }', "0", None),
        ('{"title":"t0","duration":20,"tags":{"x":[1,2]}}', "0.0", None),
        ('{"title":"t0","duration":20,"tags":{"x":[1,2]}}', "1", conflict),
        ('{"title":"t0","duration":20,"tags":{"x":[1,3]}}', "0", conflict),
        ('{"title":"t0","duration":20,"tags":{"x":[1,2],"y":null}}', "0", conflict),
    ]
    rid = 100
    for item, expected, want in cases:
        rid += 1
        line = ('{"version":5,"id":%d,"sessionID":"s1","method":"queue","queueUpdate":{"expectedIndex":%s,'
                '"currentIndex":1,"queue":[{"title":"new","duration":5},%s],"streamURLs":%s}}'
                % (rid, expected, item, urls))
        reply, _ = c.send_raw(line, rid)
        if want is None:
            assert "failure" not in reply, (item, reply)
            s = reply["state"]
            assert s["currentIndex"] == 1 and s["queue"][0] == {"title": "new", "duration": 5}, item
            # Put the old queue back for the next case.
            reply, _ = c.request("queue", sessionID="s1", queueUpdate={
                "expectedIndex": 1, "currentIndex": 0, "queue": [current, {"title": "t1", "duration": 20}],
                "streamURLs": tracks[:2]})
            assert "failure" not in reply, reply
        else:
            assert outcome(reply) == want, item
    reply, _ = c.request("queue", sessionID="s1", queueUpdate=[1])
    assert outcome(reply) == ("malformed", "The queue is missing.")
    reply, _ = c.request("queue", sessionID="s1", queueUpdate={"expectedIndex": 0, "currentIndex": 0,
                                                              "queue": [current], "streamURLs": ["ftp://x"]})
    assert outcome(reply) == ("malformed", "The stream queue is invalid.")


def test_position_holds_while_paused(service, tracks):
    """While paused the shown position is the one heard at the pause: every
    reply gives the same value, however long the pause, and playing on
    moves it again. The clock-paced output keeps a lead of writes ahead of
    the clock, so a pause almost always lands while the engine waits for a
    write to be taken."""
    c = Client(service.port)
    reply, _ = c.request("load", load=load_member(tracks[:1], items=items(1)))
    assert "failure" not in reply, reply

    def position(m):
        body = m.get("progress") or m.get("state") or {}
        return body.get("position")

    c.follow(lambda m: (position(m) or 0) > 0.6, timeout=20)
    for round in range(3):
        reply, _ = c.request("pause", sessionID="s1")
        assert reply["state"]["status"] == "paused", reply
        held = reply["state"]["position"]
        seen = []
        # A pump that counted its last write only after a 20 ms pacing wait
        # moved the position within that time; watch it for much longer.
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            reply, _ = c.request("state")
            seen.append(reply["state"]["position"])
        assert set(seen) == {held}, (round, held, seen)
        reply, _ = c.request("play", sessionID="s1")
        assert reply["state"]["status"] == "playing", reply
        c.follow(lambda m, held=held: (position(m) or 0) > held + 0.4, timeout=20)
