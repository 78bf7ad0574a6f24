#include "receiver/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/test_support.h"

namespace receiver {
namespace {

using access = receiverTestAccess;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- lineReader ----------------------------------------------------------------

// Serves scripted chunks, then the end of the stream.
lineReader::readFn scripted(std::deque<std::string>& chunks) {
  return [&chunks](std::byte* into, size_t room) -> base::Result<size_t> {
    if (chunks.empty()) return size_t{0};
    std::string& c = chunks.front();
    const size_t n = std::min(room, c.size());
    std::memcpy(into, c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return n;
  };
}

std::vector<std::string> readAll(lineReader& r, std::string* err = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto line = r.next();
    if (!line) {
      if (err) *err = line.error().text();
      return out;
    }
    if (!*line) return out;
    out.emplace_back(**line);
  }
}

TEST(LineReader, Framing) {
  struct testCase {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> want;
  };
  const testCase cases[] = {
      {"two lines in one read", {"a\nb\n"}, {"a", "b"}},
      {"split across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"CR before LF dropped", {"a\r\nb\r", "\n"}, {"a", "b"}},
      {"only one CR dropped, and only at the end", {"a\r\r\nb\rc\n"}, {"a\r", "b\rc"}},
      {"last line without LF", {"a\nlast"}, {"a", "last"}},
      {"last line without LF drops its CR", {"a\r"}, {"a"}},
      {"empty lines are lines", {"\n\r\n"}, {"", ""}},
      {"nothing", {}, {}},
  };
  for (auto c : cases) {
    lineReader r(scripted(c.chunks), 64, 4);
    EXPECT_EQ(readAll(r), c.want) << c.name;
  }
}

TEST(LineReader, LimitCountsTheLineFeed) {
  const size_t limit = 1000;
  struct testCase {
    const char* name;
    std::string input;
    bool ok;
  };
  const testCase cases[] = {
      {"limit with its LF", std::string(limit - 1, 'x') + "\n", true},
      {"one byte more", std::string(limit, 'x') + "\n", false},
      {"CR counts", std::string(limit - 1, 'x') + "\r\n", false},
      {"longest last line without LF", std::string(limit - 1, 'x'), true},
      {"too long without LF", std::string(limit, 'x'), false},
  };
  for (const auto& c : cases) {
    std::deque<std::string> chunks;
    for (size_t i = 0; i < c.input.size(); i += 300) chunks.push_back(c.input.substr(i, 300));
    if (c.input.back() == '\n') chunks.push_back("after\n");
    lineReader r(scripted(chunks), limit, 16);
    std::string err;
    auto lines = readAll(r, &err);
    if (c.ok) {
      ASSERT_GE(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].size(), limit - 1) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(err, "the line is longer than 1000 bytes") << c.name;
    }
  }
}

// ---- client queue --------------------------------------------------------------

payloadPtr line(size_t n, char fill = 'x') {
  return std::make_shared<const std::string>(n, fill);
}

TEST(ClientQueue, ProgressReplacesOnlyAtTheTailAndTheBoundHolds) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::fileDescriptor a(sv[0]), b(sv[1]);
  client c(a.get());

  EXPECT_TRUE(c.enqueue(line(10), true));
  EXPECT_TRUE(c.enqueue(line(30), true)) << "replaces the waiting progress line";
  EXPECT_EQ(c.pendingBytes(), 30);
  EXPECT_TRUE(c.enqueue(line(100), false));
  EXPECT_TRUE(c.enqueue(line(20), true)) << "a state line is never replaced; appended behind it";
  EXPECT_EQ(c.pendingBytes(), 150);
  EXPECT_TRUE(c.enqueue(line(5), true));
  EXPECT_EQ(c.pendingBytes(), 135);

  // The bound: a line that would pass it is refused and the client stays
  // open; a replacement of the tail progress line ignores it.
  EXPECT_TRUE(c.enqueue(line(static_cast<size_t>(maxPendingBytes - 135 - 1)), false));
  EXPECT_FALSE(c.enqueue(line(2), false));
  EXPECT_TRUE(c.enqueue(line(1), true));
  EXPECT_TRUE(c.enqueue(line(1000), true));
  EXPECT_EQ(c.pendingBytes(), maxPendingBytes - 1 + 1000);
  EXPECT_FALSE(c.isClosed());

