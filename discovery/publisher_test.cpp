#include "discovery/publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "discovery/instance_name.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

ipv4Net net(ipv4Address a, ipv4Address mask = {255, 255, 255, 0}) {
  return ipv4Net{a, mask};
}

TEST(AdapterChoice, ServesWhatControllersCanReach) {
  const mdnsAdapter eth0{"eth0", 2, {net({192, 168, 1, 5})}};
  const mdnsAdapter docker0{"docker0", 3, {net({172, 17, 0, 1}, {255, 255, 0, 0})}};
  const mdnsAdapter linkLocal{"wlan0", 4, {net({169, 254, 3, 4}, {255, 255, 0, 0})}};
  const mdnsAdapter loopbackNet{"eth1", 5, {net({127, 0, 0, 2}, {255, 0, 0, 0})}};
  const mdnsAdapter noNet{"eth2", 6, {}};
  const mdnsAdapter mixed{"eth3", 7, {net({169, 254, 9, 9}, {255, 255, 0, 0}), net({10, 0, 0, 7})}};
  const mdnsAdapter bridge{"br-1a2b", 8, {net({172, 18, 0, 1})}};
  const mdnsAdapter notAPrefix{"Docker0", 9, {net({10, 1, 0, 1})}};

  struct row {
    const char* what;
    std::vector<mdnsAdapter> in;
    std::vector<mdnsAdapter> want;
  };
  const std::vector<row> rows = {
      {"a virtual adapter gives way to a real one", {docker0, eth0}, {eth0}},
      {"a virtual adapter alone is served", {docker0}, {docker0}},
      {"only virtual adapters are all served, in order", {bridge, docker0}, {bridge, docker0}},
      {"link-local, loopback networks and no network are not served", {linkLocal, loopbackNet, noNet}, {}},
      {"a link-local network is dropped beside a routable one", {mixed}, {{"eth3", 7, {net({10, 0, 0, 7})}}}},
      {"unreachable adapters do not count as real ones", {linkLocal, docker0}, {docker0}},
      {"prefixes count with their letter case", {docker0, notAPrefix}, {notAPrefix}},
  };
  for (const auto& r : rows) EXPECT_EQ(reachableAdapters(r.in), r.want) << r.what;
}

TEST(AdapterChoice, KeyAndAddressesAreSortedAsText) {
  const mdnsAdapter eth0{"eth0", 2, {net({192, 168, 1, 5}), net({10, 0, 0, 7})}};
  const mdnsAdapter wlan0{"wlan0", 3, {net({10, 0, 0, 7}), net({9, 9, 9, 9})}};
  EXPECT_EQ(adaptersKey({eth0}), "eth0#2=10.0.0.7,192.168.1.5");
  EXPECT_EQ(adaptersKey({wlan0, eth0}), "eth0#2=10.0.0.7,192.168.1.5;wlan0#3=10.0.0.7,9.9.9.9");
  EXPECT_EQ(adaptersKey({}), "");
  EXPECT_EQ(adapterAddresses({wlan0, eth0}), (std::vector<std::string>{"10.0.0.7", "192.168.1.5", "9.9.9.9"}));
  // Another index is another adapter, even under the same name.
  EXPECT_NE(adaptersKey({eth0}), adaptersKey({{"eth0", 4, eth0.nets}}));
}

