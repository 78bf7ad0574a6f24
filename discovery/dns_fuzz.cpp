// libFuzzer target for the DNS codec: the decoder on arbitrary bytes, and the
// round trip of whatever it accepts. Aborts on the first broken invariant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "discovery/advertisement.h"
#include "discovery/dns.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dns invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto m = discovery::parseDNSMessage({data, size});
  if (!m) {
    require(m.error() == discovery::errMalformedDNS(), "every refusal is the one malformed error");
    return 0;
  }
  // Decoding leaves PTR and SRV rdata uncompressed and every label within
  // 63 bytes, so the packed form decodes to an equal message and packs to
  // the same bytes.
  const discovery::bytes packed = m->pack();
  const auto again = discovery::parseDNSMessage(packed);
  require(again.has_value(), "a packed message decodes");
  require(*again == *m, "a packed message decodes to an equal message");
  require(again->pack() == packed, "packing is stable");
  require(discovery::packedSize(*m) == packed.size(), "the packed size is what packing writes");
  // Compressed, it still decodes to the same message (rdata is not
  // compressed), and is never longer.
  const discovery::bytes compressed = discovery::packCompressed(*m);
  const auto expanded = discovery::parseDNSMessage(compressed);
  require(expanded.has_value() && *expanded == *m, "a compressed message decodes to an equal message");
  require(compressed.size() <= packed.size(), "compression never lengthens a message");
  // What the size limits of replies make of it.
  const discovery::bytes cut = discovery::truncateToFit(*m, discovery::legacyMaxMessage);
  require(cut.size() <= discovery::legacyMaxMessage, "a truncated message keeps to its limit");
  require(discovery::parseDNSMessage(cut).has_value(), "a truncated message decodes");
  if (m->questions.empty() && m->authority.empty()) {
    std::vector<discovery::dnsRecord> answers;
    size_t additional = 0;
    for (const auto& part : discovery::splitToFit(*m, 512, 1024)) {
      const auto d = discovery::parseDNSMessage(part);
      require(d.has_value(), "every part of a split message decodes");
      require(part.size() <= 512 || (part.size() <= 1024 && d->answers.size() == 1 && d->additional.empty()),
              "every part keeps to its limit but a record larger alone");
      answers.insert(answers.end(), d->answers.begin(), d->answers.end());
      additional += d->additional.size();
    }
    // Every answer that fits a datagram goes out once, in order.
    std::vector<discovery::dnsRecord> fitting;
    for (const auto& r : m->answers) {
      discovery::dnsMessage alone;
      alone.answers = {r};
      if (discovery::packCompressed(alone).size() <= 1024) fitting.push_back(r);
    }
    require(answers == fitting, "each answer that fits goes out once, in order");
    require(additional <= m->additional.size(), "splitting adds no record");
  }
  for (const auto& q : m->questions) {
    const auto name = discovery::parseDNSName(q.name.packed(), 0);
    require(name && name->value == q.name, "a packed name decodes to itself");
    require(q.name.key() == name->value.key(), "keys are deterministic");
  }
  return 0;
}
