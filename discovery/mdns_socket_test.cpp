// The transport's closing under load, in a network namespace of the test's
// own (only its loopback adapter), so that port 5353 is nobody else's.
#include "discovery/mdns_socket.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/sync.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// Enters a fresh network namespace on this thread (the transport's tasks,
// started from it, inherit it) and brings its loopback adapter up with
// multicast. False when the machine does not allow it.
bool privateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

const mdnsAdapter loopback{"lo", 1, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateNetwork()) GTEST_SKIP() << "no network namespace of its own (needs root)";
  }
};

TEST_F(TransportTest, NoCallbackStartsOnceCloseHasReturned) {
  std::atomic<bool> closeReturned{false};
  std::atomic<int> afterClose{0}, received{0};
  base::Event flowing;
  auto opened = openUDPTransport({loopback}, [&](mdnsPacket p) {
    if (closeReturned) ++afterClose;
    if (p.data.size() == 3 && ++received == 20) flowing.fire();
    std::this_thread::sleep_for(1ms);  // a callback still running while Close begins
  });
  ASSERT_TRUE(opened) << opened.error().text();
  auto transport = opened->transport;

  const std::vector<uint8_t> packet = {1, 2, 3};
  ASSERT_TRUE(transport->Send(0, packet, std::nullopt, std::nullopt));
  // Senders on several tasks, to the group and to the adapter itself, while
  // the transport closes under them.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i](std::stop_token stop) {
      const std::optional<udpAddress> to =
          i % 2 ? std::optional<udpAddress>(udpAddress{{127, 0, 0, 1}, mdnsPort}) : std::nullopt;
      while (!stop.stop_requested()) static_cast<void>(transport->Send(0, packet, to, std::nullopt));
    });
  }
  ASSERT_TRUE(flowing.waitFor(10s));
  ASSERT_TRUE(transport->Close());
  closeReturned = true;
  senders.clear();
  EXPECT_EQ(afterClose.load(), 0);
  EXPECT_TRUE(transport->Close());
  auto late = transport->Send(0, packet, std::nullopt, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "use of closed network connection");
  EXPECT_TRUE(transport->Send(1, packet, std::nullopt, std::nullopt).error().Is(errUnknownAdapter()));
}

TEST_F(TransportTest, ACallbackMayCloseItsOwnTransport) {
  std::shared_ptr<mdnsTransport> transport;
  base::Event closedFromCallback;
  std::mutex mu;
  auto opened = openUDPTransport({loopback}, [&](mdnsPacket) {
    std::shared_ptr<mdnsTransport> t;
    {
      std::lock_guard l(mu);
      t = transport;
    }
    if (t && !closedFromCallback.fired()) {
      ASSERT_TRUE(t->Close());
      closedFromCallback.fire();
    }
  });
  ASSERT_TRUE(opened) << opened.error().text();
  {
    std::lock_guard l(mu);
    transport = opened->transport;
  }
  ASSERT_TRUE(transport->Send(0, std::vector<uint8_t>{7}, std::nullopt, std::nullopt));
  ASSERT_TRUE(closedFromCallback.waitFor(10s));
  EXPECT_FALSE(transport->Send(0, std::vector<uint8_t>{7}, std::nullopt, std::nullopt));
  // The last owner may let go while the task that closed it still returns.
  opened->transport.reset();
  std::lock_guard l(mu);
  transport.reset();
}

}  // namespace
}  // namespace discovery