TEST(InstanceLabels, FromTheNameAndAfterEachLoss) {
  const std::string seventy(70, 'k');
  const std::string twoByteAt63 = std::string(62, 'a') + "\xc3\xa9";              // 64 bytes, é at bytes 63-64
  const std::string threeByteAt62 = std::string(61, 'a') + "\xe2\x82\xac" + "b";  // € at bytes 62-64
  // 63-byte labels whose number gains a digit: the stem gives way, at a
  // character boundary, so that the label stays within 63 bytes.
  const std::string nines = std::string(55, 'n') + "-9999999";
  const std::string euroNines = std::string(52, 'e') + "\xe2\x82\xac" + "-9999999";  // € at bytes 53-55
  struct row {
    std::string name, current, first, next;
  };
  const std::vector<row> rows = {
      {"Kitchen", "Kitchen", "Kitchen", "Kitchen-2"},
      {"Kitchen", "Kitchen-2", "Kitchen", "Kitchen-3"},
      {"Kitchen", "Kitchen-x", "Kitchen", "Kitchen-2"},
      {"Room-5", "Room-5", "Room-5", "Room-5-2"},
      {"Living.Room", "Living-Room", "Living-Room", "Living-Room-2"},
      {seventy, std::string(63, 'k'), std::string(63, 'k'), std::string(55, 'k') + "-2"},
      {seventy, std::string(55, 'k') + "-9", std::string(63, 'k'), std::string(55, 'k') + "-10"},
      {twoByteAt63, twoByteAt63.substr(0, 62), std::string(62, 'a'), std::string(55, 'a') + "-2"},
      {threeByteAt62, "x", std::string(61, 'a'), std::string(55, 'a') + "-2"},
      {nines, nines, nines, std::string(54, 'n') + "-10000000"},
      {nines, std::string(54, 'n') + "-10000000", nines, std::string(54, 'n') + "-10000001"},
      {euroNines, euroNines, euroNines, std::string(52, 'e') + "-10000000"},
      {"Hall", "Hall-" + std::string(58, '9'), "Hall", "Hall-2"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(firstInstanceLabel({r.name, "m", "lorvantine-1", 1}), r.first) << r.name;
    EXPECT_EQ(nextInstanceName(r.current, r.name), r.next) << r.name << " after " << r.current;
    EXPECT_LE(r.next.size(), maxLabelBytes);
  }
  // No label can be empty: an unnamed speaker takes its device identifier's.
  EXPECT_EQ(firstInstanceLabel({"", "m", "lorvantine-abc", 1}), "lorvantine-abc");
  EXPECT_EQ(firstInstanceLabel({"", "m", std::string(70, 'd'), 1}), std::string(63, 'd'));
}

// A stand-in for one registration that records what the publisher asked.
struct fakeRegistration : registration {
  std::mutex mu;
  std::string instance;
  std::vector<mdnsAdapter> adapters;
  bool started = false, lost = false, closed = false, goodbye = false;
  // Probing gives this label (a conflict during probing numbers it).
  std::string probedAs;
  // announce waits for the context when set.
  bool blockInProbing = false;

  void start(std::shared_ptr<mdnsTransport>, std::vector<mdnsAdapter> a) override {
    std::lock_guard l(mu);
    started = true;
    adapters = std::move(a);
  }
  base::Status announce(const base::ContextPtr& ctx) override {
    if (blockInProbing) {
      ctx->wait();
      return base::fail(ctx->err());
    }
    std::lock_guard l(mu);
    if (!probedAs.empty()) instance = probedAs;
    return {};
  }
  std::string instanceName() override {
    std::lock_guard l(mu);
    return instance;
  }
  bool lostName() override {
    std::lock_guard l(mu);
    return lost;
  }
  void close(bool bye) override {
    std::lock_guard l(mu);
    if (!closed) goodbye = bye;
    closed = true;
  }
  void receive(mdnsPacket) override {}
};

struct nullTransport : mdnsTransport {
  base::Status Close() override { return {}; }
  base::Status Send(int, std::span<const uint8_t>, const std::optional<udpAddress>&,
                    const std::optional<ipv4Address>&) override {
    return {};
  }
  size_t maxPayload(int) override { return mdnsMaxPayload; }
};

// The publisher over a settable adapter list, an opener that serves every
// adapter but those named in `unusable`, and fake registrations.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogSinkForTest([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  void TearDown() override { base::setLogSinkForTest({}); }

  std::unique_ptr<servicePublisher> make(std::string name = "Kitchen") {
    servicePublisher::parts p;
    p.list = [this] {
      std::lock_guard l(mu_);
      return machine_;
    };
    p.open = [this](const std::vector<mdnsAdapter>& adapters, packetCallback) -> base::Result<openedTransport> {
      std::lock_guard l(mu_);
      if (!openError_.empty()) return base::fail(openError_);
      openedTransport out{std::make_shared<nullTransport>(), {}};
      for (const auto& a : adapters) {
        if (a.name != unusable_) out.adapters.push_back(a);
      }
      return out;
    };
    p.make = [this](const speakerService&, const std::string& instance) {
      auto r = std::make_shared<fakeRegistration>();
      r->instance = instance;
      std::lock_guard l(mu_);
      r->probedAs = probeResult_;
      r->blockInProbing = blockInProbing_;
      made_.push_back(r);
      cv_.notify_all();
      return r;
    };
    return std::make_unique<servicePublisher>(speakerService{name, "Sondrelle", "lorvantine-abc", 12345}, p);
  }

  void setMachine(std::vector<mdnsAdapter> m) {
    std::lock_guard l(mu_);
    machine_ = std::move(m);
  }
  std::vector<std::string> takeLines() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }
  bool waitForLine(const std::string& prefix) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<mdnsAdapter> machine_;
  std::string unusable_, openError_, probeResult_;
  bool blockInProbing_ = false;
  std::vector<std::shared_ptr<fakeRegistration>> made_;
  const base::ContextPtr ctx_ = base::Context::background();
};

