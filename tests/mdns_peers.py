"""Independent mDNS peers for the discovery tests, run inside namespaces of
the test bed (netns_support): avahi-daemon with its own configuration, its
own D-Bus daemon and its own run directory (never the machine's), and
python3-zeroconf scripts.

Every process is started through the namespace, so the test bed stops it
when the test ends.
"""
import json
import os
import pathlib
import re
import struct
import subprocess
import time

import pytest

SERVICE_TYPE = "_lorvantine-play._tcp"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interfaces}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
[rlimits]
"""


class Avahi:
    """avahi-daemon in a namespace, reachable through its private bus."""

    def __init__(self, ns, workdir, interfaces=("lan0",), host="avahipeer"):
        self.ns = ns
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        bus_socket = self.dir / "bus"
        (self.dir / "bus.conf").write_text(BUS_CONFIG.format(socket=bus_socket))
        (self.dir / "avahi.conf").write_text(AVAHI_CONFIG.format(host=host, interfaces=",".join(interfaces)))
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s" % bus_socket)
        self.bus = ns.spawn(["dbus-daemon", "--config-file=%s" % (self.dir / "bus.conf"), "--nofork",
                             "--print-address"], stdin=False)
        self.bus.expect(r"^unix:", timeout=10)
        # avahi keeps its pid file and socket in /run/avahi-daemon: a mount
        # namespace of its own with an empty /run gives it a private one.
        self.daemon = ns.spawn(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs lvtest /run && mkdir /run/avahi-daemon && '
             'exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$0"',
             str(self.dir / "avahi.conf")], stdin=False, env=self.env)
        self.wait_running()

    def wait_running(self, timeout=20):
        """Waits until the daemon has its host name on the link."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.ns.run(["avahi-browse", "-pt", "_nothing._tcp"], env=self.env, check=False, timeout=10)
            if r.returncode == 0:
                return
            if self.daemon.proc.poll() is not None:
                break
            time.sleep(0.2)
        pytest.fail("avahi-daemon did not come up: %s" % self.daemon.stderr()[-2000:])

    def browse(self, service_type=SERVICE_TYPE, timeout=15):
        """One `avahi-browse -rpt`: the resolved entries ("=" lines) as dicts."""
        r = self.ns.run(["avahi-browse", "-rpt", service_type], env=self.env, check=False, timeout=timeout)
        return [e for e in map(parse_avahi_line, r.stdout.splitlines()) if e is not None]

    def browse_until(self, predicate, timeout=30, service_type=SERVICE_TYPE):
        """Browses again until `predicate(entries)` holds; gives the entries."""
        deadline = time.monotonic() + timeout
        entries = []
        while time.monotonic() < deadline:
            entries = self.browse(service_type)
            if predicate(entries):
                return entries
            time.sleep(0.5)
        pytest.fail("avahi never saw what was expected; last: %r" % entries)

    def watch(self, service_type=SERVICE_TYPE, resolve=False):
        """A running `avahi-browse -p` whose lines ("+", "-", ...) the test
        reads as they come; with `resolve` also an "=" line with the host,
        address, port and TXT of each service as it is resolved
        (`parse_avahi_line` reads one)."""
        return self.ns.spawn(["avahi-browse", "-p", *(["-r"] if resolve else []), service_type], stdin=False,
                             env=self.env)


def parse_avahi_line(line):
    """A resolved entry ("=" line) of `avahi-browse -rp` as a dict, as
    `Avahi.browse` gives them; None for any other line."""
    f = line.split(";")
    if f[0] != "=" or len(f) < 10 or f[2] != "IPv4":
        return None
    return {"interface": f[1], "name": f[3], "type": f[4], "host": f[6], "address": f[7], "port": int(f[8]),
            "txt": parse_avahi_txt(f[9])}


