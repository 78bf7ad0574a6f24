/*
 * Drives an mDNS service advertisement through probing, announcing, answering queries and
 * goodbyes. It uses a fake transport that records each datagram and a manual clock whose sleeps
 * end only when the test releases them. Fixture tests build the advertisement with make, run
 * announce on a thread of its own, then step time with release and advance while feeding crafted
 * DNS messages through receive and checking the packets sent. Registration follows a fixed order:
 * a random wait, three probes 250 ms apart, an announcement, and a second one a second later.
 * Free-standing tests cover the probe tie-break, message splitting and truncation, the sent-packet
 * memory, real timing and label limits.
 */
#include "discovery/advertisement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace discovery {
namespace {

using namespace std::chrono_literals;

// Every wait of a test is bounded by this; nothing is timed by it.
constexpr auto bound = 20s;

// A transport that keeps what was sent.
struct fakeTransport : mdnsTransport {
  // One datagram as handed to Send: the adapter position it left on, its bytes, and the optional
  // destination and source. Multicast sends in these tests carry no destination; unicast replies
  // carry the querier's address.
  struct sent {
    int index;
    bytes packet;
    std::optional<udpAddress> destination;
    std::optional<ipv4Address> from;
  };
  // mu guards sends and closes, since Send runs on the registration thread and on receive's caller
  // while the test reads. cv wakes waitFor on each send.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> sends;
  int closes = 0;

  // Counting closes lets a test check that close(true) shuts the transport once, even when it is
  // called twice.
  base::Status Close() override {
    std::lock_guard l(mu);
    ++closes;
    return {};
  }
  base::Status Send(int index, std::span<const uint8_t> packet, const std::optional<udpAddress>& dest,
                    const std::optional<ipv4Address>& from) override {
    std::lock_guard l(mu);
    // The bytes are copied because the span need not outlive the call.
    sends.push_back({index, bytes(packet.begin(), packet.end()), dest, from});
    cv.notify_all();
    return {};
  }
  // Every adapter index gets the same limit.
  size_t maxPayload(int) override { return mdnsMaxPayload; }
  // Blocks until at least `n` datagrams have been sent; gives them all.
  std::vector<sent> waitFor(size_t n) {
    std::unique_lock l(mu);
    // On timeout the failure is recorded, but whatever was sent is still returned, so the caller's
    // own size checks report the shortfall.
    EXPECT_TRUE(cv.wait_for(l, bound, [&] { return sends.size() >= n; })) << "only " << sends.size() << " sent";
    return sends;
  }
  std::vector<sent> all() {
    std::lock_guard l(mu);
    return sends;
  }
  size_t count() {
    std::lock_guard l(mu);
    return sends.size();
  }
};

// Sleeps that end only when the test releases them (or they are stopped),
// and a clock that moves only when the test moves it.
struct manualTime {
  // One pending sleep: its requested length, and whether release has ended it.
  struct sleeper {
    base::duration d;
    bool released = false;
    bool stopped = false;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  // A list, not a vector, so each sleeper's iterator stays valid while other sleeps are inserted
  // or erased under the same lock.
  std::list<sleeper> sleeping;
  std::vector<base::duration> begun;  // every sleep, in the order it began
  // Only advance moves this clock. Packets sent during released sleeps therefore all carry the
  // same time until the test advances it.
  base::clock::time_point clock = base::clock::time_point() + 1000h;
  base::duration random = 0ns;  // what every random draw gives

  mdnsTiming timing() {
    mdnsTiming t;
    // now reads the manual clock under the lock, so the advertisement's thread sees an advance at
    // once.
    t.now = [this] {
      std::lock_guard l(mu);
      return clock;
    };
    // Gives the test's chosen value, held strictly below the bound. With random at 37 ms and a 250
    // ms bound the draw is 37 ms; with random at 0 it is 0 ns.
    t.uniform = [this](base::duration max) {
      std::lock_guard l(mu);
      return std::min(random, max - 1ns);
    };
    // Records the sleep and wakes anyone waiting for it to begin, then blocks until release marks
    // it or the stop token fires. It returns true only for a released sleep, so a stopped one
    // reads as cut short. The entry is then erased and waiters notified, so sleepingFor and
    // release no longer see it.
    t.sleep = [this](base::duration d, std::stop_token stop) {
      std::unique_lock l(mu);
      auto it = sleeping.insert(sleeping.end(), sleeper{d});
      begun.push_back(d);
      cv.notify_all();
      cv.wait(l, stop, [&] { return it->released; });
      const bool full = it->released;
      sleeping.erase(it);
      cv.notify_all();
      return full;
    };
    return t;
  }
  // Moves the clock without ending any sleep; sleeps end only through release.
  void advance(base::duration d) {
    std::lock_guard l(mu);
    clock += d;
  }
  // Waits for a sleep of `d` to begin, then ends it.
  void release(base::duration d) {
    // find gives the first unreleased sleeper of exactly length d, so two sleeps of the same
    // length are ended one release at a time.
    std::unique_lock l(mu);
    auto find = [&] {
      for (auto it = sleeping.begin(); it != sleeping.end(); ++it) {
        if (it->d == d && !it->released) return it;
      }
      return sleeping.end();
    };
    // ASSERT_TRUE inside a void helper returns from it on failure, leaving no sleeper marked.
    ASSERT_TRUE(cv.wait_for(l, bound, [&] { return find() != sleeping.end(); }))
        << "no sleep of " << std::chrono::duration_cast<std::chrono::milliseconds>(d).count() << " ms began";
    find()->released = true;
    cv.notify_all();
  }
  // Waits for a sleep of `d` to begin.
  void waitSleeping(base::duration d) {
    // Like release, but leaves the sleep running, for tests that act while a given wait is
    // pending.
    std::unique_lock l(mu);
    auto pending = [&] {
      return std::any_of(sleeping.begin(), sleeping.end(), [&](const sleeper& s) { return s.d == d && !s.released; });
    };
    ASSERT_TRUE(cv.wait_for(l, bound, pending));
  }
  // How many sleeps have begun.
  size_t begunCount() {
    std::lock_guard l(mu);
    return begun.size();
  }
  // Waits for the sleep that begins after the first `n`; gives its length.
  base::duration sleepAfter(size_t n) {
    // begun only grows, so index n is the sleep that began after the first n. If none begins
    // within the bound, a failure is recorded and zero is returned.
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, bound, [&] { return begun.size() > n; })) << "no further sleep began";
    return begun.size() > n ? begun[n] : base::duration::zero();
  }
  // Checks without waiting whether an unreleased sleep of length d is still pending, for example
  // to prove that close ended it.
  bool sleepingFor(base::duration d) {
    std::lock_guard l(mu);
    return std::any_of(sleeping.begin(), sleeping.end(), [&](const sleeper& s) { return s.d == d && !s.released; });
  }
};

ipv4Net net(ipv4Address a, ipv4Address mask) {
  return {a, mask};
}

// eth0 is at adapter position 0 with two networks, so its announcements carry two A records. wlan0
// is at position 1 with one network. The middle number is the interface index that a received
// packet's interface field is compared with.
const mdnsAdapter eth0{"eth0", 2, {net({192, 168, 1, 5}, {255, 255, 255, 0}), net({10, 1, 0, 5}, {255, 255, 0, 0})}};
const mdnsAdapter wlan0{"wlan0", 3, {net({172, 16, 0, 5}, {255, 255, 0, 0})}};
// Display name, model, device ID and port. The device ID becomes the host label and the port
// becomes the SRV port.
const speakerService kitchen{"Kitchen", "Sondrelle One", "lorvantine-0123abcd", 12345};

