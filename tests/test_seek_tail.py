"""Seeks into a track's last half second, through the real program into a
"file:" recording: every seek lands, the recording after it starts at the
target frame, and the queue then ends as it does at the end of any track.
Files are served by nginx and made at test time from seeded noise, in the
layouts that people's files have: FLAC from the reference encoder (blocks of
4,096 frames and a seek table), WAV, MP3, Ogg Vorbis, and a chained Ogg file
whose links meet inside that last half second."""
import random
import subprocess

import pytest

from playback_support import Client, PlayingService, load_member, media, pieces, seeded_pcm  # noqa: F401

pytestmark = pytest.mark.timeout(300)

RATE, CHANNELS, SECONDS = 44100, 2, 30
FRAME = 2 * CHANNELS
FRAMES = RATE * SECONDS
FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
RAW = ["-f", "s16le", "-ar", str(RATE), "-ac", str(CHANNELS)]
# The chained file's second link starts here.
EDGE = 29.7
# Where a lossy file's reference decode starts: far enough from the tail that
# the seek there is an ordinary one, and from the targets that the decoder
# has settled by then.
REFERENCE = 29.0
TARGETS = [29.5, 29.6, 29.69, 29.7, 29.71, 29.72, 29.7548, 29.76, 29.8, 29.85, 29.9, 29.95, 29.99, 29.9999, 30.0]


def make(folder, name, pcm):
    """Writes `name` from the raw PCM; gives whether its decode is exact."""
    raw = folder / "noise.raw"
    raw.write_bytes(pcm)
    path = folder / name
    if name.endswith(".flac"):
        subprocess.run(["flac", "-s", "-f", "--endian=little", "--sign=signed", f"--channels={CHANNELS}",
                        "--bps=16", f"--sample-rate={RATE}", "-o", str(path), str(raw)], check=True, timeout=60)
    elif name == "chain.ogg":
        cut = int(EDGE * RATE) * FRAME
        links = []
        for i, part in enumerate((pcm[:cut], pcm[cut:])):
            raw.write_bytes(part)
            link = folder / f"link{i}.ogg"
            subprocess.run([*FF, *RAW, "-i", str(raw), "-c:a", "libvorbis", "-serial_offset", str(500 + i),
                            str(link)], check=True, timeout=60)
            links.append(link.read_bytes())
            link.unlink()
        path.write_bytes(b"".join(links))
    else:
        codec = {".wav": [], ".mp3": ["-c:a", "libmp3lame", "-b:a", "192k"], ".ogg": ["-c:a", "libvorbis"]}
        subprocess.run([*FF, *RAW, "-i", str(raw), *codec[path.suffix], str(path)], check=True, timeout=60)
    raw.unlink()
    return name.endswith((".flac", ".wav"))


class Player:
    """One service recording to "file:", and one controller."""

    def __init__(self, tmp_path, url):
        self.recording = tmp_path / "rec.pcm"
        self.url = url
        self.svc = PlayingService(tmp_path, device=f"file:{self.recording}")
        self.c = Client(self.svc.port)

    def load_paused(self):
        load = load_member([self.url], items=[{"title": "tail", "duration": SECONDS}], autoplay=False)
        reply, _ = self.c.request("load", load=load)
        assert "failure" not in reply, reply

    def seek(self, target):
        reply, _ = self.c.request("seek", sessionID="s1", position=target)
        assert "failure" not in reply, (target, reply)

    def play_to_the_end(self):
        """Plays on from where the track stands; gives the recording once the
        session has ended, after checking that it ended as a finished queue
        does, not as a stream that broke off. A track sought to its end
        while paused ends there once it plays: never while paused."""
        since = len(self.c.pushed)
        reply, _ = self.c.request("play", sessionID="s1")
        assert "failure" not in reply, reply
        end = self.c.wait_for(lambda m: m.get("state") is not None and (
            m["state"]["sessionID"] is None or m["state"]["error"] is not None), timeout=60, since=since)
        assert end["state"]["error"] is None, end
        last = [m["state"] for m in self.c.pushed if (m.get("state") or {}).get("sessionID") == "s1"][-1]
        assert last["ended"] and last["error"] is None, last
        # The output is closed when its run ends, and the next load truncates
        # the file: read it now.
        return self.recording.read_bytes()

    def close(self):
        lines = self.svc.output_lines()
        assert not [line for line in lines if "ended early" in line], lines
        return lines


@pytest.mark.parametrize("name", ["enc.flac", "noise.wav", "noise.mp3", "noise.ogg", "chain.ogg"])
def test_seeks_into_the_last_half_second_land(tmp_path, media, name):
    pcm = seeded_pcm(SECONDS, rate=RATE, channels=CHANNELS, seed=33)
    exact = make(media.root, name, pcm)
    player = Player(tmp_path, media.url(name))
    try:
        if exact:
            reference, first = pcm, 0
        else:
            # A lossy decode is exact only against the same decoder's own
            # output: one that ran from well before the targets.
            player.load_paused()
            player.seek(REFERENCE)
            reference, first = player.play_to_the_end(), round(REFERENCE * RATE)
            assert len(reference) == (FRAMES - first) * FRAME
        for target in TARGETS:
            player.load_paused()
            player.seek(target)
            if target >= SECONDS:
                reply, _ = player.c.request("state")
                assert reply["state"]["sessionID"] == "s1" and reply["state"]["status"] == "paused", reply
            recording = player.play_to_the_end()
            frame = round(target * RATE)
            assert len(recording) == (FRAMES - frame) * FRAME, (target, len(recording) // FRAME)
            if recording:
                # One run of the reference, from the target to its end.
                assert recording == reference[(frame - first) * FRAME:], \
                    (target, pieces(recording, [reference], key_frames=64)[:3])

        # A storm of seeks over the tail while paused: every one lands, and
        # the track then plays from the last one to its end.
        player.load_paused()
        storm = random.Random(33).choices([t for t in TARGETS if t < SECONDS], k=60) + [29.7548]
        for target in storm:
            player.seek(target)
        recording = player.play_to_the_end()
        frame = round(storm[-1] * RATE)
        assert recording == reference[(frame - first) * FRAME:], len(recording) // FRAME
        assert "The queue finished." in player.close()
    finally:
        player.svc.kill()
