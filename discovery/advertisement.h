// One registration of the speaker as a DNS-SD service over one transport:
// its records, probing for the instance name (renaming on conflict, yielding
// to a simultaneous prober that wins the tie-break), two announcements,
// defence of the name, query answering and goodbyes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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

// The SHA-256 digest by which our own packets are recognised.
std::array<std::uint8_t, 32> packetDigest(std::span<const std::uint8_t> packet);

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
// Removes the answers that the querier lists as known with at least half
// their TTL left.
void suppressKnownAnswers(std::vector<dnsRecord>& answers, const std::vector<dnsRecord>& known);

// After this many conflicts within conflictWindow, every further probe
// sequence waits conflictBackoff first: two misconfigured speakers (or one
// hostile peer) cannot make a probe storm.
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
  // Decodes one datagram and, under the lock, drops our own packets, watches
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
  void sendLocked(size_t position, const std::optional<udpAddress>& destination, const dnsMessage& m);
  void sendProbes();
  void announceOnce(std::optional<std::uint32_t> ttlOverride);
  void announceLocked(std::optional<std::uint32_t> ttlOverride);
  void remember(size_t position, const std::vector<dnsRecord>& records);
  void observeResponse(const dnsMessage& m);
  void observeProbe(const dnsMessage& m);
  void answer(const mdnsPacket& packet, const dnsMessage& m);
  std::vector<size_t> adapterIndexes(const ipv4Address& source) const;
  bool onLink(const ipv4Address& source) const;
  struct collected {
    std::vector<dnsRecord> answers, additional;
    bool shared = false;
  };
  collected recordsFor(const mdnsAdapter& adapter, std::uint16_t bits, const std::vector<dnsQuestion>& questions) const;
  void sendLater(size_t position, dnsMessage reply);

  // The signal queues of probing; never block, a pending signal drops a new
  // one of its kind.
  void signal(outcome kind);
  std::optional<outcome> takeSignalLocked();
  // Waits for `d`, a signal or the end of `ctx`, without mu_.
  outcome wait(const base::ContextPtr& ctx, base::duration d);
  // Counts a conflict; true when probing must slow down.
  bool conflictStormLocked();

  const speakerService service_;
  const mdnsTiming timing_;
  const dnsName host_;
  const bytes txt_;

  std::mutex mu_;  // guards everything below and every send
  std::shared_ptr<mdnsTransport> transport_;
  std::vector<mdnsAdapter> adapters_;
  std::string instance_;
  bool probing_ = true;
  bool lost_ = false;
  bool closed_ = false;
  std::map<std::array<std::uint8_t, 32>, base::clock::time_point> sent_;
  std::map<std::string, base::clock::time_point> answered_;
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
