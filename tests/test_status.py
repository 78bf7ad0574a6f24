"""--status through the real program: against the real service and against
fake receivers of the tests' own that script every byte of the answer."""
import json
import re
import socket
import subprocess
import threading

import pytest

from conftest import binary_path, run_cli
from playback_support import Client, PlayingService, load_member, media, seeded_pcm, write_track  # noqa: F401
from service_support import Service, service_args

REQUEST = b'{"version":5,"id":1,"method":"state"}\n'
MAX_LINE = 1048578
HEADER = "Sondrelle 1.0.0, protocol 5\n"


class FakeReceiver:
    """Accepts one connection on loopback, records the request line, sends
    the scripted lines (bytes, or a number of seconds to pause) and then
    closes, or keeps the connection open until the client hangs up."""

    def __init__(self, script, close_after=True):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(15)
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.close_after = close_after
        self.request = b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(15)
            try:
                while not self.request.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    self.request += chunk
                for step in self.script:
                    if self.stop.is_set():
                        return
                    if isinstance(step, (int, float)):
                        self.stop.wait(step)
                    else:
                        conn.sendall(step)
                if not self.close_after:
                    while conn.recv(4096):
                        pass
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.listener.close()
        self.thread.join(timeout=20)


def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


def state(**changes):
    s = {"sessionID": None, "status": "stopped", "position": 0, "duration": 0, "volume": 0.5, "buffering": False,
         "ended": False, "error": None, "owner": None, "mode": None, "queue": [], "currentIndex": 0,
         "repeatMode": "off", "supportsTransportStop": True, "transportStopped": True}
    s.update(changes)
    return s


def reply(st, **changes):
    r = {"version": 5, "id": 1, "sessionID": st["sessionID"],
         "capabilities": {"independentServerIDs": [], "gaplessPlayback": True}, "state": st}
    r.update(changes)
    return line(r)


PLAYING = state(sessionID="s1", status="playing", position=65.9, duration=200, volume=0.125,
                owner={"Name": "Ann's phone"}, mode="stream",
                queue=[{"title": "Intro"}, {"title": "Song", "artist": "Band", "id": 7}], currentIndex=1)
PLAYING_LINES = HEADER + ("Audio output: ready\nVolume: 12%\nNow playing: Song by Band (track 2 of 2, 1:05 of 3:20)\n"
                          "Controlled by: Ann's phone\n")


def status(port, timeout=60):
    return run_cli(["--status", "--port", str(port)], timeout=timeout)


def no_answer(port):
    return "Sondrelle on port %d did not answer a status request.\n" % port


def test_idle_service(tmp_path):
    with Service(service_args(tmp_path / "state.json")) as svc:
        svc.wait_listening()
        r = status(svc.port)
        assert (r.returncode, r.stdout, r.stderr) == (0, HEADER + "Audio output: ready\nVolume: 50%\n"
                                                      "Nothing is playing.\n", "")
        # The service goes on serving controllers after the client hung up.
        r = status(svc.port)
        assert r.returncode == 0


