"""A test bed of network namespaces for the discovery tests.

Every namespace is made by the test that uses it and removed when the test
ends, also when it fails; so is every process started in one. Namespaces are
linked by veth pairs whose ends are renamed (lan0, lan1, ...) so that they
carry none of the prefixes that discovery treats as virtual, and get
addresses from the private test range 10.77.0.0/16. No traffic leaves the
namespaces: nothing in them is linked to the machine's own network.

Use the `netbed` fixture:

    def test_x(netbed):
        a, b = netbed.namespace(), netbed.namespace()
        link = netbed.link(a, b)            # a: lan0 10.77.N.1, b: lan0 10.77.N.2
        proc = a.spawn(["prog", ...])       # runs inside a, killed at the end
        line = proc.expect(r"^ready")       # waits (bounded) for a matching line
"""
import ctypes
import itertools
import os
import queue
import re
import socket
import subprocess
import threading
import time

import pytest

PREFIX = "lvt"
_counter = itertools.count(1)
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20, check=check)


def _sweep_stale():
    """Removes namespaces of this test bed whose test process is gone (one
    that was killed before it could clean up)."""
    listing = _ip("netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(r"^%s(\d+)-\d+$" % PREFIX, name)
        if not m:
            continue
        pid = int(m.group(1))
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            _ip("netns", "del", name, check=False)
        except PermissionError:
            pass


class LineProcess:
    """A process whose standard output is read line by line on a thread, so
    that a test can wait, with a bound, for the line it expects."""

    def __init__(self, argv, stdin=True, env=None):
        self.argv = argv
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lines = []
        self._queue = queue.Queue()
        self._stderr = []
        self._reader = threading.Thread(target=self._read, args=(self.proc.stdout, self._queue), daemon=True)
        self._reader.start()
        self._errreader = threading.Thread(target=self._read_err, daemon=True)
        self._errreader.start()

    @staticmethod
    def _read(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def stderr(self):
        return "".join(self._stderr)

    def next_line(self, timeout=10):
        """The next line, or None at the end of output or on time-out."""
        try:
            line = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is None:
            self._queue.put(None)
            return None
        self.lines.append(line)
        return line

    def expect(self, pattern, timeout=10):
        """Skips lines until one matches `pattern`; gives its match. Fails the
        test when none comes within the time-out."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            line = self.next_line(max(left, 0)) if left > 0 else None
            if line is None:
                pytest.fail("no line matching %r within %ss from %s; lines: %r; stderr: %r" %
                            (pattern, timeout, self.argv, self.lines[-20:], self.stderr()[-2000:]))
            m = rx.search(line)
            if m:
                return m

    def expect_all(self, patterns, timeout=10):
        """Waits until each pattern has matched a line, in any order (lines of
        concurrent tasks may come either way); gives the matches in the order
        of the patterns."""
        deadline = time.monotonic() + timeout
        rxs = [re.compile(p) for p in patterns]
        found = [None] * len(rxs)
        while not all(found):
            left = deadline - time.monotonic()
            line = self.next_line(left) if left > 0 else None
            if line is None:
                pytest.fail("not every line of %r within %ss from %s; lines: %r; stderr: %r" %
                            (patterns, timeout, self.argv, self.lines[-20:], self.stderr()[-2000:]))
            for i, rx in enumerate(rxs):
                m = None if found[i] else rx.search(line)
                if m:
                    found[i] = m
                    break
        return found

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=5):
        """Terminates the process (TERM, then KILL) and closes its pipes."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.close_input()
        self._reader.join(timeout=5)
        self._errreader.join(timeout=5)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


class Namespace:
    def __init__(self, bed, name):
        self.bed = bed
        self.name = name
        self._ifcount = itertools.count(0)

    def prefix(self):
        """The command prefix that runs a program inside this namespace."""
        return ["ip", "netns", "exec", self.name]

    def run(self, argv, timeout=20, check=True, **kw):
        return subprocess.run([*self.prefix(), *argv], capture_output=True, text=True, timeout=timeout,
                              check=check, **kw)

    def ip(self, *args, check=True):
        return _ip("-n", self.name, *args, check=check)

    def python(self, code, *args, timeout=20, check=True):
        """Runs a Python snippet inside the namespace with Debian's Python."""
        return self.run(["/usr/bin/python3", "-c", code, *map(str, args)], timeout=timeout, check=check)

    def spawn(self, argv, stdin=True, env=None):
        """Starts a program inside the namespace; it is stopped at the end of
        the test."""
        p = LineProcess([*self.prefix(), *argv], stdin=stdin, env=env)
        self.bed._procs.append(p)
        return p

    def connect(self, host, port, timeout=10):
        """A TCP connection from inside this namespace, as a program running
        there would make it. A socket belongs to the namespace it was created
        in, so only the creation runs there: the calling thread enters the
        namespace for that moment and then returns to its own."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            target = os.open("/run/netns/" + self.name, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(target, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into %s" % self.name)
                try:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                finally:
                    if _libc.setns(own, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns back from %s" % self.name)
            finally:
                os.close(target)
        finally:
            os.close(own)
        try:
            sock.settimeout(timeout)
            sock.connect((host, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def next_interface(self):
        return "lan%d" % next(self._ifcount)

    def interface_index(self, ifname):
        out = self.ip("-o", "link", "show", "dev", ifname).stdout
        return int(out.split(":", 1)[0])


class Link:
    """A veth pair between two namespaces with one /24 of the test range."""

    def __init__(self, a, if_a, addr_a, b, if_b, addr_b, prefixlen):
        self.a, self.if_a, self.addr_a = a, if_a, addr_a
        self.b, self.if_b, self.addr_b = b, if_b, addr_b
        self.prefixlen = prefixlen

    def adapter_a(self):
        """The adapter of end a as the transport probe takes it."""
        return "%s,%d,%s/%d" % (self.if_a, self.a.interface_index(self.if_a), self.addr_a, self.prefixlen)

    def adapter_b(self):
        return "%s,%d,%s/%d" % (self.if_b, self.b.interface_index(self.if_b), self.addr_b, self.prefixlen)


class NetBed:
    def __init__(self):
        self._namespaces = []
        self._procs = []
        self._subnets = itertools.count(1)

    def namespace(self):
        name = "%s%d-%d" % (PREFIX, os.getpid(), next(_counter))
        _ip("netns", "add", name)
        ns = Namespace(self, name)
        self._namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def subnet(self):
        """A fresh /24 of the test range, as its first three octets."""
        n = next(self._subnets)
        assert n < 255
        return "10.77.%d" % n

    def link(self, a, b, host_a=1, host_b=2):
        """Links a and b by a veth pair, renamed to the next free lanN on each
        side, up, with addresses .host_a and .host_b of a fresh /24."""
        net = self.subnet()
        if_a, if_b = a.next_interface(), b.next_interface()
        # Made under names free in a fresh namespace, then renamed.
        tmp_a, tmp_b = "lvtmpa", "lvtmpb"
        a.ip("link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b, "netns", b.name)
        a.ip("link", "set", tmp_a, "name", if_a)
        b.ip("link", "set", tmp_b, "name", if_b)
        addr_a, addr_b = "%s.%d" % (net, host_a), "%s.%d" % (net, host_b)
        a.ip("addr", "add", "%s/24" % addr_a, "dev", if_a)
        b.ip("addr", "add", "%s/24" % addr_b, "dev", if_b)
        a.ip("link", "set", if_a, "up")
        b.ip("link", "set", if_b, "up")
        return Link(a, if_a, addr_a, b, if_b, addr_b, 24)

    def cleanup(self):
        for p in self._procs:
            try:
                p.stop()
            except Exception:  # keep cleaning up
                pass
        for ns in self._namespaces:
            _ip("netns", "del", ns.name, check=False)


def netns_available():
    """None when namespaces can be made here, else the reason they cannot."""
    name = "%s%d-probe" % (PREFIX, os.getpid())
    r = _ip("netns", "add", name, check=False)
    if r.returncode != 0:
        return r.stderr.strip() or "ip netns add failed"
    _ip("netns", "del", name, check=False)
    return None


@pytest.fixture
def netbed():
    reason = netns_available()
    if reason:
        pytest.skip("network namespaces are not available: %s" % reason)
    _sweep_stale()
    bed = NetBed()
    try:
        yield bed
    finally:
        bed.cleanup()
