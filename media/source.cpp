#include "media/source.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/memory.h"
#include "base/tasks.h"
#include "media/byte_ring.h"
#include "media/http_exchange.h"

namespace media {

using base::clock;
using base::ContextPtr;
using base::Error;

namespace {

using exchangePtr = std::unique_ptr<httpExchange>;

// The first bytes of a stream of unknown size that the source keeps to tell
// a server that sends the stream again from its start from a live one.
constexpr size_t headKept = 64 * 1024;

// Made at start-up: a failure to start a thread may come with no memory to
// spare.
const Error& errNoDownloadTask() {
  static const Error e = Error::New("the download could not be started");
  return e;
}
[[maybe_unused]] const bool madeEarly = (errNoDownloadTask(), true);

exchangeLimits limitsOf(const httpSettings& s) {
  exchangeLimits l;
  l.connect = s.connectTimeout;
  l.keepAlive = s.keepAlive;
  l.tlsHandshake = s.tlsHandshakeTimeout;
  l.responseHeaders = s.responseHeaderTimeout;
  l.bodyStall = s.stallTimeout;
  l.chunkSize = s.readBuffer;
  l.maxRedirects = s.maxRedirects;
  l.caFile = s.caFile;
  return l;
}

// What the source and its download tasks share. Tasks hold it by shared
// pointer, so a task that is still winding down never outlives what it uses.
struct sourceState {
  sourceState(std::string u, const httpSettings& s)
      : url(std::move(u)),
        settings(s),
        limits(limitsOf(s)),
        // The most the window holds: after a trim at most trimAbove bytes
        // behind the reader, less than readAhead unread ones, and one more
        // body read.
        window(static_cast<size_t>(s.trimAbove + s.readAhead) + s.readBuffer) {}

  const std::string url;
  const httpSettings settings;
  const exchangeLimits limits;
  const ContextPtr ctx = base::Context::withCancel(nullptr);

  std::mutex mu;
  std::condition_variable_any changed;
  byteRing window;
  int64_t base = 0;
  int64_t position = 0;
  int64_t size = -1;
  uint64_t generation = 0;
  std::function<void()> abort;
  bool finished = false;
  Error failure;
  bool interrupted = false;
  bool closed = false;
  // The stream's first bytes, kept while its size is unknown. A server that
  // ignores the range of a resumed request and sends the same resource again
  // starts with them; a live one sends what it plays now, which differs.
  std::vector<std::byte> head;
  // The server has delivered faster than the stream is read: a download
  // ended, or waited for the reader to make room. Never cleared.
  bool runsAhead = false;

  // Under mu.
  int64_t windowEnd() const { return base + static_cast<int64_t>(window.size()); }
  bool current(uint64_t g) const { return !closed && g == generation; }

  // One GET from `offset`, its status mapped to the source's errors.
  base::Result<exchangePtr> request(const ContextPtr& rctx, int64_t offset) const {
    auto ex = httpExchange::start(rctx, url, offset, limits);
    if (!ex) return base::fail(ex.error());
    long status = (*ex)->status();
    if (status == 200 || status == 206) return std::move(*ex);
    ex->reset();  // closes the body
    if (status == 416) return base::fail(base::errEndOfStream());
    std::string text = fmt::format("the media server answered {}", status);
    if (status >= 500 || status == 408 || status == 429) return base::fail(Error::New(text));
    return base::fail(base::permanentError(text, Error::New(text)));
  }

  static int64_t sourceSize(const httpExchange& response) {
    if (response.status() == 206) {
      if (auto range = response.header("Content-Range")) {
        auto slash = range->find('/');
        if (slash != std::string::npos) {
          const char* first = range->data() + slash + 1;
          const char* last = range->data() + range->size();
          int64_t total = 0;
          auto [ptr, ec] = std::from_chars(first, last, total);
          if (ec == std::errc() && ptr == last) return total < 0 ? -1 : total;
        }
      }
    }
    if (response.status() == 200) return response.contentLength();
    return -1;
  }

  bool setAbort(uint64_t g, std::function<void()> a) {
    std::lock_guard lock(mu);
    if (!current(g)) return false;
    abort = std::move(a);
    return true;
  }

