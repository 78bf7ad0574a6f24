// Query answering: what a received datagram does to the advertisement.
#include <algorithm>
#include <system_error>

#include "base/tasks.h"
#include "discovery/advertisement.h"

namespace discovery {

namespace {

using namespace std::chrono_literals;

constexpr base::duration oneSecond = 1s;
// How often a record may be multicast in answer to probes: soon enough for a
// prober to hear our defence, and a flood of probe queries gets no more.
constexpr base::duration probeAnswerInterval = 250ms;
constexpr base::duration sharedDelayMin = 20ms;
constexpr base::duration sharedDelaySpread = 100ms;
// How long a query with the truncated flag waits for the packets with the
// rest of its known answers.
constexpr base::duration truncatedWaitMin = 400ms;
constexpr base::duration truncatedWaitSpread = 100ms;
// What held queries may keep: a flood of truncated queries costs bounded
// memory, threads and work. They keep only what can change their answer
// (questions we answer, known answers that suppress one of our records),
// and all of them together at most maxHeldBytes of it, counted as wire
// bytes.
constexpr std::size_t maxHeldQueries = 16;
constexpr std::size_t maxHeldBytes = 64 * 1024;
constexpr std::uint32_t legacyTTL = 10;

bool linkLocal(const ipv4Address& a) {
  return a[0] == 169 && a[1] == 254;
}

std::uint64_t sourceKey(const udpAddress& a) {
  std::uint64_t k = 0;
  for (std::uint8_t b : a.ip) k = (k << 8) | b;
  return (k << 16) | a.port;
}

}  // namespace

void mdnsAdvertisement::receive(mdnsPacket packet) {
  auto m = parseDNSMessage(packet.data);
  if (!m) return;
  // Multicast DNS has standard queries only; a response that reports an
  // error carries nothing to believe.
  if ((m->flags & opcodeBits) != 0) return;
  if (m->isResponse() && (m->flags & rcodeBits) != 0) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Our own packets come back through multicast loopback and other adapters.
  if (sent_.recent(packetDigest(packet.data), timing_.now())) return;
  // Sent to one of our addresses from off every link: whoever can route a
  // datagram here could send it, so it may neither claim our name, nor win
  // a tie-break, nor be answered.
  if (packet.unicast && !onLink(packet.source.ip)) return;
  if (m->isResponse()) {
    observeResponse(*m);
  } else if (probing_) {
    observeProbe(*m);
  } else {
    packet.data.clear();
    query(packet, std::move(*m));
  }
}

std::vector<size_t> mdnsAdvertisement::adapterIndexes(const mdnsPacket& packet) const {
  std::vector<size_t> out;
  if (packet.interfaceIndex != 0) {
    // A query is answered on the link it came from.
    for (size_t i = 0; i < adapters_.size(); ++i) {
      if (adapters_[i].index == packet.interfaceIndex) out.push_back(i);
    }
    return out;
  }
  for (size_t i = 0; i < adapters_.size(); ++i) {
    const auto& nets = adapters_[i].nets;
    if (std::any_of(nets.begin(), nets.end(), [&](const ipv4Net& n) { return n.contains(packet.source.ip); })) {
      out.push_back(i);
    }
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

mdnsAdvertisement::wantedRecords mdnsAdvertisement::wantedBy(const std::vector<dnsQuestion>& questions) const {
  wantedRecords out;
  const std::string instanceKey = instanceNameLocked().key();
  for (const dnsQuestion& q : questions) addWanted(out, q, instanceKey);
  return out;
}

void mdnsAdvertisement::addWanted(wantedRecords& out, const dnsQuestion& q, const std::string& instanceKey) const {
  auto add = [](std::vector<ourRecord>& to, ourRecord r) {
    if (std::find(to.begin(), to.end(), r) == to.end()) to.push_back(r);
  };
  const int cls = q.qclass & 0x7FFF;
  if (cls != classIN && cls != typeANY) return;
  const std::uint16_t t = q.qtype;
  const bool any = t == typeANY;
  if (!any && t != typePTR && t != typeSRV && t != typeTXT && t != typeA && t != typeAAAA) return;
  // Each question's name is folded once, whatever else the query holds.
  const std::string name = q.name.key();
  if (name == typeKey_) {
    if (t != typePTR && !any) return;
    add(out.answers, ourRecord::servicePTR);
    add(out.additional, ourRecord::srv);
    add(out.additional, ourRecord::txt);
    add(out.additional, ourRecord::addresses);
    out.shared = true;
  } else if (name == servicesKey_) {
    if (t != typePTR && !any) return;
    add(out.answers, ourRecord::enumerationPTR);
    out.shared = true;
  } else if (name == instanceKey) {
    if (t == typeSRV || any) {
      add(out.answers, ourRecord::srv);
      add(out.additional, ourRecord::addresses);
    }
    if (t == typeTXT || any) add(out.answers, ourRecord::txt);
  } else if (name == hostKey_) {
    if (t == typeA || any) add(out.answers, ourRecord::addresses);
    if (t == typeAAAA) add(out.answers, ourRecord::nsec);
  }
}

std::vector<std::pair<dnsRecord, std::string_view>> mdnsAdvertisement::suppressibleLocked(
    const std::string& instanceKey) const {
  std::vector<std::pair<dnsRecord, std::string_view>> out;
  out.emplace_back(servicePTRLocked(ttlShared), typeKey_);
  out.emplace_back(enumerationPTR(), servicesKey_);
  out.emplace_back(srvLocked(0, ttlHost), instanceKey);
  out.emplace_back(txtLocked(0, ttlShared), instanceKey);
  out.emplace_back(nsec(0), hostKey_);
  for (const mdnsAdapter& a : adapters_) {
    for (dnsRecord& r : addressRecords(a, 0, ttlHost)) out.emplace_back(std::move(r), hostKey_);
  }
  return out;
}

void mdnsAdvertisement::appendRecords(std::vector<dnsRecord>& to, ourRecord which, const mdnsAdapter& adapter,
                                      std::uint16_t bits) const {
  switch (which) {
    case ourRecord::servicePTR: to.push_back(servicePTRLocked(ttlShared)); break;
    case ourRecord::enumerationPTR: to.push_back(enumerationPTR()); break;
    case ourRecord::srv: to.push_back(srvLocked(bits, ttlHost)); break;
    case ourRecord::txt: to.push_back(txtLocked(bits, ttlShared)); break;
    case ourRecord::addresses:
      for (dnsRecord& a : addressRecords(adapter, bits, ttlHost)) to.push_back(std::move(a));
      break;
    case ourRecord::nsec: to.push_back(nsec(bits)); break;
  }
}

void mdnsAdvertisement::query(const mdnsPacket& packet, dnsMessage m) {
  // A legacy reply goes only to a querier on one of our links, so that a
  // forged source address cannot turn the speaker into a reflector.
  if (packet.source.port != mdnsPort && !onLink(packet.source.ip)) return;
  if (auto held = held_.find(sourceKey(packet.source)); held != held_.end()) {
    // More known answers of a truncated query (and perhaps more questions).
    keepHeld(held->second, std::move(m));
    return;
  }
  if ((m.flags & flagTruncated) != 0 && held_.size() < maxHeldQueries && heldBytes_ < maxHeldBytes) {
    holdTruncated(packet, std::move(m));
    return;
  }
  answer(packet, m, false);
}

void mdnsAdvertisement::keepHeld(heldQuery& h, dnsMessage m) {
  auto keep = [&](auto& list, auto part) {
    const std::size_t size = packedSize(part);
    if (heldBytes_ + size > maxHeldBytes) return false;
    heldBytes_ += size;
    h.bytes += size;
    list.push_back(std::move(part));
    return true;
  };
  const std::string instanceKey = instanceNameLocked().key();
  for (dnsQuestion& q : m.questions) {
    wantedRecords wanted;
    addWanted(wanted, q, instanceKey);
    if (wanted.answers.empty()) continue;
    auto& questions = h.message.questions;
    if (std::find(questions.begin(), questions.end(), q) == questions.end()) keep(questions, std::move(q));
  }
  if (m.answers.empty()) return;
  // Of the known answers, only those that suppress one of our records that
  // no known answer kept before suppresses: at most one per record.
  const auto ours = suppressibleLocked(instanceKey);
  h.covered.resize(ours.size());
  std::vector<std::size_t> covers;
  for (dnsRecord& k : m.answers) {
    if (std::none_of(ours.begin(), ours.end(), [&](const auto& o) { return o.first.rtype == k.rtype; })) continue;
    const std::string key = k.name.key();
    covers.clear();
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (!h.covered[i] && suppresses(k, key, ours[i].first, ours[i].second)) covers.push_back(i);
    }
    if (covers.empty() || !keep(h.message.answers, std::move(k))) continue;
    for (std::size_t i : covers) h.covered[i] = true;
  }
}

void mdnsAdvertisement::holdTruncated(const mdnsPacket& packet, dnsMessage m) {
  const std::uint64_t key = sourceKey(packet.source);
  heldQuery h{packet, {}, {}, 0};
  h.message.id = m.id;
  h.message.flags = m.flags;
  keepHeld(h, std::move(m));
  // Nothing in it for us: no answer to wait for.
  if (h.message.questions.empty()) {
    heldBytes_ -= h.bytes;
    return;
  }
  held_.emplace(key, std::move(h));
  // Caller holds mu_.
  auto release = [this, key] {
    auto it = held_.find(key);
    if (it == held_.end()) return;
    const heldQuery done = std::move(it->second);
    held_.erase(it);
    heldBytes_ -= done.bytes;
    answer(done.packet, done.message, true);
  };
  const base::duration wait = truncatedWaitMin + timing_.uniform(truncatedWaitSpread);
  try {
    tasks_.start([this, wait, release] {
      base::setThreadName("mdns-held");
      if (!timing_.sleep(wait, stopped_.get_token())) return;
      std::lock_guard lock(mu_);
      if (!closed_) release();
    });
  } catch (const std::system_error&) {
    // No thread for the wait: answering with what we have beats silence.
    release();
  }
}

void mdnsAdvertisement::answer(const mdnsPacket& packet, const dnsMessage& m, bool held) {
  const bool legacy = packet.source.port != mdnsPort;
  const std::uint16_t bits = legacy ? 0 : cacheFlush;
  const bool unicastReply = legacy || packet.unicast;
  const bool probeQuery = !m.authority.empty();
  const wantedRecords wanted = wantedBy(m.questions);
  if (wanted.answers.empty()) return;
  const knownAnswers known(m.answers);
  const auto now = timing_.now();
  std::erase_if(answered_, [&](const auto& e) { return now - e.second > oneSecond; });
  const base::duration interval = probeQuery ? probeAnswerInterval : oneSecond;

  for (size_t position : adapterIndexes(packet)) {
    const mdnsAdapter& adapter = adapters_[position];
    std::vector<dnsRecord> answers, additional;
    for (ourRecord r : wanted.answers) appendRecords(answers, r, adapter, bits);
    for (ourRecord r : wanted.additional) appendRecords(additional, r, adapter, bits);
    known.suppress(answers);
    if (!unicastReply) {
      const std::string prefix = std::to_string(position) + std::string(1, '\0');
      std::erase_if(answers, [&](const dnsRecord& r) {
        auto last = answered_.find(prefix + recordKey(r));
        return last != answered_.end() && now - last->second <= interval;
      });
    }
    if (answers.empty()) continue;

    dnsMessage reply;
    reply.flags = 0x8400;
    reply.additional = uniqueAdditional(additional, answers);
    reply.answers = std::move(answers);
    if (legacy) {
      // A plain resolver caches what it gets; keep that short.
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto* section : {&reply.answers, &reply.additional}) {
        for (dnsRecord& r : *section) r.ttl = std::min(r.ttl, legacyTTL);
      }
    }
    if (!unicastReply) remember(position, reply.answers);
    if (wanted.shared && !unicastReply && !probeQuery && !held) {
      sendLater(position, std::move(reply));
    } else {
      // A unicast reply leaves from the address that was asked, as a plain
      // resolver takes a reply only from the server it asked.
      sendReplyLocked(position, unicastReply ? std::optional<udpAddress>(packet.source) : std::nullopt,
                      packet.unicast ? std::optional<ipv4Address>(packet.destination) : std::nullopt, reply, legacy);
    }
  }
}

void mdnsAdvertisement::sendReplyLocked(size_t position, const std::optional<udpAddress>& destination,
                                        const std::optional<ipv4Address>& from, const dnsMessage& reply, bool legacy) {
  if (legacy) {
    sendLocked(position, destination, truncateToFit(reply, legacyMaxMessage), from);
    return;
  }
  // Every datagram fits the link unfragmented, but a record that is larger
  // alone.
  const std::size_t limit =
      std::min(transport_ ? transport_->maxPayload(static_cast<int>(position)) : mdnsMaxPayload, mdnsMaxPayload);
  for (const bytes& part : splitToFit(reply, limit, mdnsMaxPayload)) sendLocked(position, destination, part, from);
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
      if (!closed_) sendReplyLocked(position, std::nullopt, std::nullopt, reply, false);
    });
  } catch (const std::system_error&) {
    // No thread for the timer: answering at once beats not answering.
    sendReplyLocked(position, std::nullopt, std::nullopt, reply, false);
  }
}

}  // namespace discovery
