#include "player/player.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "output/output.h"
#include "player/run.h"

namespace player {

using namespace std::chrono_literals;
using base::Error;
using base::Status;
using detail::errEngineClosed;
using detail::errOutputFailure;
using detail::errSeekTimedOut;
using detail::makeEnd;
using detail::openLimit;
using detail::taskFailure;

namespace {

constexpr auto seekLimit = 15s;
// The watch's first look after a run starts.
constexpr auto watchTick = 100ms;
constexpr auto progressEvery = 500ms;
constexpr auto drainPoll = 10ms;
// A drain held by a pause looks ever less often, up to this: what the output
// holds then moves only while the device plays out what it took.
constexpr auto pausedDrainPoll = 1s;
// An output that plays nothing of what it holds for this long while it
// should is taken for stopped, in a drain as the platform output takes it in
// a write: a device that wedged after the last frames were written is
// reported like any other failed output.
constexpr auto stallLimit = 2s;
// A start position at or below this plays from the start without a seek.
constexpr double seekThreshold = 0.05;
// How long a read may wait with the output run dry before the engine shows
// that it is waiting for its media: long enough that a run's first read,
// made while the output is still empty, does not count.
constexpr auto starvedAfter = 250ms;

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

// ---- the pump ----

void Player::pump(const runPtr& run, const base::audioOutputPtr& out) {
  base::setThreadName("pump");
  std::vector<std::byte> scratch;
  while (!run->isCancelled()) {
    if (!applySeek(run, out)) break;
    // A stop that came during a seek ends the run here: the seek's reads may
    // have taken its interrupt, and a read now would search on its own.
    if (run->isCancelled()) break;
    prepareNext(run);
    trackPtr track;
    {
      std::lock_guard lock(mu_);
      track = run->track;
      run->waitingSince = base::clock::now();
    }
    if (!track) break;
    auto block = track->decoder->Read();
    double gain;
    {
      std::lock_guard lock(mu_);
      run->waitingSince.reset();
      gain = gain_;
    }
    redate(run, track);
    if (!block) {
      if (block.error().Is(base::errReadInterrupted())) {
        track->source->ClearInterrupt();
        continue;
      }
      if (!nextTrack(run, out, block.error())) break;
      continue;
    }
    auto data = output::prepareSamples(*block, run->format.sample, scratch, gain);
    if (!write(run, out, data)) break;
  }
  run->finished.fire();
}

bool Player::write(const runPtr& run, const base::audioOutputPtr& out, std::span<const std::byte> data) {
  const auto frameBytes = static_cast<size_t>(run->format.frameBytes());
  if (frameBytes == 0) {
    outputFailed(run, Error::New("the output format has no frames"));
    return false;
  }
  const size_t chunkFrames = static_cast<size_t>(std::max(run->format.rate / 50, 1));
  const size_t chunkBytes = chunkFrames * frameBytes;
  while (!data.empty()) {
    const uint64_t generation = out->Generation();
    {
      std::lock_guard lock(mu_);
      if (run->interrupted()) return true;
      run->handing = true;
    }
    auto chunk = data.first(std::min(chunkBytes, data.size()));
    Status st = out->Write(chunk, generation);
    {
      std::lock_guard lock(mu_);
      run->handing = false;
      if (st) run->clock.advance(static_cast<int64_t>(chunk.size() / frameBytes));
      // A position shown meanwhile may be a chunk early, and may stand for
      // long (a pause shows no progress): it is shown right now.
      if (run->shownWhileHanding && run_ == run) updatePosition();
    }
    if (!st) {
      if (st.error().Is(base::errOutputFlushed())) return true;
      outputFailed(run, st.error());
      return false;
    }
    data = data.subspan(chunk.size());
  }
  return true;
}

bool Player::interrupted(const runPtr& run) {
  if (run->isCancelled()) return true;
  std::lock_guard lock(mu_);
  return run->interrupted();
}

bool Player::drain(const runPtr& run, const base::audioOutputPtr& out, bool untilResumed) {
  out->Start();
  int64_t left = out->Delay();
  auto since = base::clock::now();
  auto poll = std::chrono::duration_cast<base::duration>(drainPoll);
  bool paused;
  {
    std::lock_guard lock(mu_);
    paused = paused_;
  }
  while ((left > 0 || (untilResumed && paused)) && !interrupted(run)) {
    {
      // A resume, a seek or a queue edit wakes the wait (the watch's wake
      // serves all of them), and a stop ends it. Paused with everything
      // played, only they can end it.
      std::unique_lock lock(mu_);
      const bool wasPaused = paused_;
      const uint64_t pokes = run->watchPokes;
      auto woken = [&] { return paused_ != wasPaused || run->watchPokes != pokes; };
      if (left > 0) {
        run->watchWake.wait_for(lock, run->cancelled.token(), poll, woken);
      } else if (paused_) {
        run->watchWake.wait(lock, run->cancelled.token(), woken);
      }
      if (run->isCancelled()) return true;
      paused = paused_;
    }
    const int64_t now = out->Delay();
    const auto at = base::clock::now();
    // A pause is no stall: the limit counts from the last frame played or
    // the end of the pause.
    if (now < left || paused) {
      since = at;
    } else if (at - since >= stallLimit) {
      return false;
    }
    // Paused with nothing moving, the device has played out what it took
    // (or rests): looking every 10 ms would keep the service busy for as
    // long as the pause lasts.
    poll = paused && now == left ? std::min<base::duration>(poll * 2, pausedDrainPoll) : drainPoll;
    left = now;
  }
  return true;
}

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

// ---- the watch ----

void Player::watch(const runPtr& run) {
  base::setThreadName("watch");
  // The first progress comes no sooner than a tick after the start: the
  // load reported the change itself.
  const auto firstDue = base::clock::now() + watchTick;
  // While paused, a device that cannot take back what it took plays it out,
  // and a boundary within that comes due: the watch looks again while the
  // frames before the boundary grow fewer, ever less often while they do
  // not, and no more once they stood still over a look of pausedDrainPoll.
  struct pausedLook {
    int64_t frames;
    base::duration every;
  };
  std::optional<pausedLook> look;
  std::unique_lock lock(mu_);
  for (;;) {
    if (run_ != run || !output_) return;
    base::audioOutputPtr out = output_;
    // What is due next: progress while playing, and the crossing of the
    // oldest boundary written once its first frame is heard.
    std::optional<base::clock::time_point> due;
    const auto now = base::clock::now();
    if (!paused_) due = std::max(lastProgress_ + progressEvery, firstDue);
    // A pending seek has flushed the output: nothing written is due then.
    std::optional<int64_t> frames;
    if (!run->seekTarget) frames = run->clock.framesToBoundary(out->Delay());
    if (!paused_ || !frames || *frames <= 0) look.reset();
    if (frames) {
      if (*frames <= 0) {
        due = now;
      } else if (run->clock.rate() > 0) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::duration<double>(static_cast<double>(*frames) / run->clock.rate()));
        if (!paused_) {
          due = std::min(*due, now + wait);
        } else if (!look || *frames < look->frames) {
          look = pausedLook{*frames, drainPoll};
          due = now + std::max<base::duration>(wait, look->every);
        } else if (look->every < pausedDrainPoll) {
          look->every = std::min<base::duration>(look->every * 2, pausedDrainPoll);
          due = now + std::max<base::duration>(wait, look->every);
        }
      }
    }
    const uint64_t seen = run->watchPokes;
    auto poked = [&] { return run->watchPokes != seen; };
    if (!due) {
      run->watchWake.wait(lock, run->cancelled.token(), poked);
    } else if (*due > now) {
      run->watchWake.wait_until(lock, run->cancelled.token(), *due, poked);
    }
    if (run->isCancelled()) return;
    if (poked()) continue;  // reckon again with what changed
    if (run_ != run || !output_) return;
    out = output_;
    lock.unlock();
    crossBoundaries(run, out, false);
    lock.lock();
    updatePosition();
    const auto at = base::clock::now();
    if (!paused_ && at - lastProgress_ >= progressEvery && at >= firstDue) {
      lastProgress_ = at;
      lock.unlock();
      changed_();
      lock.lock();
    }
  }
}