// Puts the instance label in front of the service type's labels.
dnsName instanceOf(const std::string& label) {
  dnsName n = serviceTypeName();
  n.labels.insert(n.labels.begin(), label);
  return n;
}

// The device ID under local: the SRV target and the owner of the A and NSEC records.
const dnsName hostName{{"lorvantine-0123abcd", "local"}};

// A packet that does not parse fails the test and yields an empty message, so the checks that
// follow still run.
dnsMessage decode(const bytes& b) {
  auto m = parseDNSMessage(b);
  EXPECT_TRUE(m.has_value());
  return m ? *m : dnsMessage{};
}

// SRV rdata: priority 0 and weight 0 as two zero bytes each, the port big-endian, then the target
// name.
bytes srvRdata(uint16_t port, const dnsName& target) {
  bytes r{0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  return target.pack(r);
}

// "TYPE/class/ttl" for each record, joined by blanks.
std::string summary(const std::vector<dnsRecord>& records) {
  // Unknown types print as their number. Classes print in decimal, so 1 is IN and 32769 (0x8001)
  // is IN with the cache-flush bit.
  static const std::map<uint16_t, std::string> names = {{typeA, "A"},     {typePTR, "PTR"},   {typeTXT, "TXT"},
                                                        {typeSRV, "SRV"}, {typeNSEC, "NSEC"}, {typeAAAA, "AAAA"}};
  std::string out;
  for (const dnsRecord& r : records) {
    if (!out.empty()) out += ' ';
    out += names.count(r.rtype) ? names.at(r.rtype) : std::to_string(r.rtype);
    out += "/" + std::to_string(r.rclass) + "/" + std::to_string(r.ttl);
  }
  return out;
}

// Interface 0 means the arrival adapter is not known. unicast marks a packet that arrived
// addressed to us rather than to the group.
mdnsPacket packetOf(const dnsMessage& m, ipv4Address ip, uint16_t port, bool unicast = false, int interface = 0) {
  return mdnsPacket{m.pack(), udpAddress{ip, port}, unicast, interface};
}

dnsMessage withFlags(dnsMessage m, uint16_t flags) {
  m.flags = flags;
  return m;
}

// Known answers go in the answer section, where a querier lists what it already holds; id defaults
// to 0.
dnsMessage query(std::vector<dnsQuestion> questions, std::vector<dnsRecord> known = {}, uint16_t id = 0) {
  dnsMessage m;
  m.id = id;
  m.questions = std::move(questions);
  m.answers = std::move(known);
  return m;
}

// An advertisement over a fake transport with time in the test's hands.
class AdvertisementTest : public ::testing::Test {
 protected:
  // Builds a fresh transport and advertisement that share this fixture's manual time, then starts
  // the advertisement on the adapters. AnswersQueries calls it once per row, replacing the
  // previous pair.
  void make(std::vector<mdnsAdapter> adapters = {eth0, wlan0}, speakerService service = kitchen,
            std::string label = "Kitchen") {
    transport = std::make_shared<fakeTransport>();
    adv = std::make_unique<mdnsAdvertisement>(service, label, time.timing());
    adv->start(transport, std::move(adapters));
  }

  // Runs the registration on a task of its own.
  void startRegistering() {
    // announce blocks through probing and the first announcement, so it runs here while the test
    // drives the clock. Its status lands in result.
    registering = std::jthread([this] { result = adv->announce(ctx); });
  }
  // The join must come before reading result, which the thread writes.
  base::Status finishRegistering() {
    registering.join();
    return result;
  }
  // Steps through the random wait and three quiet probe intervals.
  void probeQuietly() {
    // The first wait is a draw under 250 ms, capped as uniform caps it. Three 250 ms waits follow,
    // one after each probe, and the last ends in the first announcement.
    time.release(std::min(time.random, 250ms - 1ns));
    for (int i = 0; i < 3; ++i) time.release(250ms);
  }
  // Registers without disturbance: three probes, then the first
  // announcement; then lets time pass beyond the one-second limit.
  void announced(bool second = true) {
    startRegistering();
    probeQuietly();
    ASSERT_TRUE(finishRegistering());
    // Without second, the one-second wait before the second announcement is left pending.
    if (second) {
      const size_t before = transport->count();
      time.release(1s);
      // Each served adapter sends one packet for the second announcement, so waiting for that many
      // proves it left.
      transport->waitFor(before + adaptersServed());
    }
    // Two seconds of clock keep the announcements just sent from suppressing the answers under
    // test as repeats.
    time.advance(2s);
  }
  // servedAdapters must match the adapters passed to make, or announced waits for packets that
  // never come.
  size_t adaptersServed() { return servedAdapters; }

  void TearDown() override {
    // Cancelling first ends a registration still in progress, so the join cannot hang.
    // close(false) then ends the advertisement without a goodbye.
    ctx->cancel();
    if (registering.joinable()) registering.join();
    if (adv) adv->close(false);
  }

  // Declared before adv, so it is destroyed after it; the timing functions adv holds capture this
  // object.
  manualTime time;
  std::shared_ptr<fakeTransport> transport;
  std::unique_ptr<mdnsAdvertisement> adv;
  base::ContextPtr ctx = base::Context::withCancel(base::Context::background());
  std::jthread registering;
  base::Status result;
  // Matches make's default of two adapters; single-adapter tests set it to 1.
  size_t servedAdapters = 2;
};

// The probe as a controller-independent byte string.
bytes expectedProbe(const std::string& label, uint16_t port) {
  // Header: id 0, flags 0, one question, no answers, two authority records, no additional records.
  bytes b{0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
  const dnsName inst = instanceOf(label);
  inst.pack(b);
  // Question type 255 (ANY) and class IN with the top bit set, which requests a unicast response.
  b.insert(b.end(), {0, 255, 0x80, 0x01});
  auto record = [&](uint16_t type, uint32_t ttl, const bytes& rdata) {
    b.insert(b.end(), {0xC0, 0x0C});  // the question's name
    // Each record: type, class IN, the TTL as four big-endian bytes, then the rdata length and the
    // rdata.
    b.insert(b.end(),
             {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, static_cast<uint8_t>(ttl >> 24),
              static_cast<uint8_t>(ttl >> 16), static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl),
              static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())});
    b.insert(b.end(), rdata.begin(), rdata.end());
  };
  // SRV first, then TXT, with the same TTLs of 120 and 4500 that the announcements use.
  record(typeSRV, 120, srvRdata(port, hostName));
  // Each TXT string is preceded by a byte holding its length.
  const std::string txt = std::string("\x16") + "id=lorvantine-0123abcd" + "\x0c" + "name=Kitchen" + "\x13" +
                          "model=Sondrelle One" + "\x03" + "v=5";
  record(typeTXT, 4500, bytes(txt.begin(), txt.end()));
  return b;
}