const mdnsAdapter eth0{"eth0", 2, {{{192, 168, 1, 5}, {255, 255, 255, 0}}}};
const mdnsAdapter wlan0{"wlan0", 3, {{{10, 0, 0, 7}, {255, 255, 255, 0}}}};

TEST_F(PublisherTest, FollowsTheAdaptersWithItsLines) {
  auto pub = make();
  // Nothing to serve: the waiting line once, however long it lasts.
  ASSERT_TRUE(pub->refresh(ctx_));
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"Waiting for a network address before advertising the speaker."});
  EXPECT_TRUE(made_.empty());

  setMachine({wlan0, eth0});
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"Advertising on 10.0.0.7, 192.168.1.5"});
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0]->instance, "Kitchen");
  EXPECT_EQ(made_[0]->adapters, (std::vector<mdnsAdapter>{wlan0, eth0}));

  // Same adapters: nothing happens.
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(made_.size(), 1u);

  // A second address: goodbyes for the old registration, a new one.
  mdnsAdapter eth0b = eth0;
  eth0b.nets.push_back({{192, 168, 2, 5}, {255, 255, 255, 0}});
  setMachine({wlan0, eth0b});
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"Network addresses changed; refreshing speaker discovery.",
                                                   "Advertising on 10.0.0.7, 192.168.1.5, 192.168.2.5"}));
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_TRUE(made_[0]->closed && made_[0]->goodbye);
  EXPECT_FALSE(made_[1]->closed);

  // The network goes away: goodbyes, then waiting (reported again, since a
  // registration succeeded in between).
  setMachine({});
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"Network addresses changed; refreshing speaker discovery.",
                                                   "Waiting for a network address before advertising the speaker."}));
  EXPECT_TRUE(made_[1]->closed && made_[1]->goodbye);
}

TEST_F(PublisherTest, AdvertisesOnTheUsableAdaptersAndKeepsTheKeyOfAllChosen) {
  unusable_ = "eth0";
  setMachine({wlan0, eth0});
  auto pub = make();
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"Advertising on 10.0.0.7"});
  // The adapter that could not be opened is not retried until the key changes.
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(made_.size(), 1u);
}

TEST_F(PublisherTest, ALostNameTakesTheNextNumberAndKeepsIt) {
  setMachine({eth0});
  auto pub = make();
  probeResult_ = "Kitchen-2";  // a conflict while probing
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(pub->instance(), "Kitchen-2");
  probeResult_.clear();

  made_[0]->lost = true;
  takeLines();
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"Another speaker answered to this name; choosing a new one.",
                                                   "Advertising on 192.168.1.5"}));
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[1]->instance, "Kitchen-3");
  // Without goodbyes: they would withdraw the name the other device now owns.
  EXPECT_TRUE(made_[0]->closed);
  EXPECT_FALSE(made_[0]->goodbye);

  // A later change of the network keeps the numbered label.
  setMachine({wlan0});
  ASSERT_TRUE(pub->refresh(ctx_));
  EXPECT_EQ(made_.back()->instance, "Kitchen-3");
}

TEST_F(PublisherTest, MaintenanceRetriesAFailedOpenAndSaysGoodbyeAtTheEnd) {
  setMachine({eth0});
  openError_ = "eth0: setsockopt: no such device\nno adapter can carry discovery";
  auto pub = make();
  auto ctx = base::Context::withCancel(ctx_);
  std::jthread task([&] { pub->maintain(ctx); });
  ASSERT_TRUE(waitForLine("Speaker discovery is retrying: "));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"Speaker discovery is retrying: eth0: setsockopt: no such "
                                                  "device\nno adapter can carry discovery"});
  {
    std::lock_guard l(mu_);
    openError_.clear();
  }
  // The next check, one interval later, advertises.
  ASSERT_TRUE(waitForLine("Advertising on "));
  ctx->cancel();
  task.join();
  // The registration whose transport could not be opened never started.
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_FALSE(made_[0]->started);
  EXPECT_TRUE(made_[1]->closed && made_[1]->goodbye);
}

TEST_F(PublisherTest, StoppingWhileProbingSendsNoGoodbyeAndNoRetryLine) {
  setMachine({eth0});
  blockInProbing_ = true;
  auto pub = make();
  auto ctx = base::Context::withCancel(ctx_);
  std::jthread task([&] { pub->maintain(ctx); });
  {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return !made_.empty(); }));
  }
  ctx->cancel();
  task.join();
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_TRUE(made_[0]->closed);
  EXPECT_FALSE(made_[0]->goodbye);
  EXPECT_TRUE(takeLines().empty());
}

}  // namespace
}  // namespace discovery