void Player::updatePosition() {
  if (!run_ || !output_ || run_->clock.rate() <= 0) return;
  // While a seek is under way the output was (or is about to be) flushed
  // under a counter that still counts the old track position: what is heard
  // is the position at the seek's request until the clock restarts.
  if (run_->seekTarget || run_->seeking) return;
  showPosition(*run_, output_->Delay());
}

void Player::showPosition(playRun& run, int64_t delay) {
  const double heard = run.clock.heardPosition(delay);
  // A reading taken while the pump hands a chunk over may be up to the
  // chunk early, and the next one is right again: within one stretch it
  // never takes the position shown back. Any other reading is exact and
  // shown as it is, and so is the first of a new stretch, whichever way it
  // jumped (a seek, a crossing, a restart).
  const bool sameStretch = run.shownStretch == run.clock.stretch();
  timePos_ = run.handing && sameStretch ? std::max(timePos_, heard) : heard;
  run.shownStretch = run.clock.stretch();
  run.shownWhileHanding = run.handing;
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

// ---- steering a run ----

bool Player::applySeek(const runPtr& run, const base::audioOutputPtr& out) {
  // A seek that came while another searched goes next, before any read: a
  // read after an interrupted search would search again on its own, with no
  // interrupt left to end it.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!run->seekTarget || run->isCancelled()) return true;
    }
    if (!applyOneSeek(run, out)) return false;
  }
}

