// The DNS message codec of discovery: plain records for a message and its
// parts, a packer that writes a message without name compression, and a
// decoder that reads whatever a peer may send, follows compression pointers
// up to a fixed limit and refuses everything else with one single error.
//
// The codec knows nothing of multicast DNS: the meaning of record types, of
// the top bit of the class and of the flags belongs to the advertisement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace discovery {

// Wire bytes: a packed message, a record's rdata.
using bytes = std::vector<std::uint8_t>;

// Record and question types the discovery code speaks of.
inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typePTR = 12;
inline constexpr std::uint16_t typeTXT = 16;
inline constexpr std::uint16_t typeAAAA = 28;
inline constexpr std::uint16_t typeSRV = 33;
inline constexpr std::uint16_t typeNSEC = 47;
inline constexpr std::uint16_t typeANY = 255;

// "malformed DNS message": the one error of the decoder, recognised by
// identity.
const base::Error& errMalformedDNS();

// A domain name as its labels, each a byte string exactly as on the wire (no
// escaping, no case folding; a label may hold any byte, a dot included). The
// root name has no labels.
struct dnsName {
  std::vector<std::string> labels;

  // The text by which names are compared: the labels joined with a zero byte,
  // lower-cased per code point (invalid UTF-8 bytes read as U+FFFD). Equal
  // keys mean the same name. Never fails.
  std::string key() const;
  // Appends the uncompressed wire form (length byte and bytes per label, then
  // a zero byte) to `out` and gives `out`. Labels must hold 1 to 63 bytes.
  bytes& pack(bytes& out) const;
  bytes packed() const {
    bytes out;
    return pack(out);
  }

  bool operator==(const dnsName&) const = default;
};

struct dnsQuestion {
  dnsName name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;  // all 16 bits as on the wire

  bool operator==(const dnsQuestion&) const = default;
};

struct dnsRecord {
  dnsName name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;  // all 16 bits as on the wire
  std::uint32_t ttl = 0;     // seconds
  // PTR and SRV rdata are held uncompressed (a PTR's packed target; an SRV's
  // priority, weight and port, then its packed target); every other type as
  // the wire has it.
  bytes rdata;

  bool operator==(const dnsRecord&) const = default;
};

struct dnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // the whole second header word
  std::vector<dnsQuestion> questions;
  std::vector<dnsRecord> answers;
  std::vector<dnsRecord> authority;
  std::vector<dnsRecord> additional;

  // The wire form, uncompressed, with the true counts and no size limit.
  // Callers keep labels to 1..63 bytes, rdata and each list to 65,535 entries.
  bytes pack() const;
  // Bit 15 of the flags: the message is a response.
  bool isResponse() const noexcept { return (flags & 0x8000) != 0; }

  bool operator==(const dnsMessage&) const = default;
};

// The bytes that `pack` writes for a name, a question or a record.
std::size_t packedSize(const dnsName& n) noexcept;
std::size_t packedSize(const dnsQuestion& q) noexcept;
std::size_t packedSize(const dnsRecord& r) noexcept;
std::size_t packedSize(const dnsMessage& m) noexcept;
// The bytes of a message's header.
inline constexpr std::size_t dnsHeaderSize = 12;

// Writes a message part by part with every question and owner name
// compressed against the names already written, so that a caller sees what
// each part costs and can take back one that does not fit. Rdata is written
// as it is held (PTR and SRV targets uncompressed): a peer that reads the
// rdata of an unknown class as opaque bytes, as the cache-flush bit makes
// some do, still finds the whole target there. Parts go in section order:
// questions, answers, authority, additional.
class messageWriter {
 public:
  enum class section : std::uint8_t { questions, answers, authority, additional };
  // Where the message stood; `rewind` goes back there.
  struct mark {
    std::size_t size = 0;
    std::array<std::uint16_t, 4> counts{};
    std::size_t names = 0;
  };

  messageWriter(std::uint16_t id, std::uint16_t flags);
  void add(const dnsQuestion& q);
  void add(section s, const dnsRecord& r);
  // The bytes written so far, header included.
  std::size_t size() const noexcept { return out_.size(); }
  std::uint16_t count(section s) const noexcept { return counts_[static_cast<std::size_t>(s)]; }
  // Every question and record added.
  std::size_t parts() const noexcept;
  mark here() const noexcept { return {out_.size(), counts_, added_.size()}; }
  // Takes back everything added since `m` was taken.
  void rewind(const mark& m);
  void setFlags(std::uint16_t flags) noexcept { flags_ = flags; }
  // The message with its counts; leaves the writer empty but for id and
  // flags.
  bytes finish();

 private:
  void writeName(const dnsName& n);

  std::uint16_t id_, flags_;
  bytes out_;
  std::array<std::uint16_t, 4> counts_{};
  // The wire form of every name suffix written, and where it begins.
  std::unordered_map<std::string, std::uint16_t> offsets_;
  std::vector<std::string> added_;  // the keys of offsets_, in the order written
};

// The whole message through messageWriter: names compressed.
bytes packCompressed(const dnsMessage& m);

// A decoded part and the offset just behind it.
template <typename T>
struct parsed {
  T value;
  std::size_t next = 0;
};

// The whole message, or errMalformedDNS; never a partly filled message.
// Bytes behind the last counted record are ignored.
base::Result<dnsMessage> parseDNSMessage(std::span<const std::uint8_t> data);
// One record at `offset`, or errMalformedDNS.
base::Result<parsed<dnsRecord>> parseDNSRecord(std::span<const std::uint8_t> data, std::size_t offset);
// One name at `offset` (following at most 33 compression pointers; a name
// whose uncompressed form would pass 255 bytes is refused), or errMalformedDNS.
base::Result<parsed<dnsName>> parseDNSName(std::span<const std::uint8_t> data, std::size_t offset);

// Simple Unicode case folding per code point (invalid UTF-8 bytes read as
// U+FFFD): two texts equal without regard to letter case fold equal.
std::string foldCase(std::string_view s);

}  // namespace discovery