TEST_F(AdvertisementTest, ProbesTheSamePacketOnEveryAdapterThenAnnouncesTwice) {
  // Packet count: three probes on two adapters make 6, the first announcement brings it to 8, the
  // second to 10 and the goodbye to 12.
  make();
  startRegistering();
  // With random at 0 the first wait is 0 ns; releasing it sends the first probe on both adapters.
  time.release(0ns);
  auto sends = transport->waitFor(2);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].index, 0);
  EXPECT_EQ(sends[1].index, 1);
  EXPECT_EQ(sends[0].packet, expectedProbe("Kitchen", 12345));
  EXPECT_EQ(sends[1].packet, sends[0].packet);
  EXPECT_FALSE(sends[0].destination);
  time.release(250ms);
  time.release(250ms);
  transport->waitFor(6);
  // Index 4 is the third probe on eth0, byte for byte the same as the first.
  EXPECT_EQ(transport->all()[4].packet, sends[0].packet);
  time.release(250ms);
  ASSERT_TRUE(finishRegistering());
  EXPECT_EQ(adv->instanceName(), "Kitchen");

  sends = transport->waitFor(8);
  ASSERT_EQ(sends.size(), 8u);
  const dnsMessage first = decode(sends[6].packet);
  // 0x8400 is a response with the authoritative-answer bit.
  EXPECT_EQ(first.flags, 0x8400);
  EXPECT_EQ(first.id, 0);
  EXPECT_TRUE(first.questions.empty());
  EXPECT_TRUE(first.authority.empty() && first.additional.empty());
  // On an adapter with two networks: service PTR, SRV, TXT, enumeration PTR
  // and both addresses.
  EXPECT_EQ(summary(first.answers), "PTR/1/4500 SRV/32769/120 TXT/32769/4500 PTR/1/4500 A/32769/120 A/32769/120");
  EXPECT_EQ(first.answers[0].rdata, instanceOf("Kitchen").packed());
  EXPECT_EQ(first.answers[1].rdata, srvRdata(12345, hostName));
  EXPECT_EQ(first.answers[3].name, servicesName());
  EXPECT_EQ(first.answers[3].rdata, serviceTypeName().packed());
  EXPECT_EQ(first.answers[4].rdata, (bytes{192, 168, 1, 5}));
  EXPECT_EQ(first.answers[5].rdata, (bytes{10, 1, 0, 5}));
  const dnsMessage other = decode(sends[7].packet);
  EXPECT_EQ(sends[7].index, 1);
  EXPECT_EQ(summary(other.answers), "PTR/1/4500 SRV/32769/120 TXT/32769/4500 PTR/1/4500 A/32769/120");

  // No second announcement goes out until its one-second wait is released.
  EXPECT_EQ(transport->count(), 8u);
  time.release(1s);
  sends = transport->waitFor(10);
  EXPECT_EQ(sends[8].packet, sends[6].packet);
  EXPECT_EQ(sends[9].packet, sends[7].packet);

  // close(true) sends one goodbye per adapter, with TTL 0 on the service records only, and closes
  // the transport. A second call sends nothing and does not close again.
  adv->close(true);
  sends = transport->all();
  ASSERT_EQ(sends.size(), 12u);
  const dnsMessage bye = decode(sends[10].packet);
  EXPECT_EQ(summary(bye.answers), "PTR/1/0 SRV/32769/0 TXT/32769/0");
  EXPECT_EQ(sends[11].index, 1);
  EXPECT_EQ(transport->closes, 1);
  adv->close(true);
  EXPECT_EQ(transport->count(), 12u);
  EXPECT_EQ(transport->closes, 1);
}

TEST_F(AdvertisementTest, AGoodbyeBeforeTheSecondAnnouncementCancelsIt) {
  make({eth0});
  servedAdapters = 1;
  announced(false);
  // announced(false) leaves the one-second wait pending; the goodbye must end it so the second
  // announcement is never sent.
  time.waitSleeping(1s);
  adv->close(true);
  const auto sends = transport->all();
  ASSERT_EQ(sends.size(), 5u);  // three probes, one announcement, the goodbye
  EXPECT_EQ(summary(decode(sends[4].packet).answers), "PTR/1/0 SRV/32769/0 TXT/32769/0");
  EXPECT_FALSE(time.sleepingFor(1s));
}

TEST_F(AdvertisementTest, CancellingWhileProbingAnnouncesNothing) {
  make();
  startRegistering();
  time.release(0ns);
  transport->waitFor(2);
  // Cancelling after the first probes makes announce return the canceled error, and nothing more
  // is sent.
  ctx->cancel();
  EXPECT_TRUE(finishRegistering().error().Is(base::errCanceled()));
  EXPECT_EQ(transport->count(), 2u);
}

// A rival's response for the name, with the given SRV port and TTL.
dnsMessage rivalResponse(const std::string& label, uint16_t port, uint32_t ttl = 120,
                         const dnsName& target = hostName) {
  // One cache-flush SRV in the answer section under response flags, as a responder already holding
  // the name would send.
  dnsMessage m;
  m.flags = 0x8400;
  m.answers.push_back({instanceOf(label), typeSRV, 0x8001, ttl, srvRdata(port, target)});
  return m;
}

TEST_F(AdvertisementTest, AConflictWhileProbingRenamesAndProbesAgain) {
  make({eth0});
  startRegistering();
  time.release(0ns);
  transport->waitFor(1);
  // Not conflicts: our own data with the target in other letters, a goodbye
  // with other data, other data in the authority section.
  adv->receive(packetOf(rivalResponse("KITCHEN", 12345, 120, dnsName{{"LORVANTINE-0123ABCD", "LOCAL"}}),
                        {192, 168, 1, 9}, 5353));
  // A TTL of 0 makes this a goodbye, so its differing port does not count.
  adv->receive(packetOf(rivalResponse("Kitchen", 4000, 0), {192, 168, 1, 9}, 5353));
  dnsMessage inAuthority = rivalResponse("Kitchen", 4000);
  inAuthority.authority = std::move(inAuthority.answers);
  inAuthority.answers.clear();
  adv->receive(packetOf(inAuthority, {192, 168, 1, 9}, 5353));
  // Nor are responses that report an error, or that are no standard
  // response at all.
  adv->receive(packetOf(withFlags(rivalResponse("Kitchen", 4000), 0x8403), {192, 168, 1, 9}, 5353));
  // 0xA800 sets the response bit with opcode 5, and 0x8403 above carries response code 3; neither
  // is a plain answer.
  adv->receive(packetOf(withFlags(rivalResponse("Kitchen", 4000), 0xA800), {192, 168, 1, 9}, 5353));
  time.release(250ms);
  auto sends = transport->waitFor(2);
  EXPECT_EQ(sends[1].packet, expectedProbe("Kitchen", 12345));

  // Another port is someone else's service: the next probe carries "-2",
  // with no random wait first.
  adv->receive(packetOf(rivalResponse("kitchen", 4000), {192, 168, 1, 9}, 5353));
  // The rival wrote the label in lower case; names match without case, so it conflicts. The
  // renamed probe goes out with no release.
  sends = transport->waitFor(3);
  EXPECT_EQ(sends[2].packet, expectedProbe("Kitchen-2", 12345));
  EXPECT_EQ(adv->instanceName(), "Kitchen-2");
  // A rival for the old name no longer matters.
  adv->receive(packetOf(rivalResponse("Kitchen", 4000), {192, 168, 1, 9}, 5353));
  // With the name now Kitchen-2, three more 250 ms waits send two further probes and then the
  // announcement.
  time.release(250ms);
  time.release(250ms);
  time.release(250ms);
  ASSERT_TRUE(finishRegistering());
  EXPECT_EQ(adv->instanceName(), "Kitchen-2");
  sends = transport->waitFor(6);
  // sends[5] is the announcement; its second answer is the SRV, owned by the new name.
  EXPECT_EQ(decode(sends[5].packet).answers.at(1).name, instanceOf("Kitchen-2"));
  EXPECT_FALSE(adv->lostName());
}

