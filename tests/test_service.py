"""The service mode of the real program: listening, accepting, the signals
that end it, and what it leaves in the state file."""
import pathlib
import re
import signal
import socket

import pytest

from conftest import run_cli
from receiver_support import is_pushed
from service_support import Service, hidden_machine_id, sees_end_of_file, service_args, without_discovery

# Each start and stop takes well under a second; a hang must not hold CI.
pytestmark = pytest.mark.timeout(60)


def machine_has_identifier():
    try:
        return pathlib.Path("/etc/machine-id").read_text().strip() != ""
    except OSError:
        return False


def starts(state, wrapper=(), times=2):
    """The state file's content after each of `times` starts and stops."""
    seen = []
    for _ in range(times):
        with Service(service_args(state), wrapper=wrapper) as svc:
            svc.wait_listening()
            status, out, err = svc.stop()
            assert (status, without_discovery(out), err) == (0, "", "")
        seen.append(state.read_text())
    return seen


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_with_a_connection_open_ends_cleanly(tmp_path, signum):
    with Service(service_args(tmp_path / "state.json")) as svc:
        m = svc.wait_listening()
        assert m.group(1) == "1.0.0" and m.group(2) == "5" and m.group(3) == "Kitchen"
        assert svc.port != 0
        client = svc.connect()
        try:
            status, out, err = svc.stop(signum)
            assert sees_end_of_file(client)
        finally:
            client.close()
    assert (status, without_discovery(out), err) == (0, "", "")


@pytest.mark.parametrize("name", ["", "Tom's \"Den\" \u00fc\\n"])
def test_listening_line_shows_the_name_unchanged(tmp_path, name):
    with Service(service_args(tmp_path / "state.json", name=name)) as svc:
        svc.wait_listening()
        assert svc.name == name
        status, _, _ = svc.stop()
    assert status == 0


def test_port_in_use_stops_with_status_1(tmp_path):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        r = run_cli(service_args(tmp_path / "state.json", port=port))
    finally:
        holder.close()
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Sondrelle stopped: listen tcp 0.0.0.0:{port}: bind: address already in use\n"


@pytest.mark.parametrize("port", [-1, 65536, 65536 + 12345])
def test_port_out_of_range_is_a_listen_error(tmp_path, port):
    r = run_cli(service_args(tmp_path / "state.json", port=port))
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Sondrelle stopped: ") and "invalid port" in r.stderr
    assert r.stderr.count("\n") == 1


def test_restart_on_the_same_port_at_once(tmp_path):
    with Service(service_args(tmp_path / "state.json")) as first:
        first.wait_listening()
        port = first.port
        # A served connection that the service closes at shut-down leaves
        # the port's old connection in TIME_WAIT.
        client = first.connect()
        try:
            client.settimeout(10)
            client.sendall(b'{"version":5,"id":1,"method":"state"}\n')
            # The engine's start may push a state line to the new controller
            # before the reply.
            lines = client.makefile("rb")
            line = lines.readline()
            while line and is_pushed(line):
                line = lines.readline()
            assert line.startswith(b'{"version":5,"id":1,')
            assert first.stop()[0] == 0
            assert sees_end_of_file(client)
        finally:
            client.close()
    with Service(service_args(tmp_path / "state.json", port=port)) as second:
        second.wait_listening()
        assert second.port == port
        second.connect().close()
        assert second.stop()[0] == 0


def test_machine_identifier_leaves_the_state_file_alone(tmp_path):
    if not machine_has_identifier():
        pytest.skip("this machine has no /etc/machine-id")
    state = tmp_path / "state.json"
    original = '{"volume":0.3,"zz":{"b":1.0,"a":2}}'
    state.write_text(original)
    assert starts(state) == [original, original]


def test_derived_identity_is_stored_once_beside_other_members(tmp_path):
    wrapper = hidden_machine_id(tmp_path)
    if wrapper is None:
        pytest.skip("cannot hide /etc/machine-id in a mount namespace here")
    state = tmp_path / "state.json"
    state.write_text('{"volume":0.3,"zz":{"b":1.0,"a":2}}')
    first, second = starts(state, wrapper)
    assert first == second
    assert re.fullmatch(r'\{"deviceID":"[0-9a-f]{32}","volume":0.3,"zz":\{"a":2,"b":1\}\}', first), first
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty-machine-id", "state.json"]


def test_identity_that_cannot_be_stored_warns_and_serves(tmp_path):
    wrapper = hidden_machine_id(tmp_path)
    if wrapper is None:
        pytest.skip("cannot hide /etc/machine-id in a mount namespace here")
    (tmp_path / "plain").write_text("x")
    with Service(service_args(tmp_path / "plain" / "state.json"), wrapper=wrapper) as svc:
        svc.wait_listening()
        warning = svc.read_line()
        assert warning == f"The speaker's identity could not be saved: mkdir {tmp_path}/plain: not a directory"
        svc.connect().close()
        status, out, err = svc.stop()
        assert (status, without_discovery(out), err) == (0, "", "")
