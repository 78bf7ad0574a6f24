#include "app/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace app {
namespace {

using namespace std::chrono_literals;

base::fileDescriptor dialLoopback(int port) {
  base::fileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// True when the peer closed the connection within a few seconds.
bool seesEndOfFile(const base::fileDescriptor& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Listener, PortErrors) {
  auto first = listenTCP(0);
  ASSERT_TRUE(first) << first.error().text();
  auto port = boundPort(*first);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);

  auto taken = listenTCP(*port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "listen tcp 0.0.0.0:" + std::to_string(*port) + ": bind: address already in use");

  for (int64_t bad : {int64_t{-1}, int64_t{65536}, int64_t{65536} + 12345}) {
    SCOPED_TRACE(bad);
    auto r = listenTCP(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("invalid port"), std::string::npos) << r.error().text();
  }
}

TEST(Listener, RebindsAtOnceAfterAServedConnection) {
  int port;
  {
    auto l = listenTCP(0);
    ASSERT_TRUE(l);
    port = *boundPort(*l);
    auto client = dialLoopback(port);
    ASSERT_TRUE(client);
    // The service side closes first, so its end of the connection waits in
    // TIME_WAIT on the port.
    base::fileDescriptor served(::accept(l->get(), nullptr, nullptr));
    ASSERT_TRUE(served);
    served.reset();
    ASSERT_TRUE(seesEndOfFile(client));
  }
  auto again = listenTCP(port);
  EXPECT_TRUE(again) << again.error().text();
}

struct servedConnection {
  int keepAlive, idle, interval, probes, userTimeout, noDelay;
};

// The accept loop on a loopback listener, with a handler that records each
// connection's options and keeps it until the client hangs up.
class AcceptLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = listenTCP(0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    port_ = *boundPort(listener_);
    ctx_ = base::Context::withCancel(base::Context::background());
    loop_ = std::jthread([this] {
      serve(
          ctx_, listener_, [this](base::fileDescriptor c) { handle(std::move(c)); }, tasks_);
      returned_.fire();
    });
  }
  void TearDown() override {
    ctx_->cancel();
    listener_.shutdown();
    loop_.join();
    tasks_.joinAll();
  }

  void handle(base::fileDescriptor c) {
    int fd = c.get();
    {
      std::lock_guard lock(mu_);
      served_.push_back({intOption(fd, SOL_SOCKET, SO_KEEPALIVE), intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                         intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), intOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
                         intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), intOption(fd, IPPROTO_TCP, TCP_NODELAY)});
    }
    cv_.notify_all();
    char buf[16];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  size_t servedCount() {
    std::lock_guard lock(mu_);
    return served_.size();
  }
  bool waitServed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return served_.size() >= n; });
  }
  bool waitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return ended_ >= n; });
  }

  base::fileDescriptor listener_;
  int port_ = 0;
  base::ContextPtr ctx_;
  base::taskGroup tasks_;
  std::jthread loop_;
  base::Event returned_;
  std::mutex mu_;
  std::vector<servedConnection> served_;
  std::condition_variable cv_;
  int ended_ = 0;
};

TEST_F(AcceptLoop, EachConnectionGetsKeepAliveAndATaskOfItsOwn) {
  std::vector<base::fileDescriptor> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(dialLoopback(port_));
    ASSERT_TRUE(clients.back());
  }
  // All three are held at once: no connection waits for another.
  ASSERT_TRUE(waitServed(3));
  {
    std::lock_guard lock(mu_);
    for (const auto& s : served_) {
      EXPECT_EQ(s.keepAlive, 1);
      EXPECT_EQ(s.idle, 15);
      EXPECT_EQ(s.interval, 5);
      EXPECT_EQ(s.probes, 3);
      EXPECT_EQ(s.userTimeout, 30000) << "sent data unacknowledged for keep-alive's 30 s ends it too";
      EXPECT_NE(s.noDelay, 0);
    }
  }
  clients.clear();
  EXPECT_TRUE(waitEnded(3));

  // Finished tasks are reaped as new ones start; the loop keeps serving.
  for (int i = 0; i < 20; ++i) {
    auto c = dialLoopback(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitServed(4 + i));
  }
}

TEST_F(AcceptLoop, FailedAcceptIsRetried) {
  // Out of descriptors: the accept fails until the limit is raised again,
  // and the waiting connection is served then. (CTest runs every test in a
  // process of its own, so the lowered limit touches nothing else.)
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread opens and closes descriptors, so the limit leaves room";
#endif
  base::fileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Descriptors that the runtime closed meanwhile would leave room below the
  // limit: take every one that is left.
  std::vector<base::fileDescriptor> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.emplace_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  base::sleepFor(500ms);
  size_t servedWhileOut = servedCount();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  filler.clear();
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(servedWhileOut, 0u);
  EXPECT_TRUE(waitServed(1));
  EXPECT_FALSE(returned_.fired());
}

TEST_F(AcceptLoop, ShutdownWakesTheBlockedAccept) {
  EXPECT_FALSE(returned_.waitFor(50ms));
  listener_.shutdown();
  EXPECT_TRUE(returned_.waitFor(5s));
}

TEST_F(AcceptLoop, ConnectionWhileClosingIsClosedAtOnce) {
  ctx_->cancel();
  auto late = dialLoopback(port_);
  ASSERT_TRUE(late);
  EXPECT_TRUE(seesEndOfFile(late));
  EXPECT_EQ(servedCount(), 0u);
}

// Whichever of the signal and the supervisor's end came first decides the
// service's result, also when the other follows before the wait looks.
TEST(ServiceEnd, TheFirstOfSignalAndSupervisorDecides) {
  const base::Error gaveUp = base::Error::New("the audio output keeps failing");
  struct endCase {
    const char* name;
    bool supervisorFirst;  // else the signal comes first
    bool supervisorLate;   // the supervisor's value comes only after the wait began
    bool failed;           // the result is the supervisor's error
  };
  for (const endCase& c : {endCase{"supervisor, then signal", true, false, true},
                           endCase{"signal, then the supervisor's cancellation", false, false, false},
                           endCase{"signal; the supervisor ends while the service waits", false, true, false}}) {
    SCOPED_TRACE(c.name);
    auto signalCtx = base::Context::withCancel(base::Context::background());
    auto serviceCtx = base::Context::withCancel(signalCtx);
    base::Mailbox<supervisorEnd> ended;
    std::jthread late;
    if (c.supervisorFirst) {
      ended.tryPut({gaveUp, false});
      signalCtx->cancel();
    } else {
      signalCtx->cancel();
      if (c.supervisorLate) {
        late = std::jthread([&] {
          serviceCtx->wait();
          ended.tryPut({serviceCtx->err(), true});
        });
      } else {
        ended.tryPut({serviceCtx->err(), true});
      }
    }
    base::Status result = awaitServiceEnd(signalCtx, serviceCtx, ended);
    EXPECT_TRUE(serviceCtx->done());
    if (late.joinable()) late.join();
    EXPECT_FALSE(ended.tryTake()) << "the supervisor's value was left behind";
    if (c.failed) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(gaveUp)) << result.error().text();
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
  }
}

}  // namespace
}  // namespace app
