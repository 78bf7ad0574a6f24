"""The DNS codec against an independent DNS library (dnspython): dnspython
reads what the packer writes, and the decoder reads dnspython's compressed
messages, expanding compressed PTR and SRV targets."""
import os
import pathlib
import subprocess

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest


def tool():
    build = os.environ.get("LV_BUILD")
    if not build:
        pytest.skip("LV_BUILD is not set (scripts/test sets it)")
    path = pathlib.Path(build) / "discovery" / "dns_wire_tool"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


def run_tool(mode, data=b""):
    return subprocess.run([tool(), mode], input=data, capture_output=True, timeout=20)


def rrset(name, rdtype, ttl, *texts, rdclass="IN"):
    return dns.rrset.from_text(name, ttl, rdclass, rdtype, *texts)


def test_dnspython_reads_what_the_packer_writes():
    out = run_tool("sample")
    assert out.returncode == 0, out.stderr
    wire = out.stdout
    assert len(wire) > 512
    m = dns.message.from_wire(wire)
    assert m.id == 0x2A2A
    assert m.flags & dns.flags.QR and m.flags & dns.flags.AA
    # The instance label holds a dot and UTF-8 bytes: compare labels directly.
    labels = (b"K\xc3\xbcche 2.0", b"_lorvantine-play", b"_tcp", b"local", b"")
    assert [q.name.labels for q in m.question] == [(b"_lorvantine-play", b"_tcp", b"local", b"")]
    assert m.question[0].rdtype == dns.rdatatype.PTR
    ptr, srv, txt = m.answer
    assert ptr.rdtype == dns.rdatatype.PTR and ptr.ttl == 4500
    assert ptr[0].target.labels == labels
    assert srv.rdtype == dns.rdatatype.SRV and srv.name.labels == labels and srv.ttl == 120
    # dnspython keeps the cache-flush bit in the class value, and so reads
    # such rdata as opaque bytes.
    assert srv.rdclass == 0x8001 and txt.rdclass == 0x8001
    srv, txt = as_in(srv), as_in(txt)
    assert (srv.priority, srv.weight, srv.port) == (1, 2, 12345)
    assert srv.target == dns.name.from_text("lorvantine-0123456789abcdef.local.")
    assert txt.strings == (b"id=lorvantine-0123456789abcdef", "name=K\u00fcche 2.0".encode(),
                              b"model=Sondrelle", b"v=5")
    (a,) = m.authority
    assert a.rdtype == dns.rdatatype.A and as_in(a).address == "192.168.7.1"
    nsec = as_in(next(r for r in m.additional if r.rdtype == dns.rdatatype.NSEC))
    assert nsec.next == dns.name.from_text("lorvantine-0123456789abcdef.local.")
    assert list(nsec.windows) == [(0, b"\x40")]
    addresses = sorted(as_in(rrs, i).address for rrs in m.additional if rrs.rdtype == dns.rdatatype.A
                       for i in range(len(rrs)))
    assert len(addresses) == 20 and "10.0.0.20" in addresses


def as_in(rrs, i=0):
    """The i-th rdata of a record set whose class carries the cache-flush bit,
    read as class IN."""
    rd = rrs[i]
    if not isinstance(rd, dns.rdata.GenericRdata):
        return rd
    return dns.rdata.from_wire(dns.rdataclass.IN, rrs.rdtype, rd.data, 0, len(rd.data))


def compressed_query_and_response():
    """Messages dnspython writes with name compression throughout."""
    response = dns.message.Message(id=4242)
    response.flags = dns.flags.QR | dns.flags.AA
    response.question.append(rrset("_lorvantine-play._tcp.local.", "PTR", 0))
    response.answer.append(rrset("_lorvantine-play._tcp.local.", "PTR", 4500,
                                 "Kitchen._lorvantine-play._tcp.local.",
                                 "Hall._lorvantine-play._tcp.local."))
    response.additional.append(rrset("Kitchen._lorvantine-play._tcp.local.", "SRV", 120,
                                     "0 0 12345 lorvantine-abc.local."))
    response.additional.append(rrset("Kitchen._lorvantine-play._tcp.local.", "TXT", 4500,
                                     '"id=lorvantine-abc" "v=5"'))
    response.additional.append(rrset("lorvantine-abc.local.", "A", 120, "192.168.1.5", "10.0.0.7"))
    response.additional.append(rrset("lorvantine-abc.local.", "NSEC", 120, "lorvantine-abc.local. A"))

    probe = dns.message.make_query("Kitchen._lorvantine-play._tcp.local.", "ANY")
    probe.id = 0
    probe.authority.append(rrset("Kitchen._lorvantine-play._tcp.local.", "SRV", 120,
                                 "0 0 4000 other.local."))
    return [response, probe]


@pytest.mark.parametrize("message", compressed_query_and_response(), ids=["response", "probe"])
def test_decoder_reads_compressed_messages(message):
    wire = message.to_wire()  # compressed
    # The PTR targets point back into the question's name.
    assert wire.count(b"\x10_lorvantine-play") == 1
    out = run_tool("repack", wire)
    assert out.returncode == 0, out.stderr
    # The repacked form is uncompressed, so it is at least as long...
    assert len(out.stdout) > len(wire)
    # ...and still the same message to dnspython, targets included.
    back = dns.message.from_wire(out.stdout)
    assert back == message
    assert back.id == message.id


def test_decoder_refuses_a_cut_message():
    wire = compressed_query_and_response()[0].to_wire()
    out = run_tool("repack", wire[:-3])
    assert out.returncode == 1
    assert out.stderr.decode().strip() == "malformed DNS message"
