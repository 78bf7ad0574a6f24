"""--list-audio-devices of the real program against ALSA test devices."""
import pytest

from audio_devices_support import NAMED, asoundrc
from conftest import run_cli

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

