// Packs and decodes DNS messages over standard input and output, for tests
// that hold the codec against an independent DNS library.
//
//   dns_wire_tool repack   reads one message, writes it decoded and packed
//                          again (exit 1 and the error when it is refused)
//   dns_wire_tool sample   writes a fixed message with every kind of record
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "discovery/dns.h"

namespace {

using namespace discovery;

dnsMessage sample() {
  const dnsName type{{"_lorvantine-play", "_tcp", "local"}};
  const dnsName instance{
      {"K\xC3\xBC"
       "che 2.0",
       "_lorvantine-play", "_tcp", "local"}};
  const dnsName host{{"lorvantine-0123456789abcdef", "local"}};
  dnsMessage m;
  m.id = 0x2A2A;
  m.flags = 0x8400;
  m.questions.push_back({type, typePTR, 1});
  m.answers.push_back({type, typePTR, 1, 4500, instance.packed()});
  bytes srv{0, 1, 0, 2, 0x30, 0x39};
  host.pack(srv);
  m.answers.push_back({instance, typeSRV, 0x8001, 120, srv});
  bytes txt;
  for (std::string s : {"id=lorvantine-0123456789abcdef",
                        "name=K\xC3\xBC"
                        "che 2.0",
                        "model=Sondrelle", "v=5"}) {
    txt.push_back(static_cast<std::uint8_t>(s.size()));
    txt.insert(txt.end(), s.begin(), s.end());
  }
  m.answers.push_back({instance, typeTXT, 0x8001, 4500, txt});
  m.authority.push_back({host, typeA, 0x8001, 120, {192, 168, 7, 1}});
  bytes nsec = host.packed();
  nsec.insert(nsec.end(), {0x00, 0x01, 0x40});
  m.additional.push_back({host, typeNSEC, 0x8001, 120, nsec});
  // Enough A records to pass 512 bytes.
  for (std::uint8_t i = 1; i <= 20; ++i) m.additional.push_back({host, typeA, 0x8001, 120, {10, 0, 0, i}});
  return m;
}

bool writeAll(const bytes& b) {
  return std::fwrite(b.data(), 1, b.size(), stdout) == b.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "sample") == 0) return writeAll(sample().pack()) ? 0 : 2;
  if (argc == 2 && std::strcmp(argv[1], "repack") == 0) {
    bytes in;
    int c;
    while ((c = std::fgetc(stdin)) != EOF) in.push_back(static_cast<std::uint8_t>(c));
    auto m = parseDNSMessage(in);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().what());
      return 1;
    }
    return writeAll(m->pack()) ? 0 : 2;
  }
  std::fprintf(stderr, "usage: dns_wire_tool sample|repack\n");
  return 2;
}
