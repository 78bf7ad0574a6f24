"""A chained Ogg Vorbis file (links of other rates and channel counts, each
with its own serial number, joined byte for byte) from nginx through the
real program into a "file:" recording: every link plays, converted to the
output's format at its own rate, and a seek lands in the link it names."""
import array
import base64
import struct
import subprocess
import sys
import time

import pytest

from playback_support import Client, CuttingServer, PlayingService, load_member, media  # noqa: F401

pytestmark = pytest.mark.timeout(120)

FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
# (seconds, rate, channels, tones): the tones tell the links apart in the
# recording, whatever its rate.
LINKS = [(1.5, 44100, 2, (440, 550)), (1.5, 48000, 1, (330,))]


def make_chain(folder, links):
    parts = []
    for i, (seconds, rate, channels, tones) in enumerate(links):
        wav = folder / f"link{i}.wav"
        ogg = folder / f"link{i}.ogg"
        synth = [w for t in tones for w in ("sine", str(t))]
        subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", str(wav), "synth",
                        str(seconds), *synth, "vol", "0.5"], check=True, timeout=60)
        subprocess.run([*FF, "-i", str(wav), "-c:a", "libvorbis", "-fflags", "+bitexact", "-serial_offset",
                        str(300 + i), str(ogg)], check=True, timeout=60)
        parts.append(ogg.read_bytes())
        wav.unlink()
        ogg.unlink()
    path = folder / "chain.ogg"
    path.write_bytes(b"".join(parts))
    return path


def samples(recording):
    s = array.array("h")
    s.frombytes(recording)
    if sys.byteorder != "little":
        s.byteswap()
    return s


def crossings_per_second(s, channels, channel, rate, start, end):
    """Changes between clearly positive and clearly negative samples of one
    channel per second: twice a sine's frequency."""
    sign, count = 0, 0
    first, last = int(start * rate), min(int(end * rate), len(s) // channels)
    for i in range(first, last):
        v = s[i * channels + channel]
        now = 1 if v > 1000 else -1 if v < -1000 else 0
        if now and sign and now != sign:
            count += 1
        if now:
            sign = now
    return count / ((last - first) / rate)


def play(tmp_path, media, seek=None):
    """Plays chain.ogg to its end (after a seek to `seek` seconds, if given,
    made while paused at the start); gives the recording and the lines the
    controller was pushed."""
    make_chain(media.root, LINKS)
    recording = tmp_path / "rec.pcm"
    svc = PlayingService(tmp_path, device=f"file:{recording}")
    try:
        c = Client(svc.port)
        total = sum(link[0] for link in LINKS)
        items = [{"title": "chain", "duration": total}]
        load = load_member([media.url("chain.ogg")], items=items)
        if seek is not None:
            load["autoplay"] = False
        reply, _ = c.request("load", load=load)
        assert "failure" not in reply, reply
        loaded = len(c.pushed)
        if seek is not None:
            reply, _ = c.request("seek", sessionID="s1", position=seek)
            assert "failure" not in reply, reply
            reply, _ = c.request("play", sessionID="s1")
            assert "failure" not in reply, reply
        c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, timeout=60,
                   since=loaded)
        lines = c.pushed[loaded:]
        assert "The queue finished." in svc.output_lines()
        return recording.read_bytes(), lines
    finally:
        svc.kill()


def test_every_link_plays_at_its_own_rate(tmp_path, media):
    recording, _ = play(tmp_path, media)
    # The output takes the first link's format; the second link is
    # converted to it, none of its samples lost at the joint.
    rate, channels = LINKS[0][1], LINKS[0][2]
    s = samples(recording)
    frames = len(s) // channels
    assert frames == int(sum(link[0] for link in LINKS) * rate)
    first, second = LINKS[0][0], LINKS[0][0] + LINKS[1][0]
    assert crossings_per_second(s, channels, 0, rate, 0.2, first - 0.2) == pytest.approx(880, abs=10)
    assert crossings_per_second(s, channels, 1, rate, 0.2, first - 0.2) == pytest.approx(1100, abs=10)
    for channel in range(channels):
        assert crossings_per_second(s, channels, channel, rate, first + 0.2, second - 0.2) == \
            pytest.approx(660, abs=10)


