"""Shared fixtures of the end-to-end tests: the built program and its runs."""
import ctypes
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

CLONE_NEWNET = 0x40000000

# The machine's own network namespace, held open for the tests that must
# reach the Debian mirror as setup does (setup's tests in a Debian tree, which
# start no service): a path for nsenter --net, or None where the session
# keeps the machine's network.
machine_net = None


def pytest_configure(config):
    """Runs the session in a network namespace of its own with a loopback
    adapter only. Every service a test starts advertises itself by multicast
    DNS on the adapters it sees: none of that may reach the machine's
    network, nor meet the services of other test runs. Processes started
    from here inherit the namespace; the discovery tests make their own
    namespaces below it. Where namespaces are not permitted the session
    keeps the machine's network."""
    global machine_net
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    if libc.unshare(CLONE_NEWNET) != 0:
        os.close(own)
        return
    machine_net = "/proc/%d/fd/%d" % (os.getpid(), own)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)


def binary_path():
    path = os.environ.get("LV_BINARY")
    if not path:
        pytest.skip("LV_BINARY is not set (scripts/test sets it)")
    return path


def release_binary_path():
    """The release program (LV_RELEASE_BINARY, which scripts/test sets), for
    what the sanitizers would distort: their allocators hold freed memory
    on purpose and multiply what is held."""
    path = os.environ.get("LV_RELEASE_BINARY")
    if not path:
        pytest.skip("LV_RELEASE_BINARY is not set (scripts/test sets it to the release build)")
    return path


@pytest.fixture(scope="session")
def binary():
    return binary_path()


@pytest.fixture(scope="session")
def paced_card(tmp_path_factory):
    """The paced test card, an ALSA plugin built once per session."""
    library = tmp_path_factory.mktemp("card") / "libasound_module_pcm_lvtest_paced.so"
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-DPIC", "-shared", "-fPIC", "-o", str(library),
                    str(ROOT / "tests" / "paced_alsa_device.c"), "-lasound", "-lpthread"],
                   check=True, timeout=120)
    return library


def run_cli(args, env=None, timeout=60, cwd=None):
    """Runs the program to completion with a time bound (a generous one: under
    its sanitizers on a loaded machine the program takes seconds to start
    and to exit)."""
    full_env = dict(os.environ)
    if env is not None:
        full_env.update(env)
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
    return subprocess.run([binary_path(), *args], capture_output=True, text=True,
                          timeout=timeout, env=full_env, cwd=cwd, stdin=subprocess.DEVNULL)
