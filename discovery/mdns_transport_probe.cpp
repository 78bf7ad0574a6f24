// A test program for the end-to-end tests of the multicast transport: opens
// it on the adapters named on the command line and prints every packet it
// receives; commands on standard input send through it and close it.
//
//   mdns_transport_probe NAME,INDEX,ADDRESS/PREFIX ...
//
// Lines printed: "open ok N" (usable adapters, space separated), or
// "open failed" followed by the error's lines each as "error: LINE"; then
// "packet unicast=0|1 from=IP:PORT if=INDEX data=HEX" per datagram. Commands:
// "send INDEX HEX [IP:PORT]" answers "sent" or "send failed: TEXT";
// "close" answers "closed" (sent twice closes twice); end of input closes
// and ends the program.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "discovery/mdns_socket.h"

namespace {

using discovery::ipv4Address;

bool parseIPv4(const std::string& text, ipv4Address& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a.s_addr, out.size());
  return true;
}

bool parseAdapter(const std::string& arg, discovery::mdnsAdapter& out) {
  auto c1 = arg.find(','), c2 = arg.find(',', c1 + 1), slash = arg.find('/');
  if (c1 == std::string::npos || c2 == std::string::npos || slash == std::string::npos) return false;
  out.name = arg.substr(0, c1);
  out.index = std::stoi(arg.substr(c1 + 1, c2 - c1 - 1));
  discovery::ipv4Net net;
  if (!parseIPv4(arg.substr(c2 + 1, slash - c2 - 1), net.address)) return false;
  int prefix = std::stoi(arg.substr(slash + 1));
  uint32_t mask = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
  std::memcpy(net.mask.data(), &mask, 4);
  out.nets.push_back(net);
  return true;
}

std::string hex(const std::vector<uint8_t>& data) {
  std::string out;
  for (auto b : data) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

bool unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<discovery::mdnsAdapter> adapters;
  for (int i = 1; i < argc; ++i) {
    discovery::mdnsAdapter a;
    if (!parseAdapter(argv[i], a)) {
      std::fprintf(stderr, "bad adapter %s\n", argv[i]);
      return 2;
    }
    adapters.push_back(a);
  }
  auto opened = discovery::openUDPTransport(adapters, [](discovery::mdnsPacket p) {
    base::logf("packet unicast={} from={}:{} if={} data={}", p.unicast ? 1 : 0, discovery::dottedDecimal(p.source.ip),
               p.source.port, p.interfaceIndex, hex(p.data));
  });
  if (!opened) {
    base::logLine("open failed");
    std::istringstream lines(opened.error().text());
    for (std::string line; std::getline(lines, line);) base::logf("error: {}", line);
    // Stays until its input ends, so that a test can see what the failed
    // open left behind while the process still lives.
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 1;
  }
  std::string names;
  for (const auto& a : opened->adapters) names += (names.empty() ? "" : " ") + a.name;
  base::logf("open ok {}", names);

  auto& transport = *opened->transport;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "close") {
      auto st = transport.Close();
      base::logLine(st ? "closed" : "close failed");
    } else if (cmd == "send") {
      int index = 0;
      std::string data, to;
      words >> index >> data >> to;
      std::vector<uint8_t> bytes;
      std::optional<discovery::udpAddress> dest;
      if (!to.empty()) {
        auto colon = to.find(':');
        discovery::udpAddress d;
        if (colon == std::string::npos || !parseIPv4(to.substr(0, colon), d.ip)) return 2;
        d.port = static_cast<uint16_t>(std::stoi(to.substr(colon + 1)));
        dest = d;
      }
      if (!unhex(data, bytes)) return 2;
      auto st = transport.Send(index, bytes, dest, std::nullopt);
      if (st) {
        base::logLine("sent");
      } else {
        base::logf("send failed: {}", st.error().text());
      }
    }
  }
  static_cast<void>(transport.Close());
  return 0;
}
