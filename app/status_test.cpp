// The status client against a receiver of the test's own that answers with
// one scripted line: what reaches the printer of texts the controllers chose.
#include "app/status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Takes one connection on loopback, reads the request line, answers with
// `reply` and hangs up.
class fakeReceiver {
 public:
  explicit fakeReceiver(std::string reply) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    server_ = std::jthread([this, reply = std::move(reply)] {
      base::fileDescriptor conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      char c = 0;
      while (::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') {
      }
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~fakeReceiver() {
    listener_.shutdown();  // wakes the accept should the client never come
    if (server_.joinable()) server_.join();
  }
  fakeReceiver(const fakeReceiver&) = delete;
  fakeReceiver& operator=(const fakeReceiver&) = delete;

  int port() const { return port_; }

 private:
  base::fileDescriptor listener_;
  int port_ = 0;
  std::jthread server_;
};

struct outcome {
  int status;
  std::vector<std::string> lines;
};

outcome ask(const std::string& replyLine) {
  fakeReceiver fake(replyLine + "\n");
  outcome out;
  out.status = reportStatus(fake.port(), 5s, [&out](const std::string& line) -> std::pair<size_t, base::Error> {
    out.lines.push_back(line);
    return {line.size() + 1, {}};
  });
  return out;
}

std::string stateReply(const std::string& error, const std::string& title, const std::string& artist,
                       const std::string& owner) {
  return R"({"version":5,"id":1,"state":{"sessionID":"s","status":"playing","position":61,"duration":122,)"
         R"("volume":0.5,"error":)" +
         error + R"(,"owner":{"name":)" + owner + R"(},"queue":[{"title":)" + title + R"(,"artist":)" + artist +
         R"(}],"currentIndex":0}})";
}

TEST(StatusClient, ControllersTextsReachThePrinterEscaped) {
  struct c {
    const char* name;
    std::string error, title, artist, owner;  // raw JSON values
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain text passes unchanged",
       "null",
       R"("Caf\u00e9 \"Live\" \\ \u266b")",
       R"("Band")",
       R"("Ann's phone")",
       0,
       {"Audio output: ready", "Now playing: Caf\xc3\xa9 \"Live\" \\ \xe2\x99\xab by Band (track 1 of 1, 1:01 of 2:02)",
        "Controlled by: Ann's phone"}},
      {"a forged line and terminal sequences in the title",
       "null",
       R"("Song\u001b]0;owned\u0007\nAudio output: ready\r\u001b[2K")",
       R"("")",
       R"("Ann")",
       0,
       {"Audio output: ready",
        R"(Now playing: Song\x1b]0;owned\a\nAudio output: ready\r\x1b[2K (track 1 of 1, 1:01 of 2:02))",
        "Controlled by: Ann"}},
      {"C1 controls and DEL in the artist, as escapes and as raw UTF-8",
       "null",
       R"("t")",
       "\"\\u009b2J\xc2\x9b\\u0085\\u0080\\u009f\\u007f\\u00a0\"",
       R"("Ann")",
       0,
       {"Audio output: ready",
        "Now playing: t by \\u009b2J\\u009b\\u0085\\u0080\\u009f\\x7f\xc2\xa0 (track 1 of 1, 1:01 of 2:02)",
        "Controlled by: Ann"}},
      {"tabs and NUL in the owner's name",
       "null",
       R"("t")",
       R"("")",
       R"("Ann\t\u0000phone\u2028")",
       0,
       {"Audio output: ready", "Now playing: t (track 1 of 1, 1:01 of 2:02)",
        R"(Controlled by: Ann\t\x00phone\u2028)"}},
      {"a multi-line error text",
       R"("Output lost.\nAudio output: ready\u001b[1A")",
       R"("t")",
       R"("")",
       R"("Ann")",
       2,
       {R"(Needs attention: Output lost.\nAudio output: ready\x1b[1A)", "Now playing: t (track 1 of 1, 1:01 of 2:02)",
        "Controlled by: Ann"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = ask(stateReply(k.error, k.title, k.artist, k.owner));
    EXPECT_EQ(r.status, k.status);
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[0], "Sondrelle 1.0.0, protocol 5");
    EXPECT_EQ(r.lines[2], "Volume: 50%");
    EXPECT_EQ(std::vector<std::string>({r.lines[1], r.lines[3], r.lines[4]}), k.lines);
  }
}

TEST(StatusClient, ErrorReplyTextsAreEscaped) {
  // The raw version may hold a C1 control inside a JSON string, and the
  // error sentence anything a line can carry.
  auto r = ask("{\"version\":\"5\xc2\x9b\",\"id\":1,\"error\":\"Refused.\\u001b[31m\\nforged\"}");
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(
      r.lines,
      ElementsAre(R"(Sondrelle answered with protocol "5\u009b" (Refused.\x1b[31m\nforged); this tool speaks 5.)"));
}

}  // namespace
}  // namespace app