  // The window's end, and whether generation `g` is still current and the
  // source open.
  std::pair<int64_t, bool> nextOffset(uint64_t g) {
    std::lock_guard lock(mu);
    return {windowEnd(), current(g)};
  }

  void finish(uint64_t g, Error err) {
    std::lock_guard lock(mu);
    if (!current(g)) return;
    if (!err) runsAhead = true;
    finished = true;
    failure = std::move(err);
    changed.notify_all();
  }

  // Waits `d` unless the source closes or the generation moves on first;
  // gives whether to go on.
  bool sleep(base::duration d, uint64_t g) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, ctx->token(), d, [&] { return !current(g); });
    return current(g) && !ctx->done();
  }

  // Under mu, only when bytes are about to be stored.
  void trim() {
    int64_t behind = position - base;
    if (behind > settings.trimAbove) {
      int64_t drop = behind - settings.keepBehind;
      window.dropFront(static_cast<size_t>(drop));
      base += drop;
    }
  }

  struct received {
    bool stored = false;
    Error err;
  };

  // Under mu: keeps what of `data`, about to be stored at the window's end,
  // belongs to the head of a stream of unknown size.
  void keepHead(std::span<const std::byte> data) {
    if (size >= 0 || windowEnd() != static_cast<int64_t>(head.size()) || head.size() >= headKept) return;
    data = data.first(std::min(data.size(), headKept - head.size()));
    head.insert(head.end(), data.begin(), data.end());
  }

  // Stores `chunk` at the window's end as the reader makes room; gives false
  // when the generation is no longer current (the rest is dropped).
  bool store(std::unique_lock<std::mutex>& lock, std::span<const std::byte> chunk, uint64_t g, received& out) {
    while (!chunk.empty()) {
      changed.wait(lock, [&] {
        if (!current(g)) return true;
        if (windowEnd() - position < settings.readAhead) return true;
        runsAhead = true;
        return false;
      });
      if (!current(g)) return false;
      trim();
      // A chunk larger than one body read (libcurl may join what it held
      // while paused) is stored in parts as the reader makes room.
      size_t room = std::min(chunk.size(), window.room());
      keepHead(chunk.first(room));
      size_t n = window.append(chunk.first(room));
      chunk = chunk.subspan(n);
      if (n > 0) {
        changed.notify_all();
        out.stored = true;
      } else {
        changed.wait(lock, [&] { return !current(g) || window.room() > 0 || position - base > settings.trimAbove; });
      }
    }
    return true;
  }

