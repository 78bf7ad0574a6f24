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


def encode_links(folder, specs):
    """Encodes each (name, lavfi source, quality, serial) at once; gives the
    files' bytes in order."""
    procs = [subprocess.Popen([*FF, "-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "libvorbis", "-q:a", str(q),
                               "-fflags", "+bitexact", "-serial_offset", str(serial), str(folder / name)])
             for name, source, q, serial in specs]
    for proc in procs:
        assert proc.wait(timeout=120) == 0
    parts = [(folder / name).read_bytes() for name, _, _, _ in specs]
    for name, _, _, _ in specs:
        (folder / name).unlink()
    return parts


def slow_server(root, tmp_path, **service):
    """The tests' server for the files in root, answering every request 40 ms
    late, as over a slow network, and the service beside it."""
    server = CuttingServer(root)
    server.delay = 0.04
    (tmp_path / "svc").mkdir()
    return server, PlayingService(tmp_path / "svc", **service)


def test_long_links_over_a_slow_network_start_playing_soon(tmp_path):
    # Twelve links of about 4 MB, each with its own serial number, from a
    # server that answers every request 40 ms late: measuring every link at
    # the open would cost about ten requests a link.
    root = tmp_path / "media"
    root.mkdir()
    specs = [(f"long{i}.ogg", f"anoisesrc=seed={i}:amplitude=0.5:duration=75", 10, 700 + i) for i in range(12)]
    (root / "long.ogg").write_bytes(b"".join(encode_links(root, specs)))
    server, svc = slow_server(root, tmp_path)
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


def last_granule(data):
    """The granule position of the last page of an Ogg file."""
    at = data.rindex(b"OggS")
    return struct.unpack_from("<q", data, at + 6)[0]


def state_lines(lines):
    return [m["state"] for m in lines if m.get("state") is not None]


def ended_or_failed(msg):
    """A state line that ends the session, or one that shows a failure."""
    s = msg.get("state")
    return s is not None and (s["sessionID"] is None or s.get("error") is not None)


def seek_and_play(c, urls, items, target):
    """Loads the queue paused, seeks to `target`, plays, and waits until the
    session ends (failing on a state that shows an error); gives the lines
    pushed from the seek on."""
    reply, _ = c.request("load", load=load_member(urls, items=items, autoplay=False))
    assert "failure" not in reply, reply
    reply, _ = c.request("seek", sessionID="s1", position=target)
    assert "failure" not in reply, reply
    sought = len(c.pushed)
    reply, _ = c.request("play", sessionID="s1")
    assert "failure" not in reply, reply
    end = c.wait_for(ended_or_failed, timeout=60, since=sought)
    assert end["state"]["sessionID"] is None, end
    return c.pushed[sought:]


def test_a_chain_longer_than_the_open_measures_ends_where_its_links_end(tmp_path):
    # Twelve links of a minute, too long for the open to measure them all:
    # four of a tone (about 2.6 KB/s), then eight of noise (about 10 KB/s).
    # The byte rate of the links the open measures makes the rest of the
    # file look three times as long as it is. The item's duration is left
    # unknown, so the one shown is the receiver's own. A seek to 6 s before
    # the end, and the next item follows: no early end is taken for a broken
    # stream, and from the seek on the duration shown is the links' sum.
    root = tmp_path / "media"
    root.mkdir()
    specs = [(f"tone{i}.ogg", f"sine=frequency={330 + 110 * i}:sample_rate=44100:duration=60", 3, 800 + i)
             for i in range(4)]
    specs += [(f"noise{i}.ogg", f"anoisesrc=seed={i}:amplitude=0.3:sample_rate=44100:duration=60", 3, 810 + i)
              for i in range(8)]
    parts = encode_links(root, specs)
    (root / "long.ogg").write_bytes(b"".join(parts))
    total = sum(last_granule(p) for p in parts) / 44100
    subprocess.run([*FF, "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100:duration=1", "-ac", "2", "-c:a",
                    "libvorbis", str(root / "next.ogg")], check=True, timeout=60)
    server, svc = slow_server(root, tmp_path)
    try:
        c = Client(svc.port)
        items = [{"title": "long", "duration": 0}, {"title": "next", "duration": 1}]
        pushed = seek_and_play(c, [server.url("long.ogg"), server.url("next.ogg")], items, total - 6)
        lines = svc.output_lines()
        states = state_lines(pushed)
        assert not [s for s in states if s.get("error")], states
        assert not [line for line in lines if "ended early" in line], lines
        assert "The queue finished." in lines
        first = [s for s in states if s["sessionID"] and s["currentIndex"] == 0]
        assert first and all(abs(s["duration"] - total) < 0.5 for s in first), (total, [s["duration"] for s in first])
        assert [s for s in states if s["sessionID"] and s["currentIndex"] == 1 and s["status"] == "playing"]
    finally:
        svc.kill()
        server.close()


