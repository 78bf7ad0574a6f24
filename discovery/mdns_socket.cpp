#include "discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/tasks.h"
#include "discovery/mdns_socket_options.h"

namespace discovery {

namespace {

constexpr int readRetryPauseMs = 200;

sockaddr_in socketAddress(const udpAddress& a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  std::memcpy(&out.sin_addr.s_addr, a.ip.data(), a.ip.size());
  out.sin_port = htons(a.port);
  return out;
}

udpAddress fromSocketAddress(const sockaddr_in& a) {
  udpAddress out;
  std::memcpy(out.ip.data(), &a.sin_addr.s_addr, out.ip.size());
  out.port = ntohs(a.sin_port);
  return out;
}

std::string endpointText(const udpAddress& a) {
  return fmt::format("{}:{}", dottedDecimal(a.ip), a.port);
}

// A UDP socket bound to `at` with the shared-port option set before the
// bind, as every socket of the transport is.
base::Result<base::fileDescriptor> listenUDP(const udpAddress& at) {
  const std::string where = "listen udp " + endpointText(at);
  base::fileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(fmt::format("{}: socket: {}", where, systemErrorText(errno)));
  if (auto st = withSocket(fd, allowSharedPort); !st) {
    return base::fail(base::Error::Wrap(fmt::format("{}: {}", where, st.error().text()), st.error()));
  }
  if (auto st = withSocket(fd, receivePacketInfo); !st) {
    return base::fail(base::Error::Wrap(fmt::format("{}: {}", where, st.error().text()), st.error()));
  }
  const sockaddr_in addr = socketAddress(at);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(fmt::format("{}: bind: {}", where, systemErrorText(errno)));
  }
  return fd;
}

base::Error adapterError(const mdnsAdapter& adapter, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("{}: {}", adapter.name, cause.text()), cause);
}

// The descriptors of one transport. The receive tasks share them with the
// transport, so that a task that is still returning from its callback never
// reads a descriptor number that closing has already handed back.
struct socketSet {
  // Guards the descriptors against closing while Send uses them; the receive
  // tasks are joined before closing and read without it.
  std::shared_mutex mu;
  bool closed = false;
  base::fileDescriptor shared;
  std::vector<base::fileDescriptor> senders;
  std::vector<std::string> names;  // the adapter of each sender
  // Readable once closing begins; never read, so every task sees it.
  base::fileDescriptor wake;

  void closeLocked() {
    closed = true;
    for (auto& s : senders) s.reset();
    shared.reset();
  }
};

// Waits up to `ms` for closing to begin; true when it has.
bool closing(const socketSet& s, int ms) {
  pollfd p{s.wake.get(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Where a datagram arrived: its adapter and the address it was sent to, as
// IP_PKTINFO gives them; none when the system gave no such information.
std::optional<in_pktinfo> arrival(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info;
    }
  }
  return std::nullopt;
}

// The receive task of one socket: one buffer for every read, a copy of each
// datagram for the callback. What a datagram is (to the group or to one of
// our addresses) and where it came in are read from the datagram, never
// from the socket that got it: the shared socket also gets unicast sent to
// an adapter's second address. Datagrams from adapters that are not in
// `served` are dropped.
void readLoop(const std::shared_ptr<socketSet>& sockets, int fd, const std::vector<int>& served,
              const packetCallback& callback) {
  std::vector<uint8_t> buffer(mdnsReceiveBuffer);
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) + 64> control{};
  pollfd fds[2] = {{fd, POLLIN, 0}, {sockets->wake.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (closing(*sockets, readRetryPauseMs)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // MSG_TRUNC gives the datagram's real length, so an overlong one is seen
    // and dropped instead of passed on cut.
    ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (closing(*sockets, readRetryPauseMs)) return;
      continue;
    }
    if (static_cast<size_t>(got) > buffer.size() || from.sin_family != AF_INET) continue;
    const std::optional<in_pktinfo> info = arrival(msg);
    if (!info || std::find(served.begin(), served.end(), info->ipi_ifindex) == served.end()) continue;
    ipv4Address to{};
    std::memcpy(to.data(), &info->ipi_addr.s_addr, to.size());
    try {
      mdnsPacket packet;
      packet.data.assign(buffer.begin(), buffer.begin() + got);
      packet.source = fromSocketAddress(from);
      packet.unicast = to != mdnsGroup;
      packet.destination = to;
      packet.interfaceIndex = info->ipi_ifindex;
      callback(std::move(packet));
    } catch (...) {
      // Out of memory for one datagram: it is lost like any other on UDP.
    }
  }
}

class udpTransport final : public mdnsTransport {
 public:
  explicit udpTransport(std::shared_ptr<socketSet> sockets) : sockets_(std::move(sockets)) {}
  udpTransport(const udpTransport&) = delete;
  udpTransport& operator=(const udpTransport&) = delete;
  ~udpTransport() override { static_cast<void>(Close()); }

  // Starts one receive task per socket, each passing on what arrives on the
  // `served` adapters; throws std::system_error when a thread cannot be
  // started (the caller then closes the transport).
  void startReaders(const std::vector<int>& served, const packetCallback& callback) {
    auto start = [&](int fd) {
      readers_.emplace_back([sockets = sockets_, fd, served, callback] {
        base::setThreadName("mdns-recv");
        readLoop(sockets, fd, served, callback);
      });
    };
    start(sockets_->shared.get());
    for (const auto& s : sockets_->senders) start(s.get());
  }

  base::Status Close() override {
    std::call_once(once_, [this] { closeOnce(); });
    return {};
  }

  base::Status Send(int index, std::span<const uint8_t> packet, const std::optional<udpAddress>& destination,
                    const std::optional<ipv4Address>& from) override {
    std::shared_lock lock(sockets_->mu);
    if (index < 0 || static_cast<size_t>(index) >= sockets_->senders.size()) return base::fail(errUnknownAdapter());
    if (sockets_->closed) return base::fail(errClosedSocket());
    const udpAddress to = destination.value_or(udpAddress{mdnsGroup, mdnsPort});
    sockaddr_in addr = socketAddress(to);
    iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The source address of this one datagram; the socket stays bound to
    // the adapter's first address and to port 5353.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    if (from) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst.s_addr, from->data(), from->size());
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return withSocket(sockets_->senders[static_cast<size_t>(index)], [&](int fd) -> base::Status {
      if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) {
        return base::fail(fmt::format("write udp {}: {}", endpointText(to), systemErrorText(errno)));
      }
      return {};
    });
  }

  size_t maxPayload(int index) override {
    std::shared_lock lock(sockets_->mu);
    if (index < 0 || static_cast<size_t>(index) >= sockets_->senders.size() || sockets_->closed) {
      return mdnsMaxPayload;
    }
    ifreq req{};
    const std::string& name = sockets_->names[static_cast<size_t>(index)];
    if (name.size() >= sizeof req.ifr_name) return mdnsMaxPayload;
    std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
    // 68 is the least MTU that IPv4 allows.
    if (::ioctl(sockets_->senders[static_cast<size_t>(index)].get(), SIOCGIFMTU, &req) != 0 || req.ifr_mtu < 68) {
      return mdnsMaxPayload;
    }
    return std::min(static_cast<size_t>(req.ifr_mtu) - 28, mdnsMaxPayload);
  }

 private:
  void closeOnce() {
    uint64_t one = 1;
    while (::write(sockets_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // A receive task that closes its own transport (from its callback)
    // cannot join itself: it is let go and ends at its next poll, and the
    // descriptors stay open, through its share of them, until it has.
    bool fromReader = false;
    for (auto& t : readers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        fromReader = true;
      } else if (t.joinable()) {
        t.join();
      }
    }
    std::unique_lock lock(sockets_->mu);
    if (fromReader) {
      sockets_->closed = true;
    } else {
      sockets_->closeLocked();
    }
  }

  std::shared_ptr<socketSet> sockets_;
  std::vector<std::jthread> readers_;
  std::once_flag once_;
};

}  // namespace

