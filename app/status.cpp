// The status client: one request over the control protocol, as a controller
// without a session, and a few lines for a person.
#include "app/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "receiver/connection.h"

namespace app {

namespace {

namespace json = base::json;

struct statusQueueItem {
  std::optional<std::string> title;
  std::optional<std::string> artist;
};

struct statusState {
  std::optional<std::string> sessionID;
  std::string status;
  double position = 0;
  double duration = 0;
  double volume = 0;
  std::optional<std::string> error;
  std::string owner;  // raw JSON; empty when absent
  std::vector<statusQueueItem> queue;
  int64_t currentIndex = 0;
};

// One record for the whole conversation: only `id` and `state` start afresh
// on each line, so a version or error text seen earlier stays known.
struct statusReply {
  std::optional<double> id;
  std::string version;  // raw JSON
  std::string failure;
  std::string error;
  std::optional<statusState> state;
};

// Record members are matched as the receiver's records are read: without
// regard to ASCII letter case.
bool sameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A text member: null leaves the field as it was.
base::Status readText(std::string_view raw, std::string& into) {
  if (json::isNull(raw)) return {};
  auto text = json::toString(raw);
  if (!text) return base::fail(text.error());
  into = std::move(*text);
  return {};
}

// A text-or-none member: null makes it none.
base::Status readOptionalText(std::string_view raw, std::optional<std::string>& into) {
  if (json::isNull(raw)) {
    into.reset();
    return {};
  }
  auto text = json::toString(raw);
  if (!text) return base::fail(text.error());
  into = std::move(*text);
  return {};
}

base::Status readNumber(std::string_view raw, double& into) {
  if (json::isNull(raw)) return {};
  auto n = json::toNumber(raw);
  if (!n) return base::fail(n.error());
  into = *n;
  return {};
}

base::Result<statusQueueItem> decodeItem(std::string_view raw) {
  statusQueueItem item;
  if (json::isNull(raw)) return item;
  auto members = json::objectMembers(raw);
  if (!members) return base::fail(members.error());
  for (const auto& m : *members) {
    base::Status st;
    if (sameName(m.name, "title")) {
      st = readOptionalText(m.raw, item.title);
    } else if (sameName(m.name, "artist")) {
      st = readOptionalText(m.raw, item.artist);
    }
    if (!st) return base::fail(st.error());
  }
  return item;
}

base::Result<statusState> decodeState(std::string_view raw) {
  statusState s;
  auto members = json::objectMembers(raw);
  if (!members) return base::fail(members.error());
  for (const auto& m : *members) {
    base::Status st;
    if (sameName(m.name, "sessionID")) {
      st = readOptionalText(m.raw, s.sessionID);
    } else if (sameName(m.name, "status")) {
      st = readText(m.raw, s.status);
    } else if (sameName(m.name, "position")) {
      st = readNumber(m.raw, s.position);
    } else if (sameName(m.name, "duration")) {
      st = readNumber(m.raw, s.duration);
    } else if (sameName(m.name, "volume")) {
      st = readNumber(m.raw, s.volume);
    } else if (sameName(m.name, "error")) {
      st = readOptionalText(m.raw, s.error);
    } else if (sameName(m.name, "owner")) {
      s.owner = std::string(json::trim(m.raw));
    } else if (sameName(m.name, "queue")) {
      s.queue.clear();
      if (json::isNull(m.raw)) continue;
      auto elements = json::arrayElements(m.raw);
      if (!elements) return base::fail(elements.error());
      for (auto e : *elements) {
        auto item = decodeItem(e);
        if (!item) return base::fail(item.error());
        s.queue.push_back(std::move(*item));
      }
    } else if (sameName(m.name, "currentIndex")) {
      if (json::isNull(m.raw)) continue;
      auto n = json::toInt(m.raw);
      if (!n) return base::fail(n.error());
      s.currentIndex = *n;
    }
    if (!st) return base::fail(st.error());
  }
  return s;
}

// Decodes one line into `r`: the line must be an object or null, and every
// member the client reads must have its type.
base::Status decodeLine(std::string_view line, statusReply& r) {
  r.id.reset();
  r.state.reset();
  if (auto st = json::validate(line); !st) return st;
  if (json::kindOf(line) == json::kind::null) return {};
  auto members = json::objectMembers(line);
  if (!members) return base::fail(members.error());
  for (const auto& m : *members) {
    base::Status st;
    if (sameName(m.name, "id")) {
      if (json::isNull(m.raw)) {
        r.id.reset();
        continue;
      }
      auto n = json::toNumber(m.raw);
      if (!n) return base::fail(n.error());
      r.id = *n;
    } else if (sameName(m.name, "version")) {
      r.version = std::string(json::trim(m.raw));
    } else if (sameName(m.name, "failure")) {
      st = readText(m.raw, r.failure);
    } else if (sameName(m.name, "error")) {
      st = readText(m.raw, r.error);
    } else if (sameName(m.name, "state")) {
      if (json::isNull(m.raw)) {
        r.state.reset();
        continue;
      }
      auto s = decodeState(m.raw);
      if (!s) return base::fail(s.error());
      r.state = std::move(*s);
    }
    if (!st) return base::fail(st.error());
  }
  return {};
}

// 100 times the volume, to the nearest integer with halves to the even one.
int64_t volumePercent(double volume) {
  // Outside this range the conversion to an integer would be undefined.
  const double percent = std::clamp(volume * 100, -1e15, 1e15);
  return static_cast<int64_t>(std::nearbyint(percent));
}

void printState(const statusState& s, const linePrinter& print) {
  print(fmt::format("Sondrelle {}, protocol {}", base::programVersion(), base::protocolVersion));
  if (s.error && !s.error->empty()) {
    print("Needs attention: " + *s.error);
  } else {
    print("Audio output: ready");
  }
  print(fmt::format("Volume: {}%", volumePercent(s.volume)));
  const auto count = static_cast<int64_t>(s.queue.size());
  if (s.sessionID && s.currentIndex >= 0 && s.currentIndex < count) {
    const auto& item = s.queue[static_cast<size_t>(s.currentIndex)];
    const std::string by = item.artist && !item.artist->empty() ? " by " + *item.artist : std::string();
    print(fmt::format("Now {}: {}{} (track {} of {}, {} of {})", s.status, item.title ? *item.title : "?", by,
                      s.currentIndex + 1, count, base::formatTime(s.position), base::formatTime(s.duration)));
    print("Controlled by: " + base::ownerName(s.owner));
  } else {
    print("Nothing is playing.");
  }
}

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int millisLeft(base::clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1'000'000'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
base::Status waitReady(int fd, short events, base::clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return base::fail("the deadline passed");
    if (errno != EINTR) return base::fail(fmt::format("poll: {}", std::strerror(errno)));
  }
}

// A non-blocking connection to 127.0.0.1:`port`, made before `deadline`.
base::Result<base::fileDescriptor> connectLoopback(int64_t port, base::clock::time_point deadline) {
  if (port < 0 || port > 65535) return base::fail("no such port");
  base::fileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return base::fail(fmt::format("connect: {}", std::strerror(errno)));
  if (auto st = waitReady(fd.get(), POLLOUT, deadline); !st) return base::fail(st.error());
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    return base::fail(fmt::format("connect: {}", std::strerror(soError != 0 ? soError : errno)));
  }
  return fd;
}

base::Status sendAll(int fd, std::string_view data, base::clock::time_point deadline) {
  while (!data.empty()) {
    if (auto st = waitReady(fd, POLLOUT, deadline); !st) return st;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::fail(fmt::format("send: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

int reportStatus(int64_t port, base::duration limit, const linePrinter& printRaw) {
  // Titles, artists, the owner's name and error texts come from any
  // controller on the network: shown escaped, each line stays one line and
  // nothing but text reaches the terminal.
  const linePrinter print = [&printRaw](const std::string& line) { return printRaw(base::escapeUnprintable(line)); };
  const std::string noAnswer = fmt::format("Sondrelle on port {} did not answer a status request.", port);
  auto conn = connectLoopback(port, base::clock::now() + limit);
  if (!conn) {
    print(fmt::format("Sondrelle is not answering on port {}. Is the service running?", port));
    return 3;
  }
  const int fd = conn->get();
  const auto deadline = base::clock::now() + limit;

  json::writer w;
  w.beginObject().key("version").integer(base::protocolVersion).key("id").integer(1).key("method").string("state");
  auto request = w.endObject().finish();
  if (!request || !sendAll(fd, *request + "\n", deadline)) {
    print(noAnswer);
    return 3;
  }

  receiver::lineReader lines([&](std::byte* into, size_t room) -> base::Result<size_t> {
    for (;;) {
      if (auto st = waitReady(fd, POLLIN, deadline); !st) return base::fail(st.error());
      const ssize_t n = ::recv(fd, into, room, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::fail(fmt::format("recv: {}", std::strerror(errno)));
      }
    }
  });
  statusReply reply;
  for (;;) {
    auto line = lines.next();
    // The end of the stream, the deadline and an overlong line all leave the
    // client without an answer.
    if (!line || !*line) break;
    if (!decodeLine(**line, reply)) break;
    // Broadcasts, progress lines and null carry no id of ours.
    if (!reply.id || *reply.id != 1) continue;
    if (!reply.state) {
      print(fmt::format("Sondrelle answered with protocol {} ({}); this tool speaks {}.", reply.version,
                        reply.error.empty() ? reply.failure : reply.error, base::protocolVersion));
      return 3;
    }
    printState(*reply.state, print);
    return reply.state->error && !reply.state->error->empty() ? 2 : 0;
  }
  print(noAnswer);
  return 3;
}

}  // namespace app
