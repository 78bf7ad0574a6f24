"""The service's memory over a stretch of ordinary use, through the real
program: a mix of formats (a 96 kHz FLAC, AAC, MP3, Ogg Vorbis, a WAV),
gapless queues, seeks near and far, skips, take-overs and positioned loads,
served by a server that answers late, breaks bodies off and fails
resumptions (and nginx for some files), stays within the budget; a stop
gives back what playing took; and a queue played afterwards costs about
what it costs a fresh process.

Memory is measured on the release program (LV_RELEASE_BINARY, which
scripts/test sets): the sanitizers' allocators keep freed memory on purpose
and multiply what is held, so a sanitized program says nothing about the
budget. The figures are the kernel's: the peak resident size (VmHWM) and
the resident size (VmRSS) of the process."""
import time

import pytest

from conftest import release_binary_path
from memory_support import FaultyServer, Listeners, Mix, make_mix_media, memory_kib, play_after, reset_peak
from playback_support import Client, Nginx, PlayingService

pytestmark = pytest.mark.timeout(300)

# The service's soft limit is 48 MiB; ordinary use stays clear of it.
PEAK_BUDGET_MIB = 44
# After a stop and this long idle, the service holds about what it held when
# it had just started: a little more, for the code and tables that playing
# brought in.
IDLE_SECONDS = 15
IDLE_MARGIN_MIB = 6
# A queue played after the mix costs at most this much more than in a
# fresh process.
AFTER_MARGIN_MIB = 8


@pytest.fixture(scope="module")
def mix_media(tmp_path_factory):
    root = tmp_path_factory.mktemp("mix-media")
    return root, make_mix_media(root)


def mib(kib):
    return round(kib / 1024, 1)


def started(tmp_path, binary):
    """The service, and its resident size once it has answered a first
    request."""
    svc = PlayingService(tmp_path, binary=binary)
    c = Client(svc.port)
    c.request("state")
    c.close()
    return svc, memory_kib(svc.proc.pid, "VmRSS")


def test_memory_stays_in_budget_and_a_stop_gives_it_back(tmp_path, mix_media):
    binary = release_binary_path()
    root, durations = mix_media
    nginx = Nginx(root, tmp_path / "nginx")
    faulty = FaultyServer(root, seed=51)
    services = []
    try:
        # What the queue costs a fresh process.
        (tmp_path / "fresh").mkdir()
        fresh, _ = started(tmp_path / "fresh", binary)
        services.append(fresh)
        reset_peak(fresh.proc.pid)
        play_after(fresh.port, nginx, durations)
        fresh_cost = memory_kib(fresh.proc.pid, "VmHWM")
        fresh.kill()

        (tmp_path / "used").mkdir()
        svc, at_start = started(tmp_path / "used", binary)
        services.append(svc)
        pid = svc.proc.pid
        listeners = Listeners(svc.port)
        mix = Mix(svc.port, faulty, nginx, durations)
        try:
            mix.play_round(0)
        finally:
            mix.close()
            listeners.close()
        peak = memory_kib(pid, "VmHWM")
        time.sleep(IDLE_SECONDS)
        idle = memory_kib(pid, "VmRSS")
        reset_peak(pid)
        play_after(svc.port, nginx, durations)
        used_cost = memory_kib(pid, "VmHWM")
        assert svc.proc.poll() is None, "the service ended"

        figures = (f"MiB: {mib(at_start)} after start-up, peak {mib(peak)} in the mix, {mib(idle)} idle after "
                   f"the stop, peak {mib(used_cost)} for the queue after the mix and {mib(fresh_cost)} in a fresh "
                   f"process; faults served: {faulty.counts}")
        assert faulty.counts["dropped"] and faulty.counts["failed"] and faulty.counts["delayed"], figures
        wrong = []
        if peak > PEAK_BUDGET_MIB * 1024:
            wrong.append(f"the peak is above {PEAK_BUDGET_MIB} MiB")
        if idle - at_start > IDLE_MARGIN_MIB * 1024:
            wrong.append(f"idle after the stop, more than {IDLE_MARGIN_MIB} MiB above start-up is held")
        if used_cost - fresh_cost > AFTER_MARGIN_MIB * 1024:
            wrong.append(f"the queue costs more than {AFTER_MARGIN_MIB} MiB above a fresh process")
        assert not wrong, "; ".join(wrong) + ". " + figures
    finally:
        for s in services:
            s.kill()
        faulty.close()
        nginx.close()
