// Helpers shared by the receiver's tests: reach into the session under the
// state lock, collect the operational lines, make a receiver over the fake
// engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/fake_engine.h"
#include "receiver/receiver.h"

namespace receiver {

// Befriended by Receiver: the tests install sessions directly, since loading
// one is a command of its own.
struct receiverTestAccess {
  struct sessionSpec {
    std::string id = "s1";
    std::string owner = R"({"name":"Kim"})";
    std::vector<queueItem> items = {{R"({"title":"a","duration":100})", 100}, {R"({"title":"b","duration":200})", 200}};
    int64_t index = 0;
    std::string repeatMode = "off";
    bool gapless = false;
  };

  static void installSession(Receiver& r, const sessionSpec& s) {
    std::lock_guard l(r.mu_);
    std::vector<std::string> urls;
    for (size_t i = 0; i < s.items.size(); ++i) urls.push_back("http://media.test/" + std::to_string(i));
    r.sessionID_ = s.id;
    r.owner_ = s.owner;
    r.mode_ = "stream";
    r.setQueue(std::make_shared<const std::vector<queueItem>>(s.items),
               std::make_shared<const std::vector<std::string>>(urls), s.index);
    r.duration_ = s.items.empty() ? 0 : s.items[static_cast<size_t>(s.index)].duration;
    r.gapless_ = s.gapless;
    r.repeatMode_ = s.repeatMode;
    r.stopped_ = false;
    r.transportStopped_ = false;
    r.failure_.reset();
  }

  struct flags {
    bool loading = false;
    bool stopped = false;
    bool transportStopped = false;
    std::optional<streamFailure> failure = std::nullopt;
  };
  static void setFlags(Receiver& r, const flags& f) {
    std::lock_guard l(r.mu_);
    r.loading_ = f.loading;
    r.stopped_ = f.stopped;
    r.transportStopped_ = f.transportStopped;
    r.failure_ = f.failure;
  }
  static void setQueueJSONItems(Receiver& r, std::vector<queueItem> items) {
    std::lock_guard l(r.mu_);
    std::vector<std::string> urls(items.size(), "http://media.test/x");
    r.setQueue(std::make_shared<const std::vector<queueItem>>(std::move(items)),
               std::make_shared<const std::vector<std::string>>(std::move(urls)), 0);
  }

  static wireState state(Receiver& r) {
    std::lock_guard l(r.mu_);
    return r.state();
  }
  static void clearSession(Receiver& r) {
    std::lock_guard l(r.mu_);
    r.stopped_ = true;
    r.clearSession();
  }
  static sessionSnapshot snapshot(Receiver& r) {
    std::lock_guard c(r.commandMu_);
    std::lock_guard l(r.mu_);
    return r.snapshot();
  }
  static bool restore(Receiver& r, const sessionSnapshot& s) {
    std::lock_guard c(r.commandMu_);
    std::lock_guard l(r.mu_);
    return r.restore(s);
  }
  static std::vector<base::queuedStream> queuedStreams(Receiver& r, int64_t index) {
    std::lock_guard l(r.mu_);
    return r.queuedStreams(index);
  }
  static void reconcile(Receiver& r) { r.reconcile(); }
  static void advance(Receiver& r) { r.advanceAfterEnd(); }
  static std::optional<failurePoint> lastFailure(Receiver& r) {
    std::lock_guard l(r.mu_);
    return r.lastFailure_;
  }
  static void setLastFailure(Receiver& r, std::optional<failurePoint> f) {
    std::lock_guard l(r.mu_);
    r.lastFailure_ = f;
  }
  static void broadcast(Receiver& r, wireMessage m) {
    std::lock_guard l(r.mu_);
    r.broadcast(std::move(m));
  }
  // True when a broadcaster wake-up is pending (and takes it).
  static bool takeWake(Receiver& r) { return r.wake_.tryTake().has_value(); }
  static size_t clientCount(Receiver& r) {
    std::lock_guard l(r.mu_);
    return r.clients_.size();
  }
  // Connections that hold a place, including those finishing their replies.
  static size_t connectionCount(Receiver& r) {
    std::lock_guard l(r.mu_);
    return r.connections_;
  }
  static bool advancing(Receiver& r) {
    std::lock_guard l(r.mu_);
    return r.advancing_;
  }
  static void refuseThreads(Receiver& r, bool refuse) { r.refuseThreads_ = refuse; }
  static std::mutex& commandLock(Receiver& r) { return r.commandMu_; }
  static std::mutex& stateLock(Receiver& r) { return r.mu_; }
  static bool stateLockFree(Receiver& r) {
    if (!r.mu_.try_lock()) return false;
    r.mu_.unlock();
    return true;
  }
};

namespace testing {

// Three items of 100, 200 and 300 s at media.test/0..2.
inline receiverTestAccess::sessionSpec threeItems(int64_t index = 0, std::string repeat = "off") {
  return {.items = {{R"({"t":"a","duration":100})", 100},
                    {R"({"t":"b","duration":200})", 200},
                    {R"({"t":"c","duration":300})", 300}},
          .index = index,
          .repeatMode = std::move(repeat)};
}

// Collects the operational lines from any thread.
class logLines {
 public:
  logSink sink() {
    return [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Waits up to `timeout` for a line equal to `want`.
  bool waitFor(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      for (const auto& s : lines_) {
        if (s == want) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The reply line to one request line.
inline std::string replyTo(Receiver& r, const std::string& line) {
  auto req = decodeRequest(line);
  if (!req) return "undecodable: " + req.error().text();
  auto out = encodeLine(r.Handle(*req));
  return out ? *out : "unencodable: " + out.error().text();
}

struct receiverWithEngine {
  std::shared_ptr<fakeEngine> engine = std::make_shared<fakeEngine>();
  logLines log;
  std::shared_ptr<Receiver> receiver;

  receiverWithEngine() {
    receiver = Receiver::newReceiver(engine, "");
    receiver->setLog(log.sink());
    engine->changed = [r = receiver.get()] { r->changed(); };
    engine->transition = [r = receiver.get()](const base::queuedStream& s) { r->transitioned(s); };
  }
};

}  // namespace testing
}  // namespace receiver
