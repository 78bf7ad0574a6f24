// The supervisor against a scripted engine with short timings: each start of
// the engine plays one pass of the script (when its output fails, when the
// USB watcher sees the card go, when the service ends).
#include "app/supervisor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using base::duration;

constexpr const char* card = "alsa/hw:CARD=Device,DEV=0";
constexpr const char* noCard = "No USB audio output is connected.";

// One engine lifetime.
struct pass {
  std::optional<duration> exitAfter = {};    // the output fails
  std::optional<duration> goneAfter = {};    // the USB card leaves (the watcher sees it)
  bool goneBeforeExit = false;               // the card is already gone when the output fails
  std::optional<duration> cancelAfter = {};  // the service ends
  bool startFails = false;
  bool closeHangs = false;  // the engine's Close leaves the output's close hanging
};

class scriptedEngine final : public base::supervisedAudio {
 public:
  scriptedEngine(std::string device, std::vector<pass> passes, base::ContextPtr service)
      : device_(std::move(device)), passes_(std::move(passes)), service_(std::move(service)) {}
  ~scriptedEngine() override {
    stop_->fire();
    timers_.joinAll();
  }

  std::string ActiveDevice() override { return device_ == "auto-usb" ? card : device_; }
  std::string AudioDevice() override { return device_; }
  void Close() override {
    note("close");
    std::lock_guard lock(mu_);
    if (starts_ > 0 && starts_ <= passes_.size() && passes_[starts_ - 1].closeHangs) ++leftBehind_;
  }
  size_t ClosesLeftBehind() override {
    std::lock_guard lock(mu_);
    return leftBehind_;
  }
  std::shared_ptr<base::Event> Exited() override {
    std::lock_guard lock(mu_);
    return exited_;
  }
  void MarkUnavailable(const std::string& reason) override { note("mark: " + reason); }
  bool OutputAvailable() override {
    std::lock_guard lock(mu_);
    return !cardGone_->fired();
  }
  base::Status Start(const base::ContextPtr& ctx) override {
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = starts_++;
      calls_.push_back("start");
    }
    if (index >= passes_.size()) {
      // Past the script: a start that waits (as for a USB card) until the
      // service ends.
      service_->cancel();
      ctx->wait();
      return base::fail(ctx->err());
    }
    const pass& p = passes_[index];
    if (p.startFails) return base::fail("the start failed");
    auto exited = std::make_shared<base::Event>();
    auto gone = std::make_shared<base::Event>();
    {
      std::lock_guard lock(mu_);
      exited_ = exited;
      cardGone_ = gone;
    }
    auto stop = stop_;
    auto after = [this, stop](duration d, std::function<void()> then) {
      timers_.start([stop, d, then] {
        if (!stop->waitFor(d)) then();
      });
    };
    if (p.exitAfter) {
      bool goneFirst = p.goneBeforeExit;
      after(*p.exitAfter, [exited, gone, goneFirst] {
        if (goneFirst) gone->fire();
        exited->fire();
      });
    }
    if (p.goneAfter) after(*p.goneAfter, [gone] { gone->fire(); });
    if (p.cancelAfter) after(*p.cancelAfter, [service = service_] { service->cancel(); });
    return {};
  }
  std::string UnavailableReason() override { return noCard; }

  // The watcher handed to the supervisor: returns when the card of the
  // current pass is gone or the pass ends.
  void watch(const base::ContextPtr& ctx, const std::string& device) {
    std::shared_ptr<base::Event> gone;
    {
      std::lock_guard lock(mu_);
      gone = cardGone_;
      watched_.push_back(device);
    }
    gone->wait(ctx->token());
  }

  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> watched() {
    std::lock_guard lock(mu_);
    return watched_;
  }

 private:
  const std::string device_;
  const std::vector<pass> passes_;
  const base::ContextPtr service_;
  std::mutex mu_;
  size_t starts_ = 0;
  size_t leftBehind_ = 0;
  std::shared_ptr<base::Event> exited_;
  std::shared_ptr<base::Event> cardGone_ = std::make_shared<base::Event>();
  std::vector<std::string> calls_;
  std::vector<std::string> watched_;
  std::shared_ptr<base::Event> stop_ = std::make_shared<base::Event>();
  base::taskGroup timers_;
};

// The calls of an engine failure, and of a USB disconnection, as the
// supervisor makes them (the receiver's callback logged as "lost").
std::vector<std::string> failed() {
  return {"mark: " + std::string(engineFailureReason), "close", "lost: " + std::string(engineFailureReason)};
}
std::vector<std::string> disconnected() {
  return {"mark: " + std::string(noCard), "close", "lost: " + std::string(noCard)};
}

// The calls a case expects, pass after pass.
std::vector<std::string> seq(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<std::string> start = {"start"};

struct supervisorCase {
  const char* name;
  std::string device;
  std::vector<pass> passes;
  std::vector<std::string> calls;
  std::string result;
  std::vector<std::string> lines = {};
  std::optional<supervisorTimings> timings = {};
};

const pass quick{.exitAfter = 0ms};
const pass slow{.exitAfter = 6s};

const std::string restart = "The audio output failed. Restarting it.";
const std::string usbLine = std::string("USB audio output disconnected. ") + noCard;
// Every failure comes long after its start: none continues a series.
const supervisorTimings neverQuick{.quickFailure = duration::zero(), .usbGrace = 200ms, .restartPause = 1ms};
const pass wedges{.exitAfter = 0ms, .closeHangs = true};
const supervisorTimings shortTimes{.quickFailure = 4s, .usbGrace = 200ms, .restartPause = 1ms};
const supervisorTimings endless{.quickFailure = 4s, .usbGrace = 1h, .restartPause = 1h};
// A grace that no scheduling delay can outlast: the case ends only when the
// watcher sees the card go.
const supervisorTimings longGrace{.quickFailure = 4s, .usbGrace = 1h, .restartPause = 1ms};

std::vector<std::string> repeat(const std::string& line, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), line);
}

