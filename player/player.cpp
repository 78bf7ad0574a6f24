// The life of a play run: the engine made and bound, a track opened and the
// output configured for it, the load that starts a run's pump and watch, and
// every way a run ends (its data's end, a failed output, a stop), with the
// outputs it gives up closing on tasks of their own.
#include "player/player.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "player/run.h"

namespace player {

using base::Error;
using base::Status;
using detail::errEngineClosed;
using detail::errOutputFailure;
using detail::errSeekTimedOut;
using detail::makeEnd;
using detail::openLimit;
using detail::taskFailure;

namespace {

// A start position at or below this plays from the start without a seek.
constexpr double seekThreshold = 0.05;

}  // namespace

Error detail::taskFailure(const std::exception& e) {
  return Error::New(fmt::format("the engine could not start a task: {}", e.what()));
}

base::endInfoPtr detail::makeEnd(std::string reason, double position, double duration, std::string text) {
  return std::make_shared<const base::endInfo>(base::endInfo{std::move(reason), position, duration, std::move(text)});
}

std::shared_ptr<Player> newPlayer(std::string audioDevice, double volume, factories f) {
  return std::make_shared<Player>(std::move(audioDevice), volume, std::move(f));
}

Player::Player(std::string audioDevice, double volume, factories f)
    : audioDevice_(std::move(audioDevice)),
      changed_([] {}),
      transition_([](const base::queuedStream&) {}),
      seekLanded_([](double) {}),
      factories_(std::move(f)),
      readyChannel_(std::make_shared<base::Event>()),
      volume_(base::clamp01(volume)),
      gain_(base::clamp01(volume)) {}

Player::~Player() {
  stopRun();
  tasks_.joinAll();
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = std::move(output_);
  }
  if (out) closeOutput(std::move(out));
  (void)waitForCloses(base::clock::time_point::max());
}

void Player::bindCallbacks(std::function<void()> changed, std::function<void(const base::queuedStream&)> transition,
                           std::function<void(double)> seekLanded) {
  if (changed) changed_ = std::move(changed);
  if (transition) transition_ = std::move(transition);
  if (seekLanded) seekLanded_ = std::move(seekLanded);
}

// ---- opening and configuring ----

base::Result<Player::trackPtr> Player::open(const base::ContextPtr& ctx, const std::string& url) {
  auto src = factories_.openSource(ctx, url);
  if (!src) return base::fail(src.error());
  base::mediaSourcePtr source = *src;

  // A context that ends while the decoder is still opening closes the
  // source, so that a stalled probe ends; once the opening is over the
  // context closes nothing.
  base::Event opened;
  std::atomic<bool> closedByContext{false};
  base::Result<base::decoderPtr> dec = base::fail("the decoder did not open");
  try {
    std::jthread guard([&] {
      base::setThreadName("open-guard");
      if (base::waitAny({ctx->token(), opened.token()}) == 0) {
        source->Close();
        closedByContext = true;
      }
    });
    // Declared after the guard so that it fires before the guard is joined,
    // whichever way this block is left.
    struct fireOnExit {
      base::Event& event;
      ~fireOnExit() { event.fire(); }
    } release{opened};
    dec = factories_.openDecoder(source);
  } catch (const std::exception& e) {
    dec = base::fail(taskFailure(e));
  }
  if (!dec) {
    source->Close();
    // A decoder whose source the context closed fails as interrupted; the
    // context's own end is the reason.
    if (closedByContext) {
      if (Error why = ctx->err()) return base::fail(why);
    }
    return base::fail(dec.error());
  }
  if (closedByContext) {
    // The decoder opened over a closed source: every read would fail as
    // interrupted, so the opening fails instead.
    (*dec)->Close();
    Error why = ctx->err();
    return base::fail(why ? why : base::errReadInterrupted());
  }
  auto track = std::make_shared<openTrack>();
  track->decoder = *dec;
  track->source = source;
  track->url = url;
  const auto native = track->decoder->Native();
  track->duration = native.duration;
  track->estimate = native.estimate;
  return track;
}

base::Result<base::outputFormat> Player::configure(const base::audioOutputPtr& out, const trackPtr& track,
                                                   base::outputFormat current) {
  auto native = track->decoder->Native();
  auto resolved = out->Resolve({native.rate, native.channels, base::sampleFormat::s32});
  if (!resolved) return base::fail(resolved.error());
  // Frames are counted and chunked by rate and frame size: a format without
  // either cannot be played.
  if (resolved->rate <= 0 || resolved->frameBytes() <= 0) {
    return base::fail(fmt::format("the output cannot play {} Hz with {} channels", resolved->rate, resolved->channels));
  }
  if (*resolved != current) {
    if (auto st = out->Configure(*resolved); !st) return base::fail(st.error());
  }
  if (auto st = track->decoder->SetOutput(*resolved); !st) return base::fail(st.error());
  return *resolved;
}

