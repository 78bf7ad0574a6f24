// One registration of the speaker as a DNS-SD service over one transport:
// its records, probing for the instance name (renaming on conflict, yielding
// to a simultaneous prober that wins the tie-break), two announcements,
// defence of the name, query answering and goodbyes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "discovery/dns.h"
#include "discovery/mdns_socket.h"
#include "discovery/publisher.h"

namespace discovery {

// The clock, the sleeps and the chance of an advertisement. Tests replace
// them to step through probing and delayed answers without real time.
struct mdnsTiming {
  std::function<base::clock::time_point()> now;
  // Blocks until `d` has passed (true) or `stop` is requested (false).
  std::function<bool(base::duration d, std::stop_token stop)> sleep;
  // A uniformly random duration from 0 up to but excluding `max`.
  std::function<base::duration(base::duration max)> uniform;
};
// The steady clock, real sleeps and a random engine per thread.
mdnsTiming realTiming();

// The service type, the service enumeration name.
dnsName serviceTypeName();
dnsName servicesName();

// Class IN and the cache-flush bit of a record's class.
inline constexpr std::uint16_t classIN = 1;
inline constexpr std::uint16_t cacheFlush = 0x8000;

// TTLs in seconds: the PTR records and TXT; SRV, A and NSEC.
inline constexpr std::uint32_t ttlShared = 4500;
inline constexpr std::uint32_t ttlHost = 120;
// How long a packet we sent is recognised when it comes back.
inline constexpr base::duration ownPacketMemory = std::chrono::seconds(5);

// The largest legacy unicast reply, which a plain resolver may refuse
// beyond 512 bytes. (Multicast DNS messages keep to mdnsMaxPayload and to
// the adapter's MTU.)
inline constexpr std::size_t legacyMaxMessage = 512;

// Header flags: truncated (in a query: more known answers follow), and the
// opcode and response code fields.
inline constexpr std::uint16_t flagTruncated = 0x0200;
inline constexpr std::uint16_t opcodeBits = 0x7800;
inline constexpr std::uint16_t rcodeBits = 0x000F;

using packetDigestBytes = std::array<std::uint8_t, 32>;
// The SHA-256 digest by which our own packets are recognised.
packetDigestBytes packetDigest(std::span<const std::uint8_t> packet);

// The digests of the packets sent during the last ownPacketMemory, kept in
// the order they were sent, so that forgetting the expired ones costs only
// the expired ones, however many packets a flood of queries made us send.
// Times must not go back.
class sentPackets {
 public:
  void add(const packetDigestBytes& digest, base::clock::time_point now);
  // True when `digest` was sent less than ownPacketMemory before `now`.
  bool recent(const packetDigestBytes& digest, base::clock::time_point now) const;
  std::size_t size() const noexcept { return latest_.size(); }

 private:
  struct digestHash {
    std::size_t operator()(const packetDigestBytes& d) const noexcept;
  };
  std::deque<std::pair<base::clock::time_point, packetDigestBytes>> order_;
  std::unordered_map<packetDigestBytes, base::clock::time_point, digestHash> latest_;
};

// The text by which a record is the same record whatever its class and TTL:
// its name's key, its type and its rdata.
std::string recordKey(const dnsRecord& r);
// Rdata equality; an SRV target compares without regard to letter case.
bool sameRdata(const dnsRecord& a, const dnsRecord& b);
// The tie-break of two probers' records: below 0 when `a` loses (its data
// sort earlier), 0 when both hold the same data.
int compareProbeRecords(std::vector<dnsRecord> a, std::vector<dnsRecord> b);
// The additional records whose identity is in no answer, each once.
std::vector<dnsRecord> uniqueAdditional(const std::vector<dnsRecord>& additional,
                                        const std::vector<dnsRecord>& answers);
// True when `known` (whose name has the key `knownKey`) suppresses
// `answer`: the same type, name and rdata, and at least half the answer's
// TTL left.
bool suppresses(const dnsRecord& known, std::string_view knownKey, const dnsRecord& answer, std::string_view answerKey);
// The answers a querier lists as known, with each name's key taken once, so
// that checking every answer against every known answer folds no name.
class knownAnswers {
 public:
  // Keeps pointers into `known`, which must outlive this.
  explicit knownAnswers(const std::vector<dnsRecord>& known);
  // Removes the answers that are listed with the same type, name and rdata
  // and at least half their TTL left.
  void suppress(std::vector<dnsRecord>& answers) const;

