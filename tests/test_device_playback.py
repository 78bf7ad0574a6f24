"""Playback through an ALSA device of the test's own (a FIFO behind ALSA's
file plugin): what reaches the device is compared frame by frame with the
track, so a frame lost at the end of the queue shows."""
import array
import signal

import pytest

from playback_support import (Client, PlayingService, _common_length, load_member, media,  # noqa: F401
                              seeded_pcm, state_is, write_track)
from receiver_support import FIFO_DEVICE, FifoReader, fifo_home

pytestmark = pytest.mark.timeout(120)

RATE = 48000  # the device's own rate: the track plays unresampled
FRAME = 2 * 2  # signed 16-bit stereo


def as_s16(device_bytes):
    """The device's 32-bit float stereo samples as the signed 16-bit samples
    they were decoded from (exact: the volume is 1)."""
    floats = array.array("f")
    floats.frombytes(bytes(device_bytes[:len(device_bytes) // 4 * 4]))
    return array.array("h", (max(-32768, min(32767, round(f * 32768))) for f in floats)).tobytes()


def tail_heard(heard, pcm, frames):
    """How many of the track's last `frames` frames reached the device, in
    order from the first of them on. (The device plays at twice real time,
    which a loaded machine may not always keep up with early on; the end of
    the track is all in the output's ring before it plays.)"""
    tail = pcm[-frames * FRAME:]
    start = heard.find(tail[:8 * FRAME])
    while start >= 0 and start % FRAME:
        start = heard.find(tail[:8 * FRAME], start + 1)
    assert start >= 0, "the first frames of the track's end never reached the device"
    return _common_length(heard, start, tail, 0) // FRAME


@pytest.mark.parametrize("seconds", [1.2345, 2.0])
def test_the_last_frame_of_the_queue_reaches_the_device(tmp_path, media, seconds):
    pcm = seeded_pcm(seconds, rate=RATE, seed=11)
    write_track(media.root / "short.flac", pcm, rate=RATE)
    env, fifo = fifo_home(tmp_path / "home")
    reader = FifoReader(fifo, keep=True)
    svc = PlayingService(tmp_path, device=f"system/{FIFO_DEVICE}", env=env)
    try:
        client = Client(svc.port)
        items = [{"title": "short", "duration": seconds}]
        reply, _ = client.request("load", load=load_member([media.url("short.flac")], items=items))
        assert "failure" not in reply, reply
        # The end of the queue ends the session, and the run's end closes
        # the device.
        client.wait_for(state_is(sessionID=None), timeout=30, since=len(client.pushed))
        assert reader.closed.wait(timeout=30), "the device was not closed after the queue's end"
        # A quarter of a second, half the output's ring: the end of the
        # track is written whole before it plays, so it cannot underrun.
        last = RATE // 4
        heard = tail_heard(as_s16(reader.data), pcm, last)
        assert heard == last, f"{heard} of the last {last} frames reached the device"
        status, err, _ = svc.stop(signal.SIGTERM)
        assert status == 0, err
    finally:
        svc.kill()
        reader.close()