# Three links of 30 s and one of 3 s at 44.1 kHz stereo, told apart by their
# tones.
DAMAGED = [(30, 44100, 2, (440, 550)), (30, 44100, 2, (330, 660)), (30, 44100, 2, (600, 300)),
           (3, 44100, 2, (500, 700))]


def link_starts(data):
    """Offsets of the beginning-of-stream pages of a chained Ogg file."""
    starts, at = [], 0
    while at + 27 <= len(data):
        assert data[at:at + 4] == b"OggS"
        if data[at + 5] & 2:
            starts.append(at)
        at += 27 + data[at + 26] + sum(data[at + 27:at + 27 + data[at + 26]])
    return starts


@pytest.mark.parametrize("damage", ["tag", "cut"])
def test_a_seek_into_the_third_link_of_a_damaged_chain_plays_on(tmp_path, damage):
    # A chain that does not end with a whole page is no chain the link scan
    # takes: an ID3v1 tag of 128 bytes after its last page, or a download cut
    # off in the middle of a page of its last link. A seek to 3 s before the
    # end of its third link, over a server that answers 40 ms late, plays
    # that link from the target and reads on in order to the end.
    root = tmp_path / "media"
    root.mkdir()
    path = make_chain(root, DAMAGED)
    data = path.read_bytes()
    fourth = link_starts(data)[3]
    if damage == "tag":
        data += b"TAG" + b"damaged chain".ljust(125, b" ")
    else:
        # in the middle of a page of the fourth link, some 1.5 s in
        cut = data.index(b"OggS", fourth + (len(data) - fourth) // 2)
        data = data[:cut + 100]
    path.write_bytes(data)
    recording = tmp_path / "rec.pcm"
    server, svc = slow_server(root, tmp_path, device=f"file:{recording}")
    target = 87.0
    try:
        seek_and_play(Client(svc.port), [server.url("chain.ogg")], [{"title": "chain", "duration": 0}], target)
        lines = svc.output_lines()
        assert not [line for line in lines if "stopped" in line or "ended early" in line], lines
        assert "The queue finished." in lines
        rate, channels = DAMAGED[0][1], DAMAGED[0][2]
        s = samples(recording.read_bytes())
        seconds = len(s) // channels / rate
        # the rest of the third link, then what there is of the fourth
        assert seconds > (90 - target) + (0.5 if damage == "cut" else 2.9)
        for channel, tone in enumerate(DAMAGED[2][3]):
            assert crossings_per_second(s, channels, channel, rate, 0.1, 90 - target - 0.1) == \
                pytest.approx(2 * tone, abs=10)
        for channel, tone in enumerate(DAMAGED[3][3]):
            assert crossings_per_second(s, channels, channel, rate, 90 - target + 0.1, seconds - 0.1) == \
                pytest.approx(2 * tone, abs=10)
    finally:
        svc.kill()
        server.close()
