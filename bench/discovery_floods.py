#!/usr/bin/python3
"""Benchmark of discovery under hostile floods: the release program in one
network namespace, a crafted-packet peer in another, linked by a veth pair.
Prints one table; asserts nothing. Needs root (it makes namespaces).

    bench/discovery_floods.py [--binary build/release/lorvantine-receiver]
                              [--reference OTHER_BINARY]

With --reference the same floods run against a second program (an older
build, say) and the table gives both columns and their ratio.

Figures:
- probe flood: 200 probe queries of 840 compressed PTR questions and one
  authority record (5,145 bytes each), sent to the group at 50 a second;
  the bytes the speaker sent back, their ratio to the bytes sent, the number
  of replies and the largest one.
- known-answer query: 20 queries of 8,988 bytes (726 compressed questions,
  334 known answers that are not ours), sent to the group at 20 a second;
  the speaker's CPU time per query.
- legacy flood: 20,000 legacy queries (from port 40000, each with its own
  id, so each reply is a new packet to remember) at 10,000 a second; the
  speaker's CPU time per query and the replies that came back.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from mdns_peers import (INSTANCE, SRV, MdnsPeer, known_answer_heavy_query, message,  # noqa: E402
                        probe_flood_query, question)
from netns_support import NetBed  # noqa: E402
from service_support import Service, service_args  # noqa: E402

GROUP = "224.0.0.251"


def cpu_seconds(pid):
    """The CPU time of a process's threads so far, to the nanosecond (the
    scheduler's count; /proc/PID/stat counts in clock ticks). A thread that
    has ended no longer counts: the speaker's receive tasks, which do the
    work measured here, live as long as it does."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def announced(peer, speaker_ip, timeout=30):
    """Waits for the speaker's second announcement (it sends nothing of its
    own accord after it)."""
    def announcement(p):
        return p.src == speaker_ip and p.msg is not None and p.msg["flags"] & 0x8000 and any(
            r[1] == SRV and r[3] > 0 for r in p.msg["answers"])
    first = peer.wait(announcement, timeout=timeout)
    peer.wait(announcement, timeout=timeout, start=first + 1)


def run(binary, workdir):
    """The figures of one program, as a dict."""
    os.environ["LV_BINARY"] = binary  # the program Service starts
    bed = NetBed()
    out = {}
    try:
        s, p = bed.namespace(), bed.namespace()
        lan = bed.link(s, p)
        peer = MdnsPeer(p, lan.addr_b)
        with Service(service_args(pathlib.Path(workdir) / "state.json", name="Kitchen"), wrapper=s.prefix()) as svc:
            svc.wait_listening()
            announced(peer, lan.addr_a)
            pid = svc.proc.pid

            query = probe_flood_query()
            start = len(peer.packets)
            peer.flood(query, 200, 50)
            end = peer.mark(lan.addr_a, timeout=5, tries=60)
            replies = peer.fromhost(lan.addr_a, start, end)
            sent_bytes = 200 * len(query)
            back = sum(len(r.data) for r in replies)
            out["probe flood: bytes in"] = sent_bytes
            out["probe flood: bytes out"] = back
            out["probe flood: out / in"] = back / sent_bytes
            out["probe flood: replies"] = len(replies)
            out["probe flood: largest reply (bytes)"] = max((len(r.data) for r in replies), default=0)

            heavy = known_answer_heavy_query()
            before = cpu_seconds(pid)
            peer.flood(heavy, 20, 20)
            peer.mark(lan.addr_a, timeout=5, tries=60)
            out["known-answer query: bytes"] = len(heavy)
            out["known-answer query: CPU per query (ms)"] = (cpu_seconds(pid) - before) / 20 * 1000

            legacy = message([question("Kitchen" + INSTANCE, SRV)], id=0)
            start = len(peer.packets)
            before = cpu_seconds(pid)
            began = time.monotonic()
            peer.flood(legacy, 20000, 10000, source_port=40000, new_ids=True)
            peer.mark(lan.addr_a, timeout=5, tries=60)
            used = cpu_seconds(pid) - before
            # Legacy replies repeat the question; less the mark's own.
            answered = len([r for r in peer.fromhost(lan.addr_a, start) if r.msg is not None and r.msg["questions"]]) - 1
            out["legacy flood: replies"] = answered
            out["legacy flood: CPU per query sent (us)"] = used / 20000 * 1e6
            out["legacy flood: CPU per reply (us)"] = used / max(answered, 1) * 1e6
            out["legacy flood: seconds"] = time.monotonic() - began
    finally:
        bed.cleanup()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=str(ROOT / "build/release/lorvantine-receiver"))
    ap.add_argument("--reference", help="a second program to run the same floods against")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        results = {"this": run(args.binary, work)}
        if args.reference:
            results["reference"] = run(args.reference, work)
    names = list(results["this"])
    width = max(map(len, names))
    if args.reference:
        print("%-*s %14s %14s %10s" % (width, "figure", "reference", "this", "this/ref"))
        for n in names:
            ref, this = results["reference"][n], results["this"][n]
            ratio = "%10.3f" % (this / ref) if ref else "%10s" % "-"
            print("%-*s %14.3f %14.3f %s" % (width, n, ref, this, ratio))
    else:
        print("%-*s %14s" % (width, "figure", "value"))
        for n in names:
            print("%-*s %14.3f" % (width, n, results["this"][n]))


if __name__ == "__main__":
    main()