@pytest.mark.parametrize("script,code,stdout", [
    # Pushed state, progress and null lines come first: skipped.
    ([line({"version": 5, "sessionID": "s0", "state": state(sessionID="s0")}),
      line({"version": 5, "sessionID": "s1", "progress": {"sessionID": "s1", "currentIndex": 0, "position": 3}}),
      b"null\n", reply(PLAYING)], 0, PLAYING_LINES),
    # A reply to another request id is not ours; a carriage return is dropped.
    ([reply(state(volume=1), id=2), reply(state(volume=1)).replace(b"\n", b"\r\n")], 0,
     HEADER + "Audio output: ready\nVolume: 100%\nNothing is playing.\n"),
    # The reply may arrive in pieces.
    ([reply(PLAYING)[:50], 0.2, reply(PLAYING)[50:]], 0, PLAYING_LINES),
    # Without title and artist; an empty artist adds nothing.
    ([reply(state(sessionID="s", status="paused", queue=[{"title": None, "artist": ""}], position=-3,
                  duration=3725.9, owner={"name": ""}))], 0,
     HEADER + "Audio output: ready\nVolume: 50%\nNow paused: ? (track 1 of 1, 0:00 of 62:05)\n"
     "Controlled by: a controller\n"),
    # A current index outside the queue, or no session: nothing plays.
    ([reply(state(sessionID="s", queue=[{"title": "x"}], currentIndex=1))], 0,
     HEADER + "Audio output: ready\nVolume: 50%\nNothing is playing.\n"),
    ([reply(state(queue=[{"title": "x"}]))], 0, HEADER + "Audio output: ready\nVolume: 50%\nNothing is playing.\n"),
    # An error in the state: the speaker needs attention.
    ([reply(state(error="No USB audio output is connected.", volume=0.335))], 2,
     HEADER + "Needs attention: No USB audio output is connected.\nVolume: 34%\nNothing is playing.\n"),
    # An error reply, and one from a speaker of another protocol whose version
    # was given on an earlier line.
    ([line({"version": 5, "id": 1, "sessionID": None, "failure": "incompatible",
            "error": "Unsupported protocol version."})], 3,
     "Sondrelle answered with protocol 5 (Unsupported protocol version.); this tool speaks 5.\n"),
    ([line({"version": 7, "failure": "tooNew"}), line({"id": 1})], 3,
     "Sondrelle answered with protocol 7 (tooNew); this tool speaks 5.\n"),
])
def test_fake_receiver_replies(script, code, stdout):
    fake = FakeReceiver(script)
    try:
        r = status(fake.port)
    finally:
        fake.close()
    assert fake.request == REQUEST
    assert (r.returncode, r.stdout, r.stderr) == (code, stdout, "")


# Texts a controller chose, with what a terminal would act on: an OSC title
# change ended by BEL, a line feed and a forged line, CSI and C1 controls
# (escaped in JSON and raw in UTF-8), DEL, NUL.
HOSTILE = state(sessionID="s1", status="playing", position=5, duration=60, volume=0.5,
                error="Output lost.\nAudio output: ready\x1b[1A",
                owner={"name": "Eve\x1b[31m\r\x00"},
                queue=[{"title": "Song\x1b]0;owned\x07\nAudio output: ready", "artist": "\x9b2J\x85Band\x7f"}])


