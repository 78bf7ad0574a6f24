/*
 * Converts DNS messages between wire bytes and the dnsMessage, dnsQuestion and dnsRecord types,
 * and normalises names for comparison. parseDNSMessage reads the header and then each question and
 * record in order, and every name goes through parseDNSName, which follows compression pointers
 * under a pointer-count bound and a wire-length bound. PTR and SRV targets are re-packed
 * uncompressed. pack writes names uncompressed, while messageWriter compresses them from
 * remembered suffix offsets and can rewind to a mark.
 */
#include "discovery/dns.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace discovery {

namespace {

// Enough to follow any real chain of suffixes, and few enough that a hostile
// loop of pointers ends at once.
constexpr int maxPointers = 33;
// The longest name the DNS allows, in wire form. Without this bound a single
// large datagram of questions pointing into a long chain of labels decodes
// into hundreds of megabytes.
constexpr std::size_t maxNameWire = 255;

// Maps every code point of `s` through `map`, reading each byte that is not
// part of valid UTF-8 as U+FFFD.
template <typename Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point, or past a whole ill-formed subsequence with c set
    // negative.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // One replacement per offending byte, not per ill-formed run.
      c = 0xFFFD;
      // For E2 82 then 'A', U8_NEXT takes E2 82 together, and restarting at start + 1 reads the
      // lone 82 next. The output is two U+FFFD, then 'A'.
      i = start + 1;
    }
    c = map(c);
    // Case mappings give valid code points, which always fit.
    std::uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

void put16(bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Reads without bounds checks, so every caller in this file first checks that the bytes exist.
std::uint16_t get16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(d, at)) << 16) | get16(d, at + 2);
}

void packRecord(bytes& out, const dnsRecord& r) {
  r.name.pack(out);
  put16(out, r.rtype);
  put16(out, r.rclass);
  put32(out, r.ttl);
  put16(out, static_cast<std::uint16_t>(r.rdata.size()));
  out.insert(out.end(), r.rdata.begin(), r.rdata.end());
}

tl::unexpected<base::Error> malformed() {
  return base::fail(errMalformedDNS());
}

}  // namespace

const base::Error& errMalformedDNS() {
  static const base::Error e = base::Error::New("malformed DNS message");
  return e;
}

// Applies ICU default case folding to every code point, while key uses u_tolower; both read bad
// bytes as U+FFFD.
std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

// Labels are joined with a NUL, so the labels {"a.b"} and {"a", "b"} give different keys. Then
// each code point is lowercased, so "Printer" and "printer" share a key.
std::string dnsName::key() const {
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += labels[i];
  }
  return mapCodePoints(joined, [](UChar32 c) { return u_tolower(c); });
}

bytes& dnsName::pack(bytes& out) const {
  for (const std::string& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// Matches what pack writes: {"host", "local"} counts 1 + 5 + 6 = 12 bytes.
std::size_t packedSize(const dnsName& n) noexcept {
  std::size_t size = 1;
  for (const std::string& label : n.labels) size += 1 + label.size();
  return size;
}

std::size_t packedSize(const dnsQuestion& q) noexcept {
  return packedSize(q.name) + 4;
}

std::size_t packedSize(const dnsRecord& r) noexcept {
  return packedSize(r.name) + 10 + r.rdata.size();
}

std::size_t packedSize(const dnsMessage& m) noexcept {
  std::size_t size = dnsHeaderSize;
  for (const dnsQuestion& q : m.questions) size += packedSize(q);
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const dnsRecord& r : *section) size += packedSize(r);
  }
  return size;
}

// Counts are written as 16 bits and names are never compressed; packCompressed gives the
// compressed form.
bytes dnsMessage::pack() const {
  bytes out;
  out.reserve(512);
  put16(out, id);
  put16(out, flags);
  put16(out, static_cast<std::uint16_t>(questions.size()));
  put16(out, static_cast<std::uint16_t>(answers.size()));
  put16(out, static_cast<std::uint16_t>(authority.size()));
  put16(out, static_cast<std::uint16_t>(additional.size()));
  for (const dnsQuestion& q : questions) {
    q.name.pack(out);
    put16(out, q.qtype);
    put16(out, q.qclass);
  }
  for (const auto* section : {&answers, &authority, &additional}) {
    for (const dnsRecord& r : *section) packRecord(out, r);
  }
  return out;
}

