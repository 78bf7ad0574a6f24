"""The speaker as independent mDNS peers find it: the real program in one
namespace of the test bed, avahi-daemon, python3-zeroconf and dig in
another, linked by one veth pair."""
import re
import signal
import subprocess
import time

import pytest

import dns.message

from mdns_peers import (ANY, AAAA, INSTANCE, PTR, SERVICE, SRV, TXT, Avahi, MdnsPeer, known_answer_heavy_query,
                        long_known_answers_query, message, name_wire, probe_flood_query, question, record,
                        srv_rdata, zeroconf_browse, zeroconf_hold)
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


def speaker(ns, tmp_path, name="Kitchen", extra=(), env=None):
    svc = Service(service_args(tmp_path / "state.json", name=name, extra=extra), env=env, wrapper=ns.prefix())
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
        status, _, err = svc.stop(signal.SIGTERM)
        assert status == 0, err
        # Well before the records' own TTLs could have run out.
        watch.expect(r"^-;lan0;IPv4;Kitchen;_lorvantine-play\._tcp;local$", timeout=10)


@pytest.mark.timeout(60)
def test_without_a_network_address_the_speaker_waits_once(netbed, tmp_path):  # noqa: F811
    alone = netbed.namespace()  # its loopback adapter only
    with speaker(alone, tmp_path) as svc:
        wait_line(svc, r"^Waiting for a network address before advertising the speaker\.$")
        status, rest, err = svc.stop(signal.SIGTERM)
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
        status, _, err = svc.stop(signal.SIGTERM)
        assert status == 0, err


# --- Crafted packets from a peer on the link, the speaker's replies captured
# there.

GROUP = "224.0.0.251"
A, NSEC = 1, 47


def response(*answers, flags=0x8400):
    return message(answers=list(answers), flags=flags)


def rival_srv(label, port=4000, ttl=120):
    """Another device's SRV record for `label`."""
    return record(label + INSTANCE, SRV, srv_rdata(port, "otherhost.local"), rclass=0x8001, ttl=ttl)


def is_probe(p, label):
    m = p.msg
    return (m is not None and not m["flags"] & 0x8000 and m["authority"] and
            m["questions"][:1] == [((label + INSTANCE).lower(), ANY, 0x8001)])


def announces(p, label):
    m = p.msg
    return (m is not None and m["flags"] & 0x8000 and
            any(r[1] == SRV and r[0] == (label + INSTANCE).lower() and r[3] > 0 for r in m["answers"]))


def host_of(peer, speaker_address):
    """The speaker's host name, from its announcement."""
    i = peer.wait(lambda p: p.src == speaker_address and p.msg is not None and
                  any(r[1] == A for r in p.msg["answers"]))
    return next(r[0] for r in peer.packets[i].msg["answers"] if r[1] == A)


def both_announcements(peer, label="Kitchen"):
    """Waits for the speaker's two announcements; after them it sends
    nothing of its own accord."""
    first = peer.wait(lambda p: announces(p, label))
    return peer.wait(lambda p: announces(p, label), start=first + 1)


def advertised(lan, tmp_path, name="Kitchen", extra=(), env=None):
    """The speaker on end a, announced twice, with a crafted-packet peer on
    end b."""
    peer = MdnsPeer(lan.b, lan.addr_b)
    svc = speaker(lan.a, tmp_path, name=name, extra=extra, env=env)
    wait_line(svc, ADVERTISING)
    both_announcements(peer, name)
    return peer, svc


def from_speaker(address, test=lambda p: True):
    return lambda p: p.src == address and p.msg is not None and test(p)


@pytest.mark.timeout(120)
def test_a_lost_name_is_given_up_without_a_goodbye(lan, tmp_path):
    peer, svc = advertised(lan, tmp_path)
    with svc:
        conflict = len(peer.packets)
        peer.send(response(rival_srv("Kitchen")), GROUP)
        wait_line(svc, r"^Another speaker answered to this name; choosing a new one\.$")
        assert wait_line(svc, ADVERTISING).group(1) == lan.addr_a
        end = peer.wait(lambda p: announces(p, "Kitchen-2"), start=conflict)
        sent = peer.fromhost(lan.addr_a, conflict, end)
        # A goodbye would withdraw the name that the other device now owns.
        assert not [p for p in sent if any(r[3] == 0 for r in p.records())], sent


