#include "discovery/mdns_socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace discovery {

namespace {

base::Status setOption(int handle, int level, int option, const void* value, socklen_t size) {
  if (::setsockopt(handle, level, option, value, size) != 0) {
    return base::fail("setsockopt: " + systemErrorText(errno));
  }
  return {};
}

base::Status setIntOption(int handle, int level, int option, int value) {
  return setOption(handle, level, option, &value, sizeof value);
}

in_addr inAddr(const ipv4Address& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.data(), a.size());
  return out;
}

}  // namespace

std::string systemErrorText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

const base::Error& errClosedSocket() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}

base::Status withSocket(const base::fileDescriptor& socket, const std::function<base::Status(int)>& step) {
  if (!socket) return base::fail(errClosedSocket());
  return step(socket.get());
}

base::Status allowSharedPort(int handle) {
  return setIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
}

base::Status joinGroup(int handle, const ipv4Address& group, const ipv4Address& interfaceAddress) {
  ip_mreq request{};
  request.imr_multiaddr = inAddr(group);
  request.imr_interface = inAddr(interfaceAddress);
  return setOption(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

base::Status configureMulticastSender(int handle, const ipv4Address& interfaceAddress) {
  const in_addr out = inAddr(interfaceAddress);
  if (auto st = setOption(handle, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out); !st) return st;
  if (auto st = setIntOption(handle, IPPROTO_IP, IP_MULTICAST_TTL, mdnsMulticastTTL); !st) return st;
  if (auto st = setIntOption(handle, IPPROTO_IP, IP_MULTICAST_LOOP, 1); !st) return st;
  return setIntOption(handle, IPPROTO_IP, IP_TTL, mdnsMulticastTTL);
}

base::Status receivePacketInfo(int handle) {
  return setIntOption(handle, IPPROTO_IP, IP_PKTINFO, 1);
}

base::Status receiveOnlyJoinedGroups(int handle) {
  return setIntOption(handle, IPPROTO_IP, IP_MULTICAST_ALL, 0);
}

}  // namespace discovery