def parse_avahi_txt(field):
    # avahi prints each TXT string double-quoted, separated by blanks.
    items = []
    cur, inside = "", False
    for ch in field:
        if ch == '"':
            if inside:
                items.append(cur)
                cur = ""
            inside = not inside
        elif inside:
            cur += ch
    return dict(i.split("=", 1) if "=" in i else (i, "") for i in items)


ZEROCONF_BROWSE = r"""
import json, socket, sys, time
from zeroconf import Zeroconf, ServiceBrowser, IPVersion
stype = sys.argv[1] + ".local."
found = {}
class L:
    def add_service(self, zc, t, name): found[name] = None
    def update_service(self, zc, t, name): found[name] = None
    def remove_service(self, zc, t, name): found.pop(name, None)
zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
b = ServiceBrowser(zc, stype, L())
deadline = time.monotonic() + float(sys.argv[3])
out = []
while time.monotonic() < deadline and not out:
    time.sleep(0.2)
    for name in list(found):
        info = zc.get_service_info(stype, name, timeout=3000)
        if info and info.parsed_addresses():
            out.append({"name": name, "port": info.port, "server": info.server,
                        "addresses": info.parsed_addresses(),
                        "txt": {k.decode(): (v or b"").decode() for k, v in info.properties.items()}})
print(json.dumps(out), flush=True)
zc.close()
"""

ZEROCONF_HOLD = r"""
import socket, sys
from zeroconf import Zeroconf, ServiceInfo, IPVersion
stype = sys.argv[1] + ".local."
zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
info = ServiceInfo(stype, sys.argv[3] + "." + stype, port=int(sys.argv[4]),
                   properties={"id": "someone-else"}, server="otherhost.local.",
                   addresses=[socket.inet_aton(sys.argv[2])])
zc.register_service(info)
print("registered", flush=True)
sys.stdin.read()
zc.unregister_service(info)
zc.close()
"""


def zeroconf_browse(ns, address, timeout=15, service_type=SERVICE_TYPE):
    """Browses with python3-zeroconf bound to `address` and resolves what it
    finds; gives a list of dicts (name, port, server, addresses, txt)."""
    r = ns.python(ZEROCONF_BROWSE, service_type, address, timeout, timeout=timeout + 20)
    return json.loads(r.stdout.strip().splitlines()[-1])


def zeroconf_hold(ns, address, instance, port=4242, service_type=SERVICE_TYPE):
    """Registers `instance` with python3-zeroconf and keeps it until the
    returned process's input closes."""
    p = ns.spawn(["/usr/bin/python3", "-c", ZEROCONF_HOLD, service_type, address, instance, str(port)])
    p.expect("^registered$", timeout=20)
    return p


