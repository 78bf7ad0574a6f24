#include "player/player.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "output/output.h"

namespace player {

using namespace std::chrono_literals;
using base::Error;
using base::Status;

namespace {

constexpr auto openLimit = 15s;
constexpr auto seekLimit = 15s;
constexpr auto watchTick = 100ms;
constexpr auto progressEvery = 500ms;
constexpr auto drainPoll = 10ms;
constexpr auto usbPoll = 2s;
// A start position at or below this plays from the start without a seek.
constexpr double seekThreshold = 0.05;

const Error& errOutputFailure() {
  static const Error e = Error::New(outputFailureText);
  return e;
}

// The end of a load that a Close overtook, or that came after a Close.
const Error& errEngineClosed() {
  static const Error e = Error::New("the audio output was closed");
  return e;
}

// A thread that could not start fails the operation it was for.
Error taskFailure(const std::exception& e) {
  return Error::New(fmt::format("the engine could not start a task: {}", e.what()));
}

base::endInfoPtr makeEnd(std::string reason, double position, double duration, std::string text = {}) {
  return std::make_shared<const base::endInfo>(base::endInfo{std::move(reason), position, duration, std::move(text)});
}

}  // namespace

// An opened stream. Whoever takes it out of a run's `track` closes it.
struct Player::openTrack {
  base::decoderPtr decoder;
  base::mediaSourcePtr source;
  base::queuedStream stream;  // empty for the loaded track
  double duration = 0;        // 0 when unknown

  // Closes the decoder, and with it the source; once.
  void close() {
    if (!closed.exchange(true)) decoder->Close();
  }
  std::atomic<bool> closed{false};
};

// A next track being opened ahead.
struct Player::preparedTrack {
  std::string url;
  std::shared_ptr<base::Mailbox<trackPtr>> ready;  // one value: the track, or null when the opening failed
  base::ContextPtr stop;                           // cancelling it ends the opening
};

// A track change written to the output but not yet heard.
struct Player::boundary {
  int64_t frame = 0;
  base::queuedStream stream;
  double duration = 0;
  double endPosition = 0;
  double endDuration = 0;
};

struct Player::playRun {
  base::Event cancelled;
  base::Event finished;  // fired by the pump when it returns
  bool gapless = false;

  // Guarded by the player's mu_.
  trackPtr track;
  base::outputFormat format;  // written by the pump only
  int64_t written = 0;
  int64_t anchorFrame = 0;
  double anchorSecond = 0;
  std::deque<boundary> boundaries;
  std::optional<double> seekTarget;
  std::shared_ptr<base::Mailbox<Error>> seekDone;
  // The seeking caller has interrupted the source and flushed the output:
  // only then may the pump take the target, so that neither lands after the
  // pump's own seek.
  bool seekArmed = false;
  std::condition_variable_any seekArmedChanged;
  preparedPtr preparing;

  void cancel() noexcept { cancelled.fire(); }
  bool isCancelled() const noexcept { return cancelled.fired(); }
  // Seconds of the current track at the frame counter's present value.
  double positionAtWritten() const noexcept {
    if (format.rate <= 0) return anchorSecond;
    return anchorSecond + static_cast<double>(written - anchorFrame) / format.rate;
  }
};

std::shared_ptr<Player> newPlayer(std::string audioDevice, double volume, factories f) {
  return std::make_shared<Player>(std::move(audioDevice), volume, std::move(f));
}

Player::Player(std::string audioDevice, double volume, factories f)
    : audioDevice_(std::move(audioDevice)),
      changed_([] {}),
      transition_([](const base::queuedStream&) {}),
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
  if (out) out->Close();
}

