"""An "auto-usb" speaker through the real program, in a mount namespace of
its own where fake sysfs trees lie over /sys/class and /sys/bus: it waits
for a USB card, plays through it once one appears (an ALSA "hw" device of
the test's .asoundrc that writes into a FIFO), and lets go of it when it
disappears."""
import os
import signal
import subprocess

import pytest

from playback_support import Client, load_member, media, seeded_pcm, write_track  # noqa: F401
from receiver_support import FifoReader, Service

pytestmark = pytest.mark.timeout(120)

NO_CARD = "No USB audio output is connected."
CARD = "alsa/hw:CARD=Device,DEV=0"
DETECTED = f"USB audio output detected; starting playback on {CARD}."
DISCONNECTED = f"USB audio output disconnected. {NO_CARD}"
RESTART = "The audio output failed. Restarting it."


class FakeSysfs:
    def __init__(self, root):
        self.root = root
        self.sound = root / "class" / "sound"
        self.sound.mkdir(parents=True)
        (root / "bus" / "usb" / "devices").mkdir(parents=True)
        (root / "bus" / "platform").mkdir(parents=True)

    def add_card(self, name, card_id, bus="usb"):
        card = self.sound / name
        (card / "device").mkdir(parents=True)
        (card / "device" / "subsystem").symlink_to(self.root / "bus" / bus)
        (card / "id").write_text(card_id + "\n")

    def remove_card(self, name):
        card = self.sound / name
        (card / "device" / "subsystem").unlink()
        (card / "device").rmdir()
        (card / "id").unlink()
        card.rmdir()

    def wrapper(self):
        """Runs the program where the fake trees are the system's."""
        script = 'mount --bind "$0/class" /sys/class && mount --bind "$0/bus" /sys/bus && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(self.root)]


@pytest.fixture
def usb_home(tmp_path):
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        pytest.skip("mount namespaces are not available here")
    home = tmp_path / "home"
    home.mkdir()
    fifo = home / "card-Device.fifo"
    os.mkfifo(fifo)
    # Every card's hardware device plays into a FIFO named after the card.
    (home / ".asoundrc").write_text(
        "pcm.!hw {\n"
        "  @args [ CARD DEV ]\n"
        "  @args.CARD { type string }\n"
        "  @args.DEV { type integer }\n"
        '  type file format "raw" slave.pcm "null"\n'
        f'  file {{ @func concat strings [ "{home}/card-" $CARD ".fifo" ] }}\n'
        "}\n")
    env = {"HOME": str(home), "XDG_CONFIG_HOME": None, "PULSE_SERVER": str(home / "no-pulse"),
           "JACK_DEFAULT_SERVER": "lv-test-no-jack"}
    reader = FifoReader(fifo)
    yield env, reader
    reader.close()


def test_waits_for_plays_through_and_lets_go_of_a_usb_card(tmp_path, usb_home, media):
    env, reader = usb_home
    write_track(media.root / "a.flac", seeded_pcm(8.0, seed=5))
    sysfs = FakeSysfs(tmp_path / "sysfs")
    svc = Service(tmp_path, device="auto-usb", env=env, wrapper=sysfs.wrapper())
    try:
        # No card: the reason on standard output and in the state.
        assert svc.wait_line(NO_CARD, timeout=10) == NO_CARD, svc.lines
        client = Client(svc.port)
        watcher = Client(svc.port)
        reply, _ = client.request("state")
        assert reply["state"]["error"] == NO_CARD, reply

        # A card appears: detected at the next poll, and playback reaches it.
        sysfs.add_card("card0", "Headphones", bus="platform")
        sysfs.add_card("card1", "Device")
        assert svc.wait_line(DETECTED, timeout=10) == DETECTED, svc.lines
        reply, _ = client.request("load", load=load_member([media.url("a.flac")]))
        assert "failure" not in reply, reply
        client.wait_for(lambda m: "progress" in m and m["progress"]["position"] > 0.5)
        assert reader.read > 0

        # The card goes while playing: the disconnection, not a failure.
        sysfs.remove_card("card1")
        assert svc.wait_line(lambda line: line in (DISCONNECTED, RESTART), timeout=10) == DISCONNECTED, svc.lines
        for c in (client, watcher):
            c.wait_for(lambda m: (m.get("state") or {}).get("error") == NO_CARD, timeout=10)
        status, err, out = svc.stop(signal.SIGTERM)
        assert status == 0, err
        assert RESTART not in svc.lines + out.splitlines()
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)


def test_terminate_while_waiting_for_a_card_ends_at_once(tmp_path, usb_home):
    env, _ = usb_home
    sysfs = FakeSysfs(tmp_path / "sysfs")
    svc = Service(tmp_path, device="auto-usb", env=env, wrapper=sysfs.wrapper())
    try:
        assert svc.wait_line(NO_CARD, timeout=10) == NO_CARD, svc.lines
        status, err, out = svc.stop(signal.SIGTERM)
        assert status == 0, err
        assert err == ""
    finally:
        if svc.proc.poll() is None:
            svc.stop(signal.SIGKILL)
