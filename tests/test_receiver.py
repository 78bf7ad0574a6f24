"""Controllers against the real program over TCP: framing, replies, limits,
refusal and shut-down."""
import json
import signal
import socket

import pytest

from receiver_support import Controller, Service

STATE = b'{"version":5,"id":1,"method":"state"}\n'
LIMIT = 1_048_578


@pytest.fixture
def service(tmp_path):
    s = Service(tmp_path)
    yield s
    if s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def padded_state(total):
    """A state request whose line, line feed included, has `total` bytes."""
    head = b'{"version":5,"id":1,"method":"state","pad":"'
    return head + b"x" * (total - len(head) - 3) + b'"}\n'


@pytest.mark.timeout(60)
def test_state_reply_and_requests_in_one_segment(service):
    c = Controller(service.port)
    c.send(b'{"version":5,"id":123456789012345678901234567890,"method":"state"}\n'
           b'{"version":5,"id":"two","method":"PLAY"}\r\n'
           b'{"version":"5","id":{ "a" : [1, 2] }}\n')
    first = c.reply()
    assert first.startswith(b'{"version":5,"id":123456789012345678901234567890,"sessionID":null,'
                            b'"capabilities":{"independentServerIDs":[],"gaplessPlayback":true},'
                            b'"state":{"sessionID":null,"status":"stopped","position":0,')
    state = json.loads(first)["state"]
    assert list(state) == ["sessionID", "status", "position", "duration", "volume", "buffering", "ended",
                           "error", "owner", "mode", "queue", "currentIndex", "repeatMode",
                           "supportsTransportStop", "transportStopped"]
    assert state["queue"] == [] and state["currentIndex"] == 0 and state["repeatMode"] == "off"
    assert state["owner"] is None and state["mode"] is None and state["supportsTransportStop"] is True
    assert c.reply() == (b'{"version":5,"id":"two","sessionID":null,"failure":"malformed",'
                             b'"error":"Unknown method."}\n')
    assert c.reply() == (b'{"version":5,"id":{"a":[1,2]},"sessionID":null,"failure":"incompatible",'
                             b'"error":"Unsupported protocol version."}\n')


@pytest.mark.timeout(60)
def test_line_limit(service):
    at_limit = Controller(service.port)
    at_limit.send(padded_state(LIMIT))
    assert at_limit.reply().startswith(b'{"version":5,"id":1,"sessionID":null,')
    over = Controller(service.port)
    over.send(padded_state(LIMIT + 1))
    assert over.read_end() == b""
    at_limit.send(STATE)
    assert at_limit.reply().startswith(b'{"version":5,"id":1,')
    _, _, out = service.stop()
    assert "Disconnected a controller: the line is longer than 1048578 bytes" in out.splitlines()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("bad", [b"null", b"[]", b""])
def test_undecodable_line_closes_without_reply(service, bad):
    c = Controller(service.port)
    c.send(bad + b"\n" + STATE)
    assert c.read_end() == b""
    _, _, out = service.stop()
    lines = [l for l in out.splitlines() if l.startswith("Disconnected a controller")]
    assert len(lines) == 1 and lines[0].startswith("Disconnected a controller after an invalid frame: ")


@pytest.mark.timeout(60)
def test_seventeenth_controller_is_refused(service):
    controllers = []
    for _ in range(16):
        c = Controller(service.port)
        c.send(STATE)
        assert c.reply().startswith(b'{"version":5,"id":1,')
        controllers.append(c)
    extra = Controller(service.port)
    extra.send(STATE)
    assert extra.read_end() == b""
    controllers.pop().close()
    # The freed place is taken once the receiver has seen the hang-up.
    for _ in range(50):
        late = Controller(service.port)
        late.send(STATE)
        line = late.reply()
        if line:
            assert line.startswith(b'{"version":5,"id":1,')
            break
    else:
        pytest.fail("no controller was accepted after one hung up")


@pytest.mark.timeout(60)
def test_sigterm_with_controllers_connected(service):
    controllers = [Controller(service.port) for _ in range(3)]
    for c in controllers:
        c.send(STATE)
        assert c.reply().startswith(b'{"version":5,"id":1,')
    status, err, out = service.stop(signal.SIGTERM)
    assert status == 0, err
    for c in controllers:
        assert c.read_end(timeout=5) == b""
    assert not [l for l in out.splitlines() if l.startswith("Disconnected")]


@pytest.mark.timeout(60)
def test_controller_that_half_closes_gets_its_replies(service):
    # As `printf '...\n' | nc -N` does: the requests, then the end of input,
    # then the replies are read until the speaker closes.
    for n in range(20):
        c = Controller(service.port)
        tail = b"" if n % 2 else b"\n"  # the last line may lack its line feed
        c.send(STATE + b'{"version":5,"id":2,"method":"PLAY"}' + tail)
        c.sock.shutdown(socket.SHUT_WR)
        assert c.reply().startswith(b'{"version":5,"id":1,"sessionID":null,"capabilities"'), n
        assert json.loads(c.reply())["error"] == "Unknown method.", n
        assert c.read_end() == b"", n
        c.close()
    status, err, out = service.stop(signal.SIGTERM)
    assert status == 0, err
    assert not [l for l in out.splitlines() if l.startswith("Disconnected")]
