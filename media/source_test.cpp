/*
 * Tests the HTTP media source end to end, through openHTTPSource and the mediaSource calls a
 * decoder makes. Three kinds of peer are used: an nginx started once per suite on loopback (plain
 * HTTP, and HTTPS with a generated CA), a scripted server whose per-request script cuts, stalls,
 * withholds or rewrites responses, and raw sockets or environment variables for connect limits,
 * proxies and URL checks. Each test reads through readAll or readExactly and compares bytes with
 * the served pattern at their offsets. It then checks the requests the peer saw: nginx's access
 * log or the scripted server's record. Timing checks bound from below tightly and from above
 * loosely.
 */
#include "media/source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <curl/curl.h>

#include "media/builtin_roots.h"
#include "media/http_exchange.h"
#include "media/source_test_support.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using base::clock;
using base::Error;
using ::testing::HasSubstr;
using namespace media::testsupport;

// libcurl's global state is set up once, before any test starts a thread,
// as the program's main does.
class curlEnvironment : public ::testing::Environment {
 public:
  // Proxy variables are removed before libcurl starts, so every test's traffic goes straight to
  // loopback. The one test that wants a proxy sets http_proxy itself and removes it again.
  void SetUp() override {
    // Test traffic stays on loopback, whatever proxy the machine names.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // libcurl's global init is not thread-safe, so it runs here, before any test has started a
    // source thread.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  }
  // Paired with the init, after every test and its threads have ended.
  void TearDown() override { curl_global_cleanup(); }
};
// Registered during static initialisation so it runs before the first test. gtest takes ownership
// of the environment, so the bare new is released by gtest; the variable only forces the call.
[[maybe_unused]] ::testing::Environment* const curlEnv = ::testing::AddGlobalTestEnvironment(new curlEnvironment);

// What readAll ends with: every byte read, and the error that stopped the loop.
struct readOutcome {
  std::vector<std::byte> bytes;
  Error end;
};

// Reads until an error; `chunk` bytes per Read.
readOutcome readAll(base::mediaSource& src, size_t chunk = 50000) {
  // The loop ends on the first error of any kind, including errReadInterrupted. Tests that
  // interrupt therefore read with their own loops instead.
  readOutcome out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto r = src.Read(buf);
    // Bytes are appended before the error is checked, since one Read may give bytes and an error
    // together.
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      out.end = r.err;
      return out;
    }
  }
}

// Reads exactly n bytes (or fails the test).
std::vector<std::byte> readExactly(base::mediaSource& src, size_t n) {
  // A short read is followed by another read at the next position. Any error ends the loop with a
  // non-fatal failure and a shortened vector, so the caller's byte comparison fails as well.
  std::vector<std::byte> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(std::span(out).subspan(got));
    got += r.n;
    if (r.err) {
      ADD_FAILURE() << "read ended early at " << got << ": " << r.err.text();
      out.resize(got);
      return out;
    }
  }
  return out;
}

// The end is clamped to v.size(), so asking for more than is left gives the rest. `from` itself
// must be at most v.size().
std::vector<std::byte> slice(const std::vector<std::byte>& v, size_t from, size_t n) {
  return std::vector<std::byte>(v.begin() + static_cast<ptrdiff_t>(from),
                                v.begin() + static_cast<ptrdiff_t>(std::min(v.size(), from + n)));
}

// Opens with the background context, so only the settings bound the first request. On failure it
// records a non-fatal failure and gives null, which is why callers follow it with ASSERT_TRUE.
base::mediaSourcePtr mustOpen(const std::string& url, const httpSettings& settings = {}) {
  auto src = openHTTPSource(base::Context::background(), url, settings);
  if (!src) {
    ADD_FAILURE() << "open " << url << ": " << src.error().text();
    return nullptr;
  }
  return *src;
}

// ---------------------------------------------------------------------------
// Against nginx, started by the suite on loopback ports of its own.

struct logLine {
  // One access-log line, in the field order of the lv log_format written in SetUpTestSuite. nginx
  // logs "-" for a header the request lacked.
  std::string uri, status, protocol, range, userAgent, acceptEncoding, via, accept;
};

// One nginx process, its directory and the served file are shared by every test of the suite
// through the static pointers below. Each test only adds its own lines to the access log.
class SourceNginx : public ::testing::Test {
 protected:
  // 3 MiB plus an odd amount, so the file ends on no power-of-two boundary and the last read of
  // each chunk size used is partial.
  static constexpr size_t mediaSize = 3 * 1024 * 1024 + 12345;

  // Serves the same bytes at /media.bin and at /norange/media.bin. The /norange/ location sets
  // max_ranges 0, which makes nginx ignore Range headers and answer 200 with the whole file.
  static void SetUpTestSuite() {
    dir_ = new tempDir();
    media_ = new std::vector<std::byte>(patternBytes(mediaSize, 7));
    std::filesystem::create_directories(dir_->file("www/norange"));
    std::filesystem::create_directories(dir_->file("tmp"));
    writeFile(dir_->file("www/media.bin"), *media_);
    writeFile(dir_->file("www/norange/media.bin"), *media_);
    // Writes the CA, server certificate and key into the suite directory; on failure the OpenSSL
    // log is printed.
    ASSERT_TRUE(makeTestCertificates(dir_->path())) << readFile(dir_->file("openssl.log"));
    httpPort_ = freePort();
    httpsPort_ = freePort();
    std::string d = dir_->path();
    std::ostringstream conf;
    // nginx runs in the foreground as a single process, so childProcess owns it, and all its temp
    // paths lie under the suite directory. The log format joins its fields with '|' for logLines.
    // The TLS listener offers HTTP/2 so a test can see the client stay on HTTP/1.1, and the two
    // redirect locations feed the redirect tests.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\nevents { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format lv '$request_uri|$status|$server_protocol|$http_range|$http_user_agent|"
            "$http_accept_encoding|$http_via|$http_accept';\n"
         << "  access_log " << d << "/access.log lv;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  types { application/octet-stream bin; }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    listen 127.0.0.1:" << httpsPort_ << " ssl http2;\n"
         << "    ssl_certificate " << d << "/server.crt;\n    ssl_certificate_key " << d << "/server.key;\n"
         << "    root " << d << "/www;\n"
         << "    location /norange/ { max_ranges 0; }\n"
         << "    location = /redirect { return 302 /media.bin; }\n"
         << "    location = /redirect-ftp { return 302 ftp://127.0.0.1/media.bin; }\n"
         << "  }\n}\n";
    writeFile(dir_->file("nginx.conf"), conf.str());
    // -p sets the prefix and -e the error log, so nginx reads and writes nothing outside the test
    // directory.
    nginx_ =
        new childProcess({"nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"}, d + "/nginx.out");
    // Waits until nginx listens; a failure prints both of its logs.
    ASSERT_TRUE(waitForPort(httpPort_, 10s)) << readFile(dir_->file("error.log")) << readFile(dir_->file("nginx.out"));
    ASSERT_TRUE(waitForPort(httpsPort_, 10s));
  }

