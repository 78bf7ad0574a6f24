#include "discovery/publisher.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "discovery/instance_name.h"

namespace discovery {

namespace {

using namespace std::chrono_literals;

constexpr auto checkInterval = 5s;

ipv4Address addressOf(const sockaddr* sa) {
  ipv4Address out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &in->sin_addr.s_addr, out.size());
  return out;
}

// Networks that no controller on the link can reach the speaker through:
// the machine's own loopback range and link-local self-assigned addresses.
bool unreachable(const ipv4Net& net) {
  return net.address[0] == 127 || (net.address[0] == 169 && net.address[1] == 254);
}

// The name renaming numbers: the configured one, or the device identifier
// when the name is empty.
std::string_view labelName(const speakerService& s) {
  return s.name.empty() ? s.deviceID : s.name;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<mdnsAdapter> listAdapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  struct found {
    bool usable = false;
    mdnsAdapter adapter;
  };
  std::map<std::string, found> byName;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    auto& f = byName[ifa->ifa_name];
    if (f.adapter.name.empty()) {
      f.adapter.name = ifa->ifa_name;
      f.adapter.index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
      f.usable = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_LOOPBACK) == 0 && f.adapter.index > 0;
    }
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_netmask == nullptr) continue;
    f.adapter.nets.push_back(ipv4Net{addressOf(ifa->ifa_addr), addressOf(ifa->ifa_netmask)});
  }
  ::freeifaddrs(list);
  std::vector<mdnsAdapter> out;
  for (auto& [name, f] : byName) {
    if (f.usable) out.push_back(std::move(f.adapter));
  }
  std::sort(out.begin(), out.end(), [](const mdnsAdapter& a, const mdnsAdapter& b) { return a.index < b.index; });
  return out;
}

std::vector<mdnsAdapter> reachableAdapters(std::vector<mdnsAdapter> adapters) {
  std::vector<mdnsAdapter> preferred, all;
  for (auto& a : adapters) {
    std::erase_if(a.nets, unreachable);
    if (a.nets.empty()) continue;
    if (!base::isVirtualAdapter(a.name)) preferred.push_back(a);
    all.push_back(std::move(a));
  }
  return preferred.empty() ? all : preferred;
}

std::vector<std::string> adapterAddresses(const std::vector<mdnsAdapter>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    for (const auto& n : a.nets) out.push_back(dottedDecimal(n.address));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string adaptersKey(const std::vector<mdnsAdapter>& adapters) {
  std::vector<std::string> entries;
  for (const auto& a : adapters) {
    entries.push_back(fmt::format("{}#{}={}", a.name, a.index, joined(adapterAddresses({a}), ",")));
  }
  std::sort(entries.begin(), entries.end());
  return joined(entries, ";");
}

std::string firstInstanceLabel(const speakerService& service) {
  return instanceLabel(labelName(service));
}

servicePublisher::servicePublisher(speakerService service, parts p)
    : service_(std::move(service)), parts_(std::move(p)), instance_(firstInstanceLabel(service_)) {}

void servicePublisher::close() {
  withdraw(true);
}

void servicePublisher::withdraw(bool goodbye) {
  if (!current_) return;
  current_->close(goodbye);
  current_.reset();
  key_.clear();
}

base::Status servicePublisher::refresh(const base::ContextPtr& ctx) {
  const std::vector<mdnsAdapter> adapters = reachableAdapters(parts_.list());
  const std::string key = adaptersKey(adapters);
  if (current_ && !current_->lostName() && key == key_) return {};

  if (current_) {
    if (current_->lostName()) {
      base::logLine("Another speaker answered to this name; choosing a new one.");
      instance_ = nextInstanceName(instance_, labelName(service_));
      // No goodbye: it would name the instance that the other device now
      // owns, and every listener would drop the winner.
      withdraw(false);
    } else {
      base::logLine("Network addresses changed; refreshing speaker discovery.");
      withdraw(true);
    }
  }

  if (adapters.empty()) {
    if (!waitingReported_) base::logLine("Waiting for a network address before advertising the speaker.");
    waitingReported_ = true;
    return {};
  }

  std::shared_ptr<registration> next = parts_.make(service_, instance_);
  // Weakly: the transport's receive tasks must not keep the registration
  // (which owns the transport) alive.
  std::weak_ptr<registration> weak = next;
  auto opened = parts_.open(adapters, [weak](mdnsPacket packet) {
    if (auto r = weak.lock()) r->receive(std::move(packet));
  });
  if (!opened) return base::fail(opened.error());

  next->start(opened->transport, opened->adapters);
  if (auto st = next->announce(ctx); !st) {
    next->close(false);
    return st;
  }

  instance_ = next->instanceName();
  current_ = std::move(next);
  key_ = key;
  waitingReported_ = false;
  base::logf("Advertising on {}", joined(adapterAddresses(opened->adapters), ", "));
  return {};
}

void servicePublisher::maintain(const base::ContextPtr& ctx) {
  for (;;) {
    base::Status st;
    try {
      st = refresh(ctx);
    } catch (const std::exception& e) {
      // Out of memory or threads: the next check tries again.
      st = base::fail(e.what());
    }
    if (!st && !ctx->done()) {
      base::logf("Speaker discovery is retrying: {}", st.error().text());
      close();
    }
    if (!base::sleepFor(checkInterval, ctx->token())) break;
  }
  close();
}

}  // namespace discovery