TEST_F(AdvertisementTest, AConflictAfterProbingMarksTheNameLost) {
  make({eth0});
  servedAdapters = 1;
  announced();
  const size_t before = transport->count();
  dnsMessage otherTXT;
  // The rival's TXT sits in the additional section and still counts. After probing, a conflict
  // only marks the name lost, with no rename and no packet.
  otherTXT.flags = 0x8400;
  otherTXT.additional.push_back({instanceOf("Kitchen"), typeTXT, 0x8001, 4500, {3, 'v', '=', '4'}});
  adv->receive(packetOf(otherTXT, {192, 168, 1, 9}, 5353));
  EXPECT_TRUE(adv->lostName());
  EXPECT_EQ(adv->instanceName(), "Kitchen");
  EXPECT_EQ(transport->count(), before);
}

// A simultaneous prober's query for our name with the given authority.
dnsMessage rivalProbe(std::vector<dnsRecord> authority, const std::string& label = "Kitchen") {
  // Asks ANY for the name in the unicast-response class, as a prober does, and carries the
  // proposed records in authority.
  dnsMessage m;
  m.questions.push_back({instanceOf(label), typeANY, 0x8001});
  m.authority = std::move(authority);
  return m;
}

dnsRecord ourSRV(uint16_t port = 12345, uint16_t cls = 1) {
  // cls 0x8001 gives the cache-flush variant, which the tie-break treats like plain IN.
  return {instanceOf("Kitchen"), typeSRV, cls, 120, srvRdata(port, hostName)};
}

dnsRecord ourTXT() {
  const std::string txt = std::string("\x16") + "id=lorvantine-0123abcd" + "\x0c" + "name=Kitchen" + "\x13" +
                          "model=Sondrelle One" + "\x03" + "v=5";
  return {instanceOf("Kitchen"), typeTXT, 1, 4500, bytes(txt.begin(), txt.end())};
}

TEST(ProbeTieBreak, LexicographicallyLaterDataWins) {
  // Each row compares our SRV and TXT with a rival's set; a negative sign means ours sorts first
  // and the rival wins. A higher port, an extra record, a longer TXT that has ours as a prefix, or
  // a higher class each put the rival ahead. Record order within a set does not matter.
  struct row {
    const char* what;
    std::vector<dnsRecord> theirs;
    int sign;  // of compareProbeRecords(ours, theirs)
  };
  const std::vector<dnsRecord> ours = {ourSRV(), ourTXT()};
  dnsRecord longerTXT = ourTXT();
  longerTXT.rdata.push_back(0);
  const std::vector<row> rows = {
      {"a higher port", {ourSRV(12346), ourTXT()}, -1},
      {"a lower port", {ourSRV(12344), ourTXT()}, +1},
      {"the same data", {ourTXT(), ourSRV()}, 0},
      {"the same data with the cache-flush bit", {ourSRV(12345, 0x8001), ourTXT()}, 0},
      {"the same data and one record more", {ourSRV(), ourTXT(), ourSRV(65000)}, -1},
      {"an SRV alone, whatever its data", {ourSRV(1)}, -1},
      {"a TXT whose data we hold as a prefix", {ourSRV(), longerTXT}, -1},
      {"a class that sorts higher", {ourSRV(12345, 2), ourTXT()}, -1},
  };
  for (const row& r : rows) {
    const int got = compareProbeRecords(ours, r.theirs);
    // Only the sign is checked: any positive result maps to 1 and any negative one to -1.
    EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.what;
  }
}

TEST_F(AdvertisementTest, YieldsOneSecondToASimultaneousProberThatWins) {
  make({eth0});
  startRegistering();
  time.release(0ns);
  transport->waitFor(1);
  // Ours sorts before theirs: wait a second, then the same name again.
  adv->receive(packetOf(rivalProbe({ourSRV(12346), ourTXT()}), {192, 168, 1, 9}, 5353));
  // The deferral is one 1 s sleep. After it the first probe goes again at once, with no fresh
  // random wait.
  time.release(1s);
  auto sends = transport->waitFor(2);
  EXPECT_EQ(sends[1].packet, expectedProbe("Kitchen", 12345));

  // Losing probers (lower data, the same data) change nothing.
  adv->receive(packetOf(rivalProbe({ourSRV(12344), ourTXT()}), {192, 168, 1, 9}, 5353));
  adv->receive(packetOf(rivalProbe({ourSRV(), ourTXT()}), {192, 168, 1, 9}, 5353));
  // A fresh sequence: three 250 ms waits, two more probes and then the announcement.
  time.release(250ms);
  time.release(250ms);
  time.release(250ms);
  ASSERT_TRUE(finishRegistering());
  EXPECT_EQ(adv->instanceName(), "Kitchen");
}

TEST_F(AdvertisementTest, ADeferralLastsAWholeSecondWhateverArrivesMeanwhile) {
  make({eth0});
  startRegistering();
  time.release(0ns);
  transport->waitFor(1);
  adv->receive(packetOf(rivalProbe({ourSRV(12346), ourTXT()}), {192, 168, 1, 9}, 5353));
  time.waitSleeping(1s);
  // Further winning probes and a conflict wake the wait, which sleeps on to
  // the end of its second: the signals are dropped, nothing is sent.
  for (const dnsMessage& m : {rivalProbe({ourSRV(12347), ourTXT()}), rivalResponse("Kitchen", 4000)}) {
    // n marks the sleeps begun so far. Each wake starts a new sleep, which must be 1 s because the
    // manual clock has not moved and the whole second remains.
    const size_t n = time.begunCount();
    adv->receive(packetOf(m, {192, 168, 1, 9}, 5353));
    EXPECT_EQ(time.sleepAfter(n), 1s);
  }
  // Only the first probe has gone out.
  EXPECT_EQ(transport->count(), 1u);
  time.release(1s);
  auto sends = transport->waitFor(2);
  EXPECT_EQ(sends[1].packet, expectedProbe("Kitchen", 12345));
  for (int i = 0; i < 3; ++i) time.release(250ms);
  ASSERT_TRUE(finishRegistering());
  EXPECT_EQ(adv->instanceName(), "Kitchen");
}