  // nginx_ is deleted before dir_, which holds its configuration, logs and served files.
  static void TearDownTestSuite() {
    delete nginx_;
    delete media_;
    delete dir_;
    nginx_ = nullptr;
    media_ = nullptr;
    dir_ = nullptr;
  }

  // Fails each test at once when the suite's setup left no nginx. The access log's current length
  // is kept so logLines sees only the lines of this test.
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr);
    logBefore_ = readFile(dir_->file("access.log")).size();
  }

  // http and https reach the same server block through the two ports.
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }
  static std::string httpsURL(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
  }
  static const std::vector<std::byte>& media() { return *media_; }

  // The access-log lines of this test; nginx writes a line when a request
  // ends, which may come just after the client closed its connection.
  std::vector<logLine> logLines(size_t atLeast) {
    // Re-reads the whole log every 20 ms until at least `atLeast` of this test's lines appear or 5
    // s pass. After the deadline it gives what it has, so the size assertions that follow report
    // the real count.
    std::vector<logLine> lines;
    auto deadline = clock::now() + 5s;
    do {
      lines.clear();
      std::istringstream in(readFile(dir_->file("access.log")).substr(logBefore_));
      std::string line;
      while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) f.push_back(field);
        // A short or empty line gets empty fields instead of an index past the end.
        f.resize(8);
        lines.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
      }
      if (lines.size() >= atLeast) break;
      base::sleepFor(20ms);
    } while (clock::now() < deadline);
    return lines;
  }

  // Static, so the nginx process and its files outlive each test and are made once per suite.
  static inline tempDir* dir_ = nullptr;
  static inline std::vector<std::byte>* media_ = nullptr;
  static inline childProcess* nginx_ = nullptr;
  static inline int httpPort_ = 0;
  static inline int httpsPort_ = 0;
  size_t logBefore_ = 0;
};

// The service's own settings throughout: the whole file, byte for byte, with
// exactly the headers the program sends.
TEST_F(SourceNginx, ReadsTheWholeFileWithTheServiceHeaders) {
  // Default settings, with 7000-byte reads.
  auto src = mustOpen(url("/media.bin"));
  ASSERT_TRUE(src);
  // The size comes from the Content-Length of the first response, a plain 200.
  EXPECT_EQ(src->Size(), static_cast<int64_t>(mediaSize));
  auto got = readAll(*src, 7000);
  EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
  EXPECT_EQ(got.bytes, media());
  // A clean end leaves Err empty; the end is reported only through Read.
  EXPECT_FALSE(src->Err());
  src->Close();

  // One log line means the whole file came in a single request, sent without a Range header
  // because it starts at offset 0.
  auto lines = logLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "200");
  EXPECT_EQ(lines[0].protocol, "HTTP/1.1");
  EXPECT_EQ(lines[0].range, "-");
  // The program's own user-agent string.
  EXPECT_EQ(lines[0].userAgent, "Sondrelle/1.0.0");
  // "-" means the header was absent: no compression is asked for, so the body's bytes are the
  // file's bytes at their offsets.
  EXPECT_EQ(lines[0].acceptEncoding, "-");
  EXPECT_EQ(lines[0].accept, "-");
}

// caFile names the CA generated for the suite, so the certificate verifies. The HTTPS port also
// offers HTTP/2, and the log's protocol field shows which one the client used.
TEST_F(SourceNginx, HttpsStaysOnHttp11WhereHttp2IsOffered) {
  httpSettings settings;
  settings.caFile = dir_->file("ca.crt");
  auto src = mustOpen(httpsURL("/media.bin"), settings);
  ASSERT_TRUE(src);
  auto got = readAll(*src);
  EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
  EXPECT_EQ(got.bytes, media());
  src->Close();
  auto lines = logLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].protocol, "HTTP/1.1");
}

// Default settings leave caFile empty, so only the system's roots, or the built-in bundle, can
// verify the server.
TEST_F(SourceNginx, HttpsRefusesACertificateTheRootsDoNotTrust) {
  // The system's roots do not know the test CA: the open fails, and as a
  // transport error it is no permanent one.
  auto src = openHTTPSource(base::Context::background(), httpsURL("/media.bin"));
  ASSERT_FALSE(src);
  EXPECT_FALSE(src.error().Find(base::errorKind::permanent)) << src.error().text();
}

// Small settings: 256 KiB read-ahead, a trim once more than 96 KiB lie behind the reader, keeping
// 64 KiB, and 16 KiB body reads. A trim runs only when bytes are stored and leaves the base 65536
// behind the reader. When the reader stands at 200000 the base is therefore at most 200000 − 65536
// = 134464, so 150000 is still held.
TEST_F(SourceNginx, SeeksInsideTheWindowWithoutARequestAndOutsideWithARange) {
  httpSettings small;
  small.readAhead = 256 * 1024;
  small.trimAbove = 96 * 1024;
  small.keepBehind = 64 * 1024;
  small.readBuffer = 16 * 1024;
  auto src = mustOpen(url("/media.bin"), small);
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 200000), slice(media(), 0, 200000));

  // Behind the reader, inside what the window kept.
  ASSERT_EQ(src->Seek(150000, 0).value_or(-1), 150000);
  // Seek(-500, 1) from 151000 gives 150500, still inside the window.
  EXPECT_EQ(readExactly(*src, 1000), slice(media(), 150000, 1000));
  ASSERT_EQ(src->Seek(-500, 1).value_or(-1), 150500);
  EXPECT_EQ(readExactly(*src, 1000), slice(media(), 150500, 1000));

  // Far ahead: a new generation from the target.
  ASSERT_EQ(src->Seek(1572864, 0).value_or(-1), 1572864);
  // 1572864 lies past anything the window can hold at this point (200000 + 262144 + 16384 at
  // most), so this seek starts a new generation with a Range request.
  EXPECT_EQ(readExactly(*src, 100000), slice(media(), 1572864, 100000));

  // Back to the start, long trimmed away: a request without a Range header.
  ASSERT_EQ(src->Seek(0, 0).value_or(-1), 0);
  // The window now starts at 1572864 or later, so offset 0 needs a new request, and at offset 0 it
  // is sent without a Range.
  EXPECT_EQ(readExactly(*src, 5000), slice(media(), 0, 5000));

  // The last bytes, counted from the size.
  ASSERT_EQ(src->Seek(-100, 2).value_or(-1), static_cast<int64_t>(mediaSize - 100));
  auto tail = readAll(*src);
  EXPECT_EQ(tail.bytes, slice(media(), mediaSize - 100, 100));
  // The tail reaches the known end, and the end is a clean end of stream.
  EXPECT_TRUE(tail.end.Is(base::errEndOfStream()));

  // Failed seeks change nothing.
  auto before = src->Seek(0, 1);
  // Seek(0, 1) reports the position without moving it; a target before the start fails and leaves
  // the position as it was.
  EXPECT_EQ(src->Seek(-1, 0).error().text(), "the seek is before the start");
  EXPECT_EQ(src->Seek(0, 1).value_or(-1), before.value_or(-2));
  src->Close();

  // Exactly four requests: the seeks inside the window sent none and nothing was retried.
  auto lines = logLines(4);
  std::vector<std::string> ranges;
  for (auto& l : lines) ranges.push_back(l.range);
  EXPECT_THAT(ranges,
              ::testing::ElementsAre("-", "bytes=1572864-", "-", "bytes=" + std::to_string(mediaSize - 100) + "-"));
}