 private:
  struct entry {
    std::string nameKey;
    const dnsRecord* record;
  };
  std::vector<entry> known_;
};

// A response without questions or authority records as datagrams of at
// most `limit` bytes, names compressed: as many answers in each as fit, in
// order, each answer in exactly one; the additional records behind the last
// answers where they fit (the rest are left out, as a querier can ask for
// them). An answer that fits in no datagram of `limit` goes alone in one of
// up to `largest` bytes, and is left out when it is larger still.
std::vector<bytes> splitToFit(const dnsMessage& m, std::size_t limit, std::size_t largest);
// The message cut to at most `limit` bytes for a plain resolver, names
// compressed: questions, answers, authority and additional records kept in
// order while they fit. Leaving out a question, an answer or an authority
// record sets the truncated flag; leaving out additional records alone does
// not.
bytes truncateToFit(const dnsMessage& m, std::size_t limit);

// After this many conflicts within conflictWindow, every further probe
// sequence waits conflictBackoff first: two misconfigured speakers (or one
// hostile peer) cannot make a probe storm.
// Deferrals to a winning simultaneous prober count as conflicts here.
inline constexpr int conflictLimit = 15;
inline constexpr base::duration conflictWindow = std::chrono::seconds(10);
inline constexpr base::duration conflictBackoff = std::chrono::seconds(5);

class mdnsAdvertisement final : public registration {
 public:
  // Builds the records for `service` under `instance` (an empty label takes
  // the host label; a device identifier longer than a label is cut at a
  // character boundary for the host name). Nothing is sent yet.
  mdnsAdvertisement(speakerService service, std::string instance, mdnsTiming timing = realTiming());
  mdnsAdvertisement(const mdnsAdvertisement&) = delete;
  mdnsAdvertisement& operator=(const mdnsAdvertisement&) = delete;
  // Closes without goodbyes if not yet closed, and joins every task. Not from
  // a receive task of its transport.
  ~mdnsAdvertisement() override;

  void start(std::shared_ptr<mdnsTransport> transport, std::vector<mdnsAdapter> adapters) override;
  // Probes (renaming on conflicts, yielding 1 s to a winning simultaneous
  // prober) and sends the first announcement; the second follows 1 s later
  // on a task of its own. Blocks for about 0.75-1 s without conflicts; fails
  // only when `ctx` ends, with its error, having announced nothing.
  base::Status announce(const base::ContextPtr& ctx) override;
  std::string instanceName() override;
  bool lostName() override;
  // Any thread but a receive task or a task of this advertisement.
  void close(bool goodbye) override;
  // Decodes one datagram and, under the lock, drops our own packets and
  // those sent to one of our addresses from off every link, watches
  // responses for conflicts, probes for the tie-break, and answers queries.
  void receive(mdnsPacket packet) override;

  // The host name: the device identifier's label and "local".
  const dnsName& host() const noexcept { return host_; }

 private:
  enum class outcome { cancelled, conflict, deferred, elapsed };

  // Records, with the given class bits (0 or cacheFlush) and TTL.
  dnsName instanceNameLocked() const;
  dnsRecord servicePTRLocked(std::uint32_t ttl) const;
  dnsRecord enumerationPTR() const;
  dnsRecord srvLocked(std::uint16_t bits, std::uint32_t ttl) const;
  dnsRecord txtLocked(std::uint16_t bits, std::uint32_t ttl) const;
  dnsRecord nsec(std::uint16_t bits) const;
  std::vector<dnsRecord> addressRecords(const mdnsAdapter& adapter, std::uint16_t bits, std::uint32_t ttl) const;