TEST_F(AdvertisementTest, DeferralsCountTowardTheSlowDown) {
  make({eth0});
  startRegistering();
  time.release(0ns);
  // In each round the i-th probe has gone and its 250 ms wait is running. A winning rival probe
  // replaces that wait with the 1 s deferral, which is sleep n. Sleep n + 1 is the next
  // inter-probe wait, except after the conflictLimit-th deferral.
  for (int i = 1; i <= conflictLimit; ++i) {
    transport->waitFor(static_cast<size_t>(i));
    time.waitSleeping(250ms);
    const size_t n = time.begunCount();
    adv->receive(packetOf(rivalProbe({ourSRV(12346), ourTXT()}), {192, 168, 1, 9}, 5353));
    time.release(1s);
    // The 15th deferral within 10 s: after its second, the next sequence
    // waits 5 s first.
    EXPECT_EQ(time.sleepAfter(n + 1), i < conflictLimit ? 250ms : conflictBackoff);
  }
  // The last deferral's probe waits behind the backoff, so exactly conflictLimit probes have left.
  EXPECT_EQ(transport->count(), static_cast<size_t>(conflictLimit));
  time.release(conflictBackoff);
  EXPECT_EQ(transport->waitFor(conflictLimit + 1).back().packet, expectedProbe("Kitchen", 12345));
}

TEST_F(AdvertisementTest, ConflictStormSlowsProbingDown) {
  make({eth0});
  startRegistering();
  time.release(0ns);
  std::string label = "Kitchen";
  // Each conflict renames to the next suffix (Kitchen-2, Kitchen-3, ...) and probes at once, until
  // the conflictLimit-th, after which the new name waits the backoff.
  for (int i = 1; i <= conflictLimit; ++i) {
    transport->waitFor(static_cast<size_t>(i));
    adv->receive(packetOf(rivalResponse(label, 4000), {192, 168, 1, 9}, 5353));
    label = "Kitchen-" + std::to_string(i + 1);
    if (i < conflictLimit) {
      EXPECT_EQ(transport->waitFor(static_cast<size_t>(i) + 1).back().packet, expectedProbe(label, 12345));
    }
  }
  // The 15th conflict within 10 s: the next sequence waits 5 s first.
  time.release(conflictBackoff);
  EXPECT_EQ(transport->waitFor(conflictLimit + 1).back().packet, expectedProbe(label, 12345));
  // Cancelling the still-probing sequence makes announce fail.
  ctx->cancel();
  EXPECT_FALSE(finishRegistering());
}

// --- answering ---------------------------------------------------------------

const dnsName typeName = serviceTypeName();
const dnsName kitchenName = instanceOf("Kitchen");
constexpr uint16_t IN = 1;
// A source port other than 5353 marks a legacy querier, which is answered by unicast at once.
constexpr uint16_t legacyPort = 49152;
const ipv4Address onEth0 = {192, 168, 1, 20};
// Outside every adapter's networks.
const ipv4Address offLink = {8, 8, 4, 4};

// One expected reply: the adapter position it leaves from, its destination (empty for multicast),
// its id, how many questions it echoes, and summaries of its answer and additional sections.
struct expectedReply {
  int index;
  std::optional<udpAddress> destination;
  uint16_t id;
  size_t questions;
  std::string answers, additional;
};

struct answerRow {
  const char* what;
  dnsMessage query;
  udpAddress source;
  bool unicast;
  bool delayed;  // a shared answer multicast after 20 ms plus a random part
  std::vector<expectedReply> replies;
  int interfaceIndex = 0;  // the adapter it arrived on; 0: not known
};

// The same record carrying the TTL a querier reports still holding.
dnsRecord known(dnsRecord r, uint32_t ttl) {
  r.ttl = ttl;
  return r;
}

// The shared service PTR, in class IN without the cache-flush bit.
dnsRecord ourPTR() {
  return {typeName, typePTR, IN, 4500, kitchenName.packed()};
}