// The header bytes are reserved now and filled in by finish, once the counts are known.
messageWriter::messageWriter(std::uint16_t id, std::uint16_t flags) : id_(id), flags_(flags) {
  out_.reserve(512);
  out_.resize(dnsHeaderSize);
}

std::size_t messageWriter::parts() const noexcept {
  std::size_t n = 0;
  for (std::uint16_t c : counts_) n += c;
  return n;
}

// Tries each suffix from the whole name downward, in wire form, and the first one already written
// becomes a pointer that ends the name with no zero byte. Matching is byte-exact, so "Host.local"
// never points at "host.local". With "host.local" at offset 12, "a.host.local" writes label a,
// then 0xC00C.
void messageWriter::writeName(const dnsName& n) {
  // A pointer holds 14 bits of offset.
  constexpr std::size_t pointerReach = 0x3FFF;
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    std::string suffix;
    for (std::size_t j = i; j < n.labels.size(); ++j) {
      suffix.push_back(static_cast<char>(n.labels[j].size()));
      suffix += n.labels[j];
    }
    if (auto it = offsets_.find(suffix); it != offsets_.end()) {
      put16(out_, static_cast<std::uint16_t>(0xC000 | it->second));
      return;
    }
    // Suffixes starting beyond 14 bits of offset are still written but never remembered, since no
    // pointer could reach them.
    if (out_.size() <= pointerReach) {
      offsets_.emplace(suffix, static_cast<std::uint16_t>(out_.size()));
      added_.push_back(std::move(suffix));
    }
    out_.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
    out_.insert(out_.end(), n.labels[i].begin(), n.labels[i].end());
  }
  out_.push_back(0);
}

void messageWriter::add(const dnsQuestion& q) {
  writeName(q.name);
  put16(out_, q.qtype);
  put16(out_, q.qclass);
  ++counts_[static_cast<std::size_t>(section::questions)];
}

// rdata is copied as it stands, so names inside PTR or SRV rdata stay uncompressed.
void messageWriter::add(section s, const dnsRecord& r) {
  writeName(r.name);
  put16(out_, r.rtype);
  put16(out_, r.rclass);
  put32(out_, r.ttl);
  put16(out_, static_cast<std::uint16_t>(r.rdata.size()));
  out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
  ++counts_[static_cast<std::size_t>(s)];
}

// Also forgets the suffixes remembered after the mark, so later names cannot point into dropped
// bytes. added_ holds them in the order written, so popping undoes exactly those.
void messageWriter::rewind(const mark& m) {
  out_.resize(m.size);
  counts_ = m.counts;
  while (added_.size() > m.names) {
    offsets_.erase(added_.back());
    added_.pop_back();
  }
}

// Header counts follow counts_ in index order, so section's values must match the wire order.
// Afterwards the writer is empty for another message.
bytes messageWriter::finish() {
  bytes header;
  put16(header, id_);
  put16(header, flags_);
  for (std::uint16_t c : counts_) put16(header, c);
  std::copy(header.begin(), header.end(), out_.begin());
  bytes done = std::move(out_);
  out_ = bytes(dnsHeaderSize);
  counts_ = {};
  offsets_.clear();
  added_.clear();
  return done;
}

bytes packCompressed(const dnsMessage& m) {
  messageWriter w(m.id, m.flags);
  for (const dnsQuestion& q : m.questions) w.add(q);
  for (const dnsRecord& r : m.answers) w.add(messageWriter::section::answers, r);
  for (const dnsRecord& r : m.authority) w.add(messageWriter::section::authority, r);
  for (const dnsRecord& r : m.additional) w.add(messageWriter::section::additional, r);
  return w.finish();
}

