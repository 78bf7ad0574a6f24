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
