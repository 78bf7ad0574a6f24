// A scriptable engine for the receiver's tests: a settable snapshot, last
// end, availability and reason, scripted results for the blocking calls, a
// log of every call, and the two callbacks it can fire like the real engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/types.h"

namespace receiver::testing {

class fakeEngine : public base::audioEngine {
 public:
  // ---- Script (any thread) ----
  void setPlayback(base::playback p) {
    std::lock_guard l(mu_);
    playback_ = p;
  }
  void setAvailable(bool available, std::string reason = {}) {
    std::lock_guard l(mu_);
    available_ = available;
    reason_ = std::move(reason);
    cv_.notify_all();
  }
  void setVolume(double v) {
    std::lock_guard l(mu_);
    volume_ = v;
  }
  void setLastEnd(base::endInfoPtr e) {
    std::lock_guard l(mu_);
    lastEnd_ = std::move(e);
  }
  // The result of the next blocking calls of that name ("Load", "Seek", ...).
  void setResult(const std::string& call, base::Status result) {
    std::lock_guard l(mu_);
    results_.push_back({call, std::move(result)});
  }
  // Runs inside every blocking call, without the engine's lock (to hold a
  // call open or look at the receiver meanwhile).
  void setDuringCall(std::function<void(const std::string&)> f) {
    std::lock_guard l(mu_);
    during_ = std::move(f);
  }
  // The callbacks the service binds; fire them as the engine would, without
  // the engine's lock.
  std::function<void()> changed;
  std::function<void(const base::queuedStream&)> transition;
  void fireChange() {
    if (changed) changed();
  }
  void fireTransition(const base::queuedStream& s) {
    if (transition) transition(s);
  }

  // Every call so far, in order, as "Name(args)".
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  int count(const std::string& prefix) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // ---- audioEngine ----
  void AdoptTransition(double duration) override { record(fmt::format("AdoptTransition({})", duration)); }
  base::endInfoPtr LastEnd() override {
    record("LastEnd()");
    std::lock_guard l(mu_);
    return lastEnd_;
  }
  base::Status Load(const std::string& url, double position, bool autoplay, std::vector<base::queuedStream> queued,
                    bool gapless, std::stop_token cancel) override {
    {
      std::lock_guard l(mu_);
      loadCancel_ = cancel;
    }
    std::string q;
    for (const auto& s : queued) q += fmt::format("{}:{};", s.QueueIndex, s.URL);
    return blocking("Load", fmt::format("Load({},{},{},[{}],{})", url, position, autoplay, q, gapless));
  }
  void MarkUnavailable(const std::string& reason) override {
    record(fmt::format("MarkUnavailable({})", reason));
    std::lock_guard l(mu_);
    available_ = false;
    reason_ = reason;
  }
  bool OutputAvailable() override {
    record("OutputAvailable()");
    std::lock_guard l(mu_);
    return available_;
  }
  base::playback Playback() override {
    record("Playback()");
    std::lock_guard l(mu_);
    return playback_;
  }
  base::Status ReplaceQueued(std::vector<base::queuedStream>) override {
    return blocking("ReplaceQueued", "ReplaceQueued()");
  }
  base::Status Seek(double s, std::stop_token cancel) override {
    {
      std::lock_guard l(mu_);
      seekCancel_ = cancel;
    }
    return blocking("Seek", fmt::format("Seek({})", s));
  }
  // The cancellation handed to the latest Seek, and to the latest Load.
  std::stop_token seekCancel() {
    std::lock_guard l(mu_);
    return seekCancel_;
  }
  std::stop_token loadCancel() {
    std::lock_guard l(mu_);
    return loadCancel_;
  }
  base::Status SetPaused(bool p) override { return blocking("SetPaused", fmt::format("SetPaused({})", p)); }
  base::Status SetVolume(double v) override { return blocking("SetVolume", fmt::format("SetVolume({})", v)); }
  base::Status Stop() override { return blocking("Stop", "Stop()"); }
  std::string UnavailableReason() override {
    record("UnavailableReason()");
    std::lock_guard l(mu_);
    return reason_;
  }
  double Volume() override {
    record("Volume()");
    std::lock_guard l(mu_);
    return volume_;
  }
  bool WaitForOutputRecovery(std::chrono::milliseconds longest) override {
    record(fmt::format("WaitForOutputRecovery({})", longest.count()));
    std::unique_lock l(mu_);
    return cv_.wait_for(l, longest, [&] { return available_; });
  }

 private:
  void record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  base::Status blocking(const std::string& name, std::string call) {
    std::function<void(const std::string&)> during;
    base::Status result;
    {
      std::lock_guard l(mu_);
      calls_.push_back(std::move(call));
      during = during_;
      for (auto it = results_.begin(); it != results_.end(); ++it) {
        if (it->first == name) {
          result = it->second;
          results_.erase(it);
          break;
        }
      }
    }
    if (during) during(name);
    return result;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  base::playback playback_{};
  bool available_ = true;
  std::string reason_;
  double volume_ = 0.5;
  base::endInfoPtr lastEnd_;
  std::vector<std::pair<std::string, base::Status>> results_;
  std::function<void(const std::string&)> during_;
  std::vector<std::string> calls_;
  std::stop_token seekCancel_;
  std::stop_token loadCancel_;
};

}  // namespace receiver::testing