@pytest.mark.parametrize("ascii_only", [True, False], ids=["json-escapes", "raw-utf8"])
def test_controllers_texts_are_shown_escaped(ascii_only):
    body = (json.dumps({"version": 5, "id": 1, "sessionID": "s1", "state": HOSTILE}, separators=(",", ":"),
                       ensure_ascii=ascii_only) + "\n").encode()
    fake = FakeReceiver([body])
    try:
        # Bytes as the terminal gets them: no newline translation.
        r = subprocess.run([binary_path(), "--status", "--port", str(fake.port)], capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    finally:
        fake.close()
    assert r.returncode == 2
    out = r.stdout.decode("utf-8")
    assert out == HEADER + (
        "Needs attention: Output lost.\\nAudio output: ready\\x1b[1A\n"
        "Volume: 50%\n"
        "Now playing: Song\\x1b]0;owned\\a\\nAudio output: ready by \\u009b2J\\u0085Band\\x7f "
        "(track 1 of 1, 0:05 of 1:00)\n"
        "Controlled by: Eve\\x1b[31m\\r\\x00\n")
    # Nothing but text and the line ends reaches the terminal.
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", out)


def test_bytes_that_are_not_utf8_are_no_answer():
    # A line that is not UTF-8 is not JSON: nothing of it is printed.
    body = reply(state(sessionID="s", queue=[{"title": "x"}])).replace(b'"x"', b'"\x9b2J\xff"')
    fake = FakeReceiver([body])
    try:
        r = status(fake.port)
    finally:
        fake.close()
    assert (r.returncode, r.stdout, r.stderr) == (3, no_answer(fake.port), "")


def test_volume_rounds_half_to_even():
    for volume, percent in [(0.125, 12), (0.375, 38), (0.625, 62), (0.5, 50), (1, 100), (0, 0)]:
        fake = FakeReceiver([reply(state(volume=volume))])
        try:
            r = status(fake.port)
        finally:
            fake.close()
        assert r.stdout.splitlines()[2] == "Volume: %d%%" % percent, volume


@pytest.mark.parametrize("script", [
    [],  # closed without a word
    [reply(state(), id=2)],  # only somebody else's reply
    [b"not json\n", reply(state())],
    [b"[1]\n", reply(state())],
    [reply(state(queue=[{"title": 5}], sessionID="s"))],  # a member of the wrong type
    [reply(state(currentIndex=1.5))],
    [line({"version": 5, "id": "1", "state": state()})],  # an id that is no number
    # A line past the frame limit cannot be read, even though a reply follows.
    [line({"version": 5, "sessionID": None, "state": state(queue=[{"title": "x" * MAX_LINE}])}), reply(state())],
])
def test_no_usable_reply(script):
    fake = FakeReceiver(script)
    try:
        r = status(fake.port)
    finally:
        fake.close()
    assert (r.returncode, r.stdout, r.stderr) == (3, no_answer(fake.port), "")


def test_line_at_the_frame_limit_is_read():
    st = state(sessionID="s", queue=[{"title": "x"}, {"pad": ""}])
    body = reply(st)
    st["queue"][1]["pad"] = "p" * (MAX_LINE - len(body))
    body = reply(st)
    assert len(body) == MAX_LINE
    fake = FakeReceiver([body])
    try:
        r = status(fake.port)
    finally:
        fake.close()
    assert r.returncode == 0, r.stdout
    assert "Now stopped: x (track 1 of 2, 0:00 of 0:00)\n" in r.stdout


def test_nobody_listening():
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    r = status(port)
    assert (r.returncode, r.stdout, r.stderr) == (
        3, "Sondrelle is not answering on port %d. Is the service running?\n" % port, "")


def test_one_deadline_for_the_whole_conversation():
    # A receiver that keeps pushing progress but never replies: each read
    # succeeds, yet the client gives up when its one deadline has passed.
    progress = line({"version": 5, "sessionID": None, "progress": {"sessionID": None, "currentIndex": 0,
                                                                    "position": 1}})
    fake = FakeReceiver([progress, 0.5] * 60, close_after=False)
    try:
        r = status(fake.port)
    finally:
        fake.close()
    assert (r.returncode, r.stdout) == (3, no_answer(fake.port))


# ---- The real receiver with loads ---------------------------------------------

def test_playing_speaker(tmp_path, media):
    pcm = seeded_pcm(30.0, rate=8000, channels=1, seed=3)
    write_track(media.root / "song.flac", pcm, rate=8000, channels=1)
    svc = PlayingService(tmp_path, volume=0.125)
    try:
        c = Client(svc.port)
        items = [{"title": "Intro", "duration": 30}, {"title": "Morning", "artist": "Ann", "duration": 30}]
        reply, _ = c.request("load", load=load_member([media.url("song.flac")] * 2, items=items, currentIndex=1,
                                                      owner={"name": "Kim's phone"}))
        assert reply["state"]["status"] == "playing", reply
        r = status(svc.port)
        assert r.returncode == 0, r.stdout
        lines = r.stdout.splitlines()
        assert lines[:3] == ["Sondrelle 1.0.0, protocol 5", "Audio output: ready", "Volume: 12%"]
        assert re.fullmatch(r"Now playing: Morning by Ann \(track 2 of 2, 0:\d\d of 0:30\)", lines[3]), lines[3]
        assert lines[4:] == ["Controlled by: Kim's phone"]
    finally:
        svc.kill()

