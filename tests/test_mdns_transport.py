"""The multicast transport between real adapters in network namespaces,
driven through its test program."""
import os
import pathlib
import re

import pytest

from netns_support import netbed  # noqa: F401  (the fixture)

PACKET_RX = r"^packet unicast=(\d) from=([\d.]+):(\d+) if=(\d+) data=([0-9a-f]*)$"


def probe_path():
    build = os.environ.get("LV_BUILD")
    if not build:
        pytest.skip("LV_BUILD is not set (scripts/test sets it)")
    path = pathlib.Path(build) / "discovery" / "mdns_transport_probe"
    if not path.exists():
        pytest.skip("%s is not built" % path)
    return str(path)


def open_probe(ns, *adapters):
    p = ns.spawn([probe_path(), *adapters])
    first = p.expect(r"^open (ok|failed)(.*)$")
    return p, first


def packet_line(data, unicast, source_ip, interface):
    """The probe's line for a packet with `data` that came in as told."""
    return "^packet unicast=%d from=%s:5353 if=%d data=%s$" % (1 if unicast else 0, re.escape(source_ip), interface,
                                                               data)


def expect_packet(probe, unicast, source_ip, interface, data):
    """Waits for the probe's next packet and checks that it came in as told."""
    probe.expect(PACKET_RX)
    assert probe.lines[-1] == "packet unicast=%d from=%s:5353 if=%d data=%s" % (unicast, source_ip, interface, data)


# Holds a UDP port in the namespace without address reuse until its input
# ends; prints "held" or the error.
HOLD = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind((sys.argv[1], int(sys.argv[2])))
except OSError as e:
    print("refused", e.errno, flush=True)
    sys.exit(0)
print("held", flush=True)
sys.stdin.read()
"""

# Binds port 5353 without address reuse at once and says whether it could:
# only possible when no socket of the transport holds the port any more.
FREE = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("0.0.0.0", 5353))
    print("free")
except OSError as e:
    print("taken", e.errno)
"""

# Joins the group on the given address and prints the TTL and bytes of the
# first datagram that arrives.
LISTEN_TTL = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[1]))
s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
print("ready", flush=True)
s.settimeout(20)
data, anc, _, src = s.recvmsg(9000, 64)
ttl = [struct.unpack("i", d[:4])[0] for lvl, t, d in anc if t == 2]  # IP_TTL
print("got", data.hex(), src[0], ttl[0] if ttl else -1, s.getsockname()[1], flush=True)
"""


# Joins the group on the given address, as another program on the machine
# may, and stays until its input ends.
JOIN = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[1]))
print("joined", flush=True)
sys.stdin.read()
"""


@pytest.mark.timeout(60)
def test_group_datagram_reaches_the_peer_and_loops_back(netbed):
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    pa, first_a = open_probe(a, link.adapter_a())
    pb, first_b = open_probe(b, link.adapter_b())
    assert first_a.group(0) == "open ok lan0" and first_b.group(0) == "open ok lan0"

    pb.send("send 0 00112233")
    # The sending machine hears its own multicast too.
    pb.expect_all(["^sent$", packet_line("00112233", False, link.addr_b, b.interface_index(link.if_b))])
    expect_packet(pa, 0, link.addr_b, a.interface_index(link.if_a), "00112233")


@pytest.mark.timeout(60)
def test_group_datagram_leaves_with_ttl_255_on_the_named_adapter(netbed):
    a, b, c = netbed.namespace(), netbed.namespace(), netbed.namespace()
    to_b, to_c = netbed.link(a, b), netbed.link(a, c)
    listener_b = b.spawn(["/usr/bin/python3", "-c", LISTEN_TTL, to_b.addr_b])
    listener_c = c.spawn(["/usr/bin/python3", "-c", LISTEN_TTL, to_c.addr_b])
    listener_b.expect("^ready$")
    listener_c.expect("^ready$")
    pa, first = open_probe(a, to_b.adapter_a(), to_c.adapter_a())
    assert first.group(0) == "open ok lan0 lan1"

    pa.send("send 1 cafe")
    pa.expect("^sent$")
    got = listener_c.expect(r"^got (\S+) (\S+) (-?\d+) (\d+)$")
    assert got.groups() == ("cafe", to_c.addr_a, "255", "5353")
    pa.send("send 0 beef")
    got = listener_b.expect(r"^got (\S+) (\S+) (-?\d+) (\d+)$")
    # Adapter 0 sent only its own datagram: the one for adapter 1 never
    # reached this side.
    assert got.groups() == ("beef", to_b.addr_a, "255", "5353")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("second", [False, True], ids=["first address", "second address"])
def test_datagram_to_an_adapter_address_arrives_as_unicast(netbed, second):
    # Only the first address has a socket of its own: what is sent to the
    # second reaches the shared socket, and is unicast all the same.
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    to = link.addr_a
    if second:
        to = link.addr_a.rsplit(".", 1)[0] + ".10"
        a.ip("addr", "add", to + "/24", "dev", link.if_a)
    pa, _ = open_probe(a, link.adapter_a())
    pb, _ = open_probe(b, link.adapter_b())

    pb.send("send 0 abcd %s:5353" % to)
    pb.expect("^sent$")
    expect_packet(pa, 1, link.addr_b, a.interface_index(link.if_a), "abcd")