void Player::bindCallbacks(std::function<void()> changed, std::function<void(const base::queuedStream&)> transition) {
  if (changed) changed_ = std::move(changed);
  if (transition) transition_ = std::move(transition);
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
  track->duration = track->decoder->Native().duration;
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
                    bool gapless) {
  auto ctx = base::Context::withTimeout(base::Context::background(), openLimit);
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
  ctx->cancel();
  if (!opened) return failLoad(nullptr, closedSince() ? errEngineClosed() : opened.error());
  trackPtr track = *opened;

  const bool madeHere = !out;
  if (!out) {
    auto made = factories_.newOutput(device);
    if (!made) {
      base::logf("The audio output could not open: {}", made.error().text());
      return failLoad(track, errOutputFailure());
    }
    out = *made;
  }
  auto forget = [&] {
    out->Close();
    std::lock_guard lock(mu_);
    if (output_ == out) output_.reset();
  };

  out->SetPaused(true);
  auto format = configure(out, track, base::outputFormat{});
  if (!format) {
    forget();
    base::logf("The audio output could not open: {}", format.error().text());
    return failLoad(track, errOutputFailure());
  }
  if (position > seekThreshold) {
    if (auto st = track->decoder->Seek(position); !st) {
      forget();
      return failLoad(track, st.error());
    }
  }

  auto run = std::make_shared<playRun>();
  run->gapless = gapless;
  run->track = track;
  run->format = *format;
  run->anchorSecond = position;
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
      paused_ = !autoplay;
    }
  }
  if (abandoned) {
    // A Close came while this load opened: it closes the output it found,
    // and this load only the one it made.
    if (madeHere) out->Close();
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
  std::vector<std::byte> scratch;
  while (!run->isCancelled()) {
    applySeek(run, out);
    prepareNext(run);
    trackPtr track;
    {
      std::lock_guard lock(mu_);
      track = run->track;
    }
    if (!track) break;
    auto block = track->decoder->Read();
    if (!block) {
      if (block.error().Is(base::errReadInterrupted())) {
        track->source->ClearInterrupt();
        continue;
      }
      if (!nextTrack(run, out, block.error())) break;
      continue;
    }
    double gain;
    {
      std::lock_guard lock(mu_);
      gain = gain_;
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
    if (interrupted(run)) return true;
    auto chunk = data.first(std::min(chunkBytes, data.size()));
    if (auto st = out->Write(chunk, generation); !st) {
      if (st.error().Is(base::errOutputFlushed())) return true;
      outputFailed(run, st.error());
      return false;
    }
    {
      std::lock_guard lock(mu_);
      run->written += static_cast<int64_t>(chunk.size() / frameBytes);
    }
    data = data.subspan(chunk.size());
  }
  return true;
}

bool Player::interrupted(const runPtr& run) {
  if (run->isCancelled()) return true;
  std::lock_guard lock(mu_);
  return run->seekTarget.has_value();
}

void Player::drain(const runPtr& run, const base::audioOutputPtr& out) {
  out->Start();
  while (out->Delay() > 0 && !interrupted(run)) {
    if (run->cancelled.waitFor(drainPoll)) return;
  }
}

bool Player::nextTrack(const runPtr& run, const base::audioOutputPtr& out, const Error& err) {
  double endPosition;
  double endDuration;
  {
    std::lock_guard lock(mu_);
    endPosition = run->positionAtWritten();
    endDuration = run->track ? run->track->duration : 0;
  }
  // Playing on into a queued stream within the run is not built yet: the
  // run ends after its track, and the receiver moves on to the next one.
  drain(run, out);
  if (run->isCancelled()) return false;
  if (err.Is(base::errEndOfStream())) {
    std::lock_guard lock(mu_);
    // A seek that arrived during the tail applies to the ended track.
    if (run->seekTarget) return true;
  }
  finishRun(run, out, err, endPosition, endDuration);
  return false;
}

void Player::finishRun(const runPtr& run, const base::audioOutputPtr&, const Error& err, double endPosition,
                       double endDuration) {
  crossBoundaries(run, nullptr, true);
  const bool eof = err.Is(base::errEndOfStream());
  if (!eof) base::logf("A stream stopped: {}", err.text());
  trackPtr track;
  preparedPtr prepared;
  base::audioOutputPtr closing;
  {
    std::lock_guard lock(mu_);
    if (run_ == run) {
      lastEnd_ =
          eof ? makeEnd("eof", endPosition, endDuration) : makeEnd("error", endPosition, endDuration, err.text());
      ended_ = true;
      queued_.clear();
      timePos_ = endPosition;
      run_.reset();
      closing = std::move(output_);
      if (closing) closing->Close();
      run->cancel();
    }
    track = std::move(run->track);
    prepared = std::move(run->preparing);
  }
  if (track) track->close();
  if (prepared) discard(std::move(prepared));
  changed_();
}

void Player::outputFailed(const runPtr& run, const Error& err) {
  base::logf("The audio output failed: {}", err.text());
  trackPtr track;
  preparedPtr prepared;
  std::shared_ptr<base::Event> exited;
  {
    std::lock_guard lock(mu_);
    if (run_ == run) {
      updatePosition();
      lastEnd_ = makeEnd("error", timePos_, duration_, outputFailureText);
      ended_ = true;
      queued_.clear();
      run_.reset();
      if (output_) output_->Close();
      output_.reset();
      exited = exited_;
    }
    track = std::move(run->track);
    prepared = std::move(run->preparing);
    run->cancel();
  }
  if (track) track->close();
  if (prepared) discard(std::move(prepared));
  if (exited) exited->fire();
  changed_();
}

// ---- the watch ----

void Player::watch(const runPtr& run) {
  while (!run->cancelled.waitFor(watchTick)) {
    base::audioOutputPtr out;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || !output_) return;
      out = output_;
    }
    crossBoundaries(run, out, false);
    bool due = false;
    {
      std::lock_guard lock(mu_);
      updatePosition();
      auto now = base::clock::now();
      if (!paused_ && now - lastProgress_ >= progressEvery) {
        due = true;
        lastProgress_ = now;
      }
    }
    if (due) changed_();
  }
}