  received receive(httpExchange& response, int64_t offset, uint64_t g) {
    received out;
    // A server that ignored the range sends the file from its start. When
    // the size is unknown the server may as well be a live one, which sends
    // what it plays now: the body's start is compared with the stream's
    // first bytes, and only a body that repeats them is the file again.
    int64_t skip = 0;
    std::vector<std::byte> expected;
    if (offset > 0 && response.status() == 200) {
      skip = offset;
      std::lock_guard lock(mu);
      if (size < 0 && !head.empty()) {
        size_t n = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(head.size())));
        expected.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    size_t matched = 0;
    bool comparing = !expected.empty();
    bool stale = false;
    Error err = response.readBody([&](std::span<const std::byte> chunk) {
      std::span<const std::byte> repeated;
      if (comparing) {
        size_t n = std::min(chunk.size(), expected.size() - matched);
        auto from = expected.begin() + static_cast<std::ptrdiff_t>(matched);
        if (std::equal(from, from + static_cast<std::ptrdiff_t>(n), chunk.begin())) {
          matched += n;
          skip -= static_cast<int64_t>(n);
          chunk = chunk.subspan(n);
          comparing = matched < expected.size();
          if (chunk.empty()) return true;
        } else {
          // New programme: the body goes on where the stream stands, from
          // its own start (the part that matched included).
          repeated = std::span<const std::byte>(expected).first(matched);
          comparing = false;
          skip = 0;
        }
      }
      if (skip > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(chunk.size())));
        skip -= static_cast<int64_t>(n);
        chunk = chunk.subspan(n);
        if (chunk.empty()) return true;
      }
      std::unique_lock lock(mu);
      if (!store(lock, repeated, g, out) || !store(lock, chunk, g, out)) {
        stale = true;  // this chunk is dropped
        return false;
      }
      return true;
    });
    int64_t end = 0;
    int64_t known = -1;
    {
      std::lock_guard lock(mu);
      if (stale || !current(g)) {
        out.err = base::errReadInterrupted();
        return out;
      }
      end = windowEnd();
      known = size;
    }
    if (skip > 0) {
      // The body ended before the requested offset: that is no end of the
      // stream, since this response was for bytes beyond it.
      out.stored = false;
      out.err = err.Is(base::errEndOfStream()) ? errUnexpectedEOF() : err;
      return out;
    }
    if (err.Is(base::errEndOfStream()) && known >= 0 && end < known) {
      out.err = errUnexpectedEOF();
    } else {
      out.err = err;
    }
    return out;
  }

  // The body of a download task: one generation, from its first attempt
  // (which may be the open's response) until it ends or is no longer current.
  void fetch(exchangePtr response, ContextPtr attemptCtx, uint64_t g) {
    auto lastProgress = clock::now();
    auto backoff = std::chrono::duration_cast<base::duration>(settings.firstBackoff);
    for (;;) {
      auto [offset, live] = nextOffset(g);
      if (!live) break;
      Error err;
      if (!response) {
        attemptCtx = base::Context::withCancel(ctx);
        ContextPtr abortable = attemptCtx;
        if (!setAbort(g, [abortable] { abortable->cancel(); })) break;
        auto r = request(attemptCtx, offset);
        if (r) {
          response = std::move(*r);
        } else {
          err = r.error();
        }
      }
      if (response) {
        received got = receive(*response, offset, g);
        response.reset();  // closes the body
        if (got.stored) {
          lastProgress = clock::now();
          backoff = std::chrono::duration_cast<base::duration>(settings.firstBackoff);
        }
        err = got.err;
      }
      attemptCtx->cancel();

      if (err.Is(base::errReadInterrupted())) continue;
      if (err.Is(base::errEndOfStream())) {
        finish(g, {});
        break;
      }
      if (err.Find(base::errorKind::permanent) || clock::now() - lastProgress >= settings.giveUpAfter) {
        finish(g, err);
        break;
      }
      if (!sleep(backoff, g)) break;
      backoff = std::min<base::duration>(backoff * 2, settings.maxBackoff);
    }
    response.reset();
    if (attemptCtx) attemptCtx->cancel();
  }
};

class httpSource final : public base::mediaSource {
 public:
  explicit httpSource(std::shared_ptr<sourceState> s) : s_(std::move(s)) {}
  httpSource(const httpSource&) = delete;
  httpSource& operator=(const httpSource&) = delete;

  ~httpSource() override {
    Close();
    joinAll();
  }

  // Under s_->mu (or before the source is shared). Fails when no thread can
  // be started (or no memory is left for its record); the response, if any,
  // is closed then.
  base::Status startTask(exchangePtr response, ContextPtr attemptCtx, uint64_t g) noexcept {
    try {
      std::lock_guard lock(tasksMu_);
      reapEnded();
      tasks_.reserve(tasks_.size() + 1);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto state = s_;
      // The exchange moves into the task: it is used by one thread at a time.
      std::jthread thread(
          [state, ended, g, response = std::move(response), attemptCtx = std::move(attemptCtx)]() mutable {
            base::setThreadName("source");
            state->fetch(std::move(response), std::move(attemptCtx), g);
            state.reset();
            ended->store(true, std::memory_order_release);
          });
      tasks_.push_back(task{std::move(thread), ended});
      return {};
    } catch (...) {
      return base::fail(errNoDownloadTask());
    }
  }