bool Player::applyOneSeek(const runPtr& run, const base::audioOutputPtr& out) {
  double target;
  std::shared_ptr<base::Mailbox<Error>> done;
  trackPtr track;
  std::optional<boundary> heard;
  double heardEnd = 0;
  std::vector<base::queuedStream> following;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The caller arms the seek within moments; the run is interrupted
      // meanwhile, so nothing is written while the pump waits.
      run->seekArmedChanged.wait(lock, run->cancelled.token(), [&] { return run->seekArmed || !run->seekTarget; });
      if (!run->seekTarget || run->isCancelled()) return true;
    }
    // Anything the output took since the caller's flush is dropped before
    // the target is reckoned, and counted with what that flush took back:
    // when the output's recall for that flush came too late, this one takes
    // back frames that will never sound either.
    const int64_t recalled = out->Flush();
    std::lock_guard lock(mu_);
    run->seekDiscarded += recalled;
    if (!run->seekTarget || run->isCancelled()) return true;
    if (!run->seekArmed) continue;  // a newer seek is being armed: its flush comes first
    target = *run->seekTarget;
    run->seekTarget.reset();
    run->seekArmed = false;
    run->seeking = true;
    done = std::move(run->seekDone);
    run->applying = true;
    run->applyingDone = done;
    run->withdrawn = false;
    track = run->track;
    // A queue edit goes on from where what the output kept ends: a device
    // plays out what it took before the flush, so that is heard too, and
    // going back further would play it twice.
    if (!done) target = run->clock.heardPosition(run->seekDiscarded);
    // Nothing is crossed while a seek is pending, so a pending change is
    // one that was never heard: the seek is for the track before it, which
    // the controllers still see, and every track written after it comes
    // back into the queue.
    const auto& pending = run->clock.pendingBoundaries();
    if (!pending.empty()) {
      heard = pending.front();
      if (!run->requeue) {
        for (const auto& b : pending) following.push_back(b.stream);
        following.insert(following.end(), queued_.begin(), queued_.end());
      }
    }
    // The device already took the next track's first frames: the heard
    // track was handed on whole, and goes on from its end.
    if (heard && !done) target = std::min(target, heard->endPosition);
    // Where a withdrawn seek in the heard track goes instead.
    if (heard) heardEnd = std::min(run->clock.heardPosition(run->seekDiscarded), heard->endPosition);
    if (heard) {
      // Dropped at once: the output has let go of them, and the watch must
      // not take them for heard while the heard track opens again.
      run->restartClock(run->format.rate, target, out->Delay());
      run->seeking = false;
      if (run_ == run) showPosition(*run, out->Delay());
    }
    const bool requeued = run->requeue.has_value();
    if (requeued) following = std::move(*std::exchange(run->requeue, std::nullopt));
    // Installed before the heard track opens again, which may take long: a
    // queue edit made meanwhile replaces this list, and the latest one wins.
    if ((heard || requeued) && run_ == run) queued_ = std::move(following);
    break;
  }
  if (heard) return rewind(run, out, *heard, target, heardEnd, std::move(done));
  Status st = track ? seekTrack(run, track, target) : base::fail("nothing is playing");
  // What the seek taught the decoder of its duration is shown with it.
  if (st && track) redate(run, track);
  bool landed = false;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    // Its caller was told that the seek was cancelled: it must not land,
    // and has no one to answer.
    const bool withdrawn = std::exchange(run->withdrawn, false);
    if (withdrawn) done.reset();
    landed = st && !withdrawn && !run->isCancelled();
    if (landed) {
      run->seeking = false;
      run->restartClock(run->format.rate, target, out->Delay());
      if (run_ == run) showPosition(*run, out->Delay());
      report = done && run->abandoned == done && run_ == run;
      endSeek(*run, done, st);
    }
  }
  if (!landed) return goBack(run, out, track, done, st);
  if (report) {
    // Its caller gave up waiting; the seek is heard now all the same.
    seekLanded_(target);
    changed_();
  }
  return true;
}