void Player::updatePosition() {
  if (!run_ || !output_ || run_->format.rate <= 0) return;
  const int64_t heard = run_->written - output_->Delay();
  if (heard > run_->anchorFrame) {
    timePos_ = run_->anchorSecond + static_cast<double>(heard - run_->anchorFrame) / run_->format.rate;
  } else {
    timePos_ = run_->anchorSecond;
  }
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
  if (prepared) discard(std::move(prepared));
  if (out) out->Flush();
  run->finished.wait();
  {
    std::lock_guard lock(mu_);
    track = std::move(run->track);
  }
  if (track) track->close();
}

// ---- steering a run ----

void Player::applySeek(const runPtr& run, const base::audioOutputPtr& out) {
  double target;
  std::shared_ptr<base::Mailbox<Error>> done;
  trackPtr track;
  {
    std::unique_lock lock(mu_);
    if (!run->seekTarget) return;
    // The caller arms the seek within moments; the run is interrupted
    // meanwhile, so nothing is written while the pump waits.
    run->seekArmedChanged.wait(lock, run->cancelled.token(), [&] { return run->seekArmed || !run->seekTarget; });
    if (!run->seekTarget || run->isCancelled()) return;
    target = *run->seekTarget;
    run->seekTarget.reset();
    run->seekArmed = false;
    done = std::move(run->seekDone);
    track = run->track;
  }
  crossBoundaries(run, out, true);
  out->Flush();
  Status st = base::fail("nothing is playing");
  if (track) {
    track->source->ClearInterrupt();
    st = track->decoder->Seek(target);
    if (!st && st.error().Is(base::errReadInterrupted())) {
      // Some other caller's interrupt met the seek's reads; one more try.
      track->source->ClearInterrupt();
      st = track->decoder->Seek(target);
    }
  }
  if (st) {
    std::lock_guard lock(mu_);
    run->written = 0;
    run->anchorFrame = 0;
    run->anchorSecond = target;
    run->boundaries.clear();
    if (run_ == run) timePos_ = target;
  }
  if (done) done->tryPut(base::errorOf(st));
}

void Player::prepareNext(const runPtr&) {
  // Nothing is opened ahead yet: every run plays its loaded track alone.
}

void Player::crossBoundaries(const runPtr& run, const base::audioOutputPtr& out, bool forced) {
  for (;;) {
    boundary crossed;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || run->boundaries.empty()) return;
      const boundary& oldest = run->boundaries.front();
      if (!forced && (!out || run->written - out->Delay() < oldest.frame)) return;
      crossed = oldest;
      run->boundaries.pop_front();
      run->anchorFrame = crossed.frame;
      run->anchorSecond = 0;
      lastEnd_ = makeEnd("eof", crossed.endPosition, crossed.endDuration);
      streamDuration_ = crossed.duration;
    }
    transition_(crossed.stream);
    changed_();
  }
}

void Player::discard(preparedPtr prepared) {
  prepared->stop->cancel();
  tasks_.start([prepared] {
    if (auto track = prepared->ready->take()) {
      if (*track) (*track)->close();
    }
  });
}

base::Status Player::Seek(double seconds) {
  runPtr run;
  trackPtr track;
  base::audioOutputPtr out;
  auto done = std::make_shared<base::Mailbox<Error>>();
  {
    std::lock_guard lock(mu_);
    if (!run_) return base::fail("nothing is playing");
    run = run_;
    run->seekDone = done;
    run->seekTarget = seconds;
    run->seekArmed = false;
    track = run->track;
    out = output_;
  }
  if (track) track->source->Interrupt();
  if (out) out->Flush();
  {
    std::lock_guard lock(mu_);
    if (run->seekDone == done) {
      run->seekArmed = true;
      run->seekArmedChanged.notify_all();
    }
  }
  if (auto answer = done->take(run->finished.token(), seekLimit)) return base::statusOf(*answer);
  if (run->finished.fired()) return base::fail("the song ended");
  return base::fail("the seek did not finish in time");
}