TEST_F(AdvertisementTest, AnswersQueries) {
  // eth0's additional data: SRV, TXT and its two A records.
  const std::string sharedAdditional0 = "SRV/32769/120 TXT/32769/4500 A/32769/120 A/32769/120";
  const udpAddress eth0Querier{onEth0, 5353};
  const udpAddress eth0Legacy{onEth0, legacyPort};
  // Multicast replies go on the arrival adapter when it is known, otherwise on the adapters whose
  // network holds the querier, otherwise on every adapter. Legacy replies echo the id and
  // questions, with TTL 10 and no cache-flush bit. A known answer holding at least half the TTL
  // suppresses its record (2250 of 4500, 60 of 120). Names match without case, and class ANY
  // counts as IN. Unicast queries from off every link get no reply.
  const std::vector<answerRow> rows = {
      {"service type, multicast, from eth0's network: on eth0 alone, later",
       query({{typeName, typePTR, IN}}, {}, 7),
       eth0Querier,
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", sharedAdditional0}}},
      {"service type from a legacy port: at once, to the querier, with its id and questions, TTL 10",
       query({{typeName, typePTR, IN}}, {}, 0x1234),
       eth0Legacy,
       false,
       false,
       {{0, eth0Legacy, 0x1234, 1, "PTR/1/10", "SRV/1/10 TXT/1/10 A/1/10 A/1/10"}}},
      {"service type on the adapter's own socket: at once, unicast, full TTLs",
       query({{typeName, typePTR, IN}}),
       eth0Querier,
       true,
       false,
       {{0, eth0Querier, 0, 0, "PTR/1/4500", sharedAdditional0}}},
      {"a querier on no adapter's network: multicast on every adapter",
       query({{typeName, typePTR, IN}}),
       {offLink, 5353},
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", sharedAdditional0},
        {1, std::nullopt, 0, 0, "PTR/1/4500", "SRV/32769/120 TXT/32769/4500 A/32769/120"}}},
      {"a legacy querier off every link: no unicast reply",
       query({{typeName, typePTR, IN}}),
       {offLink, legacyPort},
       false,
       false,
       {}},
      {"a per-adapter unicast query from off every link: no reply",
       query({{typeName, typePTR, IN}}),
       {offLink, 5353},
       true,
       false,
       {}},
      {"a legacy querier on a link-local address: unicast from every adapter",
       query({{kitchenName, typeTXT, IN}}),
       {{169, 254, 7, 7}, legacyPort},
       false,
       false,
       {{0, udpAddress{{169, 254, 7, 7}, legacyPort}, 0, 1, "TXT/1/10", ""},
        {1, udpAddress{{169, 254, 7, 7}, legacyPort}, 0, 1, "TXT/1/10", ""}}},
      {"a known service PTR with half its TTL",
       query({{typeName, typePTR, IN}}, {known(ourPTR(), 2250)}),
       eth0Querier,
       false,
       false,
       {}},
      {"a known service PTR with less than half its TTL",
       query({{typeName, typePTR, IN}}, {known(ourPTR(), 2249)}),
       eth0Querier,
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", sharedAdditional0}}},
      {"a known SRV with half its TTL",
       query({{kitchenName, typeSRV, IN}}, {known(ourSRV(), 60)}),
       eth0Querier,
       false,
       false,
       {}},
      {"a known SRV with less than half its TTL",
       query({{kitchenName, typeSRV, IN}}, {known(ourSRV(), 59)}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "SRV/32769/120", "A/32769/120 A/32769/120"}}},
      {"class CH", query({{kitchenName, typeTXT, 3}}), eth0Querier, false, false, {}},
      {"class ANY is class IN",
       query({{kitchenName, typeTXT, 255}}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "TXT/32769/4500", ""}}},
      {"the unicast-response bit from port 5353 on the shared socket: still multicast",
       query({{typeName, typePTR, 0x8001}}),
       eth0Querier,
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", sharedAdditional0}}},
      {"AAAA for the host: NSEC",
       query({{hostName, typeAAAA, IN}}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "NSEC/32769/120", ""}}},
      {"ANY for the host: the addresses alone",
       query({{hostName, typeANY, IN}}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "A/32769/120 A/32769/120", ""}}},
      {"SRV and ANY for the instance: each record once",
       query({{kitchenName, typeSRV, IN}, {kitchenName, typeANY, IN}}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "SRV/32769/120 TXT/32769/4500", "A/32769/120 A/32769/120"}}},
      {"the same question 840 times: one answer",
       query(std::vector<dnsQuestion>(840, {typeName, typePTR, IN})),
       eth0Querier,
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", sharedAdditional0}}},
      {"a known answer whose name differs in letter case",
       query(
           {{kitchenName, typeSRV, IN}},
           {known({dnsName{{"KITCHEN", "_LORVANTINE-PLAY", "_TCP", "local"}}, typeSRV, IN, 120, ourSRV().rdata}, 120)}),
       eth0Querier,
       false,
       false,
       {}},
      {"a query with another opcode",
       withFlags(query({{kitchenName, typeTXT, IN}}), 0x1000),
       eth0Querier,
       false,
       false,
       {}},
      {"the service enumeration",
       query({{servicesName(), typePTR, IN}}),
       eth0Querier,
       false,
       true,
       {{0, std::nullopt, 0, 0, "PTR/1/4500", ""}}},
      {"AAAA for the instance", query({{kitchenName, typeAAAA, IN}}), eth0Querier, false, false, {}},
      {"another speaker's name", query({{instanceOf("Hall"), typeANY, IN}}), eth0Querier, false, false, {}},
      {"names compare without letter case",
       query({{dnsName{{"kITCHEN", "_LORVANTINE-play", "_tcp", "LOCAL"}}, typeTXT, IN}}),
       eth0Querier,
       false,
       false,
       {{0, std::nullopt, 0, 0, "TXT/32769/4500", ""}}},
      {"from off every link, arrived on wlan0: on wlan0 alone",
       query({{typeName, typePTR, IN}}),
       {offLink, 5353},
       false,
       true,
       {{1, std::nullopt, 0, 0, "PTR/1/4500", "SRV/32769/120 TXT/32769/4500 A/32769/120"}},
       wlan0.index},
      {"from eth0's network, arrived on wlan0: on wlan0, the link it came from",
       query({{kitchenName, typeTXT, IN}}),
       eth0Querier,
       false,
       false,
       {{1, std::nullopt, 0, 0, "TXT/32769/4500", ""}},
       wlan0.index},
      {"addressed to us from off every link, arrived on eth0: no reply",
       query({{kitchenName, typeTXT, IN}}),
       {offLink, 5353},
       true,
       false,
       {},
       eth0.index},
  };
  for (const answerRow& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a freshly announced advertisement. random is set to 37 ms only after
    // announcing, so probing is unaffected.
    make();
    announced();
    time.random = 37ms;
    const size_t before = transport->count();
    adv->receive(mdnsPacket{r.query.pack(), r.source, r.unicast, r.interfaceIndex});
    if (r.delayed) {
      EXPECT_EQ(transport->count(), before);
      // A delayed reply waits 20 ms plus the 37 ms draw, so each adapter's 57 ms sleep is released
      // in turn.
      for (size_t i = 0; i < r.replies.size(); ++i) time.release(57ms);
    }
    auto sends = transport->waitFor(before + r.replies.size());
    ASSERT_EQ(sends.size(), before + r.replies.size());
    // Delayed replies on several adapters may leave in any order.
    std::stable_sort(sends.begin() + static_cast<long>(before), sends.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    for (size_t i = 0; i < r.replies.size(); ++i) {
      const expectedReply& want = r.replies[i];
      const auto& got = sends[before + i];
      const dnsMessage m = decode(got.packet);
      EXPECT_EQ(got.index, want.index);
      EXPECT_EQ(got.destination, want.destination);
      EXPECT_EQ(m.id, want.id);
      EXPECT_EQ(m.flags, 0x8400);
      EXPECT_EQ(m.questions.size(), want.questions);
      if (want.questions > 0) {
        EXPECT_EQ(m.questions, r.query.questions);
      }
      EXPECT_EQ(summary(m.answers), want.answers);
      EXPECT_TRUE(m.authority.empty());
      EXPECT_EQ(summary(m.additional), want.additional);
    }
    // close(false) sends no goodbye, which the count confirms. random is reset so the next row's
    // first wait is 0 ns.
    adv->close(false);
    EXPECT_EQ(transport->count(), before + r.replies.size());
    time.random = 0ns;
  }
}

TEST_F(AdvertisementTest, TheNSECSaysOnlyAddressesExist) {
  make({eth0});
  servedAdapters = 1;
  announced();
  adv->receive(packetOf(query({{hostName, typeAAAA, IN}}), onEth0, 5353));
  const dnsMessage m = decode(transport->all().back().packet);
  ASSERT_EQ(m.answers.size(), 1u);
  bytes want = hostName.packed();
  // NSEC type bitmap: window 0, one bitmap byte, and bit 0x40 marking type 1 (A) as the only type
  // present.
  want.insert(want.end(), {0x00, 0x01, 0x40});
  EXPECT_EQ(m.answers[0].name, hostName);
  EXPECT_EQ(m.answers[0].rdata, want);
}

TEST_F(AdvertisementTest, MulticastsARecordOnceASecondPerAdapter) {
  make({eth0});
  servedAdapters = 1;
  startRegistering();
  probeQuietly();
  ASSERT_TRUE(finishRegistering());
  // No advance here: the announcement's send time equals the clock, so the limits below count from
  // it.
  size_t count = transport->count();
  const dnsMessage txtQuery = query({{kitchenName, typeTXT, IN}});
  // Just announced: the TXT is not repeated, not even to a prober within a
  // quarter of a second.
  adv->receive(packetOf(txtQuery, onEth0, 5353));
  adv->receive(packetOf(rivalProbe({ourSRV(1)}), onEth0, 5353));
  EXPECT_EQ(transport->count(), count);
  // Later a rival's probe query is answered, at once, but a flood of them
  // gets each record once a quarter of a second; a unicast query is
  // answered whenever it comes.
  time.advance(251ms);
  // 251 ms after the announcement, the quarter-second limit on probe answers has passed.
  adv->receive(packetOf(rivalProbe({ourSRV(1)}), onEth0, 5353));
  auto sends = transport->waitFor(++count);
  dnsMessage m = decode(sends.back().packet);
  EXPECT_FALSE(sends.back().destination);
  EXPECT_EQ(summary(m.answers), "SRV/32769/120 TXT/32769/4500");
  EXPECT_EQ(summary(m.additional), "A/32769/120 A/32769/120");
  // Only 250 ms after the last multicast, so the answer is still suppressed; one more millisecond
  // and it goes.
  time.advance(250ms);
  adv->receive(packetOf(rivalProbe({ourSRV(1)}), onEth0, 5353));
  EXPECT_EQ(transport->count(), count);
  time.advance(1ms);
  adv->receive(packetOf(rivalProbe({ourSRV(1)}), onEth0, 5353));
  EXPECT_EQ(transport->waitFor(++count).size(), count);
  // A unicast query is sent to the querier regardless of the limit.
  adv->receive(packetOf(txtQuery, onEth0, 5353, true));
  EXPECT_EQ(transport->waitFor(++count).back().destination, (udpAddress{onEth0, 5353}));

  // A plain query needs a full second since the record's last multicast. At 1001 ms it is
  // answered, 500 ms later it is not, and 1001 ms after the answer it is again.
  time.advance(1001ms);
  adv->receive(packetOf(txtQuery, onEth0, 5353));
  EXPECT_EQ(summary(decode(transport->waitFor(++count).back().packet).answers), "TXT/32769/4500");
  time.advance(500ms);
  adv->receive(packetOf(txtQuery, onEth0, 5353));
  EXPECT_EQ(transport->count(), count);
  time.advance(501ms);
  adv->receive(packetOf(txtQuery, onEth0, 5353));
  EXPECT_EQ(transport->waitFor(++count).size(), count);
}

