// Query answering: what a received datagram does to the advertisement.
#include <algorithm>
#include <system_error>

#include "base/tasks.h"
#include "discovery/advertisement.h"

namespace discovery {

namespace {

using namespace std::chrono_literals;

constexpr base::duration oneSecond = 1s;
constexpr base::duration sharedDelayMin = 20ms;
constexpr base::duration sharedDelaySpread = 100ms;
constexpr std::uint32_t legacyTTL = 10;

bool linkLocal(const ipv4Address& a) {
  return a[0] == 169 && a[1] == 254;
}

}  // namespace

void mdnsAdvertisement::receive(mdnsPacket packet) {
  auto m = parseDNSMessage(packet.data);
  if (!m) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Our own packets come back through multicast loopback and other adapters.
  if (auto own = sent_.find(packetDigest(packet.data));
      own != sent_.end() && timing_.now() - own->second < ownPacketMemory) {
    return;
  }
  if (m->isResponse()) {
    observeResponse(*m);
  } else if (probing_) {
    observeProbe(*m);
  } else {
    answer(packet, *m);
  }
}

std::vector<size_t> mdnsAdvertisement::adapterIndexes(const ipv4Address& source) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < adapters_.size(); ++i) {
    const auto& nets = adapters_[i].nets;
    if (std::any_of(nets.begin(), nets.end(), [&](const ipv4Net& n) { return n.contains(source); })) out.push_back(i);
  }
  if (out.empty()) {
    for (size_t i = 0; i < adapters_.size(); ++i) out.push_back(i);
  }
  return out;
}

bool mdnsAdvertisement::onLink(const ipv4Address& source) const {
  if (linkLocal(source)) return true;
  return std::any_of(adapters_.begin(), adapters_.end(), [&](const mdnsAdapter& a) {
    return std::any_of(a.nets.begin(), a.nets.end(), [&](const ipv4Net& n) { return n.contains(source); });
  });
}

mdnsAdvertisement::collected mdnsAdvertisement::recordsFor(const mdnsAdapter& adapter, std::uint16_t bits,
                                                           const std::vector<dnsQuestion>& questions) const {
  collected out;
  const std::string typeKey = serviceTypeName().key();
  const std::string servicesKey = servicesName().key();
  const std::string instanceKey = instanceNameLocked().key();
  const std::string hostKey = host_.key();
  auto append = [](std::vector<dnsRecord>& to, std::vector<dnsRecord> from) {
    for (dnsRecord& r : from) to.push_back(std::move(r));
  };
  for (const dnsQuestion& q : questions) {
    const int cls = q.qclass & 0x7FFF;
    if (cls != classIN && cls != typeANY) continue;
    const std::uint16_t t = q.qtype;
    const bool any = t == typeANY;
    const std::string name = q.name.key();
    if (name == typeKey) {
      if (t != typePTR && !any) continue;
      out.answers.push_back(servicePTRLocked(ttlShared));
      out.additional.push_back(srvLocked(bits, ttlHost));
      out.additional.push_back(txtLocked(bits, ttlShared));
      append(out.additional, addressRecords(adapter, bits, ttlHost));
      out.shared = true;
    } else if (name == servicesKey) {
      if (t != typePTR && !any) continue;
      out.answers.push_back(enumerationPTR());
      out.shared = true;
    } else if (name == instanceKey) {
      if (t == typeSRV || any) {
        out.answers.push_back(srvLocked(bits, ttlHost));
        append(out.additional, addressRecords(adapter, bits, ttlHost));
      }
      if (t == typeTXT || any) out.answers.push_back(txtLocked(bits, ttlShared));
    } else if (name == hostKey) {
      if (t == typeA || any) append(out.answers, addressRecords(adapter, bits, ttlHost));
      if (t == typeAAAA) out.answers.push_back(nsec(bits));
    }
  }
  return out;
}

void mdnsAdvertisement::answer(const mdnsPacket& packet, const dnsMessage& m) {
  const bool legacy = packet.source.port != mdnsPort;
  const std::uint16_t bits = legacy ? 0 : cacheFlush;
  const bool unicastReply = legacy || packet.unicast;
  // A unicast reply goes only to a querier on one of our links, so that a
  // forged source address cannot turn the speaker into a reflector.
  if (unicastReply && !onLink(packet.source.ip)) return;
  const bool probeQuery = !m.authority.empty();
  const auto now = timing_.now();
  std::erase_if(answered_, [&](const auto& e) { return now - e.second > oneSecond; });

  for (size_t position : adapterIndexes(packet.source.ip)) {
    collected c = recordsFor(adapters_[position], bits, m.questions);
    suppressKnownAnswers(c.answers, m.answers);
    if (!unicastReply && !probeQuery) {
      const std::string prefix = std::to_string(position) + std::string(1, '\0');
      std::erase_if(c.answers, [&](const dnsRecord& r) { return answered_.count(prefix + recordKey(r)) > 0; });
    }
    if (c.answers.empty()) continue;

    dnsMessage reply;
    reply.flags = 0x8400;
    reply.additional = uniqueAdditional(c.additional, c.answers);
    reply.answers = std::move(c.answers);
    if (legacy) {
      // A plain resolver caches what it gets; keep that short.
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto* section : {&reply.answers, &reply.additional}) {
        for (dnsRecord& r : *section) r.ttl = std::min(r.ttl, legacyTTL);
      }
    }
    if (!unicastReply) remember(position, reply.answers);
    if (c.shared && !unicastReply && !probeQuery) {
      sendLater(position, std::move(reply));
    } else {
      sendLocked(position, unicastReply ? std::optional<udpAddress>(packet.source) : std::nullopt, reply);
    }
  }
}

void mdnsAdvertisement::sendLater(size_t position, dnsMessage reply) {
  // Several responders may hold the shared records: a random delay spreads
  // their answers instead of colliding them.
  const base::duration delay = sharedDelayMin + timing_.uniform(sharedDelaySpread);
  try {
    tasks_.start([this, position, delay, reply] {
      base::setThreadName("mdns-answer");
      if (!timing_.sleep(delay, stopped_.get_token())) return;
      std::lock_guard lock(mu_);
      if (!closed_) sendLocked(position, std::nullopt, reply);
    });
  } catch (const std::system_error&) {
    // No thread for the timer: answering at once beats not answering.
    sendLocked(position, std::nullopt, reply);
  }
}

}  // namespace discovery