base::Status Player::SetPaused(bool paused) {
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = output_;
    updatePosition();
    paused_ = paused;
  }
  if (out) out->SetPaused(paused);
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
  if (out) out->Close();
  changed_();
  return {};
}

// ---- state ----

void Player::AdoptTransition(double duration) {
  std::lock_guard lock(mu_);
  timePos_ = 0;
  ended_ = false;
  duration_ = streamDuration_ > 0 ? streamDuration_ : duration;
}

base::endInfoPtr Player::LastEnd() {
  std::lock_guard lock(mu_);
  return lastEnd_;
}

base::playback Player::Playback() {
  std::lock_guard lock(mu_);
  updatePosition();
  return base::playback{paused_, timePos_, duration_, ended_};
}

base::Status Player::ReplaceQueued(std::vector<base::queuedStream> queued) {
  std::lock_guard lock(mu_);
  queued_ = std::move(queued);
  return {};
}

double Player::Volume() {
  std::lock_guard lock(mu_);
  return volume_;
}

// ---- readiness ----

bool Player::usbMode() const noexcept {
  return audioDevice_ == "auto-usb" && factories_.usbProbe && factories_.usbMessage && factories_.usbWait;
}

std::string Player::probeUSB() const {
  return factories_.usbProbe(soundPath_);
}

std::string Player::usbMessage() const {
  return factories_.usbMessage(usbPath_);
}

base::Status Player::Start(const base::ContextPtr& ctx) {
  std::string device = audioDevice_;
  if (usbMode()) {
    auto found = factories_.usbWait(
        ctx, [this] { return probeUSB(); }, [this] { return usbMessage(); }, usbPoll,
        [this](const std::string& reason) {
          {
            std::lock_guard lock(mu_);
            outputError_ = reason;
          }
          changed_();
        });
    if (!found) return base::fail(found.error());
    device = *found;
  }
  base::hardwareVolumePtr mixer = factories_.newMixer ? factories_.newMixer(device) : nullptr;
  double volume;
  {
    std::lock_guard lock(mu_);
    volume = volume_;
  }
  double gain = volume;
  if (mixer) {
    if (auto set = mixer->setVolume(volume)) {
      volume = base::clamp01(*set);
      gain = volume != 0 ? 1 : 0;
    } else {
      mixer.reset();
    }
  }
  {
    std::lock_guard lock(mu_);
    activeDevice_ = device;
    mixer_ = mixer;
    volume_ = volume;
    gain_ = gain;
    exited_ = std::make_shared<base::Event>();
    ready_ = true;
    closed_ = false;
    outputError_.clear();
    readyChannel_->fire();
  }
  changed_();
  return {};
}

void Player::Close() {
  std::vector<base::ContextPtr> openings;
  {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    openings = openings_;
  }
  for (const auto& opening : openings) opening->cancel(errEngineClosed());
  {
    std::unique_lock lock(mu_);
    loadsIdle_.wait(lock, [&] { return loadsInFlight_ == 0; });
  }
  stopRun();
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = std::move(output_);
    activeDevice_.clear();
    mixer_.reset();
    ready_ = false;
    if (readyChannel_->fired()) readyChannel_ = std::make_shared<base::Event>();
  }
  if (out) out->Close();
  tasks_.joinAll();
}

std::shared_ptr<base::Event> Player::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

std::string Player::AudioDevice() {
  return audioDevice_;
}

std::string Player::ActiveDevice() {
  std::lock_guard lock(mu_);
  return activeDevice_;
}

bool Player::OutputAvailable() {
  bool ready;
  std::string active;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
    active = activeDevice_;
  }
  if (!ready || !usbMode()) return ready;
  // A card unplugged or replaced makes the output unavailable at once.
  return probeUSB() == active;
}

std::string Player::UnavailableReason() {
  if (usbMode()) return usbMessage();
  std::lock_guard lock(mu_);
  return outputError_.empty() ? "The audio output is unavailable." : outputError_;
}

void Player::MarkUnavailable(const std::string& reason) {
  bool report;
  {
    std::lock_guard lock(mu_);
    report = ready_ || outputError_ != reason;
    if (ready_) readyChannel_ = std::make_shared<base::Event>();
    ready_ = false;
    outputError_ = reason;
  }
  if (report) changed_();
}

bool Player::WaitForOutputRecovery(std::chrono::milliseconds longest) {
  if (OutputAvailable()) return true;
  std::shared_ptr<base::Event> channel;
  {
    std::lock_guard lock(mu_);
    channel = readyChannel_;
  }
  bool closed = longest > 0ms ? channel->waitFor(longest) : channel->fired();
  return closed && OutputAvailable();
}

}  // namespace player