# A crafted-packet peer: one socket on port 5353 that is a member of the
# group on the peer's own address, and more sockets made on demand for other
# source addresses and ports. Every datagram that reaches any of them is
# printed with its source, the address it was sent to, its IP TTL and its
# bytes; commands on standard input send datagrams.
#
#   send HEX DEST_IP DEST_PORT [SOURCE_IP [SOURCE_PORT]]  -> "sent"
#   flood HEX DEST_IP DEST_PORT COUNT RATE [SOURCE_PORT [IDS]] -> "flooded COUNT"
#   (with IDS 1 each datagram carries the next message id)
PEER = r"""
import os, select, socket, struct, sys, threading, time
IP_PKTINFO, IP_RECVTTL, IP_TTL = 8, 12, 2
own = sys.argv[1]
out_lock = threading.Lock()
def out(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
# One reader for every socket, draining them in the order they were made:
# a datagram that reached the first socket before another reached a later
# one is printed first.
sockets, order = {}, []
wake_r, wake_w = os.pipe()
def reader():
    while True:
        select.select([wake_r] + order, [], [])
        for s in list(order):
            while True:
                try:
                    data, anc, _, src = s.recvmsg(65536, 512, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                ttl, dst = -1, "?"
                for level, kind, d in anc:
                    if level == socket.IPPROTO_IP and kind == IP_TTL:
                        ttl = struct.unpack("i", d[:4])[0]
                    elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                        dst = socket.inet_ntoa(d[8:12])
                out("recv src=%s:%d dst=%s ttl=%d len=%d data=%s" % (src[0], src[1], dst, ttl, len(data), data.hex()))
        try:
            os.read(wake_r, 64) if select.select([wake_r], [], [], 0)[0] else None
        except OSError:
            pass
def open_socket(ip, port, group):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE: a flood of replies must not be lost here
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    s.bind((ip, port))
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    if group:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(own))
    sockets[(ip, port)] = s
    order.append(s)
    os.write(wake_w, b"x")
    return s
main = open_socket("0.0.0.0", 5353, True)
threading.Thread(target=reader, daemon=True).start()
def sender(ip, port):
    return sockets.get((ip, port)) or open_socket(ip, port, False)
out("ready")
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "send":
        s = sender(w[4] if len(w) > 4 else "0.0.0.0", int(w[5]) if len(w) > 5 else 5353)
        s.sendto(bytes.fromhex(w[1]), (w[2], int(w[3])))
        out("sent")
    elif w[0] == "flood":
        data, to, count, pause = bytes.fromhex(w[1]), (w[2], int(w[3])), int(w[4]), 1.0 / float(w[5])
        s = sender("0.0.0.0", int(w[6])) if len(w) > 6 else main
        ids = len(w) > 7 and w[7] == "1"
        start = time.monotonic()
        for i in range(count):
            s.sendto(struct.pack(">H", i & 0xFFFF) + data[2:] if ids else data, to)
            time.sleep(max(0.0, start + (i + 1) * pause - time.monotonic()))
        out("flooded %d" % count)
"""

_RECV = re.compile(r"^recv src=([\d.]+):(\d+) dst=(\S+) ttl=(-?\d+) len=(\d+) data=([0-9a-f]*)$")


class Packet:
    """One datagram the peer received."""

    def __init__(self, m):
        self.src, self.sport, self.dst = m.group(1), int(m.group(2)), m.group(3)
        self.ttl, self.data = int(m.group(4)), bytes.fromhex(m.group(6))
        try:
            self.msg, self.error = parse_wire(self.data), None
        except ValueError as e:
            self.msg, self.error = None, str(e)

    @property
    def multicast(self):
        return self.dst == "224.0.0.251"

    def records(self, section="answers"):
        return self.msg[section] if self.msg else []

    def __repr__(self):
        return "<%s:%d -> %s ttl %d, %d bytes, %s>" % (self.src, self.sport, self.dst, self.ttl, len(self.data),
                                                      self.error or summary(self.msg))