@pytest.mark.timeout(120)
def test_a_numbered_label_stays_within_63_bytes(lan, tmp_path):
    name = "n" * 55 + "-9999999"
    peer = MdnsPeer(lan.b, lan.addr_b)
    with speaker(lan.a, tmp_path, name=name) as svc:
        peer.wait(lambda p: is_probe(p, name))
        peer.send(response(rival_srv(name)), GROUP)
        wait_line(svc, ADVERTISING)
        peer.wait(lambda p: announces(p, "n" * 54 + "-10000000"))
        for p in peer.fromhost(lan.addr_a):
            assert p.error is None, p
            dns.message.from_wire(p.data)  # an independent reader takes every packet too


@pytest.mark.timeout(120)
def test_a_query_full_of_known_answers_gets_each_record_once(lan, tmp_path):
    peer, svc = advertised(lan, tmp_path)
    with svc:
        # Our service PTR among 334 known answers: nothing is left to answer.
        # Without it, one PTR for 725 questions.
        ours = record_compressed_ptr(b"\x07Kitchen")
        knows_ours = known_answer_heavy_query(extra_known=[ours])
        foreign = known_answer_heavy_query(extra_questions=[b"\x07Kitchen" + b"\xc0\x0c" + bytes([0, TXT, 0, 1])])
        assert max(len(knows_ours), len(foreign)) <= 9000
        start = len(peer.packets)
        peer.send(knows_ours, lan.addr_a)
        peer.send(foreign, lan.addr_a)
        reply = peer.packets[peer.wait(from_speaker(lan.addr_a, lambda p: not p.multicast), start=start)]
        assert [(r[0], r[1]) for r in reply.records()] == [(SERVICE, PTR), ("kitchen" + INSTANCE, TXT)]


def record_compressed_ptr(label):
    """A known PTR record for the service type (pointing at the first name
    of the message) whose target is `label` (wire form) and that name."""
    rdata = label + b"\xc0\x0c"
    return b"\xc0\x0c" + bytes([0, PTR, 0, 1, 0, 0, 0x11, 0x94, 0, len(rdata)]) + rdata


@pytest.mark.timeout(120)
def test_probe_queries_get_back_less_than_they_bring(lan, tmp_path):
    peer, svc = advertised(lan, tmp_path)
    with svc:
        query = probe_flood_query()
        start = len(peer.packets)
        for _ in range(20):
            peer.send(query, GROUP)
        end = peer.mark(lan.addr_a)
        replies = peer.fromhost(lan.addr_a, start, end)
        assert sum(len(p.data) for p in replies) < 20 * len(query)
        for p in replies:
            assert len(p.data) <= 9000 - 28
            keys = [(r[0], r[1], r[4]) for r in p.records()]
            assert len(keys) == len(set(keys)), p


@pytest.mark.timeout(120)
def test_unicast_to_a_second_address_is_still_unicast(lan, tmp_path):
    second = lan.addr_a.rsplit(".", 1)[0] + ".10"
    lan.a.ip("addr", "add", second + "/24", "dev", lan.if_a)
    lan.b.ip("addr", "add", "192.0.2.7/32", "dev", lan.if_b)
    peer, svc = advertised(lan, tmp_path)
    with svc:
        host = host_of(peer, lan.addr_a)
        start = len(peer.packets)
        # From off every link: no reply at all, by multicast neither.
        peer.send(message([question(host, AAAA)]), second, source="192.0.2.7")
        # From the link: a unicast reply, from the address asked, as a
        # plain resolver takes only a reply from the server it asked.
        peer.send(message([question("Kitchen" + INSTANCE, SRV)]), second)
        i = peer.wait(lambda p: p.src in (lan.addr_a, second), start=start)
        reply = peer.packets[i]
        assert (reply.src, reply.dst, [r[1] for r in reply.records()]) == (second, lan.addr_b, [SRV])
        assert [line[3] for line in dig(lan.b, second, "Kitchen" + INSTANCE, "SRV")] == ["SRV"]


