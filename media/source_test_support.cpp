/*
 * Test helpers for media sources: file and byte-pattern utilities, loopback port checks, child
 * processes started with posix_spawnp and reaped on destruction, openssl-made certificates, a
 * guard that stops thread creation, and a scripted HTTP server. The server binds an ephemeral
 * loopback port and runs an accept thread that starts one worker thread per connection. Each
 * worker reads one request head, parses its target and headers, records it under mu_ with an
 * arrival index, then hands the connection to the script. Shutdown goes through the shared stop
 * source, which the workers' connection sleeps also watch, and the open_ descriptor list, which
 * lets the destructor wake blocked workers.
 */
#include "media/source_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace media::testsupport {

// Each step returns early on failure and leaves its flag false, so the destructor undoes only the
// steps that succeeded.
threadStartsRefused::threadStartsRefused() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return;
  oldSoft_ = limit.rlim_cur;
  if (::geteuid() == 0) {
    // The saved user id stays 0, which is what lets the destructor's setresuid(0, 0, 0) succeed
    // later.
    if (::setresuid(65534, 65534, 0) != 0) return;
    droppedUser_ = true;
  }
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return;
  limited_ = true;
  try {
    // std::thread reports a failed start by throwing std::system_error; a probe that starts and
    // joins leaves refused_ false.
    std::thread probe([] {});
    probe.join();
  } catch (const std::system_error&) {
    refused_ = true;
  }
}

threadStartsRefused::~threadStartsRefused() {
  // Aborting stops the whole process rather than let later tests run under the other user.
  if (droppedUser_ && ::setresuid(0, 0, 0) != 0) std::abort();
  if (limited_) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = static_cast<rlim_t>(oldSoft_);
    ::setrlimit(RLIMIT_NPROC, &limit);
  }
}

void writeFile(const std::string& path, std::span<const std::byte> data) {
  // The stream state is checked after the write, so both a failed open and a short write throw.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::string readFile(const std::string& path) {
  // A missing or unreadable file yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::byte> patternBytes(size_t n, uint32_t seed) {
  std::vector<std::byte> out(n);
  // One xorshift step per byte (shifts 13, 17, 5) keeps only the low byte of the state, so the
  // same seed always gives the same bytes and n = 10 returns exactly the first 10 bytes of n =
  // 100.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<std::byte>(x & 0xff);
  }
  return out;
}