class MdnsPeer:
    """A crafted-packet peer in a namespace (PEER above); keeps every
    datagram it received, in order, in `packets`."""

    def __init__(self, ns, address):
        self.address = address
        self.proc = ns.spawn(["/usr/bin/python3", "-c", PEER, address])
        self.packets = []
        self._read_until(lambda line: line == "ready", 20)

    def _read_until(self, done, timeout, fail=True):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            line = self.proc.next_line(left) if left > 0 else None
            if line is None:
                if not fail:
                    return None
                pytest.fail("nothing more from the mDNS peer within %ss; last packets: %r; stderr: %s" %
                            (timeout, self.packets[-10:], self.proc.stderr()[-2000:]))
            m = _RECV.match(line)
            if m:
                self.packets.append(Packet(m))
                if done(None):
                    return None
            elif done(line):
                return line

    def send(self, data, to, port=5353, source=None, source_port=None):
        """Sends `data` from port 5353 (or `source_port`) of the peer, or of
        `source` (an address of the peer), to `to`."""
        words = ["send", data.hex(), to, str(port)]
        if source or source_port:
            words += [source or "0.0.0.0", str(source_port or 5353)]
        self.proc.send(" ".join(words))
        self._read_until(lambda line: line == "sent", 20)

    def flood(self, data, count, rate, to="224.0.0.251", port=5353, source_port=5353, new_ids=False):
        """Sends `data` `count` times at `rate` a second from `source_port`,
        each with the next message id when `new_ids`."""
        self.proc.send("flood %s %s %d %d %s %d %d" % (data.hex(), to, port, count, rate, source_port,
                                                       1 if new_ids else 0))
        self._read_until(lambda line: line == "flooded %d" % count, 20 + count / rate)

    def wait(self, predicate, timeout=20, start=0, fail=True):
        """Reads until a packet from index `start` on satisfies `predicate`;
        gives its index (None after the time-out when not `fail`)."""
        at = [start]

        def done(_line):
            while at[0] < len(self.packets):
                if predicate(self.packets[at[0]]):
                    return True
                at[0] += 1
            return False

        if not done(None):
            self._read_until(done, timeout, fail)
        return at[0] if at[0] < len(self.packets) else None

    def fromhost(self, address, start=0, end=None):
        return [p for p in self.packets[start:end] if p.src == address]

    def mark(self, speaker, label="Kitchen", timeout=20, tries=1):
        """Sends a legacy query for the SRV record to the group and waits for
        the speaker's reply; gives its index. The speaker handles what
        reaches the group in order, and the peer prints what it receives in
        order, so its replies to everything sent to the group before have
        arrived by then. A speaker that is still busy with a flood may have
        lost the query: it is sent again up to `tries` times, each after
        `timeout`."""
        self._marks = getattr(self, "_marks", 0) + 1
        mark_id = 0x4d00 + self._marks
        begin = len(self.packets)
        for attempt in range(tries):
            self.send(message([question(label + INSTANCE, 33)], id=mark_id), "224.0.0.251", source_port=40000)
            found = self.wait(lambda p: p.src == speaker and p.msg is not None and p.msg["id"] == mark_id and
                              p.msg["flags"] & 0x8000, start=begin, timeout=timeout, fail=attempt == tries - 1)
            if found is not None:
                return found


SERVICE = SERVICE_TYPE + ".local"
INSTANCE = "." + SERVICE
PTR, TXT, SRV, AAAA, ANY = 12, 16, 33, 28, 255
POINTER_TO_FIRST_NAME = b"\xc0\x0c"


def known_answer_heavy_query(questions=726, known=334, pointer_targets=251, extra_questions=(), extra_known=()):
    """A query of `questions` PTR questions for the service type, the name
    written once and then pointed to, with `known` known answers that are
    not ours (PTR records pointing at that name, `pointer_targets` of them
    with a target pointing back to it, the rest with the root as target);
    `extra_questions` and `extra_known` (in wire form) take the place of the
    last ones. With the defaults: 8,988 bytes."""
    qs = [question(SERVICE, PTR)]
    qs += [POINTER_TO_FIRST_NAME + struct.pack(">HH", PTR, 1)] * (questions - 1 - len(extra_questions))
    ka = [POINTER_TO_FIRST_NAME + struct.pack(">HHIH", PTR, 1, 4500, 2) + POINTER_TO_FIRST_NAME] * pointer_targets
    ka += [POINTER_TO_FIRST_NAME + struct.pack(">HHIH", PTR, 1, 4500, 1) + b"\0"] * (
        known - pointer_targets - len(extra_known))
    return message(qs + list(extra_questions), ka + list(extra_known))


def probe_flood_query(questions=840):
    """A probe query (it has an authority record, for another name) of
    `questions` PTR questions for the service type, compressed: about 5 KB."""
    qs = [question(SERVICE, PTR)] + [POINTER_TO_FIRST_NAME + struct.pack(">HH", PTR, 1)] * (questions - 1)
    return message(qs, authority=[record("Prober" + INSTANCE, SRV, srv_rdata(1, "prober.local"))])