def test_seek_into_the_second_link(tmp_path, media):
    target = LINKS[0][0] + 0.5
    recording, lines = play(tmp_path, media, seek=target)
    rate, channels = LINKS[0][1], LINKS[0][2]
    s = samples(recording)
    frames = len(s) // channels
    # What is left of the second link, and only its tone.
    assert frames == int((sum(link[0] for link in LINKS) - target) * rate)
    assert crossings_per_second(s, channels, 0, rate, 0.1, frames / rate - 0.1) == pytest.approx(660, abs=10)
    positions = [(m.get("state") or m.get("progress") or {}).get("position") for m in lines]
    positions = [p for p in positions if p is not None]
    assert positions and min(p for p in positions if p > 0) >= target - 0.01


def picture_comment(size):
    """A FLAC picture block of `size` bytes of PNG-labelled data, base64, as
    METADATA_BLOCK_PICTURE carries cover art."""
    mime, description = b"image/png", b"cover"
    data = b"\x89PNG\r\n\x1a\n" + bytes((i * 2654435761 >> 13) & 0xFF for i in range(size - 8))
    block = (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", len(description)) + description +
             struct.pack(">IIIII", 64, 64, 24, 0, len(data)) + data)
    return base64.b64encode(block).decode()


def play_one(tmp_path, media, name, seconds):
    recording = tmp_path / f"{name}.pcm"
    svc = PlayingService(tmp_path / name, device=f"file:{recording}")
    try:
        c = Client(svc.port)
        load = load_member([media.url(name)], items=[{"title": name, "duration": seconds}])
        reply, _ = c.request("load", load=load)
        assert "failure" not in reply, reply
        c.wait_for(lambda m: m.get("state") is not None and m["state"]["sessionID"] is None, timeout=60,
                   since=len(c.pushed))
        assert "The queue finished." in svc.output_lines()
        return recording.read_bytes()
    finally:
        svc.kill()


def test_large_cover_art_plays_byte_exactly(tmp_path, media):
    # Cover art of 60,000 bytes makes a comment header of about 80 KB, more
    # than 16-bit sizes hold. The file plays the very bytes of the same
    # audio without the art.
    seconds, rate = 2, 44100
    wav = tmp_path / "tone.wav"
    subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", str(wav), "synth", str(seconds),
                    "sine", "440", "sine", "550", "vol", "0.5"], check=True, timeout=60)
    art = picture_comment(60000)
    for name, extra in (("plain.ogg", []), ("cover.ogg", ["-metadata", f"METADATA_BLOCK_PICTURE={art}"])):
        subprocess.run([*FF, "-i", str(wav), "-c:a", "libvorbis", "-fflags", "+bitexact", *extra,
                        str(media.root / name)], check=True, timeout=60)
    assert (media.root / "cover.ogg").stat().st_size > (media.root / "plain.ogg").stat().st_size + 80000
    (tmp_path / "plain.ogg").mkdir()
    (tmp_path / "cover.ogg").mkdir()
    plain = play_one(tmp_path, media, "plain.ogg", seconds)
    cover = play_one(tmp_path, media, "cover.ogg", seconds)
    assert len(plain) == seconds * rate * 2 * 2
    assert cover == plain


def test_long_links_over_a_slow_network_start_playing_soon(tmp_path):
    # Twelve links of about 4 MB, each with its own serial number, from a
    # server that answers every request 40 ms late: measuring every link at
    # the open would cost about ten requests a link.
    root = tmp_path / "media"
    root.mkdir()
    procs = [subprocess.Popen([*FF, "-f", "lavfi", "-i", f"anoisesrc=seed={i}:amplitude=0.5:duration=75", "-ac",
                               "2", "-c:a", "libvorbis", "-q:a", "10", "-serial_offset", str(700 + i),
                               str(root / f"long{i}.ogg")]) for i in range(12)]
    for proc in procs:
        assert proc.wait(timeout=90) == 0
    (root / "long.ogg").write_bytes(b"".join((root / f"long{i}.ogg").read_bytes() for i in range(12)))
    server = CuttingServer(root)
    server.delay = 0.04
    (tmp_path / "svc").mkdir()
    svc = PlayingService(tmp_path / "svc")
    try:
        c = Client(svc.port)
        began = time.monotonic()
        reply, _ = c.request("load", load=load_member([server.url("long.ogg")]))
        elapsed = time.monotonic() - began
        requests = len(server.requests)
        print(f"long links over 40 ms a request: playing after {elapsed:.2f} s and {requests} requests")
        assert "failure" not in reply, reply
        assert reply["state"]["status"] == "playing"
        # the open's probes are bounded whatever the number of links: well
        # within 2 s at 40 ms a request (measuring every link costs about 40).
        # How many probes fall inside what is already downloaded depends on
        # timing: 8 to 12 requests on a quiet machine, 24 seen under load.
        assert requests <= 30
        c.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0)
    finally:
        svc.kill()
        server.close()