bool Player::goBack(const runPtr& run, const base::audioOutputPtr& out, const trackPtr& track,
                    const std::shared_ptr<base::Mailbox<Error>>& done, const Status& st) {
  // Under mu_: whether the seek gave way to a stop or to a newer seek,
  // which take it from here.
  auto givenWay = [&] {
    if (!run->isCancelled() && !run->seekTarget) return false;
    // A stopped run answers its waiter by its end ("the song ended").
    endSeek(*run, run->isCancelled() ? nullptr : done, st);
    return true;
  };
  double back;
  {
    std::lock_guard lock(mu_);
    if (givenWay()) return true;
    // Where the audio that sounds ends: what was written less every frame
    // the seek's flushes took back.
    back = run->clock.heardPosition(run->seekDiscarded);
  }
  // A source that gave up on its server failed the seek's reads: the stream
  // failed there, and is reported as one that fails. Otherwise playback goes
  // on from the frame heard last, so that nothing is skipped.
  Error failed = track ? track->source->Err() : Error{};
  if (!failed && track) {
    if (!seekTrack(run, track, back)) failed = track->source->Err();
  }
  {
    std::lock_guard lock(mu_);
    if (givenWay()) return true;
    // Also when the way back failed too: the decoder goes on from where it
    // stands, and the position shown from what was heard.
    run->seeking = false;
    run->restartClock(run->format.rate, back, out->Delay());
    if (run_ == run) showPosition(*run, out->Delay());
    endSeek(*run, done, st);
    if (!failed) return true;
  }
  if (!drain(run, out)) {
    outputFailed(run, detail::errOutputStalled());
    return false;
  }
  if (run->isCancelled()) return false;
  finishRun(run, out, failed, back, track->duration);
  return false;
}

void Player::endSeek(playRun& run, const std::shared_ptr<base::Mailbox<Error>>& done, const Status& st) {
  run.applying = false;
  run.applyingDone.reset();
  if (done) done->tryPut(base::errorOf(st));
  run.wakeWatch();
}