// The size is taken from the final response after the 302.
TEST_F(SourceNginx, FollowsARedirect) {
  auto src = mustOpen(url("/redirect"));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Size(), static_cast<int64_t>(mediaSize));
  auto got = readAll(*src);
  EXPECT_EQ(got.bytes, media());
  src->Close();
  // nginx logs each hop: the 302 for /redirect, then the file, with the same user agent on the
  // second hop.
  auto lines = logLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].uri, "/redirect");
  EXPECT_EQ(lines[0].status, "302");
  EXPECT_EQ(lines[1].uri, "/media.bin");
  EXPECT_EQ(lines[1].userAgent, "Sondrelle/1.0.0");
}

// A redirect to ftp fails the open, and the error is permanent.
TEST_F(SourceNginx, RedirectToAnotherSchemeIsPermanent) {
  auto src = openHTTPSource(base::Context::background(), url("/redirect-ftp"));
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().Find(base::errorKind::permanent)) << src.error().text();
}

// The /norange/ copy answers the resumed request with 200 and the whole file. With a known size,
// receive skips the first 2000000 bytes of that body and stores from the target. A 128 KiB
// read-ahead keeps the read within a few window refills.
TEST_F(SourceNginx, ServerIgnoringTheRangeDeliversFromTheTarget) {
  httpSettings small;
  small.readAhead = 128 * 1024;
  auto src = mustOpen(url("/norange/media.bin"), small);
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 1000), slice(media(), 0, 1000));
  // 2000000 lies far past the window after 1000 read bytes, so the seek starts a new generation.
  ASSERT_EQ(src->Seek(2000000, 0).value_or(-1), 2000000);
  EXPECT_EQ(readExactly(*src, 300000), slice(media(), 2000000, 300000));
  src->Close();
  auto lines = logLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The client did ask for the range; nginx ignored it and answered 200.
  EXPECT_EQ(lines[1].range, "bytes=2000000-");
  EXPECT_EQ(lines[1].status, "200");
}

// Seek accepts a target past the known size; only the request learns of it.
TEST_F(SourceNginx, SeekPastTheEndEndsTheStreamThrough416) {
  auto src = mustOpen(url("/media.bin"));
  ASSERT_TRUE(src);
  // The resumed request gets 416, which request maps to end of stream. fetch then finishes the
  // generation without a failure, so reads end cleanly.
  ASSERT_TRUE(src->Seek(mediaSize + 10, 0));
  auto got = readAll(*src);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
  // Err stays empty: the 416 counts as the end, not as a failure.
  EXPECT_FALSE(src->Err());
  src->Close();
  auto lines = logLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].status, "416");
}

// tinyproxy on a free port, with a Via name that shows in nginx's log only when a request went
// through it.
TEST_F(SourceNginx, UsesTheProxyFromTheEnvironment) {
  tempDir pdir;
  int port = freePort();
  writeFile(pdir.file("tinyproxy.conf"), "Port " + std::to_string(port) +
                                             "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
                                             "ViaProxyName \"lvtestproxy\"\nUser nobody\nGroup nogroup\n");
  childProcess proxy({"tinyproxy", "-d", "-c", pdir.file("tinyproxy.conf")}, pdir.file("tinyproxy.out"));
  ASSERT_TRUE(waitForPort(port, 10s)) << readFile(pdir.file("tinyproxy.out"));
  // No other thread of this test process reads the environment meanwhile.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // The variable is set just around the open, where this test's single request is made; the body
  // is then read over that same transfer.
  auto src = openHTTPSource(base::Context::background(), url("/media.bin"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(src) << src.error().text();
  auto got = readAll(**src);
  EXPECT_EQ(got.bytes, media());
  (*src)->Close();
  auto lines = logLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The Via header carries the proxy's name, so the request reached nginx through the proxy.
  EXPECT_THAT(lines[0].via, HasSubstr("lvtestproxy"));
}

// Seeks, reads and interrupts from two threads at once; every byte that
// arrives is the file's byte at that offset.
TEST_F(SourceNginx, SeeksAndInterruptsFromAnotherThreadKeepBytesRight) {
  // A small window with frequent trims, so many seeks fall outside it and start new generations.
  httpSettings small;
  small.readAhead = 128 * 1024;
  small.trimAbove = 64 * 1024;
  small.keepBehind = 32 * 1024;
  auto src = mustOpen(url("/media.bin"), small);
  ASSERT_TRUE(src);
  std::atomic<bool> done{false};
  // Interrupts about every 3 ms, whatever the reader is doing, including during seeks and waits.
  std::jthread interrupter([&] {
    while (!done.load()) {
      src->Interrupt();
      base::sleepFor(3ms);
    }
  });
  // A fixed linear congruential sequence, so every run seeks to the same 60 targets.
  uint32_t x = 12345;
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 60; ++i) {
    x = x * 1103515245 + 12345;
    // The target stays at least 10000 bytes before the end, so each 10000-byte read lies inside
    // the file.
    int64_t target = (x >> 4) % (mediaSize - 10000);
    ASSERT_EQ(src->Seek(target, 0).value_or(-1), target);
    int64_t at = target;
    while (at < target + 10000) {
      auto r = src->Read(buf);
      if (r.err) {
        // An interrupt is the only error expected; the read is retried at the same offset, since
        // an interrupted Read gives no bytes.
        ASSERT_TRUE(r.err.Is(base::errReadInterrupted())) << r.err.text();
        continue;
      }
      // Each chunk must equal the file's bytes at its offset, whichever generation delivered it.
      ASSERT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)),
                slice(media(), static_cast<size_t>(at), r.n));
      at += static_cast<int64_t>(r.n);
    }
  }
  // The interrupter stops before Close, so no Interrupt reaches a closed source.
  done = true;
  interrupter.join();
  src->Close();
}