TEST_F(AdvertisementTest, ATruncatedQueryWaitsForTheRestOfItsKnownAnswers) {
  make({eth0});
  servedAdapters = 1;
  announced();
  time.random = 37ms;
  const size_t count = transport->count();
  adv->receive(
      packetOf(withFlags(query({{typeName, typePTR, IN}, {kitchenName, typeSRV, IN}, {kitchenName, typeTXT, IN}}),
                         flagTruncated),
               onEth0, 5353));
  // The rest of its known answers, in two more packets; a known answer
  // from another querier counts for nothing here.
  adv->receive(packetOf(withFlags(query({}, {known(ourSRV(), 120)}), flagTruncated), onEth0, 5353));
  // Known answers from the same querier, across the truncated packets, suppress the PTR (4500 of
  // 4500) and the SRV (120 of 120).
  adv->receive(packetOf(query({}, {known(ourPTR(), 4500)}), onEth0, 5353));
  adv->receive(packetOf(query({}, {known(ourTXT(), 4500)}), {192, 168, 1, 21}, 5353));
  EXPECT_EQ(transport->count(), count);
  // 400 ms and the random part, then at once: the shared PTR has waited
  // long enough.
  time.release(437ms);
  const auto sends = transport->waitFor(count + 1);
  const dnsMessage m = decode(sends.back().packet);
  EXPECT_EQ(summary(m.answers), "TXT/32769/4500");
  // The suppressed SRV reappears only as additional data; the suppressed PTR is absent.
  EXPECT_EQ(summary(m.additional), "SRV/32769/120 A/32769/120 A/32769/120");
  EXPECT_EQ(transport->count(), count + 1);
}