  void ClearInterrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = false;
  }

  void Close() override {
    bool released = false;
    {
      std::lock_guard lock(s_->mu);
      released = !s_->closed;
      s_->closed = true;
      s_->window.release();
      s_->changed.notify_all();
    }
    s_->ctx->cancel();
    joinAll();
    // The window went back with its mapping; what the decoder and the
    // transfers freed around it goes back too (the decoder closes its
    // source last).
    if (released) base::giveBackFreeMemory();
  }

  Error Err() override {
    std::lock_guard lock(s_->mu);
    return s_->failure;
  }

  void Interrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->changed.notify_all();
  }

  base::readResult Read(std::span<std::byte> p) override {
    sourceState& s = *s_;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.interrupted) {
        s.interrupted = false;
        return {0, base::errReadInterrupted()};
      }
      if (s.closed) return {0, base::errReadInterrupted()};
      int64_t unread = s.windowEnd() - s.position;
      if (unread > 0) {
        size_t n = s.window.copyOut(static_cast<size_t>(s.position - s.base),
                                    p.first(std::min(p.size(), static_cast<size_t>(unread))));
        s.position += static_cast<int64_t>(n);
        s.changed.notify_all();
        return {n, {}};
      }
      if (s.finished) return {0, s.failure ? s.failure : base::errEndOfStream()};
      s.changed.wait(lock);
    }
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    sourceState& s = *s_;
    std::lock_guard lock(s.mu);
    int64_t from = 0;
    if (whence == 1) {
      from = s.position;
    } else if (whence == 2) {
      if (s.size < 0) return base::fail("the stream has no known size");
      from = s.size;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(offset, from, &target)) {
      // Only a target far past any end can overflow here.
      target = offset < 0 ? -1 : std::numeric_limits<int64_t>::max();
    }
    if (target < 0) return base::fail("the seek is before the start");
    if (target >= s.base && target <= s.windowEnd()) {
      s.position = target;
      s.changed.notify_all();
      return target;
    }
    ++s.generation;
    s.window.clear();
    s.base = s.position = target;
    s.finished = false;
    s.failure = {};
    if (s.abort) std::exchange(s.abort, nullptr)();
    s.changed.notify_all();
    if (auto st = startTask(nullptr, nullptr, s.generation); !st) {
      // Nothing will fetch this generation: reads end with the failure
      // instead of waiting for bytes that never come.
      s.finished = true;
      s.failure = st.error();
      return base::fail(st.error());
    }
    return target;
  }

  int64_t Size() override {
    std::lock_guard lock(s_->mu);
    return s_->size;
  }

  bool RunsAhead() override {
    std::lock_guard lock(s_->mu);
    return s_->runsAhead;
  }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // Under tasksMu_: joins tasks that have already returned, so seeks do not
  // pile them up.
  void reapEnded() {
    std::erase_if(tasks_, [](task& t) {
      if (!t.ended->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
  }

  // Waits for every task; called once the source is closed, so each one
  // ends promptly (its waits and its transfer all wake on the close).
  void joinAll() {
    std::vector<task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }

  std::shared_ptr<sourceState> s_;
  std::mutex tasksMu_;  // after s_->mu
  std::vector<task> tasks_;
};

}  // namespace

base::Result<base::mediaSourcePtr> openHTTPSource(const ContextPtr& ctx, const std::string& url) {
  return openHTTPSource(ctx, url, httpSettings{});
}

base::Result<base::mediaSourcePtr> openHTTPSource(const ContextPtr& ctx, const std::string& url,
                                                  const httpSettings& settings) {
  auto state = std::make_shared<sourceState>(url, settings);
  // The window is allocated when the first bytes arrive, under the source's
  // lock; near the soft limit, free memory is given back before that, here.
  base::makeRoomFor(state->window.capacity());
  ContextPtr requestCtx = base::Context::withCancel(state->ctx);
  base::Result<exchangePtr> response;
  {
    // The caller's context bounds the first request only.
    std::optional<std::stop_callback<std::function<void()>>> link;
    if (ctx) {
      ContextPtr caller = ctx;
      link.emplace(ctx->token(), std::function<void()>([caller, requestCtx] { requestCtx->cancel(caller->err()); }));
    }
    response = state->request(requestCtx, 0);
  }
  if (!response) {
    requestCtx->cancel();
    state->ctx->cancel();
    return base::fail(response.error());
  }
  state->size = sourceState::sourceSize(**response);
  state->abort = [requestCtx] { requestCtx->cancel(); };
  auto source = std::make_shared<httpSource>(state);
  if (auto st = source->startTask(std::move(*response), requestCtx, 0); !st) {
    source->Close();
    return base::fail(st.error());
  }
  return source;
}

}  // namespace media