Status Player::failLoad(const trackPtr& track, Error err) {
  if (track) track->close();
  std::lock_guard lock(mu_);
  lastEnd_ = makeEnd("error", 0, 0, err.text());
  ended_ = true;
  paused_ = true;
  queued_.clear();
  return base::fail(std::move(err));
}

Status Player::Load(const std::string& url, double position, bool autoplay, std::vector<base::queuedStream> queued,
                    bool gapless, std::stop_token cancel) {
  const auto deadline = base::clock::now() + openLimit;
  // The load's limit bounds the opening and the start seek; a stop or a
  // load that overtakes this one ends either at once.
  auto ctx = base::Context::withTimeout(base::Context::background(), openLimit);
  std::stop_callback overtaken(cancel, [ctx] { ctx->cancel(base::errLoadCancelled()); });
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      lastEnd_ = makeEnd("error", 0, 0, errEngineClosed().text());
      ended_ = true;
      paused_ = true;
      queued_.clear();
      return base::fail(errEngineClosed());
    }
    epoch = closes_;
    ++loadsInFlight_;
    openings_.push_back(ctx);
  }
  struct inFlight {
    Player& p;
    const base::ContextPtr& ctx;
    ~inFlight() {
      std::lock_guard lock(p.mu_);
      std::erase(p.openings_, ctx);
      if (--p.loadsInFlight_ == 0) p.loadsIdle_.notify_all();
    }
  } registered{*this, ctx};
  auto closedSince = [&] {
    std::lock_guard lock(mu_);
    return closes_ != epoch;
  };
  // The error of a load whose context ended: a Close, an overtaking
  // command, or the limit.
  auto ended = [&](Error otherwise) {
    if (closedSince()) return errEngineClosed();
    if (cancel.stop_requested()) return base::errLoadCancelled();
    return otherwise;
  };

  stopRun();

  std::string device;
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    device = activeDevice_;
    out = output_;
    ended_ = false;
    lastEnd_.reset();
    paused_ = true;
    queued_ = std::move(queued);
  }

  auto opened = open(ctx, url);
  if (!opened) return failLoad(nullptr, ended(opened.error()));
  trackPtr track = *opened;

  const bool madeHere = !out;
  if (!out) {
    // A device is opened again only once the output given up on it has let
    // it go, or its close was abandoned.
    if (!waitForCloses(deadline)) {
      base::logLine("The audio output could not open: the previous output is still closing");
      return failLoad(track, errOutputFailure());
    }
    auto made = factories_.newOutput(device);
    if (!made) {
      base::logf("The audio output could not open: {}", made.error().text());
      return failLoad(track, errOutputFailure());
    }
    out = *made;
  }
  auto forget = [&] {
    {
      std::lock_guard lock(mu_);
      if (output_ == out) output_.reset();
    }
    closeOutput(out);
  };

  out->SetPaused(true);
  auto format = configure(out, track, base::outputFormat{});
  if (!format) {
    forget();
    base::logf("The audio output could not open: {}", format.error().text());
    return failLoad(track, errOutputFailure());
  }
  if (position > seekThreshold) {
    Status st;
    {
      // The end of the load's context ends the seek's reads, however slow
      // the server.
      std::stop_callback interrupt(ctx->token(), [source = track->source] { source->Interrupt(); });
      st = track->decoder->Seek(position);
    }
    if (!st) {
      forget();
      return failLoad(track, ended(ctx->done() ? errSeekTimedOut() : st.error()));
    }
  }
  ctx->cancel();

  auto run = std::make_shared<playRun>();
  run->gapless = gapless;
  run->track = track;
  run->format = *format;
  run->clock = frameClock(format->rate, position);
  bool abandoned = false;
  {
    std::lock_guard lock(mu_);
    abandoned = closes_ != epoch;
    if (!abandoned) {
      run_ = run;
      output_ = out;
      timePos_ = position;
      duration_ = track->duration;
      streamDuration_ = track->duration;
      estimate_ = track->estimate;
      paused_ = !autoplay;
    }
  }
  if (abandoned) {
    // A Close came while this load opened: it closes the output it found,
    // and this load only the one it made.
    if (madeHere) closeOutput(out);
    return failLoad(track, errEngineClosed());
  }
  out->SetPaused(!autoplay);
  if (auto st = startRun(run, out); !st) return failLoad(nullptr, st.error());
  changed_();
  return {};
}

Status Player::startRun(const runPtr& run, const base::audioOutputPtr& out) {
  try {
    tasks_.start([this, run, out] { pump(run, out); });
  } catch (const std::exception& e) {
    run->finished.fire();  // no pump will ever fire it
    stopRun();
    return base::fail(taskFailure(e));
  }
  try {
    tasks_.start([this, run] { watch(run); });
  } catch (const std::exception& e) {
    stopRun();
    return base::fail(taskFailure(e));
  }
  return {};
}

// ---- the run's end ----

