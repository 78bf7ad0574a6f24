// Discovery's datagrams over IPv4 multicast: one shared listening socket on
// port 5353 that is a member of the group on every served adapter, and one
// sending socket per adapter, bound to the adapter's address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace discovery {

// An IPv4 address in network byte order, as on the wire.
using ipv4Address = std::array<uint8_t, 4>;

// Dotted-decimal form: "192.168.1.5".
std::string dottedDecimal(const ipv4Address& a);

// One IPv4 network of an adapter: its address and mask.
struct ipv4Net {
  ipv4Address address{};
  ipv4Address mask{};

  bool operator==(const ipv4Net&) const = default;
  // True when `a` lies inside this network.
  bool contains(const ipv4Address& a) const noexcept;
};

// A UDP endpoint.
struct udpAddress {
  ipv4Address ip{};
  uint16_t port = 0;

  bool operator==(const udpAddress&) const = default;
};

inline constexpr uint16_t mdnsPort = 5353;
inline constexpr ipv4Address mdnsGroup = {224, 0, 0, 251};
inline constexpr int mdnsMulticastTTL = 255;
// The largest message multicast DNS allows; each receive task reads into one
// buffer of this size.
inline constexpr size_t mdnsReceiveBuffer = 9000;

// The largest payload of a multicast DNS datagram: 9000 bytes less the IPv4
// and UDP headers.
inline constexpr size_t mdnsMaxPayload = 9000 - 20 - 8;

// One network adapter used for discovery. The transport binds its sender to
// the address of the first network; `nets` is never empty when handed to it.
struct mdnsAdapter {
  std::string name;
  int index = 0;
  std::vector<ipv4Net> nets;

  bool operator==(const mdnsAdapter&) const = default;
};

// One received datagram; `data` is the receiver's own copy.
struct mdnsPacket {
  std::vector<uint8_t> data;
  udpAddress source;
  // True when it was addressed to one of this machine's own addresses, false
  // when it was sent to the group; taken from the datagram itself, whichever
  // socket it reached.
  bool unicast = false;
  // The system's index of the adapter it arrived on, always one the
  // transport serves; 0 when not known.
  int interfaceIndex = 0;
  // The address it was sent to: the group, or the one of ours that it asked.
  ipv4Address destination{};
};

// Called on a receive task, concurrently from several of them.
using packetCallback = std::function<void(mdnsPacket)>;

// What the advertisement sends through. Safe for concurrent use.
class mdnsTransport {
 public:
  virtual ~mdnsTransport() = default;
  // Any thread but a receive task of this transport (it waits for them).
  // Closes every socket once; when it returns no packet callback runs or
  // will start. Later calls do nothing. Never fails.
  virtual base::Status Close() = 0;
  // Any thread; blocks for one datagram write at most. Sends `packet` on the
  // adapter at position `index` of the usable adapters, to `destination`, or
  // to the group (224.0.0.251 port 5353) when there is none; from `from`
  // (one of this machine's addresses) when given, else from the adapter's
  // first address, always from port 5353. A bad index gives "unknown
  // discovery adapter" and sends nothing; after Close it gives the socket's
  // error.
  virtual base::Status Send(int index, std::span<const uint8_t> packet, const std::optional<udpAddress>& destination,
                            const std::optional<ipv4Address>& from) = 0;
  // Any thread; quick. The largest UDP payload that leaves the adapter at
  // `index` in one unfragmented IPv4 datagram (its MTU less 28 bytes of
  // headers) as the system sees it now; mdnsMaxPayload when it cannot tell.
  virtual size_t maxPayload(int index) = 0;
};

// What an opener gives: the transport, and the adapters it could serve, in
// the order of their index for Send.
struct openedTransport {
  std::shared_ptr<mdnsTransport> transport;
  std::vector<mdnsAdapter> adapters;
};

using mdnsOpener = std::function<base::Result<openedTransport>(const std::vector<mdnsAdapter>&, packetCallback)>;

// Opens the shared socket and one sender per adapter, and starts their
// receive tasks, which may call `callback` before this returns. Datagrams
// that arrive on an adapter the transport does not serve are dropped, also
// when another program joined the group there. An adapter
// that cannot join the group, bind or be set up is left out silently while
// another works. Fails with the system's error unchanged when the shared
// socket cannot be opened, and with every adapter's error ("name: cause",
// one per line) and a last line "no adapter can carry discovery" when none
// works; nothing stays open after a failure.
base::Result<openedTransport> openUDPTransport(const std::vector<mdnsAdapter>& adapters, packetCallback callback);

// "unknown discovery adapter".
const base::Error& errUnknownAdapter();

}  // namespace discovery
