"""The playing speaker as its users meet it, in order, against one real
program at a time: found on the network by an mDNS browser, steered by three
controllers over TCP, playing seeded tracks that nginx serves, restarted on
its state file, taken over, losing its audio output, stopped, and saying
goodbye.

The home network is two namespaces of the test bed on one link: the
speaker's, and the one where avahi browses, nginx serves the tracks and the
controllers connect from; the controllers use only the address and port the
browser resolved. The speaker first plays into a "file:" recording, which
writes exactly the samples it is given, so every byte heard can be traced to
its place in a source track and every seek, pause, skip and queue edit shows
in it. That output cannot fail, so for the lost output the speaker starts
once more on an ALSA device of the test's own whose FIFO reader the story
stalls; that device converts to its own float format and fills its gaps
with silence, so there the controllers' state lines tell what plays.
"""
import json
import signal
import time

import pytest

from mdns_peers import Avahi, parse_avahi_line
from netns_support import netbed  # noqa: F401  (the fixture)
from playback_support import Client, Nginx, PlayingService, load_member, pieces, seeded_pcm, state_is, write_track
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home

pytestmark = pytest.mark.timeout(240)

NAME = "Kitchen"
RATE = 44100
FRAME = 4  # 16-bit stereo
GONE = r"^-;lan0;IPv4;Kitchen;_lorvantine-play\._tcp;local$"
RESTART = "The audio output failed. Restarting it."
ENGINE_REASON = "The speaker's audio engine stopped. Start playback again."

# The tracks: (title, seconds). The first is long enough for a seek, a
# pause and a skip before it would end by itself.
TRACKS = [("Morning", 5.0), ("Noon", 3.0), ("Evening", 2.0), ("Lee's song", 1.5)]


