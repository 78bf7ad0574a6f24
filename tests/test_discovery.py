"""The speaker as independent mDNS peers find it: the real program in one
namespace of the test bed, avahi-daemon, python3-zeroconf and dig in
another, linked by one veth pair."""
import re
import signal
import subprocess
import time

import pytest

from mdns_peers import Avahi, zeroconf_browse, zeroconf_hold
from netns_support import netbed  # noqa: F401  (the fixture)
from service_support import Service, service_args

ADVERTISING = r"^Advertising on (.*)$"


def wait_line(svc, pattern, timeout=20):
    """Reads the service's lines until one matches; gives the match."""
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern)
    while True:
        left = deadline - time.monotonic()
        line = svc.read_line(left) if left > 0 else None
        if line is None:
            pytest.fail("no line matching %r; lines: %r; stderr: %s" % (pattern, svc.lines, svc.stderr_now()))
        m = rx.search(line)
        if m:
            return m


def speaker(ns, tmp_path, name="Kitchen", extra=()):
    svc = Service(service_args(tmp_path / "state.json", name=name, extra=extra), wrapper=ns.prefix())
    svc.wait_listening()
    return svc


@pytest.fixture
def lan(netbed):  # noqa: F811
    """A speaker's namespace and a peers' namespace on one link."""
    s, p = netbed.namespace(), netbed.namespace()
    return netbed.link(s, p)


def dig(ns, server, name, rtype):
    """A legacy (one-shot, not port 5353) query with dig: the answer lines,
    split into fields."""
    r = ns.run(["dig", "-p", "5353", "@" + server, "+noall", "+answer", "+time=2", "+tries=3", name, rtype],
               timeout=30)
    return [line.split() for line in r.stdout.splitlines() if line.strip()]


def find(entries, name):
    return [e for e in entries if e["name"] == name]


@pytest.mark.timeout(120)
def test_avahi_and_zeroconf_resolve_the_speaker(lan, tmp_path):
    with speaker(lan.a, tmp_path, name="Living.Room") as svc:
        assert wait_line(svc, ADVERTISING).group(1) == lan.addr_a
        avahi = Avahi(lan.b, tmp_path / "avahi")
        entries = avahi.browse_until(lambda es: find(es, "Living-Room"))
        (entry,) = find(entries, "Living-Room")
        device_id = entry["txt"]["id"]
        assert re.fullmatch(r"lorvantine-\S+", device_id)
        assert entry["txt"] == {"id": device_id, "name": "Living.Room", "model": "Sondrelle", "v": "5"}
        assert (entry["port"], entry["address"], entry["host"]) == (svc.port, lan.addr_a, device_id + ".local")

        (found,) = zeroconf_browse(lan.b, lan.addr_b)
        assert found["name"] == "Living-Room._lorvantine-play._tcp.local."
        assert (found["port"], found["addresses"], found["server"]) == (svc.port, [lan.addr_a],
                                                                        device_id + ".local.")
        assert found["txt"] == entry["txt"]


@pytest.mark.timeout(120)
def test_a_name_held_by_another_device_gives_the_next_number(lan, tmp_path):
    holder = zeroconf_hold(lan.b, lan.addr_b, "Kitchen", port=4242)
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        wait_line(svc, ADVERTISING)
        avahi = Avahi(lan.b, tmp_path / "avahi")
        entries = avahi.browse_until(lambda es: find(es, "Kitchen") and find(es, "Kitchen-2"))
        assert [e["port"] for e in find(entries, "Kitchen-2")] == [svc.port]
        assert [e["port"] for e in find(entries, "Kitchen")] == [4242]
    holder.close_input()


@pytest.mark.timeout(120)
def test_legacy_query_gets_a_unicast_reply_with_ttl_10(lan, tmp_path):
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        wait_line(svc, ADVERTISING)
        assert dig(lan.b, lan.addr_a, "_lorvantine-play._tcp.local", "PTR") == [
            ["_lorvantine-play._tcp.local.", "10", "IN", "PTR", "Kitchen._lorvantine-play._tcp.local."]]


@pytest.mark.timeout(120)
def test_a_new_address_registers_again_within_one_interval(lan, tmp_path):
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        wait_line(svc, ADVERTISING)
        avahi = Avahi(lan.b, tmp_path / "avahi")
        (entry,) = find(avahi.browse_until(lambda es: find(es, "Kitchen")), "Kitchen")
        second = lan.addr_a.rsplit(".", 1)[0] + ".10"
        lan.a.ip("addr", "add", second + "/24", "dev", lan.if_a)
        # One check every 5 s, then about a second of probing.
        wait_line(svc, r"^Network addresses changed; refreshing speaker discovery\.$", timeout=10)
        assert wait_line(svc, ADVERTISING, timeout=10).group(1) == "%s, %s" % (lan.addr_a, second)
        # The new registration answers for both addresses, and avahi still
        # resolves the speaker (the new announcement follows the goodbye
        # before the goodbye's one second has run out).
        assert sorted(dig(lan.b, lan.addr_a, entry["host"], "A")) == sorted(
            [[entry["host"] + ".", "10", "IN", "A", a] for a in (lan.addr_a, second)])
        assert find(avahi.browse_until(lambda es: find(es, "Kitchen")), "Kitchen")[0]["port"] == svc.port


@pytest.mark.timeout(120)
def test_terminate_sends_the_goodbye_that_avahi_sees(lan, tmp_path):
    svc = speaker(lan.a, tmp_path, name="Kitchen")
    with svc:
        wait_line(svc, ADVERTISING)
        avahi = Avahi(lan.b, tmp_path / "avahi")
        watch = avahi.watch()
        watch.expect(r"^\+;lan0;IPv4;Kitchen;_lorvantine-play\._tcp;local$", timeout=20)
        status, _, err = svc.stop(signal.SIGTERM, timeout=10)
        assert status == 0, err
        # Well before the records' own TTLs could have run out.
        watch.expect(r"^-;lan0;IPv4;Kitchen;_lorvantine-play\._tcp;local$", timeout=10)


@pytest.mark.timeout(60)
def test_without_a_network_address_the_speaker_waits_once(netbed, tmp_path):  # noqa: F811
    alone = netbed.namespace()  # its loopback adapter only
    with speaker(alone, tmp_path) as svc:
        wait_line(svc, r"^Waiting for a network address before advertising the speaker\.$")
        status, rest, err = svc.stop(signal.SIGTERM, timeout=10)
        assert status == 0, err
        assert "Waiting" not in rest


@pytest.mark.timeout(60)
def test_a_taken_discovery_port_is_retried_with_the_reason(lan, tmp_path):
    holder = lan.a.spawn(["/usr/bin/python3", "-c",
                          "import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                          "s.bind(('0.0.0.0',5353)); print('held',flush=True); sys.stdin.read()"])
    holder.expect("^held$")
    with speaker(lan.a, tmp_path) as svc:
        wait_line(svc, r"^Speaker discovery is retrying: listen udp 0\.0\.0\.0:5353: bind: address already in use$")
        holder.close_input()
        holder.wait()
        # The next check, one interval later, finds the port free.
        assert wait_line(svc, ADVERTISING, timeout=15).group(1) == lan.addr_a
        status, _, err = svc.stop(signal.SIGTERM, timeout=10)
        assert status == 0, err
