#include "media/http_exchange.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <stop_token>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/version.h"
#include "media/builtin_roots.h"

namespace media {

using base::clock;
using base::Error;
using std::chrono::milliseconds;

const Error& errUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

namespace {
// Made before they are needed: reporting an allocation failure must not
// allocate.
const Error& errOutOfMemory() {
  static const Error e = Error::New("out of memory while receiving the stream");
  return e;
}
const Error& errCallbackFailed() {
  static const Error e = Error::New("receiving the stream failed");
  return e;
}
[[maybe_unused]] const bool madeEarly = (errOutOfMemory(), errCallbackFailed(), true);
}  // namespace

base::Result<std::string> checkStreamURL(const std::string& url) {
  // Bytes beyond ASCII and spaces in the path and query go out
  // percent-encoded, as a browser sends them; a host name stays as it is for
  // libcurl's IDN conversion, and a space there makes no host.
  size_t pathStart = 0;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    pathStart = url.find_first_of("/?#", scheme + 3);
    if (pathStart == std::string::npos) pathStart = url.size();
  }
  std::string sent;
  sent.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool inPath = pathStart > 0 && i >= pathStart;
    if (c < 0x20 || c == 0x7f || (c == ' ' && !inPath)) {
      return base::fail(base::permanentError("the stream URL contains a space or a control character"));
    }
    if ((c >= 0x80 || c == ' ') && inPath) {
      sent += fmt::format("%{:02X}", c);
    } else {
      sent += static_cast<char>(c);
    }
  }
  CURLU* u = curl_url();
  if (u == nullptr) return base::fail(Error::New("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, sent.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::fail(base::permanentError(fmt::format("the stream URL is not valid: {}", curl_url_strerror(rc))));
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return base::fail(base::permanentError(fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  return sent;
}

bool systemRootsAvailable(const char* file, const char* dir) noexcept {
  struct stat st {};
  if (file != nullptr && *file != '\0' && ::stat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      ::access(file, R_OK) == 0) {
    return true;
  }
  if (dir == nullptr || *dir == '\0') return false;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  // OpenSSL looks certificates up by subject hash: "<8 hex digits>.<n>".
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strlen(name) >= 10 && name[8] == '.' &&
        std::all_of(name, name + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

namespace {

enum class phase { connecting, tls, awaitingHeaders, headersDone };

struct timeMarks {
  curl_off_t connect = 0, appConnect = 0, preTransfer = 0;
  bool operator==(const timeMarks&) const = default;
};

timeMarks readMarks(CURL* easy) {
  timeMarks m;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &m.connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &m.appConnect);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &m.preTransfer);
  return m;
}

bool startsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string secondsText(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

struct httpExchange::state {
  exchangeLimits limits;
  base::ContextPtr ctx;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string range;
  std::string userAgent;
  char errorText[CURL_ERROR_SIZE] = {};

  // Written by libcurl's callbacks, all on the thread driving the transfer.
  phase at = phase::connecting;
  clock::time_point phaseStart;
  timeMarks marks;
  bool sawLocation = false;
  bool bodyStarted = false;  // the first body chunk was seen (and paused)
  bool bodyMode = false;     // readBody is delivering chunks
  bool consumerStopped = false;
  clock::time_point lastChunk;
  const sink* consume = nullptr;

  bool done = false;
  CURLcode result = CURLE_OK;
  // What a callback caught instead of letting it cross libcurl's C code; it
  // failed the transfer and is the transfer's error.
  Error callbackFailure;
  // The sockets libcurl has open for this transfer: the TCP phase ends when
  // one of them is connected (libcurl reports its connect time only once
  // the TLS handshake is done too).
  std::vector<curl_socket_t> sockets;  // opened during the current hop

  // Wakes the driving thread's poll when the context ends. Declared last so
  // it is removed before the handles go away.
  std::optional<std::stop_callback<std::function<void()>>> wake;

  ~state() {
    wake.reset();
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void newHop(clock::time_point now) {
    at = phase::connecting;
    phaseStart = now;
    marks = readMarks(easy);
    sawLocation = false;
    sockets.clear();
  }

  // Every callback below catches everything: an exception must not unwind
  // through libcurl. The failure is kept (without allocating) and the
  // callback's failure answer ends the transfer.
  void caught() noexcept {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      callbackFailure = errOutOfMemory();
    } catch (...) {
      callbackFailure = errCallbackFailed();
    }
  }

  static int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    auto* s = static_cast<state*>(user);
    try {
      if (purpose == CURLSOCKTYPE_IPCXN) s->sockets.push_back(fd);
      return CURL_SOCKOPT_OK;
    } catch (...) {
      s->caught();
      return CURL_SOCKOPT_ERROR;
    }
  }

  static int onCloseSocket(void* user, curl_socket_t fd) {
    auto* s = static_cast<state*>(user);
    // A connection that libcurl gives up (its own limit ran out) had got as
    // far as the handshake when it was connected.
    if (s->at == phase::connecting && connected(fd)) s->at = phase::tls;
    std::erase(s->sockets, fd);
    return ::close(fd);
  }

  static bool connected(curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }

  bool socketConnected() const { return std::any_of(sockets.begin(), sockets.end(), connected); }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<state*>(user);
    try {
      return s->header(std::string_view(data, size * count));
    } catch (...) {
      s->caught();
      return 0;
    }
  }

  size_t header(std::string_view line) {
    if (startsWithNoCase(line, "location:")) sawLocation = true;
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !(code >= 300 && code < 400 && code != 304 && sawLocation)) {
        at = phase::headersDone;
      } else if (code >= 300) {
        // libcurl follows this redirect: the next hop has limits of its own.
        newHop(clock::now());
      }
    }
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<state*>(user);
    try {
      return s->body(data, size * count);
    } catch (...) {
      s->caught();
      s->consumerStopped = true;
      return 0;
    }
  }

  size_t body(char* data, size_t n) {
    if (!bodyMode) {
      // The caller first looks at the status; libcurl keeps this chunk and
      // hands it over again once readBody resumes the transfer.
      bodyStarted = true;
      at = phase::headersDone;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (consumerStopped) return 0;
    bool more = (*consume)(std::span(reinterpret_cast<const std::byte*>(data), n));
    // Time spent in the consumer (waiting for room) is not a stall.
    lastChunk = clock::now();
    if (!more) {
      consumerStopped = true;
      return 0;
    }
    return n;
  }

  Error transferError() {
    if (callbackFailure) return callbackFailure;
    if (result == CURLE_PARTIAL_FILE) return errUnexpectedEOF();
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (Error e = backstopError(clock::now())) return e;
    }
    std::string detail = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
      // A redirect to anything but http or https: retrying cannot help.
      return base::permanentError(detail);
    }
    return Error::New(detail);
  }

  // Moves on from the connection's phases that libcurl has finished.
  void notePhase(clock::time_point now) {
    if (at == phase::connecting || at == phase::tls) {
      timeMarks m = readMarks(easy);
      if (at == phase::connecting && (m.connect != marks.connect || m.appConnect != marks.appConnect ||
                                      m.preTransfer != marks.preTransfer || socketConnected())) {
        at = phase::tls;
        phaseStart = now;
      }
      if (at == phase::tls && m.preTransfer != marks.preTransfer) {
        at = phase::awaitingHeaders;
        phaseStart = now;
      }
    }
  }

  // libcurl's own connect limit covers the connection and the handshake
  // together and is only a backstop for the limits kept here; when a busy
  // machine lets it run out first, the error is still the one of the phase
  // that took too long.
  Error backstopError(clock::time_point now) {
    notePhase(now);
    if (at == phase::connecting)
      return limitError("connecting to the media server took longer than {}", limits.connect);
    if (at == phase::tls) return limitError("the TLS handshake took longer than {}", limits.tlsHandshake);
    return {};
  }

  static Error limitError(const char* what, milliseconds limit) {
    return Error::New(fmt::format(fmt::runtime(what), secondsText(limit)));
  }

  // The time limit of the current phase, if one has run out by `now`; else
  // the time left until the next one could.
  Error checkLimits(clock::time_point now, milliseconds& left) {
    notePhase(now);
    milliseconds limit{0};
    clock::time_point from = phaseStart;
    const char* what = "";
    switch (at) {
      case phase::connecting:
        limit = limits.connect;
        what = "connecting to the media server took longer than {}";
        break;
      case phase::tls:
        limit = limits.tlsHandshake;
        what = "the TLS handshake took longer than {}";
        break;
      case phase::awaitingHeaders:
        limit = limits.responseHeaders;
        what = "the media server sent no response headers within {}";
        break;
      case phase::headersDone:
        if (!bodyMode) return {};
        limit = limits.bodyStall;
        from = lastChunk;
        what = "the media server sent nothing for {}";
        break;
    }
    auto elapsed = std::chrono::duration_cast<milliseconds>(now - from);
    if (elapsed >= limit) return limitError(what, limit);
    left = std::min(left, limit - elapsed);
    return {};
  }
};