std::string dottedDecimal(const ipv4Address& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool ipv4Net::contains(const ipv4Address& a) const noexcept {
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != (address[i] & mask[i])) return false;
  }
  return true;
}

const base::Error& errUnknownAdapter() {
  static const base::Error e = base::Error::New("unknown discovery adapter");
  return e;
}

base::Result<openedTransport> openUDPTransport(const std::vector<mdnsAdapter>& adapters, packetCallback callback) {
  auto sockets = std::make_shared<socketSet>();
  auto shared = listenUDP(udpAddress{{0, 0, 0, 0}, mdnsPort});
  if (!shared) return base::fail(shared.error());
  sockets->shared = std::move(*shared);
  if (auto st = withSocket(sockets->shared, receiveOnlyJoinedGroups); !st) return base::fail(st.error());
  sockets->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sockets->wake) return base::fail("eventfd: " + systemErrorText(errno));

  std::vector<mdnsAdapter> usable;
  std::string failures;
  auto note = [&](const mdnsAdapter& adapter, const base::Error& cause) {
    failures += adapterError(adapter, cause).text();
    failures += '\n';
  };
  for (const auto& adapter : adapters) {
    if (adapter.nets.empty()) {
      note(adapter, base::Error::New("the adapter has no IPv4 network"));
      continue;
    }
    const ipv4Address at = adapter.nets.front().address;
    // The membership stays when a later step fails: the shared socket keeps
    // hearing the group there, which does no harm.
    if (auto st = withSocket(sockets->shared, [&](int h) { return joinGroup(h, mdnsGroup, at); }); !st) {
      note(adapter, st.error());
      continue;
    }
    auto sender = listenUDP(udpAddress{at, mdnsPort});
    if (!sender) {
      note(adapter, sender.error());
      continue;
    }
    if (auto st = withSocket(*sender, [&](int h) { return configureMulticastSender(h, at); }); !st) {
      note(adapter, st.error());
      continue;
    }
    sockets->senders.push_back(std::move(*sender));
    sockets->names.push_back(adapter.name);
    usable.push_back(adapter);
  }
  if (usable.empty()) return base::fail(failures + "no adapter can carry discovery");

  std::vector<int> served;
  for (const auto& a : usable) served.push_back(a.index);
  auto transport = std::make_shared<udpTransport>(std::move(sockets));
  try {
    transport->startReaders(served, callback);
  } catch (const std::system_error& e) {
    static_cast<void>(transport->Close());
    return base::fail(fmt::format("starting a discovery receive task: {}", e.what()));
  }
  return openedTransport{std::move(transport), std::move(usable)};
}

}  // namespace discovery