// ---------------------------------------------------------------------------
// Against a server of the tests' own that breaks streams on purpose.

constexpr size_t faultSize = 100000;

// Built once, on first use, and shared by every case and server script; 100000 bytes.
const std::vector<std::byte>& faultData() {
  static const auto data = patternBytes(faultSize, 3);
  return data;
}

// Serves faultData from the request's offset: 206 for a range, 200 otherwise.
// `upTo` cuts the body (the connection closes there); `thenHold` keeps the
// connection open after the cut instead.
void serve(connection& c, const seenRequest& r, size_t upTo = faultSize, bool thenHold = false) {
  // The declared Content-Length is always the full rest from the offset, even when `upTo` cuts the
  // body, so a cut body is shorter than declared.
  size_t from = static_cast<size_t>(r.offset());
  std::vector<std::string> headers = {"Content-Length: " + std::to_string(faultSize - from)};
  int status = 200;
  // 206 with a Content-Range only for a resumed request, so sourceSize reads the total from it.
  // Offset 0 gets a plain 200.
  if (from > 0) {
    status = 206;
    headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(faultSize - 1) + "/" +
                      std::to_string(faultSize));
  }
  if (!c.send(responseHead(status, headers))) return;
  // Nothing is sent when the cut lies at or before the offset.
  if (upTo > from) c.send(std::span(faultData()).subspan(from, upTo - from));
  // Holding the connection leaves the client waiting for a body that never ends, so only the stall
  // limit ends it.
  if (thenHold) c.hold();
}

// A status with an empty body.
void status(connection& c, int code) {
  c.send(responseHead(code, {"Content-Length: 0"}));
}

// Limits of 400 ms, a first wait of 50 ms doubling up to 400 ms, and giving up 1.5 s after the
// last stored byte. Sizes keep their defaults.
httpSettings shortSettings() {
  httpSettings s;
  s.connectTimeout = 400ms;
  s.tlsHandshakeTimeout = 400ms;
  s.responseHeaderTimeout = 400ms;
  s.stallTimeout = 400ms;
  s.firstBackoff = 50ms;
  s.maxBackoff = 400ms;
  s.giveUpAfter = 1500ms;
  return s;
}

// One row of the fault table; empty fields mean "not checked" or the defaults below.
struct faultCase {
  const char* name = "";
  scriptedServer::script script = {};
  bool silent = false;
  const char* scheme = "http";
  // Open: empty when it succeeds, else a part of the error's text.
  std::string openError = {};
  // For a failed open this is compared with the open's error; for a failed read, with the error
  // Read ended with.
  bool permanent = false;  // of the open's error or of the final failure
  // The number of faultData's first bytes the reads must give before `end`.
  size_t readable = faultSize;
  // "EOF" means a clean end of stream with Err empty. Any other text must match the final error
  // exactly.
  std::string end = "EOF";  // the error after the readable bytes
  // What Size() must give after the open; -1 for a response without a length.
  int64_t size = faultSize;
  std::vector<int64_t> offsets = {};  // of the requests, in order; checked when not empty
  // Extra checks, given the requests the server saw and how long the open took.
  std::function<void(const std::vector<seenRequest>&, clock::duration openTook)> check = {};
  // The bytes read, when they are not the first `readable` of faultData().
  std::function<std::vector<std::byte>()> expected = {};
  // Changes to the short settings.
  std::function<void(httpSettings&)> tune = {};
};

// gtest prints a parameter with PrintTo in failure messages. Only the name is printed, as the
// function members cannot be.
void PrintTo(const faultCase& fc, std::ostream* os) {
  *os << fc.name;
}

// The time between the arrival of two requests at the server.
double millisBetween(const seenRequest& a, const seenRequest& b) {
  return std::chrono::duration<double, std::milli>(b.at - a.at).count();
}