@pytest.mark.timeout(60)
def test_datagram_on_an_adapter_that_is_not_served_is_dropped(netbed):
    a, b, c = netbed.namespace(), netbed.namespace(), netbed.namespace()
    served, other = netbed.link(a, b), netbed.link(a, c)
    # Another program on the machine is a member of the group on the other
    # adapter; the transport serves the first alone.
    joiner = a.spawn(["/usr/bin/python3", "-c", JOIN, other.addr_a])
    joiner.expect("^joined$")
    pa, first = open_probe(a, served.adapter_a())
    assert first.group(0) == "open ok lan0"
    pc, _ = open_probe(c, other.adapter_b())
    pb, _ = open_probe(b, served.adapter_b())
    c.ip("route", "add", served.addr_a + "/32", "dev", other.if_b)

    # To the group and to the transport's own address, through the other
    # adapter; then one datagram on the served one, which comes in alone.
    pc.send("send 0 0c")
    pc.expect("^sent$")
    pc.send("send 0 0d %s:5353" % served.addr_a)
    pc.expect("^sent$")
    pb.send("send 0 0b")
    pb.expect("^sent$")
    expect_packet(pa, 0, served.addr_b, a.interface_index(served.if_a), "0b")


@pytest.mark.timeout(60)
def test_unicast_datagram_leaves_with_ttl_255(netbed):
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    listener = b.spawn(["/usr/bin/python3", "-c", LISTEN_TTL, link.addr_b])
    listener.expect("^ready$")
    pa, _ = open_probe(a, link.adapter_a())
    pa.send("send 0 beef %s:5353" % link.addr_b)
    pa.expect("^sent$")
    got = listener.expect(r"^got (\S+) (\S+) (-?\d+) (\d+)$")
    assert got.groups() == ("beef", link.addr_a, "255", "5353")


@pytest.mark.timeout(60)
def test_adapter_whose_sender_cannot_bind_is_left_out(netbed):
    a, b, c = netbed.namespace(), netbed.namespace(), netbed.namespace()
    good, bad = netbed.link(a, b), netbed.link(a, c)
    # The address stays on the adapter (so the group can be joined there),
    # but without its local route the system refuses to bind to it.
    a.ip("route", "del", "local", bad.addr_a, "dev", bad.if_a, "table", "local")
    pa, first = open_probe(a, good.adapter_a(), bad.adapter_a())
    assert first.group(0) == "open ok lan0"

    pa.send("send 1 00")
    pa.expect("^send failed: unknown discovery adapter$")
    pa.send("send -1 00")
    pa.expect("^send failed: unknown discovery adapter$")
    pa.send("send 0 00")
    pa.expect("^sent$")


@pytest.mark.timeout(60)
def test_no_usable_adapter_gives_every_cause_and_closes_the_shared_socket(netbed):
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    # Addresses the namespace does not have: joining the group fails.
    index = a.interface_index(link.if_a)
    pa, first = open_probe(a, "lan0,%d,10.77.200.1/24" % index, "wlan9,%d,10.77.201.1/24" % index)
    assert first.group(1) == "failed"
    lines = [pa.expect("^error: (.*)$").group(1) for _ in range(3)]
    assert lines == ["lan0: setsockopt: no such device", "wlan9: setsockopt: no such device",
                     "no adapter can carry discovery"]
    # The probe still runs: the port is free because the transport let go.
    assert a.python(FREE).stdout.strip() == "free"


@pytest.mark.timeout(60)
def test_port_held_without_reuse_gives_the_bind_error_unchanged(netbed):
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    holder = a.spawn(["/usr/bin/python3", "-c", HOLD, "0.0.0.0", "5353"])
    holder.expect("^held$")
    pa, first = open_probe(a, link.adapter_a())
    assert first.group(1) == "failed"
    assert pa.expect("^error: (.*)$").group(1) == "listen udp 0.0.0.0:5353: bind: address already in use"
    pa.close_input()
    assert pa.wait() == 1
    assert pa.lines == ["open failed", "error: listen udp 0.0.0.0:5353: bind: address already in use"]


@pytest.mark.timeout(60)
def test_close_twice_releases_every_socket(netbed):
    a, b = netbed.namespace(), netbed.namespace()
    link = netbed.link(a, b)
    pa, first = open_probe(a, link.adapter_a())
    assert first.group(1) == "ok"
    assert a.python(FREE).stdout.strip().startswith("taken")

    pa.send("close")
    pa.expect("^closed$")
    pa.send("close")
    pa.expect("^closed$")
    assert a.python(FREE).stdout.strip() == "free"
    pa.send("send 0 00")
    pa.expect("^send failed: use of closed network connection$")
    pa.close_input()
    assert pa.wait() == 0
