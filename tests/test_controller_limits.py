"""Controllers that misbehave against the real program: peers that pipeline
requests, hang up and never read, and peers that vanish from the network
without a word while music plays. The places of the 16 controllers, the
speaker's memory and the other controllers' broadcasts must hold up against
both."""
import os
import re
import subprocess
import time

import pytest

from controller_floods import HalfClosingFlood, ProcessWatch, padded_items, state_line_size
from netns_support import netbed  # noqa: F401  (the fixture)
from playback_support import Client, Nginx, PlayingService, load_member, media, state_is  # noqa: F401
from receiver_support import Controller

LIMIT = 16
QUEUE_BOUND = 4_194_304  # bytes waiting for one controller
STATE = b'{"version":5,"id":1,"method":"state"}\n'


def silent_track(path, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "anullsrc=r=44100:cl=stereo", "-t", str(seconds), "-c:a", "flac", str(path)],
                   check=True, timeout=60)
    return path


def small_quarantine():
    """The environment for a service whose memory a test reads: under
    AddressSanitizer freed blocks wait in a quarantine of 256 MiB before
    they are used again, which would hide what the program itself holds."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}


def place_taken(port, namespace=None, timeout=10):
    """A new controller, connected and served (its state request answered),
    or None when the speaker closed the connection without any data."""
    c = Controller(port, namespace=namespace)
    try:
        c.send(STATE)
        line = c.reply(timeout=timeout)
        assert line is not None, "neither served nor refused in time"
        return c if line else None
    except BaseException:
        c.close()
        raise


def fill_places(port, free, namespace=None):
    """Takes the `free` places that should be left, waiting (bounded) for
    the ones whose connections are still closing; then a controller more is
    refused."""
    held = []
    try:
        deadline = time.monotonic() + 60
        while len(held) < free:
            assert time.monotonic() < deadline, "only %d places came back" % len(held)
            c = place_taken(port, namespace=namespace)
            if c is None:
                time.sleep(0.1)
            else:
                held.append(c)
        assert place_taken(port, namespace=namespace) is None
    finally:
        for c in held:
            c.close()


@pytest.mark.timeout(240)
def test_controllers_that_hang_up_after_pipelining_hold_places_until_closed(tmp_path, media):  # noqa: F811
    silent_track(media.root / "a.flac", 3)
    service = PlayingService(tmp_path, env=small_quarantine())
    flood = None
    try:
        watcher, changer = Client(service.port), Client(service.port)
        # Paused on a queue of 1000 items: every state line is large.
        reply, _ = watcher.request("load", load=load_member([media.url("a.flac")] * 1000,
                                                            items=padded_items(1000, 200), autoplay=False))
        assert "failure" not in reply, reply
        size = state_line_size(service.port)
        assert size > 200_000
        watch = ProcessWatch(service.proc.pid)
        base_rss = watch.status("VmRSS")
        watch.start()
        # Replies of about 3.5 MB each: more than the sockets take, less
        # than the queue's bound, so every accepted one hangs up with its
        # replies still to be written. Twenty a second would hold more than
        # a hundred places if finishing ones were not counted.
        flood = HalfClosingFlood(service.port, rate=20, seconds=8, requests=3_500_000 // size + 1, hold=8).start()

        # Meanwhile another controller changes the volume, and the watcher
        # sees every change, in order, and stays connected.
        levels = []
        while flood.running():
            level = 0.2 if len(levels) % 2 else 0.3
            reply, _ = changer.request("volume", sessionID="s1", volume=level)
            assert "failure" not in reply, reply
            watcher.follow(lambda m, level=level: "state" in m and m["state"]["volume"] == level, timeout=30)
            levels.append(level)
            time.sleep(0.25)
        assert flood.wait(60)
        watch.stop()
        assert len(levels) >= 3
        assert flood.opened >= 100

        assert watch.samples > 50
        assert watch.peak_named["ctl-write"] <= LIMIT, watch.peak_named
        # Every place holds at most its queue's bound; the rest is room for
        # the allocator and the reading buffers.
        grown_mib = (watch.peak_rss_kib - base_rss) / 1024
        assert grown_mib <= LIMIT * QUEUE_BOUND / 2**20 + 32, grown_mib

        # Every place comes back: 14 more controllers are served beside the
        # two, and the 17th is refused.
        fill_places(service.port, LIMIT - 2)
        reply, _ = watcher.request("state")
        assert reply["state"]["volume"] == levels[-1]
    finally:
        if flood is not None:
            flood.stop()
        service.kill()


# The error is the last one the connection met: the bound's own, or the
# unreachable neighbour's when the speaker looked for the peer meanwhile.
DROPPED = re.compile(r"^Disconnected a controller(?: that stopped receiving)?: (?:read|write): "
                     r"(?:connection timed out|no route to host)$")


@pytest.mark.timeout(180)
def test_controllers_whose_network_vanishes_while_playing_are_dropped_as_idle_ones(netbed, tmp_path):  # noqa: F811
    """Three controllers on another network whose link goes down, with no
    FIN and no RST, while a track plays and the volume changes every 2 s,
    so that there is always data in flight to them: keep-alive gives up on
    an idle peer after 15 s + 3 x 5 s, and these are dropped in about the
    same time, not once their send buffers have filled minutes later."""
    speaker, lan = netbed.namespace(), netbed.namespace()
    link = netbed.link(speaker, lan)
    root = tmp_path / "media"
    root.mkdir()
    silent_track(root / "long.flac", 150)
    nginx = Nginx(root, tmp_path / "nginx", host="127.0.0.1", namespace=speaker)
    service = None
    try:
        service = PlayingService(tmp_path, wrapper=speaker.prefix())
        local = Client(service.port, namespace=speaker)
        away = [Client(service.port, host=link.addr_a, namespace=lan) for _ in range(3)]
        for c in away:
            reply, _ = c.request("state")
            assert "failure" not in reply
        reply, _ = local.request("load", load=load_member([nginx.url("long.flac")], items=[{"duration": 150}]))
        assert "failure" not in reply, reply
        local.wait_for(state_is(status="playing"), timeout=30)

        lan.ip("link", "set", link.if_b, "down")
        gone_at = time.monotonic()
        dropped = []
        level = 0.5
        while len(dropped) < 3:
            # Keep-alive's 30 s, the 2 s between changes, and room for a
            # loaded machine; without a bound on data in flight this takes
            # about three minutes.
            assert time.monotonic() - gone_at < 60, "dropped so far: %r" % dropped
            level = 0.25 if level == 0.5 else 0.5
            reply, _ = local.request("volume", sessionID="s1", volume=level)
            assert "failure" not in reply, reply
            deadline = time.monotonic() + 2
            while len(dropped) < 3 and time.monotonic() < deadline:
                line = service.wait_line(lambda l: l.startswith("Disconnected"), timeout=deadline - time.monotonic())
                if line is not None:
                    dropped.append(line)
        assert all(DROPPED.match(line) for line in dropped), dropped
        # The controller that stayed is still served, and their places are
        # free again.
        reply, _ = local.request("state")
        assert reply["state"]["status"] == "playing" and reply["state"]["volume"] == level
        fill_places(service.port, LIMIT - 1, namespace=speaker)
    finally:
        if service is not None:
            service.kill()
        nginx.close()