std::vector<faultCase> faultCases() {
  return {
      {.name = "closes early, resumes from the window's end",
       .script = [](connection& c, const seenRequest& r, int i) { i == 0 ? serve(c, r, 40000) : serve(c, r); },
       .offsets = {0, 40000}},
      {.name = "503 a few times, then data, with doubling waits",
       .script =
           [](connection& c, const seenRequest& r, int i) {
             // The first body is cut at 30000; requests one to three get 503; the fourth serves
             // the rest.
             if (i == 0) return serve(c, r, 30000);
             if (i <= 3) return status(c, 503);
             serve(c, r);
           },
       .offsets = {0, 30000, 30000, 30000, 30000},
       .check =
           [](const std::vector<seenRequest>& rs, clock::duration) {
             // The cut stored bytes, so the wait restarts at 50 ms and doubles after each wait:
             // 50, 100, 200, then 400, the cap. The first gap also holds the transfer of the first
             // body, which only lengthens it.
             double waits[] = {50, 100, 200, 400};
             for (int i = 0; i < 4; ++i) {
               double gap = millisBetween(rs[i], rs[i + 1]);
               // 10% slack below, for the timestamps the server takes on arrival.
               EXPECT_GE(gap, waits[i] * 0.9) << "wait " << i;
               // Loose: a loaded machine runs late, never early.
               EXPECT_LT(gap, waits[i] * 2 + 1000) << "wait " << i;
             }
           }},
      {.name = "404 after data: stored bytes first, then the status",
       .script = [](connection& c, const seenRequest& r, int i) { i == 0 ? serve(c, r, 30000) : status(c, 404); },
       .permanent = true,
       .readable = 30000,
       .end = "the media server answered 404",
       .offsets = {0, 30000}},
      {.name = "body stalls: the guard reconnects",
       .script = [](connection& c, const seenRequest& r, int i) { i == 0 ? serve(c, r, 30000, true) : serve(c, r); },
       .offsets = {0, 30000},
       .check = [](const std::vector<seenRequest>& rs,
                   clock::duration) { EXPECT_GE(millisBetween(rs[0], rs[1]), 400); }},
      {.name = "slow trickle never fails",
       .script =
           [](connection& c, const seenRequest&, int) {
             // 10000 bytes every 150 ms: each gap stays under the 400 ms stall limit, and each
             // chunk stores bytes, which restarts the give-up clock. The whole body takes about
             // 1.5 s over one request.
             if (!c.send(responseHead(200, {"Content-Length: " + std::to_string(faultSize)}))) return;
             for (size_t at = 0; at < faultSize; at += 10000) {
               if (!c.sleep(150ms)) return;
               if (!c.send(std::span(faultData()).subspan(at, 10000))) return;
             }
           },
       .offsets = {0}},
      {.name = "headers withheld: the header limit fails the open",
       .script = [](connection& c, const seenRequest&, int) { c.hold(); },
       .openError = "no response headers",
       .offsets = {0},
       .check =
           [](const std::vector<seenRequest>&, clock::duration took) {
             // The 400 ms header limit ends the first request, and a first request is never
             // retried; the error is not permanent.
             EXPECT_GE(took, 400ms);
             EXPECT_LT(took, 10s);  // the short limit fired, not a longer one (loose: a loaded machine is slow)
           }},
      {.name = "TLS handshake withheld: the handshake limit fails the open",
       .script = nullptr,
       .silent = true,
       .scheme = "https",
       .openError = "TLS handshake",
       .check =
           [](const std::vector<seenRequest>&, clock::duration took) {
             // No handshake reply comes, so the 400 ms handshake limit ends the open. offsets is
             // left empty and goes unchecked.
             EXPECT_GE(took, 400ms);
             EXPECT_LT(took, 10s);  // the short limit fired, not a longer one (loose: a loaded machine is slow)
           },
       // The connection itself may take long on a busy machine; only the
       // handshake's limit is short here.
       .tune = [](httpSettings& s) { s.connectTimeout = 5s; }},
      {.name = "403 is permanent",
       .script = [](connection& c, const seenRequest&, int) { status(c, 403); },
       .openError = "the media server answered 403",
       .permanent = true,
       .offsets = {0}},
      {.name = "416 to the first request is the end of the stream",
       .script = [](connection& c, const seenRequest&, int) { status(c, 416); },
       .openError = "EOF",
       .offsets = {0}},
      {.name = "unknown size: read to the end",
       .script =
           [](connection& c, const seenRequest&, int) {
             // No Content-Length, and the connection closes after the whole body. Size stays -1,
             // and the close is taken as the end.
             if (c.send(responseHead(200, {}))) c.send(std::span(faultData()));
           },
       .size = -1,
       .offsets = {0}},
      {.name = "unknown size: an early close cannot be told from the end",
       .script =
           [](connection& c, const seenRequest&, int) {
             // A close after 60000 bytes looks like the end for a stream of unknown size. It
             // yields 60000 bytes, a clean end and no retry.
             if (c.send(responseHead(200, {}))) c.send(std::span(faultData()).first(60000));
           },
       .readable = 60000,
       .size = -1,
       .offsets = {0}},
      {.name = "unknown size, a live server: a resumed request gets what plays now, kept whole",
       .script =
           [](connection& c, const seenRequest&, int i) {
             // The first body stalls (a body of unknown size that merely
             // ended would be the end); what the server sends after that is
             // the programme that follows, whatever the range asked for.
             if (!c.send(responseHead(200, {}))) return;
             // The first body stops at 40000 and holds, so the stall limit, not a close, ends it
             // and the source retries at 40000. The server answers 200 with the bytes from 40000.
             // receive compares that body with the 40000 head bytes it kept and, on a mismatch,
             // stores it from its own start, so the reads come out as faultData unbroken.
             if (i == 0 && c.send(std::span(faultData()).first(40000))) return c.hold();
             if (i > 0) c.send(std::span(faultData()).subspan(40000));
           },
       .size = -1,
       .offsets = {0, 40000}},
      {.name = "unknown size, a live server that repeats the stream's header first: kept whole",
       .script =
           [](connection& c, const seenRequest&, int i) {
             // The first body holds after 40000 bytes, as in the case before.
             if (!c.send(responseHead(200, {}))) return;
             if (i == 0) {
               if (c.send(std::span(faultData()).first(40000))) c.hold();
             } else {
               // The second body starts with the stream's first 3000 bytes, then jumps to 50000.
               // The first 3000 bytes match the kept head; at the mismatch, receive stores those
               // 3000 matched bytes first and then the rest. That gives 40000 + 3000 + 50000 =
               // 93000 bytes.
               c.send(std::span(faultData()).first(3000));
               c.send(std::span(faultData()).subspan(50000));
             }
           },
       .size = -1,
       .offsets = {0, 40000},
       .expected =
           [] {
             // The first body, then the repeated 3000-byte header, then faultData from 50000.
             std::vector<std::byte> v = slice(faultData(), 0, 40000);
             auto header = slice(faultData(), 0, 3000);
             auto rest = slice(faultData(), 50000, faultSize - 50000);
             v.insert(v.end(), header.begin(), header.end());
             v.insert(v.end(), rest.begin(), rest.end());
             return v;
           }},
      {.name = "unknown size, a server that sends the file again from its start: resumes where it was",
       .script =
           [](connection& c, const seenRequest&, int i) {
             // The second answer is the file again from its start, and all 40000 kept head bytes
             // match. receive drops exactly those bytes and stores the rest at 40000, so the reads
             // give faultData once, unbroken.
             if (!c.send(responseHead(200, {}))) return;
             if (c.send(std::span(faultData()).first(i == 0 ? 40000 : faultSize)) && i == 0) c.hold();
           },
       .size = -1,
       .offsets = {0, 40000}},
      {.name = "range ignored and the body ends before the offset: unexpected EOF, retried",
       .script =
           [](connection& c, const seenRequest& r, int i) {
             // Every resumed request gets a 200 whose 1000 bytes end before offset 30000. receive
             // reports unexpected EOF with nothing stored, so the give-up clock keeps running from
             // the first body. The retries come after 50, 100, 200, 400, 400… ms until 1.5 s have
             // passed.
             if (i == 0) return serve(c, r, 30000);
             if (c.send(responseHead(200, {"Content-Length: 1000"}))) c.send(std::span(faultData()).first(1000));
           },
       .readable = 30000,
       .end = "unexpected EOF",
       .check =
           [](const std::vector<seenRequest>& rs, clock::duration) {
             // At least four retries, all at 30000, and none counted as progress.
             EXPECT_GE(rs.size(), 4u);
             for (size_t i = 1; i < rs.size(); ++i) EXPECT_EQ(rs[i].offset(), 30000);
           }},
  };
}

// Each row of faultCases becomes one test of BehavesAsTheCaseSays.
class SourceFaults : public ::testing::TestWithParam<faultCase> {};

