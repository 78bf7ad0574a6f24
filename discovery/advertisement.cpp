/*
 * Advertises one speaker instance over multicast DNS: it builds the service's PTR, SRV, TXT, A and
 * NSEC records, probes the instance name, announces it twice and watches other hosts' responses
 * and probes for conflicts. announce drives probing by sending probes through sendProbes and
 * waiting on wait, which signal wakes when observeResponse or observeProbe see a rival; a conflict
 * renames and restarts, a deferral pauses and restarts. mu_ guards the records, the transport and
 * every send, while signalMu_ is a leaf lock holding only the pending signals and the stop source
 * that wakes a wait. Every sent packet's digest goes into sent_ so that echoes can be recognised.
 * splitToFit and truncateToFit pack messages under size limits by rewinding a messageWriter to
 * marks.
 */
#include "discovery/advertisement.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include "base/tasks.h"
#include "base/version.h"
#include "discovery/instance_name.h"

namespace discovery {

namespace {

using namespace std::chrono_literals;

// announce's first wait is drawn from [0, 250 ms), so speakers started together probe at different
// moments.
constexpr base::duration probeJitter = 250ms;
constexpr base::duration probeInterval = 250ms;
// Three probes 250 ms apart; with the jitter, quiet probing lasts 0.75 to 1 s before the first
// announcement.
constexpr int probes = 3;
constexpr base::duration deferral = 1s;
constexpr base::duration secondAnnouncement = 1s;
constexpr std::size_t maxTXTString = 255;

// Each entry becomes one length-prefixed string, e.g. "name=Kitchen" gives the byte 12 followed by
// its 12 bytes; the cut keeps every length within the single byte.
bytes txtRdata(const speakerService& s) {
  bytes out;
  for (const std::string& entry :
       {"id=" + s.deviceID, "name=" + s.name, "model=" + s.model, "v=" + std::to_string(base::protocolVersion)}) {
    const std::string_view cut = cutAtCharacter(entry, maxTXTString);
    out.push_back(static_cast<std::uint8_t>(cut.size()));
    out.insert(out.end(), cut.begin(), cut.end());
  }
  return out;
}

// The stem for renaming: the configured name, or the device identifier when
// there is none (as the publisher does).
std::string_view renameStem(const speakerService& s) {
  return s.name.empty() ? std::string_view(s.deviceID) : std::string_view(s.name);
}

}  // namespace

mdnsTiming realTiming() {
  mdnsTiming t;
  t.now = [] { return base::clock::now(); };
  t.sleep = [](base::duration d, std::stop_token stop) { return base::sleepFor(d, stop); };
  // The engine is per thread, so calls from different threads share no state.
  t.uniform = [](base::duration max) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // A zero or negative max would give the distribution an upper bound below 0, so it returns
    // zero instead.
    if (max <= base::duration::zero()) return base::duration::zero();
    // Picks in clock ticks from 0 to max minus one tick, so max itself is never returned.
    std::uniform_int_distribution<base::duration::rep> pick(0, max.count() - 1);
    return base::duration(pick(engine));
  };
  return t;
}