  c.close();
  EXPECT_FALSE(c.enqueue(line(1), false));
  EXPECT_EQ(c.pendingBytes(), 0);
  c.close();  // later calls do nothing
}

TEST(ClientQueue, WriterSendsInOrderAndEndsQuietlyWhenClosed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::fileDescriptor a(sv[0]), b(sv[1]);
  client c(a.get());
  std::atomic<int> errors{0};
  std::thread writer([&] { c.writeLoop([&](const base::Error&) { ++errors; }); });
  ASSERT_TRUE(c.enqueue(std::make_shared<const std::string>("one\n"), false));
  ASSERT_TRUE(c.enqueue(std::make_shared<const std::string>("two\n"), false));
  std::string got;
  char buf[16];
  while (got.size() < 8) {
    const ssize_t n = ::recv(b.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "one\ntwo\n");
  c.close();
  writer.join();
  EXPECT_EQ(errors, 0);
}

// ---- Loopback: the receiver over real TCP --------------------------------------

class controller {
 public:
  explicit controller(int port, int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line with its line feed; "" at the end of the stream; "timeout"
  // when nothing complete arrived in time.
  std::string readLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string out = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return out;
      }
      if (eof_) return "";
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "timeout";
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  void hangUp() { fd_.reset(); }
  // Ends the input, as `nc -N` does after its last line; reading goes on.
  void halfClose() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  base::fileDescriptor fd_;
  bool connected_ = false;
  std::string buf_;
  bool eof_ = false;
};

// The receiver served in-process on a loopback port, with a small accept loop
// and the broadcaster running, as the service runs them.
class loopback {
 public:
  explicit loopback(int sendBuffer = 0) : sendBuffer_(sendBuffer) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    broadcaster_ = std::thread([this] { t.receiver->runBroadcasts(ctx_); });
  }

  ~loopback() { shutDown(); }

  // In the service's order: listener, controllers, broadcaster, connections.
  void shutDown() {
    if (down_) return;
    down_ = true;
    stopping_ = true;
    listener_.shutdown();
    acceptor_.join();
    t.receiver->closeClients();
    ctx_->cancel();
    broadcaster_.join();
    t.receiver->joinTasks();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c.join();
  }

  // Waits until the receiver holds `n` controllers.
  bool waitForClients(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (access::clientCount(*t.receiver) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until `n` connections hold a place, finishing ones included.
  bool waitForConnections(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (access::connectionCount(*t.receiver) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testing::receiverWithEngine t;
  int port = 0;

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      if (sendBuffer_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
      std::lock_guard l(mu_);
      conns_.emplace_back([this, fd] { t.receiver->serve(base::fileDescriptor(fd)); });
    }
  }

  int sendBuffer_;
  base::fileDescriptor listener_;
  std::atomic<bool> stopping_{false};
  bool down_ = false;
  base::ContextPtr ctx_ = base::Context::withCancel(base::Context::background());
  std::thread acceptor_;
  std::thread broadcaster_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

constexpr const char* stateRequest = R"({"version":5,"id":1,"method":"state"})";

TEST(Loopback, RepliesInRequestOrder) {
  loopback lb;
  controller c(lb.port);
  ASSERT_TRUE(c.connected());
  c.send(R"({"version":5,"id":123456789012345678901234567890,"method":"state"})"
         "\n"
         R"({"version":5,"id":"second","method":"PLAY"})"
         "\r\n"
         R"({"version":4,"id":[3]})"
         "\n");
  EXPECT_THAT(c.readLine(),
              StartsWith(R"({"version":5,"id":123456789012345678901234567890,"sessionID":null,"capabilities")"));
  EXPECT_EQ(c.readLine(),
            R"({"version":5,"id":"second","sessionID":null,"failure":"malformed","error":"Unknown method."})"
            "\n");
  EXPECT_EQ(
      c.readLine(),
      R"({"version":5,"id":[3],"sessionID":null,"failure":"incompatible","error":"Unsupported protocol version."})"
      "\n");
  EXPECT_TRUE(lb.t.log.lines().empty());
}

// A controller that ends its input after its requests still gets every
// reply already queued, then the end of the stream; while it finishes,
// broadcasts pass it by and the others go on as before.
TEST(Loopback, RepliesOutliveTheControllersEndOfInput) {
  loopback lb;
  controller other(lb.port);
  ASSERT_TRUE(lb.waitForClients(1));
  for (const char* tail : {"\n", ""}) {
    controller c(lb.port);
    c.send(std::string(stateRequest) + "\n" + R"({"version":5,"id":2,"method":"PLAY"})" + tail);
    c.halfClose();
    EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"id":1,"sessionID":null,"capabilities")"));
    EXPECT_THAT(c.readLine(), HasSubstr(R"("error":"Unknown method.")"));
    EXPECT_EQ(c.readLine(), "");
  }
  ASSERT_TRUE(lb.waitForClients(1));
  other.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(other.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  EXPECT_TRUE(lb.t.log.lines().empty());
}

TEST(Loopback, LineLimit) {
  loopback lb;
  const std::string head = R"({"version":5,"id":1,"method":"state","pad":")";
  auto padded = [&](size_t total) { return head + std::string(total - head.size() - 3, 'x') + "\"}\n"; };

  controller atLimit(lb.port);
  atLimit.send(padded(maxLineBytes));
  EXPECT_THAT(atLimit.readLine(), StartsWith(R"({"version":5,"id":1,"sessionID":null,"capabilities")"));

  controller over(lb.port);
  over.send(padded(maxLineBytes + 1));
  EXPECT_EQ(over.readLine(), "") << "closed without a reply";
  EXPECT_TRUE(lb.t.log.waitFor("Disconnected a controller: the line is longer than 1048578 bytes"));

  // The controller at the limit is still served.
  atLimit.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(atLimit.readLine(), StartsWith(R"({"version":5,"id":1,)"));
}

TEST(Loopback, UndecodableLinesCloseWithoutReply) {
  loopback lb;
  const std::vector<std::string> bad = {
      "null", "[]", "", "\r", "{\"version\":5", "{\"a\":" + std::string(1000, '[') + "}"};
  for (const auto& b : bad) {
    controller c(lb.port);
    c.send(b + "\n" + stateRequest + "\n");
    EXPECT_EQ(c.readLine(), "") << b.substr(0, 20);
  }
  ASSERT_TRUE(lb.waitForClients(0));
  const auto lines = lb.t.log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Disconnected a controller after an invalid frame: request is not an object");
  for (const auto& l : lines) EXPECT_THAT(l, StartsWith("Disconnected a controller after an invalid frame: "));
}

TEST(Loopback, SeventeenthControllerIsRefused) {
  loopback lb;
  std::vector<std::unique_ptr<controller>> cs;
  for (size_t i = 0; i < maxClients; ++i) {
    cs.push_back(std::make_unique<controller>(lb.port));
    cs.back()->send(std::string(stateRequest) + "\n");
    ASSERT_THAT(cs.back()->readLine(), StartsWith(R"({"version":5,"id":1,)")) << i;
  }
  controller extra(lb.port);
  extra.send(std::string(stateRequest) + "\n");
  EXPECT_EQ(extra.readLine(), "") << "closed without any data";

  cs[3]->hangUp();
  ASSERT_TRUE(lb.waitForClients(maxClients - 1));
  controller late(lb.port);
  late.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(late.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  EXPECT_TRUE(lb.t.log.lines().empty()) << "hanging up and refusals print nothing";
}

// Controllers that pipelined requests and hung up keep their places while
// their last replies are written, however slowly they take them; the place
// comes back once the connection is closed.
TEST(Loopback, ControllersThatHungUpCountUntilClosed) {
  loopback lb(4096);
  // State lines of about 600 kB: far more than the sockets hold.
  std::vector<queueItem> items(1000, queueItem{R"({"duration":1,"pad":")" + std::string(600, 'p') + "\"}", 1});
  access::installSession(*lb.t.receiver, {.items = items});
  std::vector<std::unique_ptr<controller>> cs;
  for (size_t i = 0; i < maxClients; ++i) {
    cs.push_back(std::make_unique<controller>(lb.port, 4096));
    cs.back()->send(std::string(stateRequest) + "\n" + stateRequest + "\n");
    cs.back()->halfClose();
  }
  // Each takes a few kB a second, so that no write waits 5 s for progress.
  std::mutex drainMu;
  std::jthread drain([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard l(drainMu);
        char buf[4096];
        for (auto& c : cs) {
          if (c) (void)::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(lb.waitForConnections(maxClients));
  ASSERT_TRUE(lb.waitForClients(0)) << "every controller ended its input";

  controller extra(lb.port);
  extra.send(std::string(stateRequest) + "\n");
  EXPECT_TRUE(extra.readLine().empty()) << "closed without any data";

  {
    std::lock_guard l(drainMu);
    cs[5].reset();  // unread replies: the receiver's next write fails
  }
  ASSERT_TRUE(lb.waitForConnections(maxClients - 1));
  controller late(lb.port);
  late.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(late.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  drain.request_stop();
  drain.join();
  lb.shutDown();
  EXPECT_EQ(access::connectionCount(*lb.t.receiver), 0u);
}

TEST(Loopback, BroadcastsFullStateThenProgress) {
  loopback lb;
  controller c(lb.port);
  c.send(std::string(stateRequest) + "\n");
  ASSERT_THAT(c.readLine(), StartsWith(R"({"version":5,"id":1,)"));

  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"sessionID":null,"state":{)")) << "the first broadcast is full";
  lb.t.engine->setPlayback({false, 5.5, 0, false});
  lb.t.engine->fireChange();
  EXPECT_EQ(c.readLine(),
            R"({"version":5,"sessionID":null,"progress":{"sessionID":null,"currentIndex":0,"position":5.5}})"
            "\n");
  lb.t.engine->setVolume(0.25);
  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), HasSubstr(R"("volume":0.25)"));

  // An event goes out in full even with an unchanged digest and then counts
  // as the last one.
  wireMessage event;
  event.SessionID = "old";
  event.Event = "takenOver";
  event.Owner = R"({"name":"Ana"})";
  event.State = access::state(*lb.t.receiver);
  access::broadcast(*lb.t.receiver, event);
  EXPECT_THAT(c.readLine(),
              StartsWith(R"({"version":5,"sessionID":"old","event":"takenOver","owner":{"name":"Ana"},"state":{)"));
  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"sessionID":null,"progress":)"));

  // A new queue with the same contents still counts as a change; the end of
  // a session likewise.
  access::installSession(*lb.t.receiver, {});
  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"sessionID":"s1","state":{)"));
  access::setQueueJSONItems(*lb.t.receiver, {{R"({"duration":100})", 100}});
  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"sessionID":"s1","state":{)"));
  access::clearSession(*lb.t.receiver);
  lb.t.engine->fireChange();
  EXPECT_THAT(c.readLine(), StartsWith(R"({"version":5,"sessionID":null,"state":{)"));

  // A state message that cannot be encoded is reported and sends nothing.
  lb.t.engine->setPlayback({false, std::nan(""), 0, false});
  lb.t.engine->fireChange();
  EXPECT_TRUE(lb.t.log.waitFor("A state message could not be encoded: json: unsupported value: NaN"));
  EXPECT_EQ(c.readLine(300ms), "timeout");
}

TEST(Loopback, ControllerThatStopsReadingIsDroppedOthersKeepReceiving) {
  loopback lb;
  // Large state lines: a queue of about 600 kB.
  std::vector<queueItem> items(1000, queueItem{R"({"duration":1,"pad":")" + std::string(600, 'p') + "\"}", 1});
  access::installSession(*lb.t.receiver, {.items = items});

  controller reader(lb.port);
  controller stalled(lb.port, 4096);
  reader.send(std::string(stateRequest) + "\n");
  stalled.send(std::string(stateRequest) + "\n");
  ASSERT_THAT(reader.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  ASSERT_TRUE(lb.waitForClients(2));

  bool dropped = false;
  for (int i = 1; i <= 100 && !dropped; ++i) {
    lb.t.engine->setVolume(i / 1000.0);  // every line a full state line
    lb.t.engine->fireChange();
    ASSERT_THAT(reader.readLine(), StartsWith(R"({"version":5,"sessionID":"s1","state":{)")) << i;
    dropped = access::clientCount(*lb.t.receiver) == 1;
  }
  EXPECT_TRUE(dropped);
  // Dropped silently at the bound, or after 5 s without progress.
  for (const auto& l : lb.t.log.lines())
    EXPECT_THAT(l, StartsWith("Disconnected a controller that stopped receiving: "));
  lb.t.engine->setVolume(0.9);
  lb.t.engine->fireChange();
  EXPECT_THAT(reader.readLine(), HasSubstr(R"("volume":0.9)"));
}

TEST(Loopback, WriteThatMovesNothingFor5sDropsTheController) {
  loopback lb(4096);
  std::vector<queueItem> items(1000, queueItem{R"({"duration":1,"pad":")" + std::string(1000, 'p') + "\"}", 1});
  access::installSession(*lb.t.receiver, {.items = items});
  controller stalled(lb.port, 4096);
  controller reader(lb.port);
  reader.send(std::string(stateRequest) + "\n");
  ASSERT_THAT(reader.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  ASSERT_TRUE(lb.waitForClients(2));

  lb.t.engine->fireChange();  // one 1 MB line: fits the queue, not the socket
  // Generous bounds: a loaded test machine delays the deadline's start, not
  // the behaviour.
  EXPECT_THAT(reader.readLine(30s), StartsWith(R"({"version":5,"sessionID":"s1","state":{)"));
  EXPECT_TRUE(lb.t.log.waitFor("Disconnected a controller that stopped receiving: write: i/o timeout", 40s));
  EXPECT_TRUE(lb.waitForClients(1));
}

TEST(Loopback, CloseClientsEndsEveryConnectionQuietly) {
  loopback lb;
  std::vector<std::unique_ptr<controller>> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(std::make_unique<controller>(lb.port));
    cs.back()->send(std::string(stateRequest) + "\n");
    ASSERT_THAT(cs.back()->readLine(), StartsWith(R"({"version":5,"id":1,)"));
  }
  lb.t.receiver->closeClients();
  for (auto& c : cs) EXPECT_EQ(c->readLine(), "");
  EXPECT_TRUE(lb.waitForClients(0));

  controller late(lb.port);
  late.send(std::string(stateRequest) + "\n");
  EXPECT_EQ(late.readLine(), "") << "no registration after closeClients";

  lb.shutDown();  // joins every connection task
  EXPECT_TRUE(lb.t.log.lines().empty());
}

TEST(Loopback, BytesWithoutALineFeedAreNoRequestWhenThisSideCloses) {
  // One segment: by the time the reply arrives, the reader holds the rest.
  for (const bool atShutDown : {true, false}) {
    loopback lb;
    controller c(lb.port);
    c.send(std::string(stateRequest) + "\nnot a request");
    ASSERT_THAT(c.readLine(), StartsWith(R"({"version":5,"id":1,)"));
    if (atShutDown) {
      lb.t.receiver->closeClients();
    } else {
      // A broadcast that the controller's queue refuses drops it.
      access::installSession(*lb.t.receiver, {.items = {{"{\"t\":\"" + std::string(4'300'000, 'x') + "\"}", 1}}});
      wireMessage m;
      m.State = access::state(*lb.t.receiver);
      access::broadcast(*lb.t.receiver, m);
    }
    EXPECT_TRUE(lb.waitForClients(0));
    lb.shutDown();
    EXPECT_TRUE(lb.t.log.lines().empty()) << atShutDown << ": " << ::testing::PrintToString(lb.t.log.lines());
  }
}

TEST(Loopback, FailedWriterStartDropsOnlyThatController) {
  loopback lb;
  controller first(lb.port);
  first.send(std::string(stateRequest) + "\n");
  ASSERT_THAT(first.readLine(), StartsWith(R"({"version":5,"id":1,)"));

  access::refuseThreads(*lb.t.receiver, true);
  controller refused(lb.port);
  refused.send(std::string(stateRequest) + "\n");
  EXPECT_EQ(refused.readLine(), "");
  EXPECT_TRUE(lb.waitForClients(1)) << "the refused controller is unregistered";
  access::refuseThreads(*lb.t.receiver, false);

  first.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(first.readLine(), StartsWith(R"({"version":5,"id":1,)"));
  controller later(lb.port);
  later.send(std::string(stateRequest) + "\n");
  EXPECT_THAT(later.readLine(), StartsWith(R"({"version":5,"id":1,)"));
}

}  // namespace
}  // namespace receiver
