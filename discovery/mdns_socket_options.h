// The socket options of the multicast transport: the one place that touches
// the system's socket handles.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "discovery/mdns_socket.h"

namespace discovery {

// The system's error text for an errno value, lower case as error texts are.
std::string systemErrorText(int err);

// "use of closed network connection": what a socket gives once closed.
const base::Error& errClosedSocket();

// Runs `step` on the open socket's handle; a socket that is not open gives
// its own error and the step does not run.
base::Status withSocket(const base::fileDescriptor& socket, const std::function<base::Status(int)>& step);

// SO_REUSEADDR, so that the shared socket and every per-adapter socket can
// all bind port 5353 (and so can other responders on the machine).
base::Status allowSharedPort(int handle);

// Membership of `group` on the adapter whose address is `interfaceAddress`.
base::Status joinGroup(int handle, const ipv4Address& group, const ipv4Address& interfaceAddress);

// Multicast leaves through the adapter at `interfaceAddress`, with TTL 255,
// and comes back to this machine's own listeners; unicast leaves with TTL 255
// too, so that a peer can tell every reply came from its own link. The first
// option that fails ends the step.
base::Status configureMulticastSender(int handle, const ipv4Address& interfaceAddress);

// Each datagram read from the socket carries its arrival adapter and the
// address it was sent to (IP_PKTINFO).
base::Status receivePacketInfo(int handle);

// The socket hears only the groups it joined itself, on the adapters it
// joined them on, not every group that any program joined on the machine
// (IP_MULTICAST_ALL off).
base::Status receiveOnlyJoinedGroups(int handle);

}  // namespace discovery