packetDigestBytes packetDigest(std::span<const std::uint8_t> data) {
  packetDigestBytes out{};
  unsigned int n = 0;
  // SHA-256 over memory cannot fail short of a broken library; a zero digest
  // then only risks taking one foreign packet for our own.
  (void)EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::size_t sentPackets::digestHash::operator()(const packetDigestBytes& d) const noexcept {
  // The digest is already uniformly spread: any eight of its bytes will do.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

void sentPackets::add(const packetDigestBytes& digest, base::clock::time_point now) {
  // Expires from the front only, which relies on times never going back: the deque is then ordered
  // by time.
  while (!order_.empty() && now - order_.front().first > ownPacketMemory) {
    // A digest sent again later keeps its entry until its latest time
    // expires too.
    auto it = latest_.find(order_.front().second);
    // Example: a digest sent at 0 s and again at 3 s has latest 3 s; at 6 s the 0 s entry expires
    // but the map keeps the digest, until the 3 s entry expires after 8 s.
    if (it != latest_.end() && it->second == order_.front().first) latest_.erase(it);
    order_.pop_front();
  }
  order_.emplace_back(now, digest);
  latest_[digest] = now;
}

bool sentPackets::recent(const packetDigestBytes& digest, base::clock::time_point now) const {
  auto it = latest_.find(digest);
  // Strict: a digest sent exactly ownPacketMemory ago already counts as not recent, though add
  // drops it only once older than that.
  return it != latest_.end() && now - it->second < ownPacketMemory;
}

dnsName serviceTypeName() {
  return dnsName{{"_lorvantine-play", "_tcp", "local"}};
}

dnsName servicesName() {
  return dnsName{{"_services", "_dns-sd", "_udp", "local"}};
}

std::string recordKey(const dnsRecord& r) {
  // NUL bytes keep the name, the type and the rdata apart; class and TTL are left out, so a
  // cache-flush copy or a goodbye shares the key of the record.
  std::string k = r.name.key();
  k.push_back('\0');
  k += std::to_string(r.rtype);
  k.push_back('\0');
  k.append(r.rdata.begin(), r.rdata.end());
  return k;
}

bool sameRdata(const dnsRecord& a, const dnsRecord& b) {
  // SRV rdata is priority, weight and port in six bytes, compared exactly, then the target name,
  // compared after case folding; shorter SRV rdata falls back to byte equality.
  if (a.rtype == typeSRV && a.rdata.size() > 6 && b.rdata.size() > 6) {
    if (!std::equal(a.rdata.begin(), a.rdata.begin() + 6, b.rdata.begin())) return false;
    auto rest = [](const bytes& r) {
      return std::string_view(reinterpret_cast<const char*>(r.data()) + 6, r.size() - 6);
    };
    return foldCase(rest(a.rdata)) == foldCase(rest(b.rdata));
  }
  return a.rdata == b.rdata;
}

// Takes the lists by value because it sorts them.
int compareProbeRecords(std::vector<dnsRecord> a, std::vector<dnsRecord> b) {
  // Masks the cache-flush bit, so only the class proper takes part in the tie-break.
  auto cls = [](const dnsRecord& r) { return static_cast<int>(r.rclass & 0x7FFF); };
  auto less = [&](const dnsRecord& x, const dnsRecord& y) {
    if (cls(x) != cls(y)) return cls(x) < cls(y);
    if (x.rtype != y.rtype) return x.rtype < y.rtype;
    return x.rdata < y.rdata;  // unsigned bytes; a proper prefix first
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (cls(a[i]) != cls(b[i])) return cls(a[i]) - cls(b[i]);
    if (a[i].rtype != b[i].rtype) return static_cast<int>(a[i].rtype) - static_cast<int>(b[i].rtype);
    if (a[i].rdata != b[i].rdata) return a[i].rdata < b[i].rdata ? -1 : 1;
  }
  // When one sorted list equals the start of the other, the longer list is greater; equal lists
  // give 0.
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::vector<dnsRecord> uniqueAdditional(const std::vector<dnsRecord>& additional,
                                        const std::vector<dnsRecord>& answers) {
  // Seeded with the answers' keys, so an additional record repeating an answer is dropped, and
  // later duplicates among the additional records go too.
  std::vector<std::string> seen;
  for (const dnsRecord& r : answers) seen.push_back(recordKey(r));
  std::vector<dnsRecord> out;
  for (const dnsRecord& r : additional) {
    std::string k = recordKey(r);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(std::move(k));
    out.push_back(r);
  }
  return out;
}

knownAnswers::knownAnswers(const std::vector<dnsRecord>& known) {
  for (const dnsRecord& k : known) {
    // Only the types we answer with can suppress anything.
    switch (k.rtype) {
      case typePTR:
      case typeSRV:
      case typeTXT:
      case typeA:
      // The key is folded once here rather than once per answer compared; the stored pointer
      // refers into `known`.
      case typeNSEC: known_.push_back({k.name.key(), &k}); break;
      default: break;
    }
  }
}

bool suppresses(const dnsRecord& known, std::string_view knownKey, const dnsRecord& answer,
                std::string_view answerKey) {
  // The cheap fields go first. Half the TTL is rounded down: an answer of 4500 s needs at least
  // 2250 s left, one of 120 s at least 60 s.
  return known.rtype == answer.rtype && known.ttl >= (answer.ttl >> 1) && knownKey == answerKey &&
         sameRdata(known, answer);
}

void knownAnswers::suppress(std::vector<dnsRecord>& answers) const {
  if (known_.empty()) return;
  std::erase_if(answers, [&](const dnsRecord& a) {
    // Each answer's name key is computed once, then compared against every known entry.
    const std::string name = a.name.key();
    return std::any_of(known_.begin(), known_.end(),
                       [&](const entry& k) { return suppresses(*k.record, k.nameKey, a, name); });
  });
}

std::vector<bytes> splitToFit(const dnsMessage& m, std::size_t limit, std::size_t largest) {
  using section = messageWriter::section;
  std::vector<bytes> out;
  messageWriter w(m.id, m.flags);
  for (const dnsRecord& r : m.answers) {
    const messageWriter::mark before = w.here();
    w.add(section::answers, r);
    // Still within the limit: the answer stays in the current datagram.
    if (w.size() <= limit) continue;
    w.rewind(before);
    // Finishes the current datagram only when it holds something, so an oversized first answer
    // does not leave an empty datagram behind.
    if (w.parts() > 0) out.push_back(w.finish());
    const messageWriter::mark empty = w.here();
    w.add(section::answers, r);
    if (w.size() <= limit) continue;
    // Too large for the link even alone: fragmented on the way, as long as
    // multicast DNS allows the size.
    if (w.size() <= largest) {
      out.push_back(w.finish());
    } else {
      // Larger than even `largest`: the answer is rewound away and dropped, and the next answer
      // continues from the same mark.
      w.rewind(empty);
    }
  }
  for (const dnsRecord& r : m.additional) {
    const messageWriter::mark before = w.here();
    w.add(section::additional, r);
    // An additional record that does not fit is skipped, yet a smaller one after it may still go
    // in.
    if (w.size() > limit) w.rewind(before);
  }
  // An empty message still yields one datagram, so callers always receive at least one.
  if (w.parts() > 0 || out.empty()) out.push_back(w.finish());
  return out;
}

bytes truncateToFit(const dnsMessage& m, std::size_t limit) {
  using section = messageWriter::section;
  messageWriter w(m.id, m.flags);
  bool cut = false;
  auto keep = [&](const auto& list, auto add, bool counts) {
    for (const auto& part : list) {
      // Once anything has been left out, every later part of every section is skipped too, so
      // nothing follows a gap.
      if (cut) return;
      const messageWriter::mark before = w.here();
      add(part);
      if (w.size() <= limit) continue;
      w.rewind(before);
      cut = true;
      // The flag is set on the first cut only; additional records pass false and so never set it.
      if (counts) w.setFlags(m.flags | flagTruncated);
    }
  };
  keep(
      m.questions, [&](const dnsQuestion& q) { w.add(q); }, true);
  keep(
      m.answers, [&](const dnsRecord& r) { w.add(section::answers, r); }, true);
  keep(
      m.authority, [&](const dnsRecord& r) { w.add(section::authority, r); }, true);
  keep(
      m.additional, [&](const dnsRecord& r) { w.add(section::additional, r); }, false);
  return w.finish();
}

// service_ is declared before host_ and txt_, so it has already been moved in when they are built
// from it.
mdnsAdvertisement::mdnsAdvertisement(speakerService service, std::string instance, mdnsTiming timing)
    : service_(std::move(service)),
      timing_(std::move(timing)),
      host_{{std::string(cutAtCharacter(service_.deviceID, maxLabelBytes)), "local"}},
      txt_(txtRdata(service_)),
      typeKey_(serviceTypeName().key()),
      servicesKey_(servicesName().key()),
      hostKey_(host_.key()),
      instance_(std::move(instance)) {
  // No label may be empty; the host label is the one name that always exists.
  if (instance_.empty()) instance_ = host_.labels[0];
}

mdnsAdvertisement::~mdnsAdvertisement() {
  // After an explicit close, closed_ is already set and the transport already taken, so this only
  // joins the tasks again.
  close(false);
}

std::shared_ptr<registration> newMDNSAdvertisement(const speakerService& service, const std::string& instance) {
  return std::make_shared<mdnsAdvertisement>(service, instance);
}

// --- records --------------------------------------------------------------

dnsName mdnsAdvertisement::instanceNameLocked() const {
  // Prepends the instance label to the service type, e.g. "Kitchen" becomes
  // Kitchen._lorvantine-play._tcp.local.
  dnsName n = serviceTypeName();
  n.labels.insert(n.labels.begin(), instance_);
  return n;
}

dnsRecord mdnsAdvertisement::servicePTRLocked(std::uint32_t ttl) const {
  return {serviceTypeName(), typePTR, classIN, ttl, instanceNameLocked().packed()};
}

dnsRecord mdnsAdvertisement::enumerationPTR() const {
  return {servicesName(), typePTR, classIN, ttlShared, serviceTypeName().packed()};
}

dnsRecord mdnsAdvertisement::srvLocked(std::uint16_t bits, std::uint32_t ttl) const {
  const auto port = static_cast<std::uint16_t>(service_.port);
  // Priority and weight are 0 and the port is big-endian, e.g. 7000 gives 0x1B 0x58; the host name
  // follows.
  bytes rdata{0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  host_.pack(rdata);
  return {instanceNameLocked(), typeSRV, static_cast<std::uint16_t>(bits | classIN), ttl, std::move(rdata)};
}

dnsRecord mdnsAdvertisement::txtLocked(std::uint16_t bits, std::uint32_t ttl) const {
  return {instanceNameLocked(), typeTXT, static_cast<std::uint16_t>(bits | classIN), ttl, txt_};
}

dnsRecord mdnsAdvertisement::nsec(std::uint16_t bits) const {
  // Only A records exist for the host: window 0, one bitmap byte, type 1.
  bytes rdata = host_.packed();
  rdata.insert(rdata.end(), {0x00, 0x01, 0x40});
  return {host_, typeNSEC, static_cast<std::uint16_t>(bits | classIN), ttlHost, std::move(rdata)};
}

std::vector<dnsRecord> mdnsAdvertisement::addressRecords(const mdnsAdapter& adapter, std::uint16_t bits,
                                                         std::uint32_t ttl) const {
  std::vector<dnsRecord> out;
  // One A record per IPv4 net of the adapter; an adapter without nets contributes none.
  for (const ipv4Net& n : adapter.nets) {
    out.push_back(
        {host_, typeA, static_cast<std::uint16_t>(bits | classIN), ttl, bytes(n.address.begin(), n.address.end())});
  }
  return out;
}

// --- lifecycle --------------------------------------------------------------

void mdnsAdvertisement::start(std::shared_ptr<mdnsTransport> transport, std::vector<mdnsAdapter> adapters) {
  std::lock_guard lock(mu_);
  // Only stores; nothing is sent until announce.
  transport_ = std::move(transport);
  adapters_ = std::move(adapters);
}

std::string mdnsAdvertisement::instanceName() {
  std::lock_guard lock(mu_);
  return instance_;
}

bool mdnsAdvertisement::lostName() {
  std::lock_guard lock(mu_);
  return lost_;
}

void mdnsAdvertisement::close(bool goodbye) {
  // The goodbye has to go out before closed_ is set, because announceLocked sends nothing once
  // closed_ is true.
  if (goodbye) announceOnce(0);
  std::shared_ptr<mdnsTransport> transport;
  {
    std::lock_guard lock(mu_);
    // The stop is requested once, on the first close only.
    if (!closed_) stopped_.request_stop();
    closed_ = true;
    transport = std::move(transport_);
  }
  // The tasks see `closed_` or the stop and end without sending.
  tasks_.joinAll();
  // The transport is taken under the lock but closed after the join, outside mu_.
  if (transport) (void)transport->Close();
}

// --- sending ----------------------------------------------------------------

void mdnsAdvertisement::sendLocked(size_t position, const std::optional<udpAddress>& destination, const bytes& packet,
                                   const std::optional<ipv4Address>& from) {
  // The digest is stored before the send, so an echo that arrives at once is already recognised.
  sent_.add(packetDigest(packet), timing_.now());
  // A lost datagram is like one lost on the link: nothing is retried.
  if (transport_) (void)transport_->Send(static_cast<int>(position), packet, destination, from);
}

void mdnsAdvertisement::sendProbes() {
  std::lock_guard lock(mu_);
  dnsMessage m;
  // In a question the top class bit asks for a unicast reply; the authority section carries the
  // proposed SRV and TXT that a simultaneous prober compares.
  m.questions.push_back({instanceNameLocked(), typeANY, static_cast<std::uint16_t>(cacheFlush | classIN)});
  m.authority.push_back(srvLocked(0, ttlHost));
  m.authority.push_back(txtLocked(0, ttlShared));
  const bytes packet = packCompressed(m);
  // One packet, built once, is sent on every adapter.
  for (size_t i = 0; i < adapters_.size(); ++i) sendLocked(i, std::nullopt, packet);
}

void mdnsAdvertisement::announceOnce(std::optional<std::uint32_t> ttlOverride) {
  std::lock_guard lock(mu_);
  announceLocked(ttlOverride);
}

void mdnsAdvertisement::announceLocked(std::optional<std::uint32_t> ttlOverride) {
  if (closed_) return;
  for (size_t i = 0; i < adapters_.size(); ++i) {
    dnsMessage m;
    // QR and AA bits: an authoritative response.
    m.flags = 0x8400;
    m.answers.push_back(servicePTRLocked(ttlOverride.value_or(ttlShared)));
    m.answers.push_back(srvLocked(cacheFlush, ttlOverride.value_or(ttlHost)));
    m.answers.push_back(txtLocked(cacheFlush, ttlOverride.value_or(ttlShared)));
    if (!ttlOverride) {
      // A goodbye withdraws the service only; the host and the enumeration
      // may still serve another service.
      m.answers.push_back(enumerationPTR());
      // Messages are built per adapter because each adapter carries its own address records.
      for (dnsRecord& a : addressRecords(adapters_[i], cacheFlush, ttlHost)) m.answers.push_back(std::move(a));
      // Goodbyes (with a TTL override) are not remembered.
      remember(i, m.answers);
    }
    sendReplyLocked(i, std::nullopt, std::nullopt, m, false);
  }
}

void mdnsAdvertisement::remember(size_t position, const std::vector<dnsRecord>& records) {
  const auto now = timing_.now();
  for (const dnsRecord& r : records) {
    // The adapter position leads the key, so the same record keeps separate times on each adapter.
    std::string k = std::to_string(position);
    k.push_back('\0');
    answered_[k + recordKey(r)] = now;
  }
}

// --- probing ----------------------------------------------------------------

void mdnsAdvertisement::signal(outcome kind) {
  std::lock_guard lock(signalMu_);
  // One pending signal per kind; a repeat is dropped until the wait takes it.
  bool& pending = kind == outcome::conflict ? conflictPending_ : deferredPending_;
  if (pending) return;
  pending = true;
  // waking_ is set and cleared under signalMu_, so it points to a live stop source whenever it is
  // used here.
  if (waking_ != nullptr) waking_->request_stop();
}

std::optional<mdnsAdvertisement::outcome> mdnsAdvertisement::takeSignalLocked() {
  if (conflictPending_ && deferredPending_) {
    // Both arrived before the wait looked: either may come first.
    const bool conflictFirst = timing_.uniform(2ns) == base::duration::zero();
    (conflictFirst ? conflictPending_ : deferredPending_) = false;
    return conflictFirst ? outcome::conflict : outcome::deferred;
  }
  if (conflictPending_) {
    conflictPending_ = false;
    return outcome::conflict;
  }
  if (deferredPending_) {
    deferredPending_ = false;
    return outcome::deferred;
  }
  return std::nullopt;
}

mdnsAdvertisement::outcome mdnsAdvertisement::wait(const base::ContextPtr& ctx, base::duration d) {
  std::stop_source wake;
  {
    std::lock_guard lock(signalMu_);
    // Pending signals are checked before sleeping, so a signal raised before the wait is not lost;
    // cancellation is checked first and wins.
    if (ctx->done()) return outcome::cancelled;
    if (auto pending = takeSignalLocked()) return *pending;
    waking_ = &wake;
  }
  {
    // Forwards the end of ctx into the same stop source, so either cancellation or a signal cuts
    // the sleep short.
    std::stop_callback onCancel(ctx->token(), [&wake] { wake.request_stop(); });
    timing_.sleep(d, wake.get_token());
  }
  std::lock_guard lock(signalMu_);
  // Cleared before `wake` goes out of scope, so signal never touches a dead stop source.
  waking_ = nullptr;
  if (ctx->done()) return outcome::cancelled;
  if (auto pending = takeSignalLocked()) return *pending;
  return outcome::elapsed;
}

mdnsAdvertisement::outcome mdnsAdvertisement::waitThrough(const base::ContextPtr& ctx, base::duration d) {
  const auto until = timing_.now() + d;
  for (;;) {
    // Each signal taken by wait is discarded, and the loop waits out the rest of the time until
    // the deadline.
    const outcome o = wait(ctx, until - timing_.now());
    if (o == outcome::cancelled || o == outcome::elapsed) return o;
    if (timing_.now() >= until) return outcome::elapsed;
  }
}

bool mdnsAdvertisement::conflictStormLocked() {
  const auto now = timing_.now();
  // A sliding window: entries 10 s old or more are dropped, so the 15th conflict within 10 s
  // returns true.
  std::erase_if(conflicts_, [&](base::clock::time_point t) { return now - t >= conflictWindow; });
  conflicts_.push_back(now);
  return conflicts_.size() >= static_cast<size_t>(conflictLimit);
}

base::Status mdnsAdvertisement::announce(const base::ContextPtr& ctx) {
  outcome last = wait(ctx, timing_.uniform(probeJitter));
  bool slow = false;
  for (;;) {
    switch (last) {
      case outcome::cancelled: return base::fail(ctx->err());
      case outcome::conflict: {
        std::lock_guard lock(mu_);
        // A conflict renames and probes the new name at once.
        instance_ = nextInstanceName(instance_, renameStem(service_));
        slow = conflictStormLocked();
        break;
      }
      case outcome::deferred: {
        // The other prober goes first, for a whole second: its next probes
        // (and anything else meanwhile) are dropped, so that a peer that
        // keeps winning cannot make us probe as fast as it does. Then the
        // same name is probed again.
        {
          std::lock_guard lock(mu_);
          slow = conflictStormLocked();
        }
        if (waitThrough(ctx, deferral) == outcome::cancelled) return base::fail(ctx->err());
        break;
      }
      case outcome::elapsed: break;
    }
    // The backoff sleep also stops on ctx, and cancellation fails the call.
    if (slow && !timing_.sleep(conflictBackoff, ctx->token())) return base::fail(ctx->err());

    bool restart = false;
    for (int i = 0; i < probes && !restart; ++i) {
      sendProbes();
      last = wait(ctx, probeInterval);
      if (last == outcome::cancelled) return base::fail(ctx->err());
      // Any signal during probing restarts the sequence at the top, where the switch handles that
      // outcome.
      restart = last != outcome::elapsed;
    }
    if (!restart) break;
  }

  std::lock_guard lock(mu_);
  // Cleared before the first announcement, so a conflicting response from here on sets lost_
  // instead of signalling.
  probing_ = false;
  announceLocked(std::nullopt);
  try {
    tasks_.start([this] {
      base::setThreadName("mdns-announce");
      // Sleeps on stopped_ so close cuts it short, and announceOnce checks closed_ again under
      // mu_.
      if (timing_.sleep(secondAnnouncement, stopped_.get_token())) announceOnce(std::nullopt);
    });
  } catch (const std::system_error&) {
    // Without a thread for it the second announcement is lost, like a
    // datagram on the link; the first one stands.
  }
  return {};
}

// --- conflicts --------------------------------------------------------------

void mdnsAdvertisement::observeResponse(const dnsMessage& m) {
  const std::string name = instanceNameLocked().key();
  const dnsRecord ourSRV = srvLocked(0, ttlHost);
  const dnsRecord ourTXT = txtLocked(0, ttlShared);
  for (const auto* section : {&m.answers, &m.additional}) {
    for (const dnsRecord& r : *section) {
      // Only our instance's SRV and TXT with a nonzero TTL count, so other hosts' goodbyes are
      // ignored.
      if ((r.rtype != typeSRV && r.rtype != typeTXT) || r.ttl == 0 || r.name.key() != name) continue;
      // sameRdata ignores class bits, so our records built without cache-flush compare fine.
      if (sameRdata(r.rtype == typeSRV ? ourSRV : ourTXT, r)) continue;
      if (probing_) {
        signal(outcome::conflict);
      } else {
        lost_ = true;
      }
      // One conflict per message is enough.
      return;
    }
  }
}

void mdnsAdvertisement::observeProbe(const dnsMessage& m) {
  const std::string name = instanceNameLocked().key();
  std::vector<dnsRecord> theirs;
  for (const dnsRecord& r : m.authority) {
    // A probe proposes its records in the authority section; only those for our current name
    // matter.
    if (r.name.key() == name) theirs.push_back(r);
  }
  if (theirs.empty()) return;
  // When our data sort earlier we lose and defer; equal data, as in our own probe echoed back, and
  // a win both leave us probing.
  if (compareProbeRecords({srvLocked(0, ttlHost), txtLocked(0, ttlShared)}, std::move(theirs)) < 0) {
    signal(outcome::deferred);
  }
}

}  // namespace discovery
