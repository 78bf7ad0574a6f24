"""The audio supervisor through the real program: an ALSA device of the
test's own (a FIFO behind ALSA's file plugin) whose reader stops taking
samples makes the output fail during playback; the engine restarts, and
five quick failures end the service."""
import fcntl
import signal

import pytest

from playback_support import Client, load_member, media, seeded_pcm, write_track  # noqa: F401
from receiver_support import FIFO_DEVICE, FifoReader, Service, fifo_home

pytestmark = pytest.mark.timeout(180)

RESTART = "The audio output failed. Restarting it."
ENGINE_REASON = "The speaker's audio engine stopped. Start playback again."
@pytest.fixture
def fifo_speaker(tmp_path):
    """The test home with the FIFO device, and the reader of its FIFO."""
    env, fifo = fifo_home(tmp_path / "home")
    reader = FifoReader(fifo)
    yield env, reader
    reader.close()


@pytest.fixture
def track(media):
    write_track(media.root / "long.flac", seeded_pcm(8.0, seed=3))
    return media.url("long.flac")


def start(tmp_path, env):
    return Service(tmp_path, device=f"system/{FIFO_DEVICE}", env=env)


def play_until_the_output_fails(svc, client, reader, url, session, last=False):
    """Loads the track and holds the reader once playback runs, until the
    engine reports the failed write; then the reader reads again, so that
    the stuck device can close. Gives the line the supervisor printed; for
    the last failure, which ends the service, whether the controller's
    connection ended."""
    reply, _ = client.request("load", load=load_member([url], session=session))
    assert "failure" not in reply, reply
    loaded = len(client.pushed)
    client.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0, since=loaded)
    reader.held.set()
    try:
        failed = svc.wait_line(lambda line: line.startswith("The audio output failed: "), timeout=30)
        assert failed is not None, svc.lines
    finally:
        reader.held.clear()
    if last:
        return client.conn.read_end(timeout=30) == b""
    restart = svc.wait_line(RESTART, timeout=30)
    # The supervisor marks the engine unavailable just after that line; a
    # load that comes sooner finds the output still ready, so it does not
    # wait for the restart, and is then refused as unavailable.
    client.wait_for(lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON, timeout=20, since=loaded)
    return restart


def test_failed_output_restarts_the_engine(tmp_path, fifo_speaker, track):
    env, reader = fifo_speaker
    svc = start(tmp_path, env)
    try:
        client = Client(svc.port)
        watcher = Client(svc.port)
        assert play_until_the_output_fails(svc, client, reader, track, "s1") == RESTART
        # Every controller learns why playback stopped.
        for c in (client, watcher):
            c.wait_for(lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON, timeout=20)
        # The restarted engine plays again.
        reply, _ = client.request("load", load=load_member([track], session="s2"))
        assert "failure" not in reply, reply
        client.wait_for(lambda m: "progress" in m and m["progress"]["sessionID"] == "s2", timeout=20)
        status, err, out = svc.stop(signal.SIGTERM)
        assert status == 0, err
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)


def test_five_quick_failures_end_the_service(tmp_path, fifo_speaker, track):
    env, reader = fifo_speaker
    svc = start(tmp_path, env)
    try:
        client = Client(svc.port)
        for i in range(4):
            assert play_until_the_output_fails(svc, client, reader, track, f"s{i}") == RESTART, i
        assert play_until_the_output_fails(svc, client, reader, track, "s4", last=True)
        svc.proc.wait(timeout=30)
        status, err, out = svc.stop()
        assert status == 1, err
        assert "Sondrelle stopped: the audio output keeps failing" in err.splitlines()
        # The fifth failure restarts nothing.
        assert (svc.lines + out.splitlines()).count(RESTART) == 4
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)


def test_device_that_never_comes_back_is_left_behind(tmp_path, fifo_speaker, track):
    """The reader stops for good: the device's thread stays stuck in its
    write, and so would anything that waits for its close. The failure is
    reported and the engine restarts all the same, a load opens a new output
    beside the stuck one, and a terminate signal still ends the service."""
    env, reader = fifo_speaker
    svc = start(tmp_path, env)
    try:
        client = Client(svc.port)
        reply, _ = client.request("load", load=load_member([track], session="s1"))
        assert "failure" not in reply, reply
        loaded = len(client.pushed)
        client.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0, since=loaded)
        reader.held.set()
        assert svc.wait_line(lambda line: line.startswith("The audio output failed: "), timeout=30), svc.lines
        assert svc.wait_line(RESTART, timeout=30) == RESTART, svc.lines
        client.wait_for(lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON, timeout=20, since=loaded)
        reply, _ = client.request("load", load=load_member([track], session="s2"))
        assert "failure" not in reply, reply
        status, err, out = svc.stop(signal.SIGTERM)
        assert status == 0, err
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)


@pytest.mark.parametrize("queued", [False, True], ids=["end of the queue", "change between tracks not gapless"])
def test_device_that_wedges_in_the_final_drain_is_reported(tmp_path, fifo_speaker, media, queued):
    """A track shorter than the output's ring is written whole at once, so
    the engine is draining when the reader stops: the device then holds the
    track's end for good. That drain fails the output as a write would, and
    the supervisor restarts it, at the end of the queue as before a change
    that plays the output out first."""
    env, reader = fifo_speaker
    # A small pipe: once the reader stops, the device gets rid of next to
    # nothing more of what it holds.
    fcntl.fcntl(reader.fd, fcntl.F_SETPIPE_SZ, 4096)
    write_track(media.root / "a.flac", seeded_pcm(0.4, rate=48000, seed=21), rate=48000)
    write_track(media.root / "b.flac", seeded_pcm(1.0, rate=48000, seed=22), rate=48000)
    urls = [media.url("a.flac")] + ([media.url("b.flac")] if queued else [])
    items = [{"title": "a", "duration": 0.4}, {"title": "b", "duration": 1.0}][:len(urls)]
    svc = start(tmp_path, env)
    try:
        client = Client(svc.port)
        reply, _ = client.request("load", load=load_member(urls, items=items, gaplessPlayback=False))
        assert "failure" not in reply, reply
        loaded = len(client.pushed)
        reader.held.set()
        try:
            failed = svc.wait_line(lambda line: line.startswith("The audio output failed: "), timeout=30)
            assert failed == "The audio output failed: the audio output stopped playing", svc.lines
            assert svc.wait_line(RESTART, timeout=30) == RESTART, svc.lines
            client.wait_for(lambda m: (m.get("state") or {}).get("error") == ENGINE_REASON, timeout=20, since=loaded)
        finally:
            reader.held.clear()
        # Nothing of the second track was played by the wedged output.
        assert not any((m.get("state") or m.get("progress") or {}).get("currentIndex") == 1
                       for m in client.pushed), client.pushed
        status, err, out = svc.stop(signal.SIGTERM)
        assert status == 0, err
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)