@pytest.mark.timeout(120)
def test_an_adapter_that_is_not_served_is_not_heard(netbed, tmp_path):  # noqa: F811
    s, p, c = netbed.namespace(), netbed.namespace(), netbed.namespace()
    lan = netbed.link(s, p)
    bridge = netbed.link(s, c)
    # The speaker's side of the second link is a container bridge, which
    # discovery leaves alone beside a real adapter; another program on the
    # machine has joined the group there.
    s.ip("link", "set", bridge.if_a, "down")
    s.ip("link", "set", bridge.if_a, "name", "docker0")
    s.ip("link", "set", "docker0", "up")
    joiner = s.spawn(["/usr/bin/python3", "-c",
                      "import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(('0.0.0.0',5353)); "
                      "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
                      "socket.inet_aton('224.0.0.251')+socket.inet_aton(sys.argv[1])); "
                      "print('joined',flush=True); sys.stdin.read()", bridge.addr_a])
    joiner.expect("^joined$")
    peer = MdnsPeer(p, lan.addr_b)
    container = MdnsPeer(c, bridge.addr_b)
    with speaker(s, tmp_path, name="Kitchen") as svc:
        peer.wait(lambda x: is_probe(x, "Kitchen"))
        # The container claims the name while the speaker probes...
        container.send(response(rival_srv("Kitchen")), GROUP)
        assert wait_line(svc, ADVERTISING).group(1) == lan.addr_a
        both_announcements(peer)
        host = host_of(peer, lan.addr_a)
        # ...and asks; nothing of it reaches the link the speaker serves.
        start = len(peer.packets)
        container.send(message([question(host, AAAA)]), GROUP)
        end = peer.mark(lan.addr_a)
        assert peer.fromhost(lan.addr_a, start, end) == []
    assert container.fromhost(bridge.addr_a) == []


@pytest.mark.timeout(120)
def test_a_winning_prober_is_given_a_whole_second(lan, tmp_path):
    peer = MdnsPeer(lan.b, lan.addr_b)
    # Its SRV record alone sorts after ours, whatever it holds.
    winning = message([question("Kitchen" + INSTANCE, ANY, 0x8001)],
                      authority=[record("Kitchen" + INSTANCE, SRV, srv_rdata(9, "otherhost.local"))])
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        first = peer.wait(lambda p: is_probe(p, "Kitchen"))
        # About 170 probes a second for 3 s.
        peer.flood(winning, 510, 170)
        probes = [p for p in peer.fromhost(lan.addr_a, first + 1) if is_probe(p, "Kitchen")]
        # One probe after each second of deferral (a few more would be
        # harmless); a deferral cut short by the next winning probe gives
        # hundreds.
        assert len(probes) <= 8, len(probes)
        assert wait_line(svc, ADVERTISING).group(1) == lan.addr_a
        peer.wait(lambda p: announces(p, "Kitchen"))


@pytest.mark.timeout(120)
def test_other_opcodes_and_failed_responses_are_ignored(lan, tmp_path):
    peer = MdnsPeer(lan.b, lan.addr_b)
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        peer.wait(lambda p: is_probe(p, "Kitchen"))
        # Claims on the name in a response with an error code and in one
        # with another opcode.
        peer.send(response(rival_srv("Kitchen"), flags=0x8403), GROUP)
        peer.send(response(rival_srv("Kitchen"), flags=0xAC00), GROUP)
        wait_line(svc, ADVERTISING)
        both_announcements(peer)
        host = host_of(peer, lan.addr_a)
        start = len(peer.packets)
        peer.send(message([question(host, AAAA)], flags=0x1000), GROUP)  # opcode 2
        end = peer.mark(lan.addr_a)
        assert peer.fromhost(lan.addr_a, start, end) == []


@pytest.mark.timeout(120)
def test_unicast_replies_leave_with_ttl_255(lan, tmp_path):
    peer, svc = advertised(lan, tmp_path)
    with svc:
        start = len(peer.packets)
        peer.send(message([question("Kitchen" + INSTANCE, SRV)], id=7), lan.addr_a, source_port=40000)
        peer.send(message([question("Kitchen" + INSTANCE, TXT)]), lan.addr_a)
        i = peer.wait(from_speaker(lan.addr_a, lambda p: p.msg["id"] == 7), start=start)
        j = peer.wait(from_speaker(lan.addr_a, lambda p: [r[1] for r in p.records()] == [TXT]), start=start)
        assert [(peer.packets[k].dst, peer.packets[k].ttl) for k in (i, j)] == [(lan.addr_b, 255)] * 2