bool Player::rewind(const runPtr& run, const base::audioOutputPtr& out, const boundary& heard, double target,
                    double heardEnd, std::shared_ptr<base::Mailbox<Error>> done) {
  auto answer = [&](Status st) {
    if (done) done->tryPut(base::errorOf(st));
  };
  auto reopening = prepare(heard.ending.URL);
  auto value = reopening->ready->take(run->cancelled.token());
  if (!value) {
    discard(reopening);
    return false;
  }
  reopening->stop->cancel();
  trackPtr again = std::move(*value);
  if (!again) {
    // The heard track is gone from its server: it ends where its data
    // ended, and what follows it is the receiver's to start.
    {
      std::lock_guard lock(mu_);
      run->restartClock(run->format.rate, heard.endPosition);
    }
    answer(base::fail("the song ended"));
    finishRun(run, out, base::errEndOfStream(), heard.endPosition, heard.endDuration);
    return false;
  }
  again->stream = heard.ending;
  auto format = configure(out, again, run->format);
  if (!format) {
    again->close();
    answer(base::fail(format.error()));
    outputFailed(run, format.error());
    return false;
  }
  // The run's track from here on, so that a stop interrupts the seek's
  // reads, which may wait on a slow server.
  bool current;
  trackPtr written;
  {
    std::lock_guard lock(mu_);
    current = run_ == run;
    if (current) written = std::exchange(run->track, again);
    // A seek withdrawn while the track opened again goes on from where the
    // heard audio ends, as a queue edit does.
    if (std::exchange(run->withdrawn, false)) {
      done.reset();
      target = heardEnd;
    }
  }
  if (!current) {
    // The run is ending: whoever ended it cancels it.
    again->close();
    return false;
  }
  if (written) written->close();
  Status st = target > 0 ? seekTrack(run, again, target) : Status{};
  preparedPtr stale;
  {
    std::lock_guard lock(mu_);
    run->format = *format;
    run->restartClock(format->rate, st ? target : 0, out->Delay());
    stale = std::move(run->preparing);
    if (run_ == run) showPosition(*run, out->Delay());
    if (std::exchange(run->withdrawn, false)) done.reset();
    endSeek(*run, done, st);
  }
  if (stale) discard(stale);
  return true;
}

Status Player::seekTrack(const runPtr& run, const trackPtr& track, double target) {
  for (int attempt = 0;; ++attempt) {
    track->source->ClearInterrupt();
    // A stop cancels the run, and a newer seek is stored, before either
    // interrupts the source: once the interrupt is cleared here, theirs can
    // no longer be lost.
    if (seekGivesWay(run)) return base::fail(base::errReadInterrupted());
    Status st = track->decoder->Seek(target);
    // Some other caller's interrupt met the seek's reads; one more try.
    if (st || attempt > 0 || !st.error().Is(base::errReadInterrupted())) return st;
  }
}

bool Player::seekGivesWay(const runPtr& run) {
  if (run->isCancelled()) return true;
  std::lock_guard lock(mu_);
  return run->seekTarget.has_value();
}

void Player::armSeek(const runPtr& run, const trackPtr& track, const base::audioOutputPtr& out,
                     const std::shared_ptr<base::Mailbox<Error>>& done) {
  if (track) track->source->Interrupt();
  const int64_t discarded = out ? out->Flush() : 0;
  std::lock_guard lock(mu_);
  // Every frame taken back before the clock restarts is one that never
  // sounds, whichever seek's flush took it.
  if (run->seekTarget || run->applying) run->seekDiscarded += discarded;
  // Only the seek that was stored: the pump may have taken it meanwhile, or
  // another one taken its place.
  if (run->seekTarget && run->seekDone == done) {
    run->seekArmed = true;
    run->seekArmedChanged.notify_all();
    // Also a drain that waits out a pause: the seek goes first.
    run->wakeWatch();
  }
}

