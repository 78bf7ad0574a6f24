/*
 * Checks the DNS codec against datagrams built byte by byte, against the packer's exact wire
 * layout and against messageWriter's compression and rewinding. The `wire` builder writes each
 * header field, label, pointer and record field explicitly, so each test shows its offsets in
 * full. HandBuiltDatagrams runs a table of cases through parseDNSMessage: a case with a check must
 * decode and pass the check, and a case without one must be refused with errMalformedDNS. The
 * other tests trace offsets returned by parseDNSName and parseDNSRecord, the case-folded name
 * keys, and the round trips through pack, packCompressed and parseDNSMessage.
 */
#include "discovery/dns.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace discovery {
namespace {

// Hand-built datagrams: every byte written explicitly.
struct wire {
  bytes b;
  wire& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Network order, high byte first: u16(0x1234) writes 0x12 then 0x34. The cast in u8 drops any
  // bits above the field's width without an error.
  wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // The length byte is the size cast to one byte, so a label longer than 255 bytes would wrap.
  // name() ends the labels with the zero byte of the root.
  wire& label(std::string_view s) {
    u8(static_cast<unsigned>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  wire& name(std::initializer_list<std::string_view> labels) {
    for (auto l : labels) label(l);
    return u8(0);
  }
  // The top two bits 11 mark a pointer and the other 14 bits hold the offset, so ptr(12) writes C0
  // 0C. An offset of 0x4000 or more would spill into the marker bits.
  wire& ptr(unsigned offset) { return u8(0xC0 | (offset >> 8)).u8(offset & 0xFF); }
  // The fields go in wire order: id, flags, then the question, answer, authority and additional
  // counts. header(1) is therefore one question with id and flags zero.
  wire& header(unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0, unsigned id = 0, unsigned flags = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  wire& bytesOf(std::initializer_list<unsigned> v) {
    for (unsigned x : v) u8(x);
    return *this;
  }
  // A record's fields behind its name, with rdata that holds no name.
  wire& fields(unsigned type, unsigned cls, std::uint32_t ttl, std::initializer_list<unsigned> rdata) {
    // rdlength is the number of rdata bytes given, which is only right when the rdata holds no
    // name that the decoder expands.
    return u16(type).u16(cls).u32(ttl).u16(static_cast<unsigned>(rdata.size())).bytesOf(rdata);
  }
};

dnsName nameOf(std::initializer_list<std::string> labels) {
  return dnsName{labels};
}

// One question whose name takes `pointers` chained compression pointers to
// reach its labels: the question points behind itself, where each pointer
// points at the next one and the last at "a.local".
bytes pointerChain(int pointers) {
  wire w;
  w.header(1);
  // 18 = 12 header bytes + the question's 2-byte pointer + its type and class. The chain starts
  // there, just behind the question.
  const unsigned chain = 12 + 2 + 4;
  w.ptr(chain).u16(typeA).u16(1);
  // Pointer i sits at 18 + 2(i-1) and aims 2 bytes further. For pointers = 3, the question points
  // to 18, 18 points to 20, and 20 points to 22, where "a.local" begins: three pointers followed
  // in all.
  for (int i = 1; i < pointers; ++i) w.ptr(chain + 2 * static_cast<unsigned>(i));
  w.name({"a", "local"});
  return w.b;
}

// A question whose name has labels of the given lengths.
bytes longName(std::initializer_list<std::size_t> lengths) {
  wire w;
  w.header(1);
  // The wire length is the sum of (length + 1) over the labels, plus the closing zero byte.
  for (std::size_t len : lengths) w.label(std::string(len, 'x'));
  w.u8(0).u16(typeA).u16(1);
  return w.b;
}

using check = std::function<void(const dnsMessage&)>;

struct parseCase {
  const char* what;
  bytes data;
  check ok;  // empty: the datagram must be refused
};

TEST(DNSMessageParse, HandBuiltDatagrams) {
  const dnsName host = nameOf({"speaker", "local"});
  const bytes hostPacked = host.packed();

  std::vector<parseCase> cases;
  // One byte short of the 12-byte header.
  cases.push_back({"11 bytes", bytes(11, 0), {}});
  cases.push_back({"empty header", wire().header(0).b, [](const dnsMessage& m) {
                     EXPECT_TRUE(m.questions.empty());
                     EXPECT_TRUE(m.answers.empty());
                   }});
  cases.push_back({"one question promised, none follows", wire().header(1).b, {}});
  // Only the qtype follows the name; the qclass is missing.
  cases.push_back({"question without its type and class", wire().header(1).name({"a"}).u16(1).b, {}});
  cases.push_back({"two answers promised, one follows",
                   wire().header(0, 2).name({"a"}).u16(typeA).u16(1).u32(120).u16(4).bytesOf({10, 0, 0, 1}).b,
                   {}});
  cases.push_back({"record header cut short", wire().header(0, 1).name({"a"}).u16(typeA).u16(1).u32(120).b, {}});
  // rdlength says 5, but only the 4 bytes of u32(0) follow.
  cases.push_back(
      {"rdata longer than the datagram", wire().header(0, 1).name({"a"}).u16(typeA).u16(1).u32(1).u16(5).u32(0).b, {}});
  cases.push_back({"33 chained pointers", pointerChain(33), [](const dnsMessage& m) {
                     ASSERT_EQ(m.questions.size(), 1u);
                     EXPECT_EQ(m.questions[0].name, nameOf({"a", "local"}));
                     EXPECT_EQ(m.questions[0].qtype, typeA);
                   }});
  cases.push_back({"34 chained pointers", pointerChain(34), {}});
  // Offset 12 is the pointer itself, so following it never reaches a label.
  cases.push_back({"pointer to itself", wire().header(1).ptr(12).u16(1).u16(1).b, {}});
  cases.push_back({"pointer past the end", wire().header(1).ptr(200).u16(1).u16(1).b, {}});
  cases.push_back({"pointer cut after its first byte", wire().header(1).u8(0xC0).b, {}});
  // Length bytes whose top bits are 01 or 10 are neither labels (00) nor pointers (11).
  cases.push_back({"label byte 0x40", wire().header(1).u8(0x40).name({"a"}).u16(1).u16(1).b, {}});
  cases.push_back({"label byte 0x80", wire().header(1).u8(0x80).name({"a"}).u16(1).u16(1).b, {}});
  cases.push_back({"label running past the end", wire().header(1).u8(5).bytesOf({'a', 'b'}).b, {}});
  cases.push_back({"root name", wire().header(1).u8(0).u16(typeANY).u16(1).b, [](const dnsMessage& m) {
                     ASSERT_EQ(m.questions.size(), 1u);
                     EXPECT_TRUE(m.questions[0].name.labels.empty());
                     EXPECT_EQ(m.questions[0].qtype, typeANY);
                   }});
  cases.push_back({"label holding a dot and any byte",
                   wire().header(1).name({std::string_view("a.b\0\xff", 5)}).u16(1).u16(1).b, [](const dnsMessage& m) {
                     EXPECT_EQ(m.questions.at(0).name.labels, std::vector<std::string>{std::string("a.b\0\xff", 5)});
                   }});
  // The PTR's target is "speaker" followed by a pointer to "local" in the
  // question; the record's rdata must hold the target in full.
  cases.push_back({"compressed PTR target",
                   wire()
                       .header(1, 1)
                       .name({"x", "local"})
                       .u16(typePTR)
                       .u16(1)
                       .ptr(12)
                       .u16(typePTR)
                       .u16(1)
                       .u32(4500)
                       .u16(10)
                       .label("speaker")
                       .ptr(14)
                       .b,
                   [&](const dnsMessage& m) {
                     ASSERT_EQ(m.answers.size(), 1u);
                     EXPECT_EQ(m.answers[0].name, nameOf({"x", "local"}));
                     // rdlength 10 is the label "speaker" (8 bytes) plus a pointer to offset 14,
                     // where the question's "local" begins. Expanded, the target is the 15
                     // uncompressed bytes of speaker.local.
                     EXPECT_EQ(m.answers[0].rdata, hostPacked);
                     EXPECT_EQ(m.answers[0].ttl, 4500u);
                   }});
  cases.push_back({"A, TXT and NSEC keep their rdata byte for byte",
                   wire()
                       .header(0, 3)
                       .name({"speaker", "local"})
                       .u16(typeA)
                       .u16(0x8001)
                       .u32(120)
                       .u16(4)
                       .bytesOf({192, 168, 1, 5})
                       .ptr(12)
                       .u16(typeTXT)
                       .u16(0x8001)
                       .u32(4500)
                       .u16(4)
                       .bytesOf({3, 'v', '=', '5'})
                       .ptr(12)
                       .u16(typeNSEC)
                       .u16(0x8001)
                       .u32(120)
                       .u16(5)
                       .bytesOf({0xC0, 12, 0, 1, 0x40})
                       .b,
                   [](const dnsMessage& m) {
                     ASSERT_EQ(m.answers.size(), 3u);
                     EXPECT_EQ(m.answers[0].rdata, (bytes{192, 168, 1, 5}));
                     EXPECT_EQ(m.answers[0].rclass, 0x8001);
                     EXPECT_EQ(m.answers[1].rdata, (bytes{3, 'v', '=', '5'}));
                     EXPECT_EQ(m.answers[2].rdata, (bytes{0xC0, 12, 0, 1, 0x40}));  // the pointer stays
                     // The NSEC owner is ptr(12), which resolves to the first answer's owner name.
                     EXPECT_EQ(m.answers[2].name, nameOf({"speaker", "local"}));
                   }});
  // SRV rdata needs its 6 fixed bytes and then a target name of at least the one root byte. With 6
  // bytes there is no target, so the datagram is refused.
  cases.push_back(
      {"SRV with 6 bytes of rdata",
       wire().header(0, 1).name({"a"}).u16(typeSRV).u16(1).u32(120).u16(6).bytesOf({0, 1, 0, 2, 0x30, 0x39}).b,
       {}});
  cases.push_back(
      {"SRV with 7 bytes of rdata",
       wire().header(0, 1).name({"a"}).u16(typeSRV).u16(1).u32(120).u16(7).bytesOf({0, 1, 0, 2, 0x30, 0x39, 0}).b,
       [](const dnsMessage& m) {
         ASSERT_EQ(m.answers.size(), 1u);
         EXPECT_EQ(m.answers[0].rdata, (bytes{0, 1, 0, 2, 0x30, 0x39, 0}));
       }});
  // rdlength 8 is 6 fixed bytes plus a pointer to the owner at 12. The decoded rdata grows to 6 +
  // 15 bytes.
  cases.push_back({"SRV with a compressed target",
                   wire()
                       .header(0, 1)
                       .name({"speaker", "local"})
                       .u16(typeSRV)
                       .u16(0x8001)
                       .u32(120)
                       .u16(8)
                       .bytesOf({0, 0, 0, 0, 0x30, 0x39})
                       .ptr(12)
                       .b,
                   [&](const dnsMessage& m) {
                     ASSERT_EQ(m.answers.size(), 1u);
                     // pack appends the host's uncompressed wire form to the six fixed bytes,
                     // which is the form the decoder must produce.
                     const bytes want = host.pack(wire().bytesOf({0, 0, 0, 0, 0x30, 0x39}).b);
                     EXPECT_EQ(m.answers[0].rdata, want);
                   }});
  // C0 FF would be a pointer past the end if it were read, but it lies behind the only counted
  // question, so the decoder never looks at it.
  cases.push_back({"bytes behind the last record",
                   wire().header(1).name({"a"}).u16(1).u16(1).bytesOf({0xC0, 0xFF, 7}).b,
                   [](const dnsMessage& m) { EXPECT_EQ(m.questions.size(), 1u); }});
  cases.push_back({"records in every section, id and flags",
                   wire()
                       .header(1, 1, 1, 1, 0xBEEF, 0x8400)
                       .name({"q"})
                       .u16(typeANY)
                       .u16(0x8001)
                       .name({"an"})
                       .u16(typeA)
                       .u16(1)
                       .u32(1)
                       .u16(0)
                       .name({"ns"})
                       .u16(typeA)
                       .u16(1)
                       .u32(2)
                       .u16(0)
                       .name({"ar"})
                       .u16(typeA)
                       .u16(1)
                       .u32(0xFFFFFFFF)
                       .u16(0)
                       .b,
                   [](const dnsMessage& m) {
                     EXPECT_EQ(m.id, 0xBEEF);
                     EXPECT_EQ(m.flags, 0x8400);
                     EXPECT_TRUE(m.isResponse());
                     EXPECT_EQ(m.questions.at(0).qclass, 0x8001);
                     EXPECT_EQ(m.answers.at(0).name, nameOf({"an"}));
                     EXPECT_EQ(m.authority.at(0).name, nameOf({"ns"}));
                     EXPECT_EQ(m.additional.at(0).name, nameOf({"ar"}));
                     // The ttl keeps all 32 bits, with no sign.
                     EXPECT_EQ(m.additional.at(0).ttl, 0xFFFFFFFFu);
                   }});
  // Three labels of 63 bytes and one of 61 make 255 bytes of wire form; one
  // more byte is too long.
  cases.push_back({"name of 255 bytes in wire form", longName({63, 63, 63, 61}),
                   [](const dnsMessage& m) { EXPECT_EQ(m.questions.at(0).name.labels.size(), 4u); }});
  // 64 × 3 + 63 + 1 = 256 bytes, one over the limit.
  cases.push_back({"name of 256 bytes in wire form", longName({63, 63, 63, 62}), {}});
  {
    // Each pointer adds a long suffix already seen; the whole name passes 255
    // bytes only through compression.
    wire w;
    w.header(2);
    // The first question's name starts at 12 and is 3 × 64 + 1 = 193 bytes long.
    w.label(std::string(63, 'a')).label(std::string(63, 'b')).label(std::string(63, 'c')).u8(0).u16(1).u16(1);
    // One 64-byte label plus the 193 bytes reached through the pointer make 257 bytes, so the name
    // is refused even though it fills only 66 bytes on the wire.
    w.label(std::string(63, 'd')).ptr(12).u16(1).u16(1);
    cases.push_back({"compressed name passing 255 bytes", w.b, {}});
  }

  // SCOPED_TRACE names the failing case. An ASSERT inside the check ends the whole test at that
  // case.
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseDNSMessage(c.data);
    if (c.ok) {
      ASSERT_TRUE(m.has_value()) << m.error().text();
      c.ok(*m);
    } else {
      ASSERT_FALSE(m.has_value());
      // The refusal is checked both by identity and by its text, since every decoder failure is
      // the one error.
      EXPECT_TRUE(m.error().Is(errMalformedDNS()));
      EXPECT_EQ(m.error().text(), "malformed DNS message");
    }
  }
}

TEST(DNSMessageParse, NameAndRecordOffsets) {
  // "local" at 12, then a name "a" + pointer to 12 at 19.
  const bytes d = wire().header(0).name({"local"}).label("a").ptr(12).u16(typeA).u16(1).u32(5).u16(1).u8(9).b;
  auto first = parseDNSName(d, 12);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, nameOf({"local"}));
  EXPECT_EQ(first->next, 19u);
  auto second = parseDNSName(d, 19);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, nameOf({"a", "local"}));
  EXPECT_EQ(second->next, 23u);  // just behind the pointer, not behind "local"
  auto rec = parseDNSRecord(d, 19);
  ASSERT_TRUE(rec);
  // The record parsed from 19: a 4-byte name to 23, then 10 bytes of fields and 1 byte of rdata,
  // ending at 34, the datagram's end.
  EXPECT_EQ(rec->next, d.size());
  EXPECT_EQ(rec->value.rdata, bytes{9});
  // No byte is left to read at the end of the data.
  EXPECT_FALSE(parseDNSName(d, d.size()));
  // Offset 33 holds the rdata byte 9, which is read as the length of a label that runs past the
  // end.
  EXPECT_TRUE(parseDNSRecord(d, d.size() - 1).error().Is(errMalformedDNS()));
}

TEST(DNSName, KeysCompareWithoutLetterCase) {
  struct keyCase {
    dnsName a, b;
    bool same;
  };
  const std::vector<keyCase> cases = {
      {nameOf({"Kitchen", "_lorvantine-play", "_TCP", "Local"}),
       nameOf({"kitchen", "_lorvantine-play", "_tcp", "local"}), true},
      {nameOf({"Küche\xC3\x89"}), nameOf({"küche\xC3\xA9"}), true},        // É and é
      {nameOf({"\xCE\xA3\xCE\x9F"}), nameOf({"\xCF\x83\xCE\xBF"}), true},  // ΣΟ and σο
      {nameOf({"a.b"}), nameOf({"a", "b"}), false},
      {nameOf({"ab"}), nameOf({"a", "b"}), false},
      {nameOf({"a"}), nameOf({"b"}), false},
      // Invalid bytes all read as U+FFFD, so they compare equal to each other
      // and to the replacement character itself.
      {nameOf({"x\xFF"}), nameOf({"x\xFE"}), true},
      {nameOf({"x\xFF"}), nameOf({"x\xEF\xBF\xBD"}), true},
      {nameOf({"x\xE2\x82"}), nameOf({"x\xEF\xBF\xBD\xEF\xBF\xBD"}), true},  // one per byte
  };
  for (const keyCase& c : cases) {
    SCOPED_TRACE(c.a.key());
    EXPECT_EQ(c.a.key() == c.b.key(), c.same);
  }
  // The key lower-cases each label and joins the labels with a zero byte, so "a.b" as one label
  // and "a","b" as two labels stay apart.
  EXPECT_EQ(nameOf({"A", "B"}).key(), std::string("a\0b", 3));
  // The root name has no labels, so its key is empty.
  EXPECT_EQ(dnsName{}.key(), "");
}

TEST(DNSName, FoldCaseIsSimpleFolding) {
  EXPECT_EQ(foldCase("SpeaKER.\xC3\x89"), foldCase("speaker.\xC3\xA9"));
  EXPECT_EQ(foldCase("\xE1\xBA\x9E"), "\xC3\x9F");  // ẞ folds to ß, not "ss"
  // Control bytes are neither letters nor invalid UTF-8, so they pass unchanged.
  EXPECT_EQ(foldCase("\x01\x02"), "\x01\x02");
}

TEST(DNSMessagePack, WireLayout) {
  // The root name packs to its single zero byte.
  EXPECT_EQ(dnsName{}.packed(), bytes{0});
  dnsMessage m;
  m.id = 0x1234;
  m.flags = 0x8400;
  m.questions.push_back({nameOf({"a"}), typeANY, 0x8001});
  m.answers.push_back({nameOf({"b", "c"}), typeA, 0x8001, 120, {10, 0, 0, 1}});
  const bytes want = wire()
                         .header(1, 1, 0, 0, 0x1234, 0x8400)
                         .name({"a"})
                         .u16(typeANY)
                         .u16(0x8001)
                         .name({"b", "c"})
                         .u16(typeA)
                         .u16(0x8001)
                         .u32(120)
                         .u16(4)
                         .bytesOf({10, 0, 0, 1})
                         .b;
  EXPECT_EQ(m.pack(), want);
  auto back = parseDNSMessage(want);
  ASSERT_TRUE(back);
  // The decoded message equals the one that was packed, class bits and all.
  EXPECT_EQ(*back, m);
}

TEST(DNSMessagePack, LargeMessageIsWrittenWholeAndReadsBack) {
  dnsMessage m;
  m.flags = 0x8400;
  const dnsName owner = nameOf({"Kitchen", "_lorvantine-play", "_tcp", "local"});
  for (int i = 0; i < 20; ++i) {
    bytes target = nameOf({"host" + std::to_string(i), "local"}).packed();
    // PTR rdata is held as the target's uncompressed wire form.
    m.answers.push_back({owner, typePTR, 1, 4500, target});
    // Priority 0, weight 0, port 12345, then the target.
    bytes srv(6 + target.size());
    // The vector starts zero-filled, so priority and weight stay 0. Bytes 4 and 5 (0x30 0x39) give
    // port 12345.
    srv[4] = 0x30;
    srv[5] = 0x39;
    std::copy(target.begin(), target.end(), srv.begin() + 6);
    m.additional.push_back({owner, typeSRV, 0x8001, 120, srv});
    m.additional.push_back({owner, typeTXT, 0x8001, 4500, bytes(40, 'x')});
  }
  const bytes out = m.pack();
  // pack has no size limit, so the message passes 512 bytes whole.
  ASSERT_GT(out.size(), 512u);
  // The answer count at offsets 6..7 is 20. The additional count at 10..11 is 40, two records per
  // loop.
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 20);
  EXPECT_EQ(out[11], 40);
  auto back = parseDNSMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DNSMessageWriter, CompressesNamesAndTakesBackWhatDoesNotFit) {
  const dnsName type = nameOf({"_lorvantine-play", "_tcp", "local"});
  const dnsName instance = nameOf({"Kitchen", "_lorvantine-play", "_tcp", "local"});
  const dnsName host = nameOf({"lorvantine-ab", "local"});
  using section = messageWriter::section;
  messageWriter w(7, 0x8400);
  // The PTR rdata, instance.packed(), is 37 bytes: "Kitchen" (8) plus the 29 bytes of the type
  // name.
  w.add(section::answers, {type, typePTR, 1, 4500, instance.packed()});
  // Taken back: its names are forgotten with it, so nothing later points
  // into bytes that are no longer there.
  const messageWriter::mark before = w.here();
  w.add(section::answers, {host, typeA, 0x8001, 120, {10, 0, 0, 1}});
  w.rewind(before);
  // The owner is written as "Kitchen" plus a pointer to 12. Names inside rdata are not recorded,
  // so it never points into the PTR's rdata.
  w.add(section::answers, {instance, typeTXT, 0x8001, 4500, {3, 'v', '=', '5'}});
  // The host name starts at 12 + 29 + 10 + 37 + 8 + 2 + 10 + 4 = 112 and is written as its label
  // plus a pointer to "local" at 34. The rewound record's copy is gone, so nothing refers to it.
  w.add(section::additional, {host, typeA, 0x8001, 120, {10, 0, 0, 2}});
  // The second host record's owner is just ptr(112), the whole host name.
  w.add(section::additional, {host, typeA, 0x8001, 120, {10, 0, 0, 3}});
  const bytes packed = w.finish();
  // clang-format off
  const wire expected =
      wire{}
          .header(0, 2, 0, 2, 7, 0x8400)
          .name({"_lorvantine-play", "_tcp", "local"})
          .u16(typePTR).u16(1).u32(4500).u16(37)
          .name({"Kitchen", "_lorvantine-play", "_tcp", "local"})  // rdata as it is
          .label("Kitchen").ptr(12).fields(typeTXT, 0x8001, 4500, {3, 'v', '=', '5'})
          .label("lorvantine-ab").ptr(12 + 1 + 16 + 1 + 4)  // "local"
          .fields(typeA, 0x8001, 120, {10, 0, 0, 2})
          .ptr(12 + 29 + 10 + 37 + 8 + 2 + 10 + 4)  // the host name
          .fields(typeA, 0x8001, 120, {10, 0, 0, 3});
  // clang-format on
  EXPECT_EQ(packed, expected.b);
  auto m = parseDNSMessage(packed);
  ASSERT_TRUE(m);
  // Recompressing the decoded message gives the same bytes: rdata comes back exactly as written,
  // and the same names compress against the same earlier offsets.
  EXPECT_EQ(packCompressed(*m), packed);
  // The TXT owner, stored as "Kitchen" plus a pointer, decodes to the full instance name.
  EXPECT_EQ(m->answers[1].name, instance);
  EXPECT_EQ(m->additional[1].name, host);
  // Finishing leaves a writer that starts a new message.
  EXPECT_EQ(w.finish(), wire{}.header(0, 0, 0, 0, 7, 0x8400).b);
}

}  // namespace
}  // namespace discovery