class Home:
    """The speaker's namespace, the home network's namespace with avahi
    watching and nginx serving the tracks, and the speaker's runs."""

    def __init__(self, bed, tmp_path):
        self.tmp_path = tmp_path
        self.speaker_ns, self.lan = bed.namespace(), bed.namespace()
        self.link = bed.link(self.speaker_ns, self.lan)
        root = tmp_path / "media"
        root.mkdir()
        self.pcms, self.urls, self.items = [], [], []
        self.nginx = Nginx(root, tmp_path / "nginx", host=self.link.addr_b, namespace=self.lan)
        for i, (title, seconds) in enumerate(TRACKS):
            pcm = seeded_pcm(seconds, rate=RATE, seed=70 + i)
            write_track(root / f"{i}.flac", pcm, rate=RATE)
            self.pcms.append(pcm)
            self.urls.append(self.nginx.url(f"{i}.flac"))
            self.items.append({"title": title, "duration": seconds})
        self.avahi = Avahi(self.lan, tmp_path / "avahi")
        self.watch = self.avahi.watch(resolve=True)
        self.recording = tmp_path / "rec.pcm"
        self.service = None
        self.port = None

    def start(self, device=None, volume=None, env=None):
        """Starts the speaker (on the recording unless told otherwise; with
        `volume` None on the state file as the last run left it), waits
        until the browser resolves it, and connects three controllers to
        what it resolved."""
        self.service = PlayingService(self.tmp_path, device=device or f"file:{self.recording}", volume=volume,
                                      name=NAME, env=env, wrapper=self.speaker_ns.prefix())
        entry = self.discover(previous_port=self.port)
        self.port = entry["port"]
        assert (entry["address"], entry["port"]) == (self.link.addr_a, self.service.port), entry
        assert {k: entry["txt"][k] for k in ("name", "model", "v")} == {"name": NAME, "model": "Sondrelle", "v": "5"}
        return [Client(entry["port"], host=entry["address"], namespace=self.lan) for _ in range(3)]

    def discover(self, previous_port, timeout=30):
        """The first resolution of the speaker by the watching browser, at a
        port other than the last run's (whose records may linger)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            line = self.watch.next_line(left) if left > 0 else None
            assert line is not None, "the browser never resolved the speaker: %r" % self.watch.lines[-20:]
            entry = parse_avahi_line(line)
            if entry and entry["name"] == NAME and entry["port"] != previous_port:
                return entry

    def stop(self, controllers):
        """Terminates the speaker: it exits 0, closes every controller's
        connection and says goodbye, which the browser sees; gives every
        line it printed."""
        status, err, out = self.service.stop(signal.SIGTERM)
        assert status == 0, err
        for c in controllers:
            assert c.conn.read_end(timeout=10) == b""
            c.close()
        self.watch.expect(GONE, timeout=10)
        return self.service.lines + out.splitlines()

    def close(self):
        if self.service is not None:
            self.service.kill()
        self.nginx.close()


@pytest.fixture
def home(netbed, tmp_path):  # noqa: F811
    h = Home(netbed, tmp_path)
    try:
        yield h
    finally:
        h.close()


def heard(session, index, above):
    """A predicate: a line that shows the item at `index` of `session`
    playing past `above` seconds."""
    def check(m):
        body = m.get("progress") or m.get("state")
        if body is None or body["sessionID"] != session or body["currentIndex"] != index:
            return False
        return body["position"] > above and ("state" not in m or m["state"]["status"] == "playing")
    return check


def ok(reply):
    assert "failure" not in reply, reply
    return reply["state"]


def everyone(controllers, predicate, timeout=20):
    """What each controller is pushed next that satisfies `predicate`."""
    return [c.follow(predicate, timeout=timeout) for c in controllers]


def quiet_for(client, seconds):
    """The lines pushed to `client` within `seconds` (the wait is for lines
    that must not come)."""
    before = len(client.pushed)
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        line = client.conn.read_line(left)
        if line is None:
            break
        assert line != b"", "the connection ended"
        client.pushed.append(json.loads(line))
    return client.pushed[before:]


def test_the_speaker_from_discovery_to_goodbye(home):
    pcms, urls, items = home.pcms, home.urls, home.items
    frames = [len(p) // FRAME for p in pcms]

    # 1. Nobody plays yet: the browser completes its look at the network and
    # finds no speaker. Then the speaker starts, and the controllers find it.
    assert home.avahi.browse() == []
    kim, ash, lee = everybody = home.start(volume=1)

    # 2. Kim loads three tracks; every controller sees them play.
    state = ok(kim.request("load", load=load_member(urls[:3], session="kim-1", owner={"name": "Kim"},
                                                  items=items[:3], gaplessPlayback=True))[0])
    assert (state["queue"], state["currentIndex"]) == (items[:3], 0)
    everyone(everybody, state_is(sessionID="kim-1", status="playing", queue=items[:3]))
    everyone(everybody, heard("kim-1", 0, 0.2))

    # 3. Seek forward: the target is announced to all, and playback goes on
    # from there.
    ok(kim.request("seek", sessionID="kim-1", position=2.0)[0])
    everyone(everybody, lambda m: m.get("event") == "seeked" and m["position"] == 2.0)
    # The position may trail what was heard by the block being written
    # (20 ms), so playback has passed the target for sure once a controller
    # is shown 2.1 s.
    everyone(everybody, heard("kim-1", 0, 2.1))

    # Pause: every controller sees it, and nothing moves for a second (while
    # playing a progress line comes every half second): no line, the
    # position stays (but for that last block) and the recording does not
    # grow.
    held = ok(kim.request("pause", sessionID="kim-1")[0])
    assert held["status"] == "paused" and held["position"] > 2.0
    size = home.recording.stat().st_size
    everyone(everybody, state_is(sessionID="kim-1", status="paused"))
    assert [m for m in quiet_for(ash, 1.0) if "progress" in m] == []
    assert home.recording.stat().st_size == size
    for c in everybody:
        s = ok(c.request("state")[0])
        assert s["status"] == "paused" and abs(s["position"] - held["position"]) < 0.05, s
        assert not [m for m in c.pushed[c.followed:] if "progress" in m]

    # Play on from there.
    assert ok(kim.request("play", sessionID="kim-1")[0])["status"] == "playing"
    everyone(everybody, state_is(sessionID="kim-1", status="playing"))
    everyone(everybody, heard("kim-1", 0, held["position"] + 0.05))

    # Skip to the next track and, within its first seconds, back: the
    # previous track starts again.
    assert ok(kim.request("next", sessionID="kim-1")[0])["currentIndex"] == 1
    everyone(everybody, heard("kim-1", 1, 0))
    state = ok(kim.request("previous", sessionID="kim-1")[0])
    assert state["currentIndex"] == 0 and state["position"] < 1
    everyone(everybody, lambda m: (m.get("state") or m.get("progress") or {}).get("currentIndex") == 0)

    # Take the middle track out of the queue around the playing one: every
    # controller is shown the new queue, and the first track is followed by
    # the last.
    edited = [items[0], items[2]]
    state = ok(kim.request("queue", sessionID="kim-1", queueUpdate={
        "expectedIndex": 0, "currentIndex": 0, "queue": edited, "streamURLs": [urls[0], urls[2]]})[0])
    assert (state["queue"], state["currentIndex"]) == (edited, 0)
    everyone(everybody, state_is(sessionID="kim-1", queue=edited, currentIndex=0))
    everyone(everybody, state_is(sessionID="kim-1", currentIndex=1, status="playing"), timeout=30)
    everyone(everybody, state_is(sessionID="kim-1", ended=True, currentIndex=1), timeout=30)
    everyone(everybody, state_is(sessionID=None, queue=[]), timeout=30)

    # What was heard, sample for sample: the first track from its start to
    # the seek, from the seek target on through the pause up to the skip;
    # the second track until the skip back; the first track whole, then the
    # last track whole, joined without a gap.
    played = pieces(home.recording.read_bytes(), pcms)
    seek_frame = round(2.0 * RATE)
    assert [p[:2] for p in played] == [(0, 0), (0, seek_frame), (1, 0), (0, 0), (2, 0)], played
    assert played[0][2] < seek_frame and played[2][2] < frames[1]
    assert (played[3][2], played[4][2]) == (frames[0], frames[2])

    # 4. The volume: set, shown to all, stored; after a restart on the same
    # state file it is back, in the state and in the file.
    assert ok(ash.request("volume", volume=0.4)[0])["volume"] == 0.4
    everyone(everybody, state_is(volume=0.4))
    assert json.loads(home.service.state_file.read_text())["volume"] == 0.4
    lines = home.stop(everybody)
    assert "Playing 3 track(s) for Kim." in lines and "The queue finished." in lines

    kim, ash, lee = everybody = home.start()
    assert ok(ash.request("state")[0])["volume"] == 0.4
    assert json.loads(home.service.state_file.read_text())["volume"] == 0.4
    # Back to full level, so that the recording holds the samples as they
    # are.
    assert ok(kim.request("volume", volume=1)[0])["volume"] == 1
    everyone(everybody, state_is(volume=1))

    # 5. Lee takes the speaker over from Kim: both learn of it, and the
    # speaker plays Lee's queue instead of Kim's.
    ok(kim.request("load", load=load_member([urls[1]], session="kim-2", owner={"name": "Kim"}, items=[items[1]]))[0])
    everyone(everybody, heard("kim-2", 0, 0.2))
    state = ok(lee.request("load", load=load_member([urls[3]], session="lee-1", owner={"name": "Lee"},
                                                    items=[items[3]]))[0])
    assert (state["sessionID"], state["owner"], state["queue"]) == ("lee-1", {"name": "Lee"}, [items[3]])
    for ev in everyone(everybody, lambda m: m.get("event") == "takenOver"):
        assert (ev["sessionID"], ev["owner"], ev["state"]["sessionID"]) == ("kim-2", {"name": "Lee"}, "lee-1")
    reply, _ = kim.request("pause", sessionID="kim-2")
    assert (reply["failure"], reply["error"]) == ("sessionEnded", "The playback session is no longer active.")
    everyone(everybody, heard("lee-1", 0, 0))
    everyone(everybody, state_is(sessionID=None), timeout=30)
    played = pieces(home.recording.read_bytes(), pcms)
    assert [p[:2] for p in played] == [(1, 0), (3, 0)] and played[1][2] == frames[3], played
    lines = home.stop(everybody)
    assert "Lee took over the speaker." in lines

    # 6. The speaker now plays through a sound card, whose output fails
    # during playback: every controller learns why playback stopped, and it
    # plays again.
    env, fifo = fifo_home(home.tmp_path / "home")
    reader = FifoReader(fifo)
    try:
        kim, ash, lee = everybody = home.start(device=f"system/{FIFO_DEVICE}", env=env)
        assert ok(ash.request("state")[0])["volume"] == 1
        ok(kim.request("load", load=load_member([urls[0]], session="kim-3", owner={"name": "Kim"},
                                                items=[items[0]]))[0])
        everyone(everybody, heard("kim-3", 0, 0))
        reader.held.set()
        try:
            assert home.service.wait_line(lambda line: line.startswith("The audio output failed: "), timeout=30)
        finally:
            reader.held.clear()
        assert home.service.wait_line(RESTART, timeout=30) == RESTART
        everyone(everybody, lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON)
        ok(kim.request("load", load=load_member([urls[0]], session="kim-4", owner={"name": "Kim"},
                                                items=[items[0]]))[0])
        everyone(everybody, heard("kim-4", 0, 0))

        # 7. Kim stops: every controller sees the session stopped and then
        # gone. Terminated, the speaker says goodbye and exits 0.
        assert ok(kim.request("stop", sessionID="kim-4")[0])["status"] == "stopped"
        everyone(everybody, state_is(sessionID="kim-4", status="stopped"))
        everyone(everybody, state_is(sessionID=None))
        lines = home.stop(everybody)
        assert "Playback stopped by its controller." in lines
    finally:
        reader.close()