@pytest.mark.timeout(120)
def test_a_legacy_reply_past_512_bytes_is_truncated(lan, tmp_path):
    # A TXT record that a 512-byte reply cannot hold beside the question,
    # even with names compressed: a name of 63 bytes, a model of 255.
    label = "k" * 63
    peer, svc = advertised(lan, tmp_path, name=label, extra=("--model", "m" * 300))
    with svc:
        start = len(peer.packets)
        peer.send(message([question(label + INSTANCE, ANY)], id=0x1234), GROUP, source_port=40000)
        reply = peer.packets[peer.wait(from_speaker(lan.addr_a, lambda p: p.msg["id"] == 0x1234), start=start)]
        assert len(reply.data) <= 512
        assert reply.msg["flags"] & 0x0200
        assert [r[1] for r in reply.records()] == [SRV]
        assert reply.msg["questions"] == [((label + INSTANCE), ANY, 1)]


@pytest.mark.timeout(120)
def test_a_truncated_query_waits_for_its_remaining_known_answers(lan, tmp_path):
    peer, svc = advertised(lan, tmp_path)
    with svc:
        start = len(peer.packets)
        peer.send(message([question(SERVICE, PTR), question("Kitchen" + INSTANCE, TXT)], flags=0x0200), lan.addr_a)
        # The next packet lists our PTR as known.
        peer.send(message(answers=[record(SERVICE, PTR, name_wire("Kitchen" + INSTANCE), ttl=4500)]), lan.addr_a)
        reply = peer.packets[peer.wait(from_speaker(lan.addr_a), start=start)]
        assert [(r[0], r[1]) for r in reply.records()] == [("kitchen" + INSTANCE, TXT)]


OFF_LINK = "192.0.2.7"


def accept_any_source(ns):
    """Lets datagrams from sources that no route leads back to reach the
    program in `ns`, as on a network whose router forwards them."""
    for conf in ("all", "default", "lan0"):
        ns.run(["sysctl", "-q", "-w", "net.ipv4.conf.%s.rp_filter=0" % conf])


@pytest.mark.timeout(120)
def test_unicast_from_off_the_link_cannot_take_the_name(lan, tmp_path):
    accept_any_source(lan.a)
    lan.b.ip("addr", "add", OFF_LINK + "/32", "dev", lan.if_b)
    peer = MdnsPeer(lan.b, lan.addr_b)
    winning = message([question("Kitchen" + INSTANCE, ANY, 0x8001)],
                      authority=[record("Kitchen" + INSTANCE, SRV, srv_rdata(9, "otherhost.local"))])
    with speaker(lan.a, tmp_path, name="Kitchen") as svc:
        # While it probes: a claim on the name and a winning simultaneous
        # probe, each by unicast from off the link.
        first = peer.wait(lambda p: is_probe(p, "Kitchen"))
        peer.send(response(rival_srv("Kitchen")), lan.addr_a, source=OFF_LINK)
        peer.send(winning, lan.addr_a, source=OFF_LINK)
        wait_line(svc, ADVERTISING)
        announced = peer.wait(lambda p: announces(p, "Kitchen"), start=first)
        # Neither renamed it nor made it probe again.
        queries = [p for p in peer.fromhost(lan.addr_a, first, announced) if not p.msg["flags"] & 0x8000]
        assert len(queries) == 3 and all(is_probe(p, "Kitchen") for p in queries), queries
        both_announcements(peer)
        # After probing: a claim by unicast from off the link. The reply to
        # a query on the same socket behind it shows that it was handled.
        peer.send(response(rival_srv("Kitchen")), lan.addr_a, source=OFF_LINK)
        start = len(peer.packets)
        peer.send(message([question("Kitchen" + INSTANCE, SRV)], id=9), lan.addr_a, source_port=40000)
        peer.wait(from_speaker(lan.addr_a, lambda p: p.msg["id"] == 9), start=start)
        # The next check of the publisher reports a lost name before a
        # change of address; it sees only the new address.
        lan.a.ip("addr", "add", lan.addr_a.rsplit(".", 1)[0] + ".10/24", "dev", lan.if_a)
        line = wait_line(svc, r"^(Another speaker answered to this name|Network addresses changed)")
        assert line.group(1) == "Network addresses changed"