std::vector<supervisorCase> cases() {
  auto f = failed();
  auto d = disconnected();
  return {
      {.name = "five quick failures end it; the fifth is neither reported nor restarted",
       .device = "null",
       .passes = {quick, quick, quick, quick, quick},
       .calls = seq({start, f, start, f, start, f, start, f, start}),
       .result = "the audio output keeps failing",
       .lines = repeat(restart, 4)},
      {.name = "a slow failure starts a new series at one",
       .device = "null",
       .passes = {quick, quick, quick, quick, slow, quick, quick, quick, quick},
       .calls = seq({start, f, start, f, start, f, start, f, start, f, start, f, start, f, start, f, start}),
       .result = "the audio output keeps failing",
       .lines = repeat(restart, 8)},
      {.name = "the failure after four closes left hanging ends it, however late each came",
       .device = "null",
       .passes = {wedges, wedges, wedges, wedges, wedges},
       .calls = seq({start, f, start, f, start, f, start, f, start}),
       .result = "the audio output keeps failing",
       .lines = repeat(restart, 4),
       .timings = neverQuick},
      {.name = "late failures whose closes return never end it",
       .device = "null",
       .passes = {quick, quick, quick, quick, quick, quick},
       .calls = seq({start, f, start, f, start, f, start, f, start, f, start, f, start}),
       .result = "context canceled",
       .lines = repeat(restart, 6),
       .timings = neverQuick},
      {.name = "without auto-usb an exit with the output unavailable is a failure",
       .device = "null",
       .passes = {{.exitAfter = 0ms, .goneBeforeExit = true}},
       .calls = seq({start, f, start}),
       .result = "context canceled",
       .lines = {restart}},
      {.name = "a card pulled while idle is a disconnection and leaves the count",
       .device = "auto-usb",
       .passes = {quick, quick, quick, quick, {.goneAfter = 10ms}, quick},
       .calls = seq({start, f, start, f, start, f, start, f, start, d, start}),
       .result = "the audio output keeps failing",
       .lines = {restart, restart, restart, restart, usbLine}},
      {.name = "an exit whose card the watcher sees go within the grace is a disconnection",
       .device = "auto-usb",
       .passes = {{.exitAfter = 0ms, .goneAfter = 50ms}},
       .calls = seq({start, d, start}),
       .result = "context canceled",
       .lines = {usbLine},
       .timings = longGrace},
      {.name = "an exit whose card stays for the whole grace is a failure",
       .device = "auto-usb",
       .passes = {quick},
       .calls = seq({start, f, start}),
       .result = "context canceled",
       .lines = {restart}},
      {.name = "an exit with the output already unavailable is a disconnection at once",
       .device = "auto-usb",
       .passes = {{.exitAfter = 0ms, .goneBeforeExit = true}},
       .calls = seq({start, d, start}),
       .result = "context canceled",
       .lines = {usbLine},
       .timings = endless},
      {.name = "the start's error ends it at once",
       .device = "null",
       .passes = {{.startFails = true}},
       .calls = start,
       .result = "the start failed"},
      {.name = "cancelled while waiting for the engine",
       .device = "null",
       .passes = {{.cancelAfter = 20ms}},
       .calls = start,
       .result = "context canceled"},
      {.name = "cancelled while watching the USB card",
       .device = "auto-usb",
       .passes = {{.cancelAfter = 20ms}},
       .calls = start,
       .result = "context canceled"},
      {.name = "cancelled during the pause before a restart",
       .device = "null",
       .passes = {{.exitAfter = 0ms, .cancelAfter = 50ms}},
       .calls = seq({start, f}),
       .result = "context canceled",
       .lines = {restart},
       .timings = endless},
      {.name = "cancelled during the USB grace",
       .device = "auto-usb",
       .passes = {{.exitAfter = 0ms, .cancelAfter = 50ms}},
       .calls = start,
       .result = "context canceled",
       .timings = endless},
      {.name = "cancelled while the start waits",
       .device = "auto-usb",
       .passes = {},
       .calls = start,
       .result = "context canceled"},
  };
}

void PrintTo(const supervisorCase& c, std::ostream* os) {
  *os << c.name;
}

class Supervisor : public testing::TestWithParam<supervisorCase> {};

TEST_P(Supervisor, FollowsTheScript) {
  const supervisorCase& c = GetParam();
  std::mutex mu;
  std::vector<std::string> lines;
  base::setLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto service = base::Context::withCancel(base::Context::background());
  scriptedEngine engine(c.device, c.passes, service);
  base::Error result = superviseAudio(
      service, engine, [&](const std::string& reason) { engine.note("lost: " + reason); },
      [&](const base::ContextPtr& ctx, const std::string& device) { engine.watch(ctx, device); },
      c.timings.value_or(shortTimes));
  base::setLogSinkForTest({});

  EXPECT_EQ(result.text(), c.result);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(engine.calls(), c.calls);
  if (c.device == "auto-usb") {
    for (const auto& device : engine.watched()) EXPECT_EQ(device, card);
  } else {
    EXPECT_TRUE(engine.watched().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Supervisor, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<supervisorCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace app