httpExchange::httpExchange() : s_(std::make_unique<state>()) {}
httpExchange::~httpExchange() = default;

base::Result<std::unique_ptr<httpExchange>> httpExchange::start(const base::ContextPtr& ctx, const std::string& url,
                                                                int64_t offset, const exchangeLimits& limits) {
  auto checked = checkStreamURL(url);
  if (!checked) return base::fail(checked.error());
  if (ctx->done()) return base::fail(ctx->err());

  std::unique_ptr<httpExchange> ex(new httpExchange());
  state& s = *ex->s_;
  s.limits = limits;
  s.ctx = ctx;
  s.url = std::move(*checked);
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (s.multi == nullptr || s.easy == nullptr) return base::fail(Error::New("cannot set up an HTTP transfer"));

  CURL* e = s.easy;
  auto secondsOf = [](milliseconds d) { return static_cast<long>(std::max<int64_t>(1, (d.count() + 999) / 1000)); };
  s.userAgent = "Sondrelle/" + base::programVersion();
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Offsets are byte offsets of the file: no content encoding is asked for,
  // and none is undone should a server send one anyway.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  // The program sends no header but User-Agent and Range.
  s.headers = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  if (offset > 0) {
    s.range = fmt::format("{}-", offset);
    curl_easy_setopt(e, CURLOPT_RANGE, s.range.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Never wait for a name resolver thread when the transfer is dropped.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secondsOf(limits.keepAlive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secondsOf(limits.keepAlive));
  // libcurl's own limit covers connection and handshake together; the
  // separate limits are kept in checkLimits.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(limits.chunkSize));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorText);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &state::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &state::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &state::onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &s);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &state::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &s);
  if (!limits.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, limits.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    char* file = nullptr;
    char* dir = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
    if (!systemRootsAvailable(file, dir)) {
      auto roots = builtinRoots();
      curl_blob blob{const_cast<unsigned char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) return base::fail(Error::New("cannot start an HTTP transfer"));
  CURLM* multi = s.multi;
  s.wake.emplace(ctx->token(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  s.newHop(clock::now());

  if (Error err = ex->drive(true)) return base::fail(err);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &ex->status_);
  return ex;
}

Error httpExchange::drive(bool untilHeaders) {
  state& s = *s_;
  for (;;) {
    if (s.ctx->done()) return s.ctx->err();
    if (!s.done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(s.multi, &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          s.done = true;
          s.result = msg->data.result;
        }
      }
    }
    if (s.callbackFailure) return s.callbackFailure;
    if (s.consumerStopped) return Error::New("the transfer was stopped");
    if (s.ctx->done()) return s.ctx->err();
    if (s.done) {
      if (untilHeaders) {
        // A response whose body broke after its headers is still a
        // response: readBody reports the break.
        if (s.result == CURLE_OK || s.at == phase::headersDone) return {};
        return s.transferError();
      }
      return s.result == CURLE_OK ? base::errEndOfStream() : s.transferError();
    }
    if (untilHeaders && s.at == phase::headersDone) return {};

    milliseconds left{1000};
    if (Error err = s.checkLimits(clock::now(), left)) return err;
    int wait = static_cast<int>(std::max<int64_t>(1, left.count()));
    CURLMcode mc = curl_multi_poll(s.multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  }
}

int64_t httpExchange::contentLength() const noexcept {
  curl_off_t length = -1;
  if (curl_easy_getinfo(s_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length < 0 ? -1 : static_cast<int64_t>(length);
}

std::optional<std::string> httpExchange::header(const char* name) const {
  curl_header* h = nullptr;
  if (curl_easy_header(s_->easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return std::nullopt;
  return std::string(h->value);
}

Error httpExchange::readBody(const sink& consume) {
  state& s = *s_;
  s.consume = &consume;
  s.bodyMode = true;
  s.lastChunk = clock::now();
  if (s.bodyStarted && !s.done) {
    // Delivers the held chunk at once, then lets the transfer go on.
    CURLcode rc = curl_easy_pause(s.easy, CURLPAUSE_CONT);
    if (s.callbackFailure) return s.callbackFailure;
    if (s.consumerStopped) return Error::New("the transfer was stopped");
    if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
  }
  if (s.done) return s.result == CURLE_OK ? base::errEndOfStream() : s.transferError();
  return drive(false);
}

}  // namespace media