def long_known_answers_query(truncated=True, size=9000):
    """A query (with the truncated flag when `truncated`) whose known
    answers fill `size` bytes: one PTR question for the service type, then PTR records whose
    owner is a name of 255 bytes (127 one-byte labels, written once and then
    pointed to) and whose target points to it too; none of them is ours."""
    long_name = b"".join(b"\x01" + bytes([0x61 + i % 26]) for i in range(127)) + b"\0"
    first = long_name + struct.pack(">HHIH", PTR, 1, 4500, 2) + b"\xc0\x2d"
    pointed = b"\xc0\x2d" + struct.pack(">HHIH", PTR, 1, 4500, 2) + b"\xc0\x2d"
    head = question(SERVICE, PTR)
    assert len(head) == 0x2d - 12  # the long name begins at offset 0x2d
    count = 1 + (size - 12 - len(head) - len(first)) // len(pointed)
    return message([head], [first] + [pointed] * (count - 1), flags=0x0200 if truncated else 0)


# --- DNS wire form, written and read by hand so that the tests control every
# byte and see every record (dnspython merges repeated records).

def name_wire(name):
    labels = [l for l in name.rstrip(".").split(".") if l] if isinstance(name, str) else name
    out = b""
    for label in labels:
        label = label.encode() if isinstance(label, str) else label
        out += bytes([len(label)]) + label
    return out + b"\0"


def question(name, qtype, qclass=1):
    return name_wire(name) + struct.pack(">HH", qtype, qclass)


def record(name, rtype, rdata, rclass=1, ttl=120):
    return name_wire(name) + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def srv_rdata(port, target, priority=0):
    return struct.pack(">HHH", priority, 0, port) + name_wire(target)


def message(questions=(), answers=(), authority=(), additional=(), id=0, flags=0):
    """A message from parts already in wire form."""
    head = struct.pack(">HHHHHH", id, flags, len(questions), len(answers), len(authority), len(additional))
    return head + b"".join(questions) + b"".join(answers) + b"".join(authority) + b"".join(additional)


TYPES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV", 47: "NSEC", 255: "ANY"}


def _name_at(data, at):
    labels, end, hops = [], None, 0
    while True:
        if at >= len(data):
            raise ValueError("name past the end")
        b = data[at]
        if b == 0:
            return labels, (end if end is not None else at + 1)
        if b & 0xC0 == 0xC0:
            hops += 1
            if hops > 64 or at + 1 >= len(data):
                raise ValueError("bad pointer")
            if end is None:
                end = at + 2
            at = ((b & 0x3F) << 8) | data[at + 1]
        elif b & 0xC0:
            raise ValueError("reserved label type %#x" % b)
        else:
            labels.append(data[at + 1:at + 1 + b])
            at += 1 + b


def parse_wire(data):
    """A message as a dict: id, flags, questions [(name, type, class)] and
    the three record sections [(name, type, class, ttl, rdata)], names as
    lower-case dotted text; ValueError when it does not decode."""
    if len(data) < 12:
        raise ValueError("short header")
    id_, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", data[:12])
    at, out = 12, {"id": id_, "flags": flags, "questions": []}

    def text(labels):
        return ".".join(l.decode("utf-8", "replace").lower() for l in labels)

    for _ in range(qd):
        labels, at = _name_at(data, at)
        out["questions"].append((text(labels),) + struct.unpack(">HH", data[at:at + 4]))
        at += 4
    for section, count in (("answers", an), ("authority", ns), ("additional", ar)):
        out[section] = []
        for _ in range(count):
            labels, at = _name_at(data, at)
            if at + 10 > len(data):
                raise ValueError("record past the end")
            rtype, rclass, ttl, length = struct.unpack(">HHIH", data[at:at + 10])
            rdata = data[at + 10:at + 10 + length]
            if len(rdata) != length:
                raise ValueError("rdata past the end")
            out[section].append((text(labels), rtype, rclass, ttl, rdata))
            at += 10 + length
    return out


def summary(msg):
    return " ".join("%s/%s/%d" % (TYPES.get(r[1], r[1]), r[0].split(".")[0], r[3]) for r in msg["answers"])