namespace {
// Port 0 asks the kernel to choose a port at bind time.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

// The kernel picks an unused port and getsockname reads it back; the socket closes on return, so
// another process may take the port before the caller binds it. A failed bind gives -1.
int freePort() {
  base::fileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A new socket each attempt, since a socket whose connect failed is not reused; with 20 ms pauses
// a 1000 ms limit allows about 50 tries. A successful probe connection is closed at once.
bool waitForPort(int port, std::chrono::milliseconds longest) {
  auto deadline = base::clock::now() + longest;
  while (base::clock::now() < deadline) {
    base::fileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    base::sleepFor(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
// Standard input comes from /dev/null; standard output goes to the log, or to /dev/null when none
// is given. posix_spawnp looks args[0] up on PATH. The result is the child pid, or -1 when the
// spawn fails.
int spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = logFile.empty() ? "/dev/null" : logFile;
  // O_APPEND lets several commands share one log, as the certificate steps do.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so descriptor 2 becomes a copy of the log just opened on 1, not of
  // the parent's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}
}  // namespace

// When the spawn fails, pid_ stays -1, running() is false and the destructor does nothing.
childProcess::childProcess(const std::vector<std::string>& argv, const std::string& logFile)
    : pid_(spawn(argv, logFile)) {}

childProcess::~childProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Bounded: a child that ignores SIGTERM is killed after 5 s.
  for (int i = 0; i < 250; ++i) {
    // Reaping here keeps the terminated child from staying a zombie.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    base::sleepFor(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// False covers a failed spawn, a failed wait, death by a signal and any nonzero exit status.
bool runCommand(const std::vector<std::string>& argv, const std::string& logFile) {
  int pid = spawn(argv, logFile);
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The && chain runs each openssl step only when the one before it succeeded: a self-signed CA,
// then a server key and signing request, then the server certificate signed by that CA with the
// subjectAltName and key usages from server.ext.
bool makeTestCertificates(const std::string& dir) {
  std::string log = dir + "/openssl.log";
  writeFile(dir + "/server.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  return runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=media test CA"},
                    log) &&
         runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
                    log) &&
         runCommand(
             {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/server.ext"},
             log);
}

// from_chars stops at the first character that is not part of the number, so "bytes=500-999" gives
// 500; a value that does not start with a number leaves 0.
int64_t seenRequest::offset() const {
  if (range.rfind("bytes=", 0) != 0) return 0;
  int64_t v = 0;
  std::from_chars(range.data() + 6, range.data() + range.size(), v);
  return v;
}

bool connection::send(std::string_view text) {
  return send(std::as_bytes(std::span(text.data(), text.size())));
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of SIGPIPE; any return of zero or less ends with false.
bool connection::send(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Each connection serves one request, so every head says Connection: close. For example, (206,
// {"Content-Length: 10"}) gives "HTTP/1.1 206 Scripted\r\nConnection: close\r\nContent-Length:
// 10\r\n\r\n", and the script then sends the body.
std::string responseHead(int status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nConnection: close\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

scriptedServer::scriptedServer(script s, bool silent) : script_(std::move(s)), silent_(silent) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The accept thread starts last, after port_ and the listener are set, and only once nothing
  // left in the constructor can throw.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

// Stop first, so loops and connection sleeps end. Then wake accept and join the acceptor, so
// workers_ stops growing. Then shut down the connections still open, so workers blocked in recv or
// send return. Only then join the workers.
scriptedServer::~scriptedServer() {
  stop_.request_stop();
  listener_.shutdown();  // wakes accept
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // No lock is needed here because the acceptor, the only writer of workers_, has been joined.
  for (auto& w : workers_) w.join();
}

std::string scriptedServer::url(const std::string& target, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + target;
}

// A copy taken under the lock, so callers can inspect it while workers keep appending.
std::vector<seenRequest> scriptedServer::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void scriptedServer::acceptLoop() {
  while (!stop_.stop_requested()) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_.stop_requested()) return;
      // EINTR and ECONNABORTED only end one attempt; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The descriptor is registered and its worker started under one lock, so the destructor's
    // shutdown pass sees every connection that has a worker.
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void scriptedServer::serve(int fd) {
  connection conn(fd, stop_.get_token());
  if (silent_) {
    conn.hold();
  } else {
    std::string head;
    char buf[4096];
    // Reads until the blank line or a 64 KiB cap; any body bytes read with the head stay in it and
    // are ignored. A head without its blank line is dropped and the script never runs.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      seenRequest req;
      req.at = base::clock::now();
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      // From "GET /a.bin HTTP/1.1" the target is "/a.bin"; a line with fewer than two spaces
      // leaves it empty.
      if (sp1 != std::string::npos && sp2 != std::string::npos) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // getline splits on \n, so each line keeps its \r, and the blank line that ends the head
      // reads as "\r".
      while (std::getline(lines, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // A repeated name keeps its last value. "Range:  bytes=0-\r" becomes name "range" and
        // value "bytes=0-".
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        req.headers[name] = value;
      }
      if (auto it = req.headers.find("range"); it != req.headers.end()) req.range = it->second;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        // Indexes follow the order in which complete heads arrive, not the order of accepts.
        index = static_cast<int>(seen_.size());
        seen_.push_back(req);
      }
      // The script runs without mu_ held, so scripts on several connections run at once and may
      // call requests().
      script_(conn, req, index);
    }
  }
  // The lock is held through close, so the destructor's shutdown pass never reaches a descriptor
  // number that was closed and reused.
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace media::testsupport