  // Caller holds mu_.
  // Sends one datagram; a unicast one leaves from `from` when given.
  void sendLocked(size_t position, const std::optional<udpAddress>& destination, const bytes& packet,
                  const std::optional<ipv4Address>& from = std::nullopt);
  void sendProbes();
  void announceOnce(std::optional<std::uint32_t> ttlOverride);
  void announceLocked(std::optional<std::uint32_t> ttlOverride);
  void remember(size_t position, const std::vector<dnsRecord>& records);
  void observeResponse(const dnsMessage& m);
  void observeProbe(const dnsMessage& m);
  void query(const mdnsPacket& packet, dnsMessage m);
  // Answers a query; `held` when it waited for its remaining known answers.
  void answer(const mdnsPacket& packet, const dnsMessage& m, bool held);
  std::vector<size_t> adapterIndexes(const mdnsPacket& packet) const;
  bool onLink(const ipv4Address& source) const;
  // Our records a query can ask for; the A records count as one.
  enum class ourRecord : std::uint8_t { servicePTR, enumerationPTR, srv, txt, addresses, nsec };
  // What the questions ask of us, each record once, in the order first
  // asked; the same on every adapter.
  struct wantedRecords {
    std::vector<ourRecord> answers, additional;
    bool shared = false;
  };
  wantedRecords wantedBy(const std::vector<dnsQuestion>& questions) const;
  void addWanted(wantedRecords& out, const dnsQuestion& q, const std::string& instanceKey) const;
  // Every record we may answer with, on any adapter (class bits 0), with the
  // key of its name: what a known answer can suppress.
  std::vector<std::pair<dnsRecord, std::string_view>> suppressibleLocked(const std::string& instanceKey) const;
  void appendRecords(std::vector<dnsRecord>& to, ourRecord which, const mdnsAdapter& adapter, std::uint16_t bits) const;
  void sendLater(size_t position, dnsMessage reply);
  // Sends an answer as datagrams that keep to the size limits.
  void sendReplyLocked(size_t position, const std::optional<udpAddress>& destination,
                       const std::optional<ipv4Address>& from, const dnsMessage& reply, bool legacy);
  // Holds a query whose known answers continue in following packets.
  void holdTruncated(const mdnsPacket& packet, dnsMessage m);
  struct heldQuery;
  // Adds to a held query what of `m` can change its answer, within the
  // bytes that held queries may keep.
  void keepHeld(heldQuery& h, dnsMessage m);

  // The signal queues of probing; never block, a pending signal drops a new
  // one of its kind.
  void signal(outcome kind);
  std::optional<outcome> takeSignalLocked();
  // Waits for `d`, a signal or the end of `ctx`, without mu_.
  outcome wait(const base::ContextPtr& ctx, base::duration d);
  // Waits the whole of `d` unless `ctx` ends; signals meanwhile are dropped.
  outcome waitThrough(const base::ContextPtr& ctx, base::duration d);
  // Counts a conflict; true when probing must slow down.
  bool conflictStormLocked();

  const speakerService service_;
  const mdnsTiming timing_;
  const dnsName host_;
  const bytes txt_;
  // The keys of the names that never change, folded once.
  const std::string typeKey_, servicesKey_, hostKey_;

  std::mutex mu_;  // guards everything below and every send
  std::shared_ptr<mdnsTransport> transport_;
  std::vector<mdnsAdapter> adapters_;
  std::string instance_;
  bool probing_ = true;
  bool lost_ = false;
  bool closed_ = false;
  sentPackets sent_;
  std::map<std::string, base::clock::time_point> answered_;
  // Queries with the truncated flag waiting for the rest of their known
  // answers, by source address and port.
  struct heldQuery {
    mdnsPacket packet;          // without its data
    dnsMessage message;         // the questions we answer, the known answers that suppress ours
    std::vector<bool> covered;  // by suppressibleLocked's order: a kept known answer suppresses it
    std::size_t bytes = 0;      // of questions and known answers, as on the wire
  };
  std::map<std::uint64_t, heldQuery> held_;
  std::size_t heldBytes_ = 0;  // of every held query
  std::vector<base::clock::time_point> conflicts_;
  std::stop_source stopped_;  // requested once, by close

  // A leaf lock, for the pending signals of probing and the wait that they
  // wake.
  std::mutex signalMu_;
  bool conflictPending_ = false;
  bool deferredPending_ = false;
  std::stop_source* waking_ = nullptr;

  // The second announcement and the delayed answers; joined by close.
  base::taskGroup tasks_;
};

// The registrationMaker of the publisher.
std::shared_ptr<registration> newMDNSAdvertisement(const speakerService& service, const std::string& instance);

}  // namespace discovery