base::Status Player::Seek(double seconds, std::stop_token cancel) {
  static const Error cancelled = Error::New("the seek was cancelled");
  if (cancel.stop_requested()) return base::fail(cancelled);
  runPtr run;
  trackPtr track;
  base::audioOutputPtr out;
  auto done = std::make_shared<base::Mailbox<Error>>();
  {
    std::lock_guard order(crossMu_);
    {
      std::lock_guard lock(mu_);
      if (!run_) return base::fail("nothing is playing");
      run = run_;
      out = output_;
    }
    // A change heard by now is reported first: the seek is for the track
    // that is heard, which is the one the controllers see once it is.
    if (out) crossHeld(run, out, false);
    {
      std::lock_guard lock(mu_);
      if (run_ != run) return base::fail("the song ended");
      track = run->track;
    }
    // A stream that cannot seek is answered before anything is flushed or
    // interrupted, so that playback goes on untouched.
    if (Error refusal = track ? track->decoder->SeekRefusal() : Error{}) return base::fail(refusal);
    std::lock_guard lock(mu_);
    if (run_ != run) return base::fail("the song ended");
    updatePosition();
    run->seekDone = done;
    run->seekTarget = seconds;
    run->seekArmed = false;
    track = run->track;
  }
  armSeek(run, track, out, done);
  // The answer, the run's end or the caller's cancellation, whichever first.
  std::stop_source over;
  auto end = [&over] { over.request_stop(); };
  std::stop_callback onFinished(run->finished.token(), end);
  std::stop_callback onCancel(cancel, end);
  if (auto answer = done->take(over.get_token(), seekLimit)) return base::statusOf(*answer);
  if (run->finished.fired()) return base::fail("the song ended");
  std::lock_guard lock(mu_);
  // The pump answers under mu_: an answer that came meanwhile is the one.
  if (auto answer = done->tryTake()) return base::statusOf(*answer);
  if (cancel.stop_requested()) {
    // A seek answered as cancelled never lands: one still waiting for the
    // pump goes back to where the heard audio ends, as a queue edit does,
    // and one being searched for is given up once the search ends.
    if (run->seekDone == done) run->seekDone.reset();
    if (run->applyingDone == done) run->withdrawn = true;
    return base::fail(cancelled);
  }
  // The target stays pending; if it lands, the engine says so.
  if (run->seekDone == done || run->applyingDone == done) run->abandoned = done;
  return base::fail(errSeekTimedOut());
}

base::Status Player::SetPaused(bool paused) {
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = output_;
    updatePosition();
    paused_ = paused;
    if (run_) run_->wakeWatch();
  }
  if (out) out->SetPaused(paused);
  if (paused && out) {
    // The output played on until it took the pause: the position it holds
    // at is the one shown while paused, and where a rewind goes on from.
    std::lock_guard lock(mu_);
    updatePosition();
  }
  return {};
}

base::Status Player::SetVolume(double level) {
  level = base::clamp01(level);
  base::hardwareVolumePtr mixer;
  {
    std::lock_guard lock(mu_);
    mixer = mixer_;
    if (!mixer) {
      volume_ = level;
      gain_ = level;
      return {};
    }
    if (level == 0) gain_ = 0;
  }
  auto set = mixer->setVolume(level);
  if (!set) return base::fail(set.error());
  std::lock_guard lock(mu_);
  volume_ = base::clamp01(*set);
  gain_ = volume_ != 0 ? 1 : 0;
  return {};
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

// ---- state ----

base::endInfoPtr Player::LastEnd() {
  std::lock_guard lock(mu_);
  return lastEnd_;
}

base::playback Player::Playback() {
  std::lock_guard lock(mu_);
  updatePosition();
  return base::playback{paused_, timePos_, duration_, ended_, buffering(), duration_ > 0 ? 0 : estimate_};
}

bool Player::buffering() {
  if (!run_) return false;
  if (run_->seekTarget || run_->applying) return true;
  // A read that waits while the output still plays what it holds is no
  // gap; one that waits since the output ran dry is silence.
  return !paused_ && run_->waitingSince && base::clock::now() - *run_->waitingSince >= starvedAfter && output_ &&
         output_->Delay() <= 0;
}

double Player::Volume() {
  std::lock_guard lock(mu_);
  return volume_;
}

}  // namespace player