// next is where the name first ended in the data. For 03 'w' 'w' 'w' C0 0C at offset 40, the
// labels are www and then those at 12, and next is 46.
base::Result<parsed<dnsName>> parseDNSName(std::span<const std::uint8_t> data, std::size_t offset) {
  parsed<dnsName> out;
  int pointers = 0;
  std::size_t end = 0;
  bool jumped = false;
  std::size_t wire = 1;  // the closing zero byte
  std::size_t at = offset;
  for (;;) {
    if (at >= data.size()) return malformed();
    const std::uint8_t b = data[at];
    if (b == 0) {
      out.next = jumped ? end : at + 1;
      return out;
    }
    switch (b & 0xC0) {
      case 0xC0: {
        // A pointer to itself, or any loop of pointers, fails on the 34th jump.
        if (at + 1 >= data.size() || pointers == maxPointers) return malformed();
        ++pointers;
        if (!jumped) {
          jumped = true;
          end = at + 2;
        }
        at = (static_cast<std::size_t>(b & 0x3F) << 8) | data[at + 1];
        continue;
      }
      case 0x00: {
        const std::size_t len = b;
        if (data.size() - (at + 1) < len) return malformed();
        wire += 1 + len;
        // Only label bytes count, not pointers, so the bound holds for the decoded name however it
        // was compressed.
        if (wire > maxNameWire) return malformed();
        out.value.labels.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), len);
        at += 1 + len;
        continue;
      }
      default: return malformed();  // 01 and 10 are reserved label types
    }
  }
}

base::Result<parsed<dnsRecord>> parseDNSRecord(std::span<const std::uint8_t> data, std::size_t offset) {
  auto name = parseDNSName(data, offset);
  if (!name) return malformed();
  const std::size_t e = name->next;
  // Checked first so that the subtraction cannot wrap; 10 bytes must remain for type, class, TTL
  // and length.
  if (data.size() < e || data.size() - e < 10) return malformed();
  parsed<dnsRecord> out;
  dnsRecord& r = out.value;
  r.name = std::move(name->value);
  r.rtype = get16(data, e);
  r.rclass = get16(data, e + 2);
  r.ttl = get32(data, e + 4);
  const std::size_t len = get16(data, e + 8);
  const std::size_t start = e + 10;
  if (data.size() - start < len) return malformed();
  // PTR and SRV targets are re-packed uncompressed, so the stored rdata no longer depends on other
  // bytes of this packet. next still follows the rdata length.
  if (r.rtype == typePTR) {
    // The target may be compressed and need not end inside the rdata.
    auto target = parseDNSName(data, start);
    if (!target) return malformed();
    target->value.pack(r.rdata);
  } else if (r.rtype == typeSRV) {
    // Six fixed bytes of priority, weight and port come before the target, and seven is the least
    // that leaves room for a root name.
    if (len < 7) return malformed();
    auto target = parseDNSName(data, start + 6);
    if (!target) return malformed();
    r.rdata.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(start + 6));
    target->value.pack(r.rdata);
  } else {
    r.rdata.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(start + len));
  }
  out.next = start + len;
  return out;
}

base::Result<dnsMessage> parseDNSMessage(std::span<const std::uint8_t> data) {
  if (data.size() < 12) return malformed();
  dnsMessage m;
  m.id = get16(data, 0);
  m.flags = get16(data, 2);
  const std::uint16_t qd = get16(data, 4);
  const std::uint16_t counts[3] = {get16(data, 6), get16(data, 8), get16(data, 10)};
  std::size_t at = 12;
  // Any failed question or record rejects the whole message; bytes after the last record are not
  // checked.
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto name = parseDNSName(data, at);
    if (!name) return malformed();
    at = name->next;
    if (data.size() - at < 4) return malformed();
    m.questions.push_back(dnsQuestion{std::move(name->value), get16(data, at), get16(data, at + 2)});
    at += 4;
  }
  std::vector<dnsRecord>* sections[3] = {&m.answers, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s]; ++i) {
      auto rec = parseDNSRecord(data, at);
      if (!rec) return malformed();
      at = rec->next;
      sections[s]->push_back(std::move(rec->value));
    }
  }
  return m;
}

}  // namespace discovery