TEST_F(AdvertisementTest, ALegacyReplyKeepsTo512Bytes) {
  struct row {
    const char* what;
    size_t nameBytes, modelBytes;
    uint16_t flags;
    std::string answers, additional;
  };
  const std::vector<row> rows = {
      {"it fits", 7, 13, 0x8400, "SRV/1/10 TXT/1/10", "A/1/10 A/1/10"},
      {"only the addresses do not fit: left out, not truncated", 400, 80, 0x8400, "SRV/1/10 TXT/1/10", ""},
      {"the TXT does not fit: truncated", 400, 300, 0x8600, "SRV/1/10", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Longer names and models grow the TXT record; the device ID and port stay as kitchen's.
    make({eth0}, {std::string(r.nameBytes, 'n'), std::string(r.modelBytes, 'm'), kitchen.deviceID, kitchen.port});
    servedAdapters = 1;
    announced();
    const dnsMessage q = query({{kitchenName, typeANY, IN}}, {}, 0x4242);
    adv->receive(packetOf(q, onEth0, legacyPort));
    const auto sent = transport->waitFor(transport->count()).back();
    const dnsMessage m = decode(sent.packet);
    // 0x8600 is 0x8400 with the truncation bit.
    EXPECT_LE(sent.packet.size(), 512u);
    EXPECT_EQ(m.id, 0x4242);
    EXPECT_EQ(m.flags, r.flags);
    EXPECT_EQ(m.questions, q.questions);
    EXPECT_EQ(summary(m.answers), r.answers);
    EXPECT_EQ(summary(m.additional), r.additional);
    adv->close(false);
  }
}

TEST_F(AdvertisementTest, IgnoresQueriesWhileProbingAndItsOwnPackets) {
  make({eth0});
  servedAdapters = 1;
  startRegistering();
  time.release(0ns);
  const bytes probe = transport->waitFor(1)[0].packet;
  // While probing, neither multicast nor legacy queries are answered.
  adv->receive(packetOf(query({{kitchenName, typeANY, IN}}), onEth0, 5353));
  adv->receive(packetOf(query({{kitchenName, typeANY, IN}}), onEth0, legacyPort));
  EXPECT_EQ(transport->count(), 1u);
  for (int i = 0; i < 3; ++i) time.release(250ms);
  ASSERT_TRUE(finishRegistering());
  time.advance(2s);
  const size_t count = transport->count();

  // Our probe, come back within 5 s, is no rival's probe query; a rival's
  // would be answered at once.
  adv->receive(mdnsPacket{probe, {onEth0, 5353}, false});
  // Five bytes are shorter than a DNS header; the packet is dropped without a reply.
  adv->receive(mdnsPacket{bytes{0, 0, 0, 0, 0}, {onEth0, 5353}, false});
  EXPECT_EQ(transport->count(), count);
  // The probe was sent with the clock unmoved, so after 2 s and 4 s it is 6 s old, beyond the
  // five-second memory. It now reads as a rival's probe and is answered.
  time.advance(4s);
  adv->receive(mdnsPacket{probe, {onEth0, 5353}, false});
  EXPECT_EQ(transport->waitFor(count + 1).size(), count + 1);
}

TEST_F(AdvertisementTest, ADelayedAnswerDiesWithTheAdvertisement) {
  make({eth0});
  servedAdapters = 1;
  announced();
  // The delayed PTR answer sleeps 20 ms plus 99 ms; close(false) must stop that sleep and send
  // nothing.
  time.random = 99ms;
  const size_t count = transport->count();
  adv->receive(packetOf(query({{typeName, typePTR, IN}}), onEth0, 5353));
  time.waitSleeping(119ms);
  adv->close(false);
  EXPECT_EQ(transport->count(), count);
  EXPECT_FALSE(time.sleepingFor(119ms));
}

TEST(MessageLimits, SplitAndTruncatedMessagesKeepToTheirLimit) {
  // An adapter with many addresses, and a TXT record too large for a
  // datagram of a 1,500-byte link on its own.
  constexpr size_t link = 1500 - 28;
  const dnsRecord bigTXT{instanceOf("Kitchen"), typeTXT, 0x8001, 4500, bytes(2000, 'x')};
  dnsMessage m;
  m.flags = 0x8400;
  // The TXT is added after the A record at i == 150, so it sits at index 151.
  for (int i = 0; i < 300; ++i) {
    m.answers.push_back({hostName, typeA, 0x8001, 120, {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}});
    if (i == 150) m.answers.push_back(bigTXT);
  }
  m.additional.push_back({hostName, typeNSEC, 0x8001, 120, bytes(20, 1)});
  std::vector<dnsRecord> answers;
  size_t oversized = 0;
  // Parts stay within link, except that a record too large on its own gets a part of its own up to
  // the second limit.
  const std::vector<bytes> parts = splitToFit(m, link, mdnsMaxPayload);
  ASSERT_GT(parts.size(), 2u);
  for (const bytes& part : parts) {
    const dnsMessage d = decode(part);
    EXPECT_EQ(d.flags, 0x8400);
    if (part.size() > link) {
      // Only the record that is larger alone goes in a larger datagram.
      EXPECT_EQ(d.answers, std::vector<dnsRecord>{bigTXT});
      ++oversized;
    }
    answers.insert(answers.end(), d.answers.begin(), d.answers.end());
  }
  EXPECT_EQ(oversized, 1u);
  // Each answer once, in order; the additional record behind the last.
  EXPECT_EQ(answers, m.answers);
  EXPECT_EQ(decode(parts.back()).additional, m.additional);
  // Names are compressed: 301 addresses and the TXT fit in few datagrams.
  EXPECT_LE(parts.size(), 6u);
  // A record larger than any datagram is left out.
  dnsMessage huge = m;
  // Index 151 is bigTXT. With mdnsMaxPayload bytes of rdata it cannot fit any datagram once the
  // header and name are added.
  huge.answers[151].rdata.assign(mdnsMaxPayload, 'x');
  answers.clear();
  for (const bytes& part : splitToFit(huge, link, mdnsMaxPayload)) {
    const dnsMessage d = decode(part);
    EXPECT_LE(part.size(), link);
    answers.insert(answers.end(), d.answers.begin(), d.answers.end());
  }
  huge.answers.erase(huge.answers.begin() + 151);
  EXPECT_EQ(answers, huge.answers);
  // What fits stays one message; an additional record that fits nowhere is
  // left out.
  EXPECT_EQ(splitToFit(m, 100000, 100000), std::vector<bytes>{packCompressed(m)});
  dnsMessage tight = m;
  tight.answers.resize(2);
  tight.additional = {};
  // The size of exactly two answers with no additional record, used as the limit so the NSEC fits
  // nowhere.
  const size_t twoAnswers = packCompressed(tight).size();
  tight.additional = m.additional;
  EXPECT_TRUE(decode(splitToFit(tight, twoAnswers, twoAnswers).at(0)).additional.empty());

  struct row {
    const char* what;
    size_t limit;
    size_t questions, answers, additional;
    bool truncated;
  };
  dnsMessage legacy = m;
  legacy.answers.resize(3);
  legacy.questions = {{hostName, typeA, IN}, {hostName, typeAAAA, IN}};
  auto sizeWith = [&](size_t questions, size_t answers) {
    dnsMessage part = legacy;
    part.questions.resize(questions);
    part.answers.resize(answers);
    part.additional.clear();
    return packCompressed(part).size();
  };
  const size_t all = packCompressed(legacy).size();
  // all - 1 drops only the additional record, without TC. sizeWith(2, 2) has no room for the third
  // answer, so TC is set. sizeWith(1, 0) fits just one question.
  const std::vector<row> rows = {
      {"everything fits", all, 2, 3, 1, false},
      {"the additional record is left out alone", all - 1, 2, 3, 0, false},
      {"an answer is left out", sizeWith(2, 2), 2, 2, 0, true},
      {"a question is left out", sizeWith(1, 0), 1, 0, 0, true},
  };
  for (const row& r : rows) {
    const bytes packed = truncateToFit(legacy, r.limit);
    const dnsMessage t = decode(packed);
    EXPECT_LE(packed.size(), r.limit) << r.what;
    EXPECT_EQ(t.questions.size(), r.questions) << r.what;
    EXPECT_EQ(t.answers.size(), r.answers) << r.what;
    EXPECT_EQ(t.additional.size(), r.additional) << r.what;
    EXPECT_EQ((t.flags & flagTruncated) != 0, r.truncated) << r.what;
  }
}

TEST(SentPackets, ForgetEachPacketFiveSecondsAfterItsLastSending) {
  sentPackets s;
  const auto t0 = base::clock::time_point() + 1000h;
  const packetDigestBytes a = packetDigest(bytes{1}), b = packetDigest(bytes{2}), c = packetDigest(bytes{3});
  s.add(a, t0);
  s.add(b, t0 + 1s);
  s.add(a, t0 + 3s);
  // b, sent at 1 s, is remembered until just before 6 s.
  EXPECT_TRUE(s.recent(b, t0 + 5999ms));
  EXPECT_FALSE(s.recent(b, t0 + 6s));
  // The first sending of a has expired, its second has not.
  s.add(c, t0 + 7s);
  // a, re-sent at 3 s, lasts until 8 s. Adding c at 7 s prunes b, so two entries remain.
  EXPECT_TRUE(s.recent(a, t0 + 7999ms));
  EXPECT_FALSE(s.recent(b, t0 + 7s));
  EXPECT_EQ(s.size(), 2u);
  s.add(c, t0 + 9s);
  // At 9 s, a has expired, leaving only c, which was refreshed.
  EXPECT_FALSE(s.recent(a, t0 + 9s));
  EXPECT_EQ(s.size(), 1u);
}

TEST(AdvertisementTiming, RandomDurationsStayBelowTheirBound) {
  // Over 1000 draws, every value lies in [0, 100 ms), and a zero bound gives zero.
  const mdnsTiming t = realTiming();
  for (int i = 0; i < 1000; ++i) {
    const auto d = t.uniform(100ms);
    ASSERT_GE(d, 0ns);
    ASSERT_LT(d, 100ms);
  }
  EXPECT_EQ(t.uniform(0ns), 0ns);
}

TEST(AdvertisementRecords, LabelsStayWithinTheirLimits) {
  manualTime time;
  auto transport = std::make_shared<fakeTransport>();
  const std::string longID = "lorvantine-" + std::string(51, 'a') + "\xc3\xa9";  // é at bytes 63-64
  const std::string longName(300, 'n');
  // An empty label makes the instance name fall back to the host label.
  mdnsAdvertisement adv({longName, "m", longID, 1}, "", time.timing());
  // The prefix is 11 bytes, and 51 more make 62. A 63-byte cut would split the two-byte é, so the
  // label stops at 62 bytes.
  ASSERT_EQ(adv.host().labels[0], longID.substr(0, 63 - 1));
  EXPECT_EQ(adv.instanceName(), adv.host().labels[0]);
  adv.start(transport, {eth0});
  auto ctx = base::Context::withCancel(base::Context::background());
  // This thread ends the first random wait, lets the first probe go and then cancels, so announce
  // returns a failure.
  std::jthread t([&] {
    time.release(0ns);
    transport->waitFor(1);
    ctx->cancel();
  });
  EXPECT_FALSE(adv.announce(ctx));
  t.join();
  const dnsMessage probe = decode(transport->all().at(0).packet);
  // Authority holds the SRV and then the TXT, as in the probe.
  const bytes& txt = probe.authority.at(1).rdata;
  // id, then the name cut to 255 bytes.
  const size_t nameAt = 1 + txt[0];
  // The name string's length byte is 255, the most a single byte can hold.
  EXPECT_EQ(txt[nameAt], 255);
  EXPECT_EQ(std::string(txt.begin() + static_cast<long>(nameAt) + 1, txt.begin() + static_cast<long>(nameAt) + 6),
            "name=");
  adv.close(false);
}

}  // namespace
}  // namespace discovery