void Player::finishRun(const runPtr& run, const base::audioOutputPtr&, const Error& err, double endPosition,
                       double endDuration) {
  crossBoundaries(run, nullptr, true);
  const bool eof = err.Is(base::errEndOfStream());
  if (!eof) base::logf("A stream stopped: {}", err.text());
  leftovers held;
  {
    std::lock_guard lock(mu_);
    held = takeOut(*run);
    if (run_ == run) {
      lastEnd_ =
          eof ? makeEnd("eof", endPosition, endDuration) : makeEnd("error", endPosition, endDuration, err.text());
      ended_ = true;
      queued_.clear();
      timePos_ = endPosition;
      run_.reset();
      detachOutput(held);
      run->cancel();
    }
  }
  release(std::move(held));
  changed_();
}

void Player::outputFailed(const runPtr& run, const Error& err) {
  base::logf("The audio output failed: {}", err.text());
  leftovers held;
  std::shared_ptr<base::Event> exited;
  {
    std::lock_guard lock(mu_);
    held = takeOut(*run);
    if (run_ == run) {
      updatePosition();
      lastEnd_ = makeEnd("error", timePos_, duration_, outputFailureText);
      ended_ = true;
      queued_.clear();
      run_.reset();
      detachOutput(held);
      exited = exited_;
    }
    run->cancel();
  }
  // The output closes on a task of its own: the supervisor and the
  // controllers hear of the failure at once, also when the device never
  // comes back from its close.
  release(std::move(held));
  if (exited) exited->fire();
  changed_();
}

void Player::stopRun() {
  runPtr run;
  trackPtr track;
  preparedPtr prepared;
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    if (!run_) return;
    run = run_;
    track = run->track;
    prepared = std::move(run->preparing);
    out = output_;
    updatePosition();
    run_.reset();
  }
  // Each of these releases the pump from one kind of wait: the run's
  // signals, a pending source read, a blocked output write.
  run->cancel();
  if (track) track->source->Interrupt();
  if (prepared) discard(prepared);
  if (out) out->Flush();
  run->finished.wait();
  // Also a preparation the pump started after the run was taken.
  leftovers held;
  {
    std::lock_guard lock(mu_);
    held = takeOut(*run);
  }
  release(std::move(held));
}

Player::leftovers Player::takeOut(playRun& run) {
  leftovers held;
  held.track = std::move(run.track);
  held.prepared = std::move(run.preparing);
  return held;
}

void Player::detachOutput(leftovers& held) {
  held.output = std::move(output_);
}

void Player::release(leftovers held) {
  if (held.output) closeOutput(std::move(held.output));
  if (held.track) held.track->close();
  if (held.prepared) discard(held.prepared);
}

void Player::closeOutput(base::audioOutputPtr out) {
  auto closing = std::make_shared<closingOutput>();
  closing->abandonAt = base::clock::now() + detail::closeLimit;
  try {
    // The task holds the output itself and nothing of the engine: once
    // abandoned it may outlive both.
    closing->task = std::make_unique<base::boundedTask>([out] {
      base::setThreadName("out-close");
      out->Close();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the close happens here, however long it takes.
    out->Close();
    return;
  }
  std::vector<std::shared_ptr<closingOutput>> settled;
  std::lock_guard lock(mu_);
  settled = takeSettled();
  closing_.push_back(std::move(closing));
}

bool Player::waitForCloses(base::clock::time_point deadline) {
  std::vector<std::shared_ptr<closingOutput>> pending;
  {
    std::lock_guard lock(mu_);
    pending = closing_;
  }
  bool allSettled = true;
  for (const auto& c : pending) {
    if (!c->task->waitUntil(std::min(c->abandonAt, deadline)) && !c->settled()) allSettled = false;
  }
  std::vector<std::shared_ptr<closingOutput>> settled;
  std::lock_guard lock(mu_);
  settled = takeSettled();
  return allSettled;
}

std::vector<std::shared_ptr<Player::closingOutput>> Player::takeSettled() {
  std::vector<std::shared_ptr<closingOutput>> returned;
  std::vector<std::shared_ptr<closingOutput>> hanging;
  std::vector<std::shared_ptr<closingOutput>> pending;
  for (auto& c : leftBehind_) (c->task->returned() ? returned : hanging).push_back(std::move(c));
  for (auto& c : closing_) {
    (c->task->returned() ? returned : c->settled() ? hanging : pending).push_back(std::move(c));
  }
  leftBehind_ = std::move(hanging);
  closing_ = std::move(pending);
  return returned;
}

size_t Player::ClosesLeftBehind() {
  std::vector<std::shared_ptr<closingOutput>> returned;
  std::lock_guard lock(mu_);
  returned = takeSettled();
  return leftBehind_.size();
}

base::Status Player::Stop() {
  stopRun();
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = std::move(output_);
    queued_.clear();
    if (!(ended_ && lastEnd_ && lastEnd_->Reason == "eof")) lastEnd_ = makeEnd("stop", timePos_, duration_);
    ended_ = true;
  }
  if (out) closeOutput(std::move(out));
  changed_();
  return {};
}

}  // namespace player