TEST_P(SourceFaults, BehavesAsTheCaseSays) {
  const faultCase& fc = GetParam();
  // A fresh server per case, so the request record starts empty and its index `i` counts from 0.
  scriptedServer server(fc.script, fc.silent);
  httpSettings settings = shortSettings();
  if (fc.tune) fc.tune(settings);
  // Only the open is timed, for the cases whose limits must fail it.
  auto started = clock::now();
  auto opened = openHTTPSource(base::Context::background(), server.url("/media", fc.scheme), settings);
  auto openTook = clock::now() - started;
  if (!fc.openError.empty()) {
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().text(), HasSubstr(fc.openError));
    EXPECT_EQ(static_cast<bool>(opened.error().Find(base::errorKind::permanent)), fc.permanent);
    // The 416 case must also be end of stream by identity, not just by text.
    if (fc.openError == "EOF") {
      EXPECT_TRUE(opened.error().Is(base::errEndOfStream()));
    }
  } else {
    ASSERT_TRUE(opened) << opened.error().text();
    auto& src = **opened;
    EXPECT_EQ(src.Size(), fc.size);
    // 8192-byte reads, below the 100000-byte body, so several reads are always needed.
    auto got = readAll(src, 8192);
    EXPECT_EQ(got.bytes, fc.expected ? fc.expected() : slice(faultData(), 0, fc.readable));
    if (fc.end == "EOF") {
      EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
      EXPECT_FALSE(src.Err());
    } else {
      EXPECT_EQ(got.end.text(), fc.end);
      EXPECT_FALSE(got.end.Is(base::errEndOfStream()));
      EXPECT_EQ(static_cast<bool>(got.end.Find(base::errorKind::permanent)), fc.permanent);
      // Err reports the same failure that ended the reads.
      EXPECT_EQ(src.Err(), got.end);
    }
    src.Close();
  }
  // The server keeps its requests even when the open failed, so the offset and header checks below
  // cover those cases too.
  auto requests = server.requests();
  if (!fc.offsets.empty()) {
    std::vector<int64_t> offsets;
    for (auto& r : requests) offsets.push_back(r.offset());
    EXPECT_EQ(offsets, fc.offsets);
  }
  // Every request of every case: the program's user agent, no Accept-Encoding, and no Range header
  // for offset 0.
  for (auto& r : requests) {
    EXPECT_EQ(r.headers["user-agent"], "Sondrelle/1.0.0");
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
    if (r.offset() == 0) {
      EXPECT_TRUE(r.range.empty()) << r.range;
    }
  }
  if (fc.check) fc.check(requests, openTook);
}

// RunsAhead turns true only once the download ended or waited for room, and it never turns false
// again.
TEST(SourcePace, RunsAheadOnlyOnceTheServerOutranTheReader) {
  // A live server sends at the pace the stream plays: never ahead.
  scriptedServer live([](connection& c, const seenRequest&, int) {
    // 5000 bytes every 20 ms, with no length: the reader waits on the server, never the other way
    // round.
    if (!c.send(responseHead(200, {}))) return;
    for (size_t at = 0; at < faultSize; at += 5000) {
      if (!c.send(std::span(faultData()).subspan(at, 5000)) || !c.sleep(20ms)) return;
    }
  });
  auto trickle = openHTTPSource(base::Context::background(), live.url("/live"), shortSettings());
  ASSERT_TRUE(trickle) << trickle.error().text();
  // 60000 bytes lie far below the default 8 MiB read-ahead, and the download has not ended, so
  // neither condition has happened yet.
  EXPECT_EQ(readExactly(**trickle, 60000), slice(faultData(), 0, 60000));
  EXPECT_FALSE((*trickle)->RunsAhead());
  // Its end is the end of what it had to send, so reading forward from
  // there on is as fast as the source holds it.
  readAll(**trickle, 8192);
  // The download ended with end of stream, and a clean finish marks the source as running ahead.
  EXPECT_TRUE((*trickle)->RunsAhead());
  (*trickle)->Close();

  // A server that fills the read-ahead while the reader waits.
  scriptedServer fast([](connection& c, const seenRequest& r, int) { serve(c, r); });
  // A 20000-byte read-ahead fills while the reader, after 1000 bytes, stops reading. The storing
  // task then waits for room and marks the source as running ahead.
  httpSettings small = shortSettings();
  small.readAhead = 20000;
  small.trimAbove = 20000;
  small.keepBehind = 10000;
  auto ahead = openHTTPSource(base::Context::background(), fast.url("/file"), small);
  ASSERT_TRUE(ahead) << ahead.error().text();
  EXPECT_EQ(readExactly(**ahead, 1000), slice(faultData(), 0, 1000));
  // Polled rather than checked once, since the download fills the window asynchronously after the
  // read.
  auto deadline = clock::now() + 20s;
  while (!(*ahead)->RunsAhead() && clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*ahead)->RunsAhead());
  // After the wait for room and the trims, the rest still arrives intact and in order.
  EXPECT_EQ(readAll(**ahead, 8192).bytes, slice(faultData(), 1000, faultSize - 1000));
  (*ahead)->Close();
}

// Test names are built from the case names with every non-alphanumeric character removed, as gtest
// requires. The cast to unsigned char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, SourceFaults, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<faultCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// With the service's own time constants: a server that keeps answering 503
// is retried after 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s and 8 s, and given up
// at the first decision 20 s after the last stored byte.
TEST(SourceServiceTimes, BacksOffAndGivesUpAfterTwentySeconds) {
  // Service settings, with a first body cut at 1000 bytes and 503 to every request after it.
  scriptedServer server(
      [](connection& c, const seenRequest& r, int i) { i == 0 ? serve(c, r, 1000) : status(c, 503); });
  auto src = mustOpen(server.url("/media"));
  ASSERT_TRUE(src);
  auto started = clock::now();
  auto got = readAll(*src);
  auto took = clock::now() - started;
  EXPECT_EQ(got.bytes.size(), 1000u);
  // 503 is no permanent error, so only the give-up limit ends the retries, with the last attempt's
  // error.
  EXPECT_EQ(got.end.text(), "the media server answered 503");
  // The waits add up to 250, 750, 1750, 3750, 7750, 15750 and 23750 ms after the first request. At
  // 15750 ms the 20 s limit has not passed, so one more 8 s wait follows. The decision after the
  // eighth request ends the stream, which gives 8 requests and more than 20 s.
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 40s);  // loose: late under load, never early
  auto rs = server.requests();
  ASSERT_EQ(rs.size(), 8u);
  double waits[] = {250, 500, 1000, 2000, 4000, 8000, 8000};
  for (int i = 0; i < 7; ++i) {
    double gap = millisBetween(rs[i], rs[i + 1]);
    EXPECT_GE(gap, waits[i] * 0.95) << "wait " << i;
    EXPECT_LT(gap, waits[i] * 1.5 + 1000) << "wait " << i;  // loose: late under load, never early
  }
  src->Close();
}