RSS = re.compile(r"^VmRSS:\s+(\d+) kB$", re.M)

# Sixteen sources, each sending two queries every 0.4 s (a new one while
# the last is still held for its remaining known answers).
FLOOD = r"""
import socket, sys, time
target, query, seconds = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3])
socks = []
for a in sys.argv[4:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a, 5353))
    socks.append(s)
print("flooding", flush=True)
end, rounds = time.monotonic() + seconds, 0
while time.monotonic() < end:
    for s in socks:
        s.sendto(query, (target, 5353))
        s.sendto(query, (target, 5353))
    rounds += 1
    time.sleep(0.4)
print("done %d" % rounds, flush=True)
"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(RSS.search(f.read()).group(1))


@pytest.mark.timeout(180)
def test_a_flood_of_truncated_queries_costs_bounded_memory(lan, tmp_path):
    net = lan.addr_b.rsplit(".", 1)[0]
    sources = ["%s.%d" % (net, 100 + i) for i in range(16)]
    for a in sources:
        lan.b.ip("addr", "add", a + "/24", "dev", lan.if_b)
    # Without the sanitizer's quarantine of freed memory, when the program
    # is built with it: what the process keeps is then what it holds.
    peer, svc = advertised(lan, tmp_path, env={"ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=0"})
    with svc:
        pid = svc.proc.pid

        def flood(query, seconds):
            return lan.b.spawn(["/usr/bin/python3", "-c", FLOOD, lan.addr_a, query.hex(), str(seconds), *sources])

        # The level of a speaker that has handled the largest queries it
        # takes, answered at once.
        warm_up = flood(long_known_answers_query(truncated=False), 0.5)
        warm_up.expect("^done")
        peer.mark(lan.addr_a, timeout=5, tries=3)
        before = rss_kib(pid)
        held = flood(long_known_answers_query(), 8)
        held.expect("^flooding$")
        during, answered = [], 0
        while True:
            line = held.next_line(timeout=0.1)
            during.append(rss_kib(pid))
            if line is not None and line.startswith("done"):
                break
            # Someone on the link still finds the speaker.
            peer.mark(lan.addr_a, timeout=5, tries=3)
            answered += 1
        peer.mark(lan.addr_a, timeout=5, tries=3)
        after = [rss_kib(pid)]
        for _ in range(10):
            time.sleep(0.2)  # a few samples of what stays
            after.append(rss_kib(pid))
        print("RSS before %d KiB, during at most %d KiB, after %d KiB; %d queries answered during the flood" %
              (before, max(during), after[-1], answered))
        assert answered > 0
        assert max(during + after) - before <= 8 * 1024, (before, max(during), after)


@pytest.mark.timeout(120)
def test_every_datagram_fits_the_link_and_carries_each_record_once(lan, tmp_path):
    # 300 more addresses on the speaker's adapter: its announcement needs
    # several datagrams of a 1,500-byte link.
    extra = ["10.77.%d.%d" % (200 + i // 250, 1 + i % 250) for i in range(300)]
    batch = tmp_path / "addresses"
    batch.write_text("".join("addr add %s/32 dev %s\n" % (a, lan.if_a) for a in extra))
    lan.a.run(["ip", "-batch", str(batch)])
    peer, svc = advertised(lan, tmp_path)
    with svc:
        first = peer.wait(lambda p: announces(p, "Kitchen"))
        second = peer.wait(lambda p: announces(p, "Kitchen"), start=first + 1)
        end = peer.mark(lan.addr_a)
        sent = peer.fromhost(lan.addr_a, 0, end + 1)
        # The parts of the first announcement come before the second.
        parts = [p for p in peer.packets[first:second] if p.src == lan.addr_a and p.msg["flags"] & 0x8000]
        print("announcement of 301 addresses: %d datagrams, the largest %d bytes" %
              (len(parts), max(len(p.data) for p in parts)))
        assert sent and all(len(p.data) <= 1500 - 28 for p in sent), sorted(len(p.data) for p in sent)[-3:]
        assert len(parts) > 1
        records = [(r[0], r[1], r[4]) for p in parts for r in p.records()]
        addresses = sorted(".".join(map(str, r[2])) for r in records if r[1] == A)
        assert addresses == sorted([lan.addr_a] + extra)
        assert len(records) == len(set(records)) == 4 + 301
