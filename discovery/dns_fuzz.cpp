// libFuzzer target for the DNS codec: the decoder on arbitrary bytes, and the
// round trip of whatever it accepts. Aborts on the first broken invariant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  // What the size limits of replies make of it.
  require(discovery::truncateToFit(*m, discovery::legacyMaxMessage).pack().size() <= discovery::legacyMaxMessage,
          "a truncated message keeps to its limit");
  if (m->questions.empty() && m->authority.empty()) {
    size_t records = 0;
    for (const auto& part : discovery::splitToFit(*m, 512)) {
      require(part.pack().size() <= 512, "every part of a split message keeps to its limit");
      records += part.answers.size() + part.additional.size();
    }
    require(records <= m->answers.size() + m->additional.size(), "splitting adds no record");
  }
  for (const auto& q : m->questions) {
    const auto name = discovery::parseDNSName(q.name.packed(), 0);
    require(name && name->value == q.name, "a packed name decodes to itself");
    require(q.name.key() == name->value.key(), "keys are deterministic");
  }
  return 0;
}