// ---------------------------------------------------------------------------
// Interrupts, closes and the caller's context.

// A seek whose download task cannot start fails, and so do the reads of
// that position; the source stays usable, and a later seek downloads again.
TEST(SourceInterrupt, FailedDownloadTaskStartFailsOnlyThatSeek) {
  scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r); });
  auto src = mustOpen(server.url("/media"));
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 100), slice(faultData(), 0, 100));
  {
    // While noThreads is in scope, starting a thread is expected to fail; the test is skipped
    // where it cannot arrange that.
    threadStartsRefused noThreads;
    if (!noThreads.refused()) GTEST_SKIP() << "thread starts cannot be refused here";
    // Past the window, so the seek needs a new task. startTask fails, and the seek reports that
    // error.
    auto r = src->Seek(static_cast<int64_t>(faultSize) + 100, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the download could not be started");
    std::vector<std::byte> buf(10);
    // The failed seek marked the new generation finished with that error, so the read ends at once
    // instead of waiting.
    auto read = src->Read(buf);
    EXPECT_EQ(read.n, 0u);
    EXPECT_EQ(read.err.text(), "the download could not be started");
  }
  // Seek moved the window to faultSize+100 and emptied it, so 1000 lies outside it and starts a
  // new generation, now with threads allowed.
  ASSERT_EQ(src->Seek(1000, 0).value_or(-1), 1000);
  EXPECT_EQ(readExactly(*src, 100), slice(faultData(), 1000, 100));
  src->Close();
}

TEST(SourceInterrupt, InterruptFailsExactlyTheNextRead) {
  // The server sends 20000 bytes, then holds, so every read below is served from the window.
  scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r, 20000, true); });
  httpSettings s;
  auto src = mustOpen(server.url("/media"), s);
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 100), slice(faultData(), 0, 100));
  src->Interrupt();
  std::vector<std::byte> buf(100);
  // The interrupt is one-shot: this read fails, clears the flag and gives no bytes.
  auto r = src->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(base::errReadInterrupted()));
  // Reading goes on from 100, where it stood before the interrupt.
  EXPECT_EQ(readExactly(*src, 100), slice(faultData(), 100, 100));
  src->Interrupt();
  // A pending interrupt is dropped, so the next read is not failed.
  src->ClearInterrupt();
  EXPECT_EQ(readExactly(*src, 100), slice(faultData(), 200, 100));
  // An empty buffer while bytes are held: nothing, and no error.
  r = src->Read(std::span<std::byte>());
  // With bytes held, a zero-length read copies nothing and reports no error.
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  src->Close();
}

TEST(SourceInterrupt, BlockedReadWakesOnInterruptAndOnClose) {
  // 1000 bytes, then a held connection, so a read after them waits for bytes that never come.
  scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r, 1000, true); });
  auto src = mustOpen(server.url("/media"));
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 1000), slice(faultData(), 0, 1000));

  for (bool byClose : {false, true}) {
    std::promise<base::readResult> result;
    auto future = result.get_future();
    // The reader thread is a jthread, joined at the end of each loop round.
    std::jthread reader([&] {
      std::vector<std::byte> buf(100);
      result.set_value(src->Read(buf));
    });
    // 200 ms without a result shows that the read is waiting.
    EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << "the read did not block";
    auto started = clock::now();
    if (byClose) {
      // Close wakes the read, cancels the transfer and joins the download task, which must end
      // even though the server holds the connection.
      src->Close();
      // Close ends the download task although the server holds the
      // connection open (loose: a loaded machine is slow; the server holds
      // it for as long as the test runs).
      EXPECT_LT(clock::now() - started, 10s);
    } else {
      src->Interrupt();
    }
    // Interrupt and Close each wake the waiting read with errReadInterrupted.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto r = future.get();
    EXPECT_TRUE(r.err.Is(base::errReadInterrupted())) << r.err.text();
  }
  std::vector<std::byte> buf(10);
  // After Close every read fails as interrupted.
  EXPECT_TRUE(src->Read(buf).err.Is(base::errReadInterrupted()));
  // Seek after Close still computes positions.
  EXPECT_EQ(src->Seek(5, 0).value_or(-1), 5);
}

// The download stops while the read-ahead lies unread, and that wait for
// room never counts as a stalled body.
TEST(SourceWindow, DownloadPausesForRoomWithoutTrippingTheStallGuard) {
  // 48000000 bytes in 480 sends of faultData, counted as they leave.
  constexpr size_t total = 480 * faultSize;
  std::atomic<size_t> sent{0};
  scriptedServer server([&](connection& c, const seenRequest&, int) {
    if (!c.send(responseHead(200, {"Content-Length: " + std::to_string(total)}))) return;
    for (size_t at = 0; at < total; at += faultSize) {
      if (!c.send(std::span(faultData()))) return;
      sent += faultSize;
    }
  });
  httpSettings s = shortSettings();
  s.readAhead = 256 * 1024;
  auto src = mustOpen(server.url("/media"), s);
  ASSERT_TRUE(src);
  // The window fills to the 256 KiB read-ahead and the download pauses. That pause lasts more than
  // twice the 400 ms stall limit.
  base::sleepFor(1s);  // more than twice the stall limit
  // What lies in the socket buffers besides the window is bounded by the
  // kernel; without the pause all of it would have arrived by now.
  EXPECT_LT(sent.load(), total / 3);
  // 1 MiB reads drain the window quickly, so the download resumes and runs to the end.
  auto got = readAll(*src, 1 << 20);
  EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
  ASSERT_EQ(got.bytes.size(), total);
  for (size_t at = 0; at < total; at += faultSize) {
    ASSERT_TRUE(std::equal(faultData().begin(), faultData().end(), got.bytes.begin() + static_cast<ptrdiff_t>(at)));
  }
  // One request: the pause for room never failed the transfer, so there was no reconnect.
  EXPECT_EQ(server.requests().size(), 1u);
  src->Close();
}

