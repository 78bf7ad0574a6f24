"""--list-audio-devices of the real program against ALSA test devices."""
import os

import pytest

from audio_devices_support import NAMED, asoundrc
from conftest import run_cli
from playback_support import (Client, PlayingService, load_member, media, pieces, seeded_pcm,  # noqa: F401
                              state_is, write_track)
from receiver_support import FifoReader
from test_device_edges import sounding
from test_device_playback import RATE

# Devices that cannot work here (a missing card, a missing slave) are still
# listed: listing opens nothing. They tempt ALSA into diagnostics on
# standard error, which must not reach the listing.
BROKEN = """
pcm.lvtest_card { type hw card 9 hint { show on description "Missing Card" } }
pcm.lvtest_slave { type plug slave.pcm "lvtest_missing" hint { show on description "Missing Slave" } }
ctl.!default { type hw card 9 }
"""


@pytest.mark.timeout(30)
def test_lists_every_playback_device_as_a_device_string(tmp_path):
    r = run_cli(["--list-audio-devices"], env=asoundrc(tmp_path, BROKEN))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n")
    lines = r.stdout.splitlines()
    assert all(line.startswith("system/") for line in lines), lines
    ours = [line for line in lines if line.removeprefix("system/") in NAMED + ["Missing Card", "Missing Slave"]]
    assert ours == [f"system/{n}" for n in NAMED] + ["system/Missing Card", "system/Missing Slave"]
    assert len(lines) == len(set(lines))


# A configuration written by hand, each device into a FIFO of its own: one
# device without any hint, one shown without a description, and one with the
# description of a device listed before it.
UNDESCRIBED = ["lvtest_plain", "lvtest_shown", "lvtest_twin"]


def undescribed(fifos):
    plain, shown, twin = (f'type file file "{fifos[n]}" format "raw" slave.pcm "null"' for n in UNDESCRIBED)
    return (f"pcm.lvtest_plain {{ {plain} }}\n"
            f"pcm.lvtest_shown {{ {shown} hint {{ show on }} }}\n"
            f'pcm.lvtest_twin {{ {twin} hint {{ show on description "{NAMED[0]}" }} }}\n')


@pytest.mark.timeout(180)
def test_devices_without_a_description_of_their_own_are_listed_by_their_alsa_names(tmp_path, media):
    fifos = {name: tmp_path / f"{name}.fifo" for name in UNDESCRIBED}
    for fifo in fifos.values():
        os.mkfifo(fifo)
    env = asoundrc(tmp_path, undescribed(fifos))
    r = run_cli(["--list-audio-devices"], env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # No line that names no device (which would open the default one), and
    # no two lines alike (the second would open the first's device).
    assert "system/" not in lines, lines
    assert len(lines) == len(set(lines)), lines
    ours = [line for line in lines if line.removeprefix("system/") in NAMED + UNDESCRIBED]
    assert ours == [f"system/{n}" for n in NAMED + UNDESCRIBED], lines

    # Each of those lines, given to --audio-device, plays on that device.
    pcm = seeded_pcm(0.5, rate=RATE, seed=33)
    write_track(media.root / "t.flac", pcm, rate=RATE)
    for name in UNDESCRIBED:
        reader = FifoReader(fifos[name], keep=True)
        svc = PlayingService(tmp_path, device=f"system/{name}", env=env)
        try:
            c = Client(svc.port)
            items = [{"title": "t", "duration": 0.5}]
            reply, _ = c.request("load", load=load_member([media.url("t.flac")], items=items))
            assert "failure" not in reply, (name, reply)
            c.wait_for(state_is(sessionID=None), timeout=30, since=len(c.pushed))
            assert reader.closed.wait(timeout=30), f"{name}: the device was not closed after the queue's end"
            assert pieces(sounding(reader.data), [pcm]) == [(0, 0, len(pcm) // 4)], name
        finally:
            svc.kill()
            reader.close()