TEST(SourceOpen, CallerContextBoundsOnlyTheFirstRequest) {
  {
    // Headers withheld well past the caller's deadline.
    scriptedServer server([](connection& c, const seenRequest&, int) { c.hold(); });
    // 200 ms on the caller's context, far under the default 10 s header limit.
    auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
    auto started = clock::now();
    auto src = openHTTPSource(ctx, server.url("/media"));
    ASSERT_FALSE(src);
    // The caller's deadline reaches the first request through its stop callback and cancels it
    // with the caller's error.
    EXPECT_TRUE(src.error().Is(base::errDeadlineExceeded())) << src.error().text();
    // The caller's limit, not the 10 s one for headers (loose: a loaded machine is slow).
    EXPECT_LT(clock::now() - started, 8s);
  }
  {
    scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r); });
    // The open succeeds; cancelling the caller's context afterwards no longer reaches the
    // download.
    auto ctx = base::Context::withCancel(base::Context::background());
    auto src = openHTTPSource(ctx, server.url("/media"));
    ASSERT_TRUE(src);
    ctx->cancel();
    auto got = readAll(**src);
    EXPECT_TRUE(got.end.Is(base::errEndOfStream())) << got.end.text();
    EXPECT_EQ(got.bytes, faultData());
    (*src)->Close();
  }
}

// No Content-Length, so Size() is -1.
TEST(SourceOpen, SeekWithUnknownSizeFromTheEndFails) {
  scriptedServer server([](connection& c, const seenRequest&, int) {
    if (c.send(responseHead(200, {}))) c.send(std::span(faultData()).first(5000));
  });
  auto src = mustOpen(server.url("/media"));
  ASSERT_TRUE(src);
  EXPECT_EQ(readExactly(*src, 10).size(), 10u);
  // A seek from the end needs a known size; it fails and leaves the position at 10.
  auto r = src->Seek(0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the stream has no known size");
  EXPECT_EQ(src->Seek(0, 1).value_or(-1), 10);
  src->Close();
}

// URLs that must fail before any request reaches a server.
TEST(SourceOpen, RefusesUnsafeURLsBeforeAnyRequest) {
  // A working server, so any of these URLs that did reach it would show up in its request record.
  scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r); });
  std::string good = server.url("/media");
  // Wrong and missing schemes, a space in the host, control bytes, trailing whitespace, a header
  // injection and an empty string. Each must fail as permanent.
  for (const std::string& bad : std::vector<std::string>{
           "ftp://127.0.0.1:" + std::to_string(server.port()) + "/media", "file:///etc/passwd",
           "http://127.0.0.1 :" + std::to_string(server.port()) + "/media", good + "\x01", good + " x\t", good + "\x7f",
           good + "\r\nX-Injected: 1", "127.0.0.1:" + std::to_string(server.port()) + "/media", std::string("")}) {
    auto src = openHTTPSource(base::Context::background(), bad);
    ASSERT_FALSE(src) << bad;
    EXPECT_TRUE(src.error().Find(base::errorKind::permanent)) << bad << ": " << src.error().text();
  }
  // None of them produced a request.
  EXPECT_TRUE(server.requests().empty());
  // Bytes beyond ASCII and spaces in the path and query travel
  // percent-encoded, as browsers send them.
  struct sentCase {
    std::string path, target;
  };
  // The literal is split because a hex escape goes on through every following hex digit, and "d"
  // is one. Splitting the literal ends the escape before it.
  for (const auto& c : std::vector<sentCase>{{"/m\xc3\xa9"
                                              "dia",
                                              "/m%C3%A9dia"},
                                             {"/my song.flac?name=a b", "/my%20song.flac?name=a%20b"}}) {
    size_t before = server.requests().size();
    auto src = mustOpen(server.url(c.path));
    ASSERT_TRUE(src) << c.path;
    src->Close();
    ASSERT_EQ(server.requests().size(), before + 1);
    // Bytes beyond ASCII become uppercase %XX, and spaces become %20 in both the path and the
    // query.
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

// A consumer that throws inside libcurl's write callback fails the transfer
// with an error of its own; nothing unwinds through libcurl.
TEST(SourceOpen, ThrowingBodyConsumerFailsTheTransfer) {
  // Uses the exchange directly, with default limits, to reach the body consumer.
  scriptedServer server([](connection& c, const seenRequest& r, int) { serve(c, r); });
  exchangeLimits limits;
  auto ex = httpExchange::start(base::Context::background(), server.url("/media"), 0, limits);
  ASSERT_TRUE(ex) << ex.error().text();
  int calls = 0;
  // The consumer throws on the first chunk it is given.
  base::Error err = (*ex)->readBody([&](std::span<const std::byte>) -> bool {
    ++calls;
    throw std::bad_alloc();
  });
  // One call: the throw ended the transfer, and no chunk came after it.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(err);
  // The error carries its own text instead of the exception leaving readBody.
  EXPECT_EQ(err.text(), "out of memory while receiving the stream");
}

TEST(SourceOpen, ConnectLimitEndsAConnectionThatNeverCompletes) {
  // A listener whose accept queue is full drops further connection
  // attempts, so they never complete.
  base::fileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 and three non-blocking connects fill the accept queue, so the source's own
  // connection attempt is left unanswered.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<base::fileDescriptor> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The handshake and header limits are raised to 5 s, so only the 400 ms connect limit can end
  // the open this soon.
  httpSettings s = shortSettings();
  s.tlsHandshakeTimeout = 5s;
  s.responseHeaderTimeout = 5s;
  auto started = clock::now();
  auto src =
      openHTTPSource(base::Context::background(), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m", s);
  auto took = clock::now() - started;
  ASSERT_FALSE(src);
  EXPECT_THAT(src.error().text(), HasSubstr("connecting"));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);  // the short limit fired, not a longer one (loose: a loaded machine is slow)
}

// The built-in bundle is compared byte for byte with the file LV_SYSTEM_ROOTS names. The test is
// skipped where that file is empty or absent.
TEST(SourceRoots, BuiltInBundleIsTheSystemsBundleAtBuildTime) {
  auto roots = builtinRoots();
  std::string system = readFile(LV_SYSTEM_ROOTS);
  if (system.empty()) GTEST_SKIP() << "the build machine has no root bundle";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(roots.data()), roots.size()), system);
}

// A missing file, with an empty directory, does not count, and neither does an empty file. A
// directory holding a file named in the hash-and-digit form OpenSSL uses does count, though its
// content is no certificate.
TEST(SourceRoots, SystemRootsCountOnlyWhenLoadable) {
  tempDir d;
  if (!readFile(LV_SYSTEM_ROOTS).empty()) {
    EXPECT_TRUE(systemRootsAvailable(LV_SYSTEM_ROOTS, nullptr));
  }
  EXPECT_FALSE(systemRootsAvailable(d.file("missing.pem").c_str(), d.path().c_str()));
  writeFile(d.file("empty.pem"), std::string());
  EXPECT_FALSE(systemRootsAvailable(d.file("empty.pem").c_str(), nullptr));
  writeFile(d.file("0123abcd.0"), std::string("x"));
  EXPECT_TRUE(systemRootsAvailable(nullptr, d.path().c_str()));
}

}  // namespace
}  // namespace media
