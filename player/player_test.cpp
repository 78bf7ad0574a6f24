#include "player/player.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "output/output.h"

namespace player {
namespace {

using namespace std::chrono_literals;
using base::Error;
using bytes = std::vector<std::byte>;

// The PCM a fake track decodes to: signed 16-bit, every sample derived from
// the track's seed, its frame and its channel, so that any misplaced frame
// shows.
int16_t sampleAt(int seed, int64_t frame, int channel) {
  return static_cast<int16_t>(static_cast<uint16_t>((seed * 7919 + frame * 2 + channel) & 0xffff));
}

bytes pcm(int seed, int64_t from, int64_t to, int channels = 2) {
  bytes out;
  for (int64_t f = from; f < to; ++f) {
    for (int c = 0; c < channels; ++c) {
      auto s = static_cast<uint16_t>(sampleAt(seed, f, c));
      out.push_back(static_cast<std::byte>(s & 0xff));
      out.push_back(static_cast<std::byte>(s >> 8));
    }
  }
  return out;
}

struct trackPlan {
  int seed = 1;
  int rate = 8000;
  int channels = 2;
  int64_t frames = 8000;
  int64_t blockFrames = 1234;  // not a multiple of the 20 ms chunk
  int64_t failAt = -1;         // frame at which Read fails with failText
  std::string failText = {};
  std::string seekError = {};
  std::string sourceError = {};   // openSource fails
  std::string decoderError = {};  // openDecoder fails
  // The opening's time runs out while the decoder opens (the source is
  // closed under it), yet the decoder comes back with success.
  bool deadlineDuringOpen = false;
  // The decoder's opening waits until its source is closed.
  bool openBlocks = false;
  // A decoder whose opening waited for its source's close fails as
  // interrupted, as a real one reading a closed source does.
  bool openFailsInterrupted = false;
  // How many seeks fail with seekError; -1: all of them.
  int seekFailures = -1;
  // A failed seek is the source's: it gave up on its server, and says so
  // from then on (its Err).
  bool seekFailsTheSource = false;
  // A seek reads for this long and fails as interrupted when an interrupt
  // arrives meanwhile.
  int seekMillis = 0;
  // After an interrupted seek the next read searches again first, for as
  // long as a seek, as the decode glue does to return to where reading
  // stood: only an interrupt ends that search.
  bool searchesAfterAnInterruptedSeek = false;
  // Interrupt takes effect only after this long, as a caller that was
  // descheduled between storing a seek and interrupting the source.
  int interruptDelayMillis = 0;
  // What SeekRefusal answers (a live stream's "this stream cannot seek").
  std::string seekRefusal = {};
  // The duration is known only once this many frames were read (a chained
  // Ogg file measuring its links as it goes); until then the decoder gives
  // this guess.
  int64_t durationKnownAt = 0;
  double estimate = 0;
};

class fakeSource final : public base::mediaSource {
 public:
  explicit fakeSource(int interruptDelayMillis = 0) : interruptDelay_(interruptDelayMillis) {}
  void ClearInterrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = false;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Error Err() override {
    std::lock_guard lock(mu_);
    return failure_;
  }
  void fail(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  void Interrupt() override {
    if (interruptDelay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interruptDelay_));
    std::lock_guard lock(mu_);
    interrupted_ = true;
    ++interrupts_;
  }
  base::readResult Read(std::span<std::byte>) override { return {0, base::errEndOfStream()}; }
  base::Result<int64_t> Seek(int64_t, int) override { return 0; }
  int64_t Size() override { return -1; }

  // The decoder's view: a pending interrupt fails one read, a closed source
  // every read.
  bool takeInterrupt() {
    std::lock_guard lock(mu_);
    bool hit = interrupted_ || closed_;
    interrupted_ = false;
    return hit;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int interrupts() {
    std::lock_guard lock(mu_);
    return interrupts_;
  }

 private:
  const int interruptDelay_;
  std::mutex mu_;
  bool interrupted_ = false;
  bool closed_ = false;
  int interrupts_ = 0;
  Error failure_;
};

class fakeDecoder final : public base::decoder {
 public:
  fakeDecoder(trackPlan plan, std::shared_ptr<fakeSource> source)
      : plan_(std::move(plan)), source_(std::move(source)) {}

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    source_->Close();
  }
  base::nativeInfo Native() override {
    std::lock_guard lock(mu_);
    if (pos_ < plan_.durationKnownAt) return {plan_.rate, plan_.channels, 0, plan_.estimate};
    return {plan_.rate, plan_.channels, static_cast<double>(plan_.frames) / plan_.rate};
  }
  double Position() override {
    std::lock_guard lock(mu_);
    return static_cast<double>(lastBlock_) / plan_.rate;
  }
  base::Result<std::span<std::byte>> Read() override {
    std::lock_guard lock(mu_);
    if (source_->takeInterrupt()) return base::fail(base::errReadInterrupted());
    if (searchPending_) {
      ++searchesOnItsOwn_;
      if (!search()) return base::fail(base::errReadInterrupted());
      searchPending_ = false;
    }
    int64_t end = plan_.frames;
    if (plan_.failAt >= 0) {
      if (pos_ >= plan_.failAt) {
        failed_.fire();
        return base::fail(failure());
      }
      end = std::min(end, plan_.failAt);
    }
    if (pos_ >= end) {
      failed_.fire();
      return base::fail(base::errEndOfStream());
    }
    int64_t n = std::min(plan_.blockFrames, end - pos_);
    buffer_ = pcm(plan_.seed, pos_, pos_ + n, plan_.channels);
    lastBlock_ = pos_;
    pos_ += n;
    firstRead_.fire();
    return std::span<std::byte>(buffer_);
  }
  base::Status Seek(double seconds) override {
    std::lock_guard lock(mu_);
    seeks_.push_back(seconds);
    seeking_.fire();
    if (!plan_.seekError.empty() && (plan_.seekFailures < 0 || failedSeeks_ < plan_.seekFailures)) {
      ++failedSeeks_;
      Error e = Error::New(plan_.seekError);
      if (plan_.seekFailsTheSource) source_->fail(e);
      return base::fail(e);
    }
    if (!search()) {
      searchPending_ = plan_.searchesAfterAnInterruptedSeek;
      return base::fail(base::errReadInterrupted());
    }
    searchPending_ = false;
    pos_ = static_cast<int64_t>(seconds * plan_.rate);
    return {};
  }
  Error SeekRefusal() override {
    std::lock_guard lock(mu_);
    return plan_.seekRefusal.empty() ? Error{} : Error::New(plan_.seekRefusal);
  }
  base::Status SetOutput(base::outputFormat format) override {
    std::lock_guard lock(mu_);
    format_ = format;
    if (format.sample != base::sampleFormat::s16) return base::fail("the fake decodes to 16-bit only");
    return {};
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<double> seeks() {
    std::lock_guard lock(mu_);
    return seeks_;
  }
  base::outputFormat format() {
    std::lock_guard lock(mu_);
    return format_;
  }
  fakeSource& source() { return *source_; }
  const base::Event& firstRead() const { return firstRead_; }
  // Fired when a seek starts.
  const base::Event& seeking() const { return seeking_; }
  // Reads that searched by themselves after an interrupted seek.
  int searchesOnItsOwn() {
    std::lock_guard lock(mu_);
    return searchesOnItsOwn_;
  }
  // Fired when Read first reports the end of the data or the failure.
  const base::Event& dataEnded() const { return failed_; }

 private:
  Error failure() {
    if (!failError_) failError_ = Error::New(plan_.failText);
    return failError_;
  }
  // Under mu_: reads for seekMillis; false when an interrupt ended it.
  bool search() {
    for (int waited = 0; waited < plan_.seekMillis; waited += 10) {
      std::this_thread::sleep_for(10ms);
      if (source_->takeInterrupt()) return false;
    }
    return true;
  }

  const trackPlan plan_;
  std::shared_ptr<fakeSource> source_;
  std::mutex mu_;
  bytes buffer_;
  int64_t pos_ = 0;
  int64_t lastBlock_ = 0;
  bool closed_ = false;
  std::vector<double> seeks_;
  base::outputFormat format_;
  Error failError_;
  base::Event failed_;
  base::Event firstRead_;
  base::Event seeking_;
  int failedSeeks_ = 0;
  bool searchPending_ = false;
  int searchesOnItsOwn_ = 0;
};

// Holds an output's Close, as a pulled USB card's can hang, until the test
// lets it go (or a bound passes, so a failing test still ends).
struct closeGate {
  base::Event entered;
  base::Event release;
  base::Event returned;
};

// Forwards to a real output and fails every write after the first `good`;
// with a gate its Close waits for the gate; `wedged`, it never plays its
// last frame, as a device that stopped once it had taken everything; with
// `delays`, it counts there how often its delay is asked.
class failingOutput final : public base::audioOutput {
 public:
  failingOutput(base::audioOutputPtr inner, int good, std::shared_ptr<closeGate> gate = nullptr, bool wedged = false,
                std::atomic<int>* delays = nullptr)
      : inner_(std::move(inner)), good_(good), gate_(std::move(gate)), wedged_(wedged), delays_(delays) {}
  void Close() override {
    if (gate_) {
      gate_->entered.fire();
      (void)gate_->release.waitFor(20s);
    }
    inner_->Close();
    if (gate_) gate_->returned.fire();
  }
  base::Status Configure(base::outputFormat f) override { return inner_->Configure(f); }
  int64_t Delay() override {
    if (delays_) ++*delays_;
    return wedged_ ? std::max<int64_t>(inner_->Delay(), 1) : inner_->Delay();
  }
  int64_t Flush() override { return inner_->Flush(); }
  uint64_t Generation() override { return inner_->Generation(); }
  base::Result<base::outputFormat> Resolve(base::outputFormat f) override { return inner_->Resolve(f); }
  void SetPaused(bool p) override { inner_->SetPaused(p); }
  void Start() override { inner_->Start(); }
  base::Status Write(std::span<const std::byte> data, uint64_t generation) override {
    if (good_.fetch_sub(1) <= 0) return base::fail("the device went away");
    return inner_->Write(data, generation);
  }

 private:
  base::audioOutputPtr inner_;
  std::atomic<int> good_;
  const std::shared_ptr<closeGate> gate_;
  const bool wedged_;
  std::atomic<int>* const delays_;
};

// An output whose device the test plays by hand: it takes frames only as far
// as the test lets it, has heard what the test says, and can hold a write
// once it took the frames, as when the pump is descheduled between the
// output's take and its own count. Every wait ends at a flush, or after a
// bound so that a failing test still ends.
class handPlayedOutput final : public base::audioOutput {
 public:
  void Close() override { Flush(); }
  base::Status Configure(base::outputFormat f) override {
    std::lock_guard lock(mu_);
    format_ = f;
    return {};
  }
  int64_t Delay() override {
    std::lock_guard lock(mu_);
    return held_ - heard_;
  }
  int64_t Flush() override {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
    // A recall that came too late takes nothing back: the frames stay for
    // the next flush.
    if (lateRecalls_ > 0) {
      --lateRecalls_;
      return 0;
    }
    const int64_t discarded = held_ - heard_;
    held_ = heard_;
    sounding_.resize(sounding_.size() - static_cast<size_t>(discarded) * static_cast<size_t>(format_.frameBytes()));
    return discarded;
  }
  uint64_t Generation() override {
    std::lock_guard lock(mu_);
    return generation_;
  }
  base::Result<base::outputFormat> Resolve(base::outputFormat wanted) override {
    return base::outputFormat{wanted.rate, wanted.channels, base::sampleFormat::s16};
  }
  void SetPaused(bool) override {}
  void Start() override {}
  base::Status Write(std::span<const std::byte> data, uint64_t generation) override {
    std::unique_lock lock(mu_);
    const auto frames = static_cast<int64_t>(data.size() / static_cast<size_t>(format_.frameBytes()));
    waiting_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return generation != generation_ || budget_ >= frames; });
    waiting_ = false;
    if (generation != generation_) return base::fail(base::errOutputFlushed());
    if (budget_ < frames) return base::fail("the test never let the write through");
    budget_ -= frames;
    held_ += frames;
    taken_ += frames;
    sounding_.insert(sounding_.end(), data.begin(), data.end());
    cv_.notify_all();
    if (std::exchange(holdNext_, false)) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return !holding_ || generation != generation_; });
      holding_ = false;
    }
    return {};
  }

  // The test's side.
  // Lets the writer take `frames` more.
  void allow(int64_t frames) {
    std::lock_guard lock(mu_);
    budget_ += frames;
    cv_.notify_all();
  }
  // The device has played `frames` in all, flushed ones counted as played.
  void hear(int64_t frames) {
    std::lock_guard lock(mu_);
    heard_ = frames;
  }
  // The next write holds once it took its frames, until `release`.
  void holdNextTake() {
    std::lock_guard lock(mu_);
    holdNext_ = true;
  }
  bool waitHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // The next flush's recall comes too late and takes nothing back.
  void recallLateOnce() {
    std::lock_guard lock(mu_);
    ++lateRecalls_;
  }
  // What was taken and not taken back, in order: what sounds.
  bytes sounding() {
    std::lock_guard lock(mu_);
    return sounding_;
  }
  // Waits until the writer took `frames` in all.
  bool waitTaken(int64_t frames) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return taken_ == frames; });
  }
  // Waits until the writer took `frames` in all and waits to take more.
  bool waitWaiting(int64_t frames) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ && taken_ == frames; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::outputFormat format_;
  uint64_t generation_ = 0;
  int64_t held_ = 0;   // taken and not flushed, in all
  int64_t heard_ = 0;  // of those
  int64_t taken_ = 0;  // flushed ones too
  int64_t budget_ = 0;
  bool waiting_ = false;
  bool holdNext_ = false;
  bool holding_ = false;
  int lateRecalls_ = 0;
  bytes sounding_;
};

class PlayerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lv-player-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    recording_ = dir_ + "/rec.pcm";
  }
  void TearDown() override {
    player_.reset();
    base::setLogSinkForTest({});
    std::filesystem::remove_all(dir_);
  }

  factories fakes() {
    factories f;
    f.openSource = [this](const base::ContextPtr& ctx, const std::string& url) -> base::Result<base::mediaSourcePtr> {
      std::lock_guard lock(mu_);
      if (onOpen_) onOpen_(url);
      const trackPlan& plan = tracks_.at(url);
      if (!plan.sourceError.empty()) return base::fail(plan.sourceError);
      if (plan.deadlineDuringOpen) ctx->cancel(base::errDeadlineExceeded());
      auto source = std::make_shared<fakeSource>(plan.interruptDelayMillis);
      sources_[source.get()] = url;
      opening_->fire();
      return source;
    };
    f.openDecoder = [this](base::mediaSourcePtr src) -> base::Result<base::decoderPtr> {
      auto source = std::static_pointer_cast<fakeSource>(src);
      trackPlan plan;
      {
        std::lock_guard lock(mu_);
        plan = tracks_.at(sources_.at(source.get()));
      }
      if (plan.deadlineDuringOpen || plan.openBlocks) {
        for (int i = 0; i < 500 && !source->closed(); ++i) std::this_thread::sleep_for(10ms);
        if (plan.openFailsInterrupted) return base::fail(base::errReadInterrupted());
      }
      std::lock_guard lock(mu_);
      if (!plan.decoderError.empty()) return base::fail(plan.decoderError);
      auto dec = std::make_shared<fakeDecoder>(plan, source);
      decoders_.push_back(dec);
      cv_.notify_all();
      if (heldGate_ && decoders_.size() == gateOpensAtDecoder_) heldGate_->release.fire();
      return dec;
    };
    f.newOutput = [this](const std::string& device) -> base::Result<base::audioOutputPtr> {
      outputs_++;
      std::shared_ptr<closeGate> gate;
      {
        std::lock_guard lock(mu_);
        // The same device made again while an earlier output still closes.
        if (heldGate_ && heldGate_->entered.fired() && !heldGate_->returned.fired()) madeWhileClosing_ = true;
        gate = std::exchange(closeGate_, nullptr);
      }
      if (handPlayed_) return base::audioOutputPtr(handPlayed_);
      auto out = output::openOutput(device);
      if (out && (failAfterWrites_ >= 0 || gate || wedged_ || countDelays_)) {
        return std::make_shared<failingOutput>(*out, failAfterWrites_ >= 0 ? failAfterWrites_ : INT_MAX, gate, wedged_,
                                               countDelays_ ? &delayCalls_ : nullptr);
      }
      return out;
    };
    f.newMixer = [](const std::string&) { return base::hardwareVolumePtr(); };
    return f;
  }

  // The engine on the recording output, started, with callbacks that take
  // the engine's lock (so a callback made under it would deadlock).
  void makePlayer(std::string device = {}) {
    if (device.empty()) device = "file:" + recording_;
    player_ = newPlayer(device, 1.0, fakes());
    // The callbacks reach their own engine, never through player_: a test
    // resets or replaces player_ while the old engine's tasks still report
    // (its destructor waits for them, so the engine outlives every call).
    Player* engine = player_.get();
    player_->bindCallbacks(
        [this, engine] {
          auto pb = engine->Playback();
          auto end = engine->LastEnd();
          std::lock_guard lock(mu_);
          ++changes_;
          if (end) ends_.push_back(end);
          if (pb.Ended) runEnds_.push_back(end);
          cv_.notify_all();
        },
        [this, engine](const base::queuedStream& stream) {
          // As the receiver does: it accepts the change at once.
          auto crossedEnd = engine->LastEnd();
          auto before = engine->Playback();
          engine->AdoptTransition(77.0);
          auto pb = engine->Playback();
          std::lock_guard lock(mu_);
          transitions_.push_back(stream);
          crossings_.push_back({crossedEnd, before, pb});
          cv_.notify_all();
        });
    ASSERT_TRUE(player_->Start(base::Context::background()));
    std::lock_guard lock(mu_);
    changes_ = 0;
  }

  void addTrack(const std::string& url, trackPlan plan) {
    std::lock_guard lock(mu_);
    tracks_[url] = std::move(plan);
  }

  // Waits for the run's end as the change callback reports it.
  base::endInfoPtr waitForEnd(std::chrono::milliseconds longest = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, longest, [&] { return !ends_.empty(); });
    return ends_.empty() ? nullptr : ends_.back();
  }

  // Waits for the run's own end (not a crossing's record).
  base::endInfoPtr waitForRunEnd(std::chrono::milliseconds longest = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, longest, [&] { return !runEnds_.empty(); });
    return runEnds_.empty() ? nullptr : runEnds_.back();
  }

  std::vector<base::queuedStream> transitions() {
    std::lock_guard lock(mu_);
    return transitions_;
  }

  std::shared_ptr<fakeDecoder> decoder(size_t i) {
    std::lock_guard lock(mu_);
    return i < decoders_.size() ? decoders_[i] : nullptr;
  }

  int changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Waits until the engine has reported at least `n` changes.
  bool waitForChanges(int n, std::chrono::milliseconds longest = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, longest, [&] { return changes_ >= n; });
  }

  // A new engine, and nothing recorded of the one before.
  void makePlayerAnew() {
    makePlayer();
    std::lock_guard lock(mu_);
    decoders_.clear();
    runEnds_.clear();
    transitions_.clear();
    crossings_.clear();
  }

  // A plays into its last moments and is held there (paused, its last
  // 300 ms stay in the output) once B is opened for the change and, gapless,
  // written behind A. A loaded machine may have played A out before the
  // pause lands: then A is played again on a new engine, until the pause
  // finds A still heard.
  void holdInTheTail(bool gapless, int64_t bFrames) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      makePlayerAnew();
      addTrack("http://t/a", {.seed = 1, .frames = 4000});
      addTrack("http://t/b", {.seed = 2, .frames = bFrames});
      addTrack("http://t/c", {.seed = 3, .frames = 900});
      ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, gapless));
      ASSERT_TRUE(decoder(0)->dataEnded().waitFor(5s));
      ASSERT_TRUE(player_->SetPaused(true));
      {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return decoders_.size() >= 2; })) << "B opened";
      }
      if (gapless) {
        ASSERT_TRUE(decoder(1)->firstRead().waitFor(5s)) << "B written";
      }
      // Paused, the output's clock stands still: what is heard now stays.
      const auto pb = player_->Playback();
      if (transitions().empty() && !pb.Ended && pb.Duration == 0.5 && pb.TimePos < 0.5) return;
    }
    FAIL() << "the pause never landed while A was still heard";
  }

  bytes recorded() {
    std::ifstream in(recording_, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes out(chars.size());
    if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
    return out;
  }

  std::string dir_;
  std::string recording_;
  std::shared_ptr<Player> player_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, trackPlan> tracks_;
  std::map<base::mediaSource*, std::string> sources_;
  std::vector<std::shared_ptr<fakeDecoder>> decoders_;
  std::function<void(const std::string&)> onOpen_;
  std::shared_ptr<base::Event> opening_ = std::make_shared<base::Event>();  // a source was opened
  std::atomic<int> outputs_{0};
  int failAfterWrites_ = -1;
  bool wedged_ = false;       // the outputs made never play their last frame
  bool countDelays_ = false;  // the outputs made count the asks for their delay in delayCalls_
  std::atomic<int> delayCalls_{0};
  std::shared_ptr<handPlayedOutput> handPlayed_;  // the output every load gets, when set
  std::shared_ptr<closeGate> closeGate_;          // for the next output made
  std::shared_ptr<closeGate> heldGate_;           // the gate of an output made earlier
  size_t gateOpensAtDecoder_ = 0;                 // the decoder whose opening opens it
  bool madeWhileClosing_ = false;
  int changes_ = 0;
  std::vector<base::endInfoPtr> ends_;
  std::vector<base::endInfoPtr> runEnds_;
  std::vector<base::queuedStream> transitions_;
  struct crossing {
    base::endInfoPtr end;   // the record at the crossing
    base::playback before;  // the snapshot before AdoptTransition
    base::playback after;   // the snapshot after it
  };
  std::vector<crossing> crossings_;
};

bytes joined(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(PlayerTest, PlaysToTheEndAndRecordsTheExactPcm) {
  makePlayer();
  addTrack("http://t/a", {.seed = 3, .frames = 4000});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
  EXPECT_FALSE(player_->Playback().Paused);

  auto end = waitForEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "eof");
  EXPECT_DOUBLE_EQ(end->Position, 0.5);
  EXPECT_DOUBLE_EQ(end->Duration, 0.5);
  EXPECT_EQ(end->Error, "");
  EXPECT_EQ(player_->LastEnd(), end);
  auto pb = player_->Playback();
  EXPECT_TRUE(pb.Ended);
  EXPECT_DOUBLE_EQ(pb.TimePos, 0.5);
  EXPECT_EQ(recorded(), pcm(3, 0, 4000));
  EXPECT_TRUE(decoder(0)->closed());
  EXPECT_EQ(decoder(0)->format(), (base::outputFormat{8000, 2, base::sampleFormat::s16}));
  EXPECT_FALSE(player_->Exited()->fired());

  // A stop after the end keeps the end's record.
  ASSERT_TRUE(player_->Stop());
  EXPECT_EQ(player_->LastEnd(), end);
}

TEST_F(PlayerTest, StopMidTrackRecordsTheHeardPosition) {
  makePlayer();
  addTrack("http://t/long", {.seed = 5, .frames = 80000});
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  // The load, then progress at the first tick and 500 ms later.
  ASSERT_TRUE(waitForChanges(3));
  int beforeStop = changes();
  ASSERT_TRUE(player_->Stop());
  EXPECT_GE(changes(), beforeStop + 1);

  auto end = player_->LastEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "stop");
  EXPECT_DOUBLE_EQ(end->Duration, 10.0);
  EXPECT_GT(end->Position, 0.5) << "two progress reports came at least 500 ms apart";
  auto pb = player_->Playback();
  EXPECT_TRUE(pb.Ended);
  EXPECT_DOUBLE_EQ(pb.TimePos, end->Position);
  // The heard position trails what was written by the output's delay: at
  // most the clock-paced output's lead plus one chunk. How far below the
  // lead the delay had fallen depends on how promptly the pump was woken,
  // which a loaded machine decides; only the written position itself is
  // never what was heard.
  bytes rec = recorded();
  ASSERT_EQ(rec.size() % 4, 0u);
  const auto written = static_cast<int64_t>(rec.size() / 4);
  EXPECT_EQ(rec, pcm(5, 0, written));
  const double writtenSeconds = static_cast<double>(written) / 8000;
  EXPECT_GT(writtenSeconds, end->Position) << "the written position was recorded, not the heard one";
  EXPECT_LE(writtenSeconds - end->Position, 0.35);
  EXPECT_TRUE(decoder(0)->closed());
  EXPECT_GE(decoder(0)->source().interrupts(), 1);
  auto seek = player_->Seek(1, {});
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().text(), "nothing is playing");
}

TEST_F(PlayerTest, DecoderErrorEndsTheRunWithItsText) {
  makePlayer();
  addTrack("http://t/bad", {.seed = 7, .frames = 8000, .failAt = 2000, .failText = "corrupt frame"});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(player_->Load("http://t/bad", 0, true, {}, false));
  auto end = waitForEnd();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "error");
  EXPECT_EQ(end->Error, "corrupt frame");
  EXPECT_DOUBLE_EQ(end->Position, 0.25);
  EXPECT_DOUBLE_EQ(end->Duration, 1.0);
  EXPECT_THAT(out, testing::HasSubstr("A stream stopped: corrupt frame\n"));
  EXPECT_EQ(recorded(), pcm(7, 0, 2000)) << "what was written before the failure plays out";
  EXPECT_TRUE(player_->Playback().Ended);
  EXPECT_FALSE(player_->Exited()->fired());
}

TEST_F(PlayerTest, LoadWhilePlayingStopsTheOldRunFirst) {
  makePlayer();
  addTrack("http://t/first", {.seed = 1, .frames = 80000});
  addTrack("http://t/second", {.seed = 2, .frames = 2000});
  ASSERT_TRUE(player_->Load("http://t/first", 0, true, {}, false));
  ASSERT_TRUE(waitForChanges(2));  // playing: the first progress report
  bool firstClosedAtOpen = false;
  {
    std::lock_guard lock(mu_);
    onOpen_ = [&](const std::string&) { firstClosedAtOpen = decoders_.at(0)->closed(); };
  }
  ASSERT_TRUE(player_->Load("http://t/second", 0, true, {}, false));
  auto end = waitForEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(firstClosedAtOpen);
  EXPECT_EQ(end->Reason, "eof");
  EXPECT_DOUBLE_EQ(end->Position, 0.25);
  EXPECT_EQ(outputs_, 1) << "a load over a running run keeps the output";
  // The recording holds part of the first track, then all of the second.
  bytes rec = recorded();
  bytes second = pcm(2, 0, 2000);
  ASSERT_GT(rec.size(), second.size());
  const auto firstFrames = static_cast<int64_t>((rec.size() - second.size()) / 4);
  EXPECT_GT(firstFrames, 0);
  EXPECT_EQ(bytes(rec.begin(), rec.begin() + firstFrames * 4), pcm(1, 0, firstFrames));
  EXPECT_EQ(bytes(rec.end() - static_cast<ptrdiff_t>(second.size()), rec.end()), second);
}

TEST_F(PlayerTest, SeekWhilePausedLandsWhereAsked) {
  makePlayer();
  addTrack("http://t/long", {.seed = 4, .frames = 80000});
  ASSERT_TRUE(player_->Load("http://t/long", 0, false, {}, false));
  EXPECT_TRUE(player_->Playback().Paused);
  // The pump has its first block and goes on to wait in a paused write.
  ASSERT_TRUE(decoder(0)->firstRead().waitFor(5s));
  ASSERT_TRUE(player_->Seek(2.0, {}));
  EXPECT_EQ(changes(), 1) << "no progress while paused, and a seek reports nothing";
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 2.0);
  EXPECT_EQ(decoder(0)->seeks(), std::vector<double>{2.0});
  ASSERT_TRUE(player_->SetPaused(false));
  ASSERT_TRUE(waitForChanges(2));  // playing again: a progress report
  // Playing on from the target (a loaded machine may not have played a
  // frame yet); the recording below shows where it started.
  EXPECT_GE(player_->Playback().TimePos, 2.0);
  ASSERT_TRUE(player_->Stop());
  // Nothing decoded before the seek was heard: the recording starts at the
  // target.
  bytes rec = recorded();
  const auto frames = static_cast<int64_t>(rec.size() / 4);
  ASSERT_GT(frames, 0);
  EXPECT_EQ(rec, pcm(4, 16000, 16000 + frames));
}

TEST_F(PlayerTest, SeekErrorIsTheDecodersAndTheRunGoesOn) {
  makePlayer();
  addTrack("http://t/long", {.seed = 4, .frames = 80000, .seekError = "not seekable"});
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  auto st = player_->Seek(3.0, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not seekable");
  EXPECT_LT(player_->Playback().TimePos, 3.0) << "the position did not jump";
  EXPECT_FALSE(player_->Playback().Ended);
}

// A stop, or a load that replaces the run, during a seek that waits on a
// slow server ends it at once, and nothing searches on after it: the
// decoder's own return to where reading stood, after an interrupted seek,
// would wait on the server with no interrupt left to end it.
TEST_F(PlayerTest, AStopDuringASlowSeekEndsItAndNothingSearchesOnItsOwn) {
  for (const std::string how : {"stop", "load"}) {
    SCOPED_TRACE(how);
    makePlayer();
    {
      std::lock_guard lock(mu_);
      decoders_.clear();
    }
    addTrack("http://t/long",
             {.seed = 4, .frames = 80000, .seekMillis = 20000, .searchesAfterAnInterruptedSeek = true});
    addTrack("http://t/other", {.seed = 5, .frames = 800});
    ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
    ASSERT_TRUE(decoder(0)->firstRead().waitFor(5s));
    auto seek = std::async(std::launch::async, [&] { return player_->Seek(5.0, {}); });
    ASSERT_TRUE(decoder(0)->seeking().waitFor(5s));
    if (how == "stop") {
      ASSERT_TRUE(player_->Stop());
    } else {
      ASSERT_TRUE(player_->Load("http://t/other", 0, true, {}, false));
    }
    auto st = seek.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "the song ended");
    EXPECT_EQ(decoder(0)->searchesOnItsOwn(), 0);
    EXPECT_TRUE(decoder(0)->closed());
    player_.reset();
  }
}

// A load's seek to its start position can be cut short like any other: the
// load then fails with errLoadCancelled and nothing plays.
TEST_F(PlayerTest, ALoadCancelledDuringItsStartSeekEndsAtOnce) {
  makePlayer();
  addTrack("http://t/long", {.seed = 4, .frames = 80000, .seekMillis = 60000});
  std::stop_source cancel;
  auto load = std::async(std::launch::async,
                         [&] { return player_->Load("http://t/long", 5.0, true, {}, false, cancel.get_token()); });
  std::shared_ptr<fakeDecoder> dec;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return !decoders_.empty(); }));
    dec = decoders_[0];
  }
  ASSERT_TRUE(dec->seeking().waitFor(5s));
  cancel.request_stop();
  auto st = load.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errLoadCancelled()));
  EXPECT_TRUE(player_->Playback().Ended);
  EXPECT_EQ(player_->LastEnd()->Error, "the load was cancelled");
  EXPECT_TRUE(dec->closed());
  EXPECT_EQ(changes(), 0);
}

// A seek that does not land goes on from the frame heard last, not from
// where the decoder stood, whose lead the seek's flush threw away; when the
// source gave up on its server, the run ends there as a failed stream.
TEST_F(PlayerTest, AFailedSeekGoesOnFromWhereTheAudioWasHeard) {
  struct {
    const char* name;
    bool sourceGaveUp;
  } cases[] = {{"the decoder found no point", false}, {"the source gave up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handPlayed_ = std::make_shared<handPlayedOutput>();
    makePlayer();
    {
      std::lock_guard lock(mu_);
      decoders_.clear();
      ends_.clear();
    }
    // Blocks of whole 20 ms chunks, so that the test can let whole chunks
    // through.
    addTrack("http://t/a", {.seed = 6,
                            .frames = 8000,
                            .blockFrames = 1600,
                            .seekError = "no seek point",
                            .seekFailures = 1,
                            .seekFailsTheSource = c.sourceGaveUp});
    handPlayed_->allow(4800);
    ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
    ASSERT_TRUE(handPlayed_->waitWaiting(4800));
    handPlayed_->hear(3000);
    auto st = player_->Seek(0.75, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no seek point");
    EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 3000 / 8000.0) << "the position heard";
    if (c.sourceGaveUp) {
      auto end = waitForEnd();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->Reason, "error");
      EXPECT_EQ(end->Error, "no seek point");
      EXPECT_DOUBLE_EQ(end->Position, 3000 / 8000.0);
      EXPECT_EQ(decoder(0)->seeks(), std::vector<double>{0.75});
      EXPECT_EQ(handPlayed_->sounding(), pcm(6, 0, 3000));
    } else {
      EXPECT_EQ(decoder(0)->seeks(), (std::vector<double>{0.75, 3000 / 8000.0}));
      handPlayed_->allow(960);
      ASSERT_TRUE(handPlayed_->waitWaiting(4800 + 960));
      EXPECT_EQ(handPlayed_->sounding(), pcm(6, 0, 3960)) << "nothing skipped, nothing twice";
      ASSERT_TRUE(player_->Stop());
    }
    player_.reset();
  }
}

// A seek the decoder refuses at once (a live stream) is answered before
// anything is interrupted or flushed: every frame the output holds still
// sounds, and the stream goes on from where it was.
TEST_F(PlayerTest, ARefusedSeekTouchesNothing) {
  handPlayed_ = std::make_shared<handPlayedOutput>();
  makePlayer();
  addTrack("http://t/live", {.seed = 9, .frames = 8000, .blockFrames = 1600, .seekRefusal = "this stream cannot seek"});
  handPlayed_->allow(4800);
  ASSERT_TRUE(player_->Load("http://t/live", 0, true, {}, false));
  ASSERT_TRUE(handPlayed_->waitWaiting(4800));
  handPlayed_->hear(3000);
  auto st = player_->Seek(0.2, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "this stream cannot seek");
  EXPECT_TRUE(decoder(0)->seeks().empty());
  EXPECT_EQ(decoder(0)->source().interrupts(), 0);
  EXPECT_FALSE(player_->Playback().Buffering);
  handPlayed_->allow(1600);
  ASSERT_TRUE(handPlayed_->waitWaiting(4800 + 1600));
  handPlayed_->hear(6400);
  EXPECT_EQ(handPlayed_->sounding(), pcm(9, 0, 6400)) << "nothing skipped, nothing twice";
  ASSERT_TRUE(player_->Stop());
}

// A seek whose caller was told that it was cancelled never lands, also when
// its search finishes afterwards: playback goes on from the frame heard
// last, as after a seek that failed, and nothing of the target sounds.
TEST_F(PlayerTest, ASeekAnsweredAsCancelledNeverLands) {
  handPlayed_ = std::make_shared<handPlayedOutput>();
  makePlayer();
  // Long enough that the cancellation comes while the search is under way.
  addTrack("http://t/a", {.seed = 6, .frames = 80000, .blockFrames = 1600, .seekMillis = 1000});
  handPlayed_->allow(4800);
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
  ASSERT_TRUE(handPlayed_->waitWaiting(4800));
  handPlayed_->hear(3000);
  std::stop_source cancel;
  auto seek = std::async(std::launch::async, [&] { return player_->Seek(5.0, cancel.get_token()); });
  ASSERT_TRUE(decoder(0)->seeking().waitFor(5s));
  cancel.request_stop();
  auto st = seek.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the seek was cancelled");
  // The search for the target ends on its own; the pump then goes back.
  handPlayed_->allow(960);
  ASSERT_TRUE(handPlayed_->waitWaiting(4800 + 960));
  EXPECT_EQ(decoder(0)->seeks(), (std::vector<double>{5.0, 3000 / 8000.0}));
  EXPECT_EQ(handPlayed_->sounding(), pcm(6, 0, 3960)) << "nothing of the target, nothing skipped";
  EXPECT_LT(player_->Playback().TimePos, 1.0);
  ASSERT_TRUE(player_->Stop());
}

// A queue edit takes back what was written after the heard track; when the
// output's recall for the caller's flush comes too late, the pump's own
// flush takes those frames back, and they count as unheard all the same:
// the heard track goes on from its frame heard last.
TEST_F(PlayerTest, EveryFrameASeeksFlushesTakeBackCountsAsUnheard) {
  handPlayed_ = std::make_shared<handPlayedOutput>();
  makePlayer();
  addTrack("http://t/a", {.seed = 1, .frames = 4000, .blockFrames = 1600});
  addTrack("http://t/b", {.seed = 2, .frames = 8000, .blockFrames = 1600});
  // A whole and B's first 1120 frames taken; A heard up to its frame 3000.
  handPlayed_->allow(5120);
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, true));
  ASSERT_TRUE(handPlayed_->waitWaiting(5120));
  handPlayed_->hear(3000);
  handPlayed_->recallLateOnce();
  ASSERT_TRUE(player_->ReplaceQueued({}));
  // A opens again and plays on from its frame 3000, to its end.
  handPlayed_->allow(1000);
  ASSERT_TRUE(handPlayed_->waitTaken(6120));
  EXPECT_EQ(handPlayed_->sounding(), pcm(1, 0, 4000)) << "nothing skipped, nothing twice";
  EXPECT_TRUE(transitions().empty());
  ASSERT_TRUE(player_->Stop());
}

// While a seek is under way the output is flushed, but the counter of what
// was written still counts the old position: the position shown is the one
// heard when the seek was asked for, never the written one nobody heard,
// until the pump lands on the target.
TEST_F(PlayerTest, PositionDuringASeekIsTheOneHeard) {
  makePlayer();
  addTrack("http://t/long", {.seed = 4, .frames = 80000, .seekMillis = 300});
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  ASSERT_TRUE(waitForChanges(3));  // playing, the output holds its lead
  // The heard position moves no faster than the clock that paces the
  // output: from `before` it can have grown by the time that passed since,
  // give or take the chunk a look may show early. The flushed lead is
  // 200 ms and more of written audio, so a position shown soon after the
  // seek was asked for shows the written one when it counts that lead.
  const auto since = std::chrono::steady_clock::now();
  const double before = player_->Playback().TimePos;
  auto seek = std::async(std::launch::async, [&] { return player_->Seek(8.0, {}); });
  struct look {
    double at;
    double elapsed;  // seconds from the look at `before` to this one
  };
  std::vector<look> seen;
  while (seek.wait_for(20ms) == std::future_status::timeout) {
    const double at = player_->Playback().TimePos;
    seen.push_back({at, std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count()});
  }
  ASSERT_TRUE(seek.get());
  ASSERT_FALSE(seen.empty());
  for (const auto& l : seen) {
    // A look just before the call returns may already see the pump landed
    // on the target.
    EXPECT_TRUE(l.at <= before + l.elapsed + 0.03 || l.at >= 8.0)
        << "a position that was never heard: " << l.at << ", " << l.elapsed << " s after " << before;
  }
  EXPECT_GE(player_->Playback().TimePos, 8.0);
}

TEST_F(PlayerTest, StartPosition) {
  struct {
    double position;
    std::vector<double> seeks;
    int64_t firstFrame;
    double endPosition;
  } cases[] = {
      {0.04, {}, 0, 0.04 + 0.25},  // too close to the start for a seek
      {1.5, {1.5}, 12000, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    makePlayer();
    {
      std::lock_guard lock(mu_);
      ends_.clear();
      decoders_.clear();
    }
    addTrack("http://t/a", {.seed = 9, .frames = c.firstFrame + 2000 + (c.firstFrame ? 2000 : 0)});
    ASSERT_TRUE(player_->Load("http://t/a", c.position, false, {}, false));
    EXPECT_DOUBLE_EQ(player_->Playback().TimePos, c.position);
    EXPECT_EQ(decoder(0)->seeks(), c.seeks);
    ASSERT_TRUE(player_->SetPaused(false));
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "eof");
    EXPECT_NEAR(end->Position, c.endPosition, 1e-9);
    bytes rec = recorded();
    EXPECT_EQ(rec, pcm(9, c.firstFrame, c.firstFrame + static_cast<int64_t>(rec.size() / 4)));
    player_.reset();
  }
}

TEST_F(PlayerTest, FailedLoadsRecordTheErrorAndReportNothing) {
  struct {
    const char* name;
    std::string device;
    trackPlan plan;
    double position;
    std::string want;
  } cases[] = {
      {"source fails", "", {.sourceError = "connection refused"}, 0, "connection refused"},
      {"decoder fails", "", {.decoderError = "unsupported codec"}, 0, "unsupported codec"},
      {"unknown device", "bogus", {}, 0, "audio output initialization failed"},
      {"format without frames", "", {.channels = 0}, 0, "audio output initialization failed"},
      {"start seek fails", "", {.seekError = "not seekable"}, 3.0, "not seekable"},
      {"time runs out while the decoder opens", "", {.deadlineDuringOpen = true}, 0, "context deadline exceeded"},
      {"time runs out and the decoder fails as interrupted",
       "",
       {.deadlineDuringOpen = true, .openFailsInterrupted = true},
       0,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makePlayer(c.device);
    {
      std::lock_guard lock(mu_);
      decoders_.clear();
    }
    addTrack("http://t/x", c.plan);
    testing::internal::CaptureStdout();
    auto st = player_->Load("http://t/x", c.position, true, {{1, "http://t/y"}}, false);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    auto end = player_->LastEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "error");
    EXPECT_EQ(end->Error, c.want);
    EXPECT_EQ(end->Position, 0);
    auto pb = player_->Playback();
    EXPECT_TRUE(pb.Ended);
    EXPECT_TRUE(pb.Paused);
    EXPECT_EQ(changes(), 0);
    if (auto dec = decoder(0)) {
      EXPECT_TRUE(dec->closed());
    }
    player_.reset();
  }
}

TEST_F(PlayerTest, OutputFailureEndsTheRunAndSignalsTheSupervisor) {
  failAfterWrites_ = 10;
  makePlayer();
  addTrack("http://t/long", {.seed = 6, .frames = 80000});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  auto exited = player_->Exited();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->waitFor(5s));
  auto end = waitForEnd();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "error");
  EXPECT_EQ(end->Error, "audio output initialization failed");
  EXPECT_DOUBLE_EQ(end->Duration, 10.0);
  EXPECT_LE(end->Position, 10 * 160 / 8000.0);
  EXPECT_THAT(out, testing::HasSubstr("The audio output failed: the device went away\n"));
  EXPECT_TRUE(decoder(0)->closed());
  // The next load makes a new output.
  failAfterWrites_ = -1;
  addTrack("http://t/a", {.frames = 800});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
  EXPECT_EQ(outputs_, 2);
}

// An output that stops playing once it has taken the last frames: the drain
// that waits for them gives up after the stall limit and fails the output,
// at the end of the queue as before a change that plays the output out.
TEST_F(PlayerTest, DrainThatTheOutputNeverPlaysOutFailsTheOutput) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a change not gapless" : "the end of the queue");
    wedged_ = true;
    makePlayer();
    {
      std::lock_guard lock(mu_);
      runEnds_.clear();
      transitions_.clear();
    }
    addTrack("http://t/a", {.seed = 1, .frames = 800});
    addTrack("http://t/b", {.seed = 2, .frames = 800});
    testing::internal::CaptureStdout();
    std::vector<base::queuedStream> next;
    if (queued) next.push_back({1, "http://t/b"});
    ASSERT_TRUE(player_->Load("http://t/a", 0, true, next, false));
    auto exited = player_->Exited();
    EXPECT_TRUE(exited->waitFor(30s)) << "the wedged drain was not reported";
    auto end = waitForRunEnd();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "error");
    EXPECT_EQ(end->Error, "audio output initialization failed");
    EXPECT_THAT(out, testing::HasSubstr("The audio output failed: the audio output stopped playing\n"));
    EXPECT_TRUE(transitions().empty());
    player_.reset();
  }
}

// A pause during the final drain holds the queue's end without keeping the
// engine busy: the drain looks at the output ever less often while nothing
// moves, a resume wakes it at once, and the track ends whole.
TEST_F(PlayerTest, DrainHeldByAPauseRestsUntilTheResume) {
  countDelays_ = true;
  makePlayer();
  // A fifth of a second: written whole at once, so the drain has begun once
  // the decoder reports the end.
  addTrack("http://t/a", {.seed = 1, .frames = 1600});
  bool pausedInTheDrain = false;
  // A loaded machine may play the track out before the pause lands; the
  // next attempt starts the track again.
  for (int attempt = 0; attempt < 20 && !pausedInTheDrain; ++attempt) {
    {
      std::lock_guard lock(mu_);
      runEnds_.clear();
    }
    ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
    ASSERT_TRUE(decoder(attempt)->dataEnded().waitFor(5s));
    ASSERT_TRUE(player_->SetPaused(true));
    pausedInTheDrain = !player_->Playback().Ended;
  }
  ASSERT_TRUE(pausedInTheDrain);
  std::this_thread::sleep_for(200ms);  // the device's share plays out
  const int before = delayCalls_;
  std::this_thread::sleep_for(2s);
  EXPECT_LT(delayCalls_ - before, 12) << "the paused drain keeps looking at the output";
  EXPECT_FALSE(player_->Playback().Ended);
  ASSERT_TRUE(player_->SetPaused(false));
  auto end = waitForRunEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "eof");
  bytes rec = recorded();
  ASSERT_GE(rec.size(), size_t{1600 * 4});
  EXPECT_EQ(bytes(rec.end() - 1600 * 4, rec.end()), pcm(1, 0, 1600));
}

// A device that cannot take back what it took plays it out during a pause.
// The engine follows what plays: past the end of a track into the next
// (the index and position shown are the next track's), and at the end of
// the queue it waits for the resume to end the run, never while paused.
TEST_F(PlayerTest, PauseFollowsWhatTheDevicePlaysOutAndEndsNothing) {
  for (bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "into the next track" : "at the queue's end");
    handPlayed_ = std::make_shared<handPlayedOutput>();
    makePlayerAnew();
    // 160-frame chunks at 8000 Hz; B follows A gapless.
    addTrack("http://t/a", {.seed = 1, .frames = 1200});
    addTrack("http://t/b", {.seed = 2, .frames = 8000});
    std::vector<base::queuedStream> next;
    if (queued) next.push_back({1, "http://t/b"});
    const int64_t written = queued ? 1520 : 1200;  // A whole, and B's first 320 frames
    handPlayed_->allow(written);
    ASSERT_TRUE(player_->Load("http://t/a", 0, true, next, true));
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return !decoders_.empty(); }));
    }
    ASSERT_TRUE(decoder(0)->dataEnded().waitFor(5s));
    if (queued) {
      ASSERT_TRUE(handPlayed_->waitWaiting(written));
    }
    handPlayed_->hear(1000);
    ASSERT_TRUE(player_->SetPaused(true));
    EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 1000 / 8000.0);
    // The device plays out all it took while the pause lasts, once the
    // engine has settled into the pause.
    std::this_thread::sleep_for(200ms);
    handPlayed_->hear(written);
    if (queued) {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return !crossings_.empty(); })) << "B sounds, and is not shown";
      EXPECT_DOUBLE_EQ(crossings_[0].before.TimePos, 320 / 8000.0);
    } else {
      EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 1200 / 8000.0);
      EXPECT_FALSE(waitForRunEnd(1500ms)) << "the run ended while paused";
      EXPECT_FALSE(player_->Playback().Ended);
      ASSERT_TRUE(player_->SetPaused(false));
      auto end = waitForRunEnd();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->Reason, "eof");
      EXPECT_DOUBLE_EQ(end->Position, 1200 / 8000.0);
    }
    EXPECT_TRUE(player_->Playback().Paused || !queued);
    ASSERT_TRUE(player_->Stop());
    player_.reset();
    handPlayed_.reset();
  }
}

// Paused in a track's last moments with nothing moving (the next track's
// start waits in the ring, behind what the output holds), the watch stops
// looking at the output after a few ever longer looks.
TEST_F(PlayerTest, PausedTailWithNothingMovingIsLeftAlone) {
  countDelays_ = true;
  ASSERT_NO_FATAL_FAILURE(holdInTheTail(true, 3000));
  EXPECT_TRUE(transitions().empty());
  std::this_thread::sleep_for(4500ms);
  const int before = delayCalls_;
  std::this_thread::sleep_for(2s);
  EXPECT_LT(delayCalls_ - before, 3) << "the paused watch keeps looking at the output";
  EXPECT_TRUE(transitions().empty());
  ASSERT_TRUE(player_->SetPaused(false));
  auto end = waitForRunEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(transitions(), (std::vector<base::queuedStream>{{1, "http://t/b"}}));
}

// A run's end gives its output up after releasing the engine's lock, to a
// close on a task of its own: while a stuck device's Close hangs, every
// control call answers and the supervisor has already heard of a failure;
// a load opens the device again only once the Close returned.
class RunEndCloseTest : public PlayerTest, public testing::WithParamInterface<bool> {};

TEST_P(RunEndCloseTest, OutputClosesWithoutTheEnginesLock) {
  const bool outputFails = GetParam();
  auto gate = std::make_shared<closeGate>();
  closeGate_ = heldGate_ = gate;
  // The close goes on once the caller's load has opened its track: from
  // then on the load must wait for it before it makes an output.
  gateOpensAtDecoder_ = 2;
  if (outputFails) failAfterWrites_ = 10;
  makePlayer();
  addTrack("http://t/a", {.seed = 2, .frames = outputFails ? 80000 : 800});
  addTrack("http://t/b", {.seed = 3, .frames = 800});
  // The engine's lines stay out of the test's report; TearDown restores them.
  base::setLogSinkForTest([](std::string_view) {});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
  auto exited = player_->Exited();
  ASSERT_TRUE(exited);
  ASSERT_TRUE(gate->entered.waitFor(10s));

  base::Event answered;
  base::playback pb;
  base::endInfoPtr end;
  std::string seekError;
  bool exitedMeanwhile = true;
  base::Status loaded = base::fail("the load did not run");
  std::jthread caller([&] {
    pb = player_->Playback();
    end = player_->LastEnd();
    (void)player_->SetPaused(false);
    (void)player_->SetVolume(0.5);
    (void)player_->OutputAvailable();
    auto seek = player_->Seek(1, {});
    seekError = seek ? "" : seek.error().text();
    // The failure is reported right after the close is handed to its task,
    // which may enter the close first; the close goes on only once this
    // caller has answered.
    exitedMeanwhile = outputFails ? exited->waitFor(10s) : exited->fired();
    answered.fire();
    failAfterWrites_ = -1;
    loaded = player_->Load("http://t/b", 0, true, {}, false);
  });
  {
    // Opened before the caller is joined, whatever happens here.
    struct openOnExit {
      closeGate& gate;
      ~openOnExit() { gate.release.fire(); }
    } opener{*gate};
    EXPECT_TRUE(answered.waitFor(10s)) << "a control call waited for the output's Close";
  }
  caller.join();
  EXPECT_EQ(exitedMeanwhile, outputFails) << "the supervisor heard of the failure only once the output closed";
  EXPECT_TRUE(pb.Ended);
  EXPECT_EQ(seekError, "nothing is playing");
  EXPECT_TRUE(end);
  if (end) {
    EXPECT_EQ(end->Reason, outputFails ? "error" : "eof");
    if (!outputFails) {
      EXPECT_DOUBLE_EQ(end->Position, 0.1);
    }
  }
  EXPECT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(gate->returned.fired());
  EXPECT_EQ(exited->fired(), outputFails);
  EXPECT_EQ(outputs_, 2);
  std::lock_guard lock(mu_);
  EXPECT_FALSE(madeWhileClosing_) << "a new output was made while the old one still closed";
}

INSTANTIATE_TEST_SUITE_P(RunEnds, RunEndCloseTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OutputFailure" : "EndOfTrack";
                         });

// A device that never comes back from its close: the failure is reported
// while the close hangs, and the close is abandoned after its limit, so
// neither a load (with or without the supervisor's restart in between) nor
// the engine's own Close waits for it for good. The abandoned close holds
// only what it closes and finishes on its own once the device lets go.
class AbandonedCloseTest : public PlayerTest, public testing::WithParamInterface<bool> {};

TEST_P(AbandonedCloseTest, FailureIsReportedAndANewOutputOpensBesideTheStuckOne) {
  const bool restart = GetParam();
  auto gate = std::make_shared<closeGate>();
  closeGate_ = heldGate_ = gate;
  failAfterWrites_ = 10;
  makePlayer();
  addTrack("http://t/a", {.seed = 2, .frames = 80000});
  addTrack("http://t/b", {.seed = 3, .frames = 800});
  base::setLogSinkForTest([](std::string_view) {});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
  auto exited = player_->Exited();
  ASSERT_TRUE(exited);
  struct openOnExit {
    closeGate& gate;
    ~openOnExit() {
      gate.release.fire();
      (void)gate.returned.waitFor(10s);
    }
  } opener{*gate};

  EXPECT_TRUE(exited->waitFor(10s)) << "the failure was not reported while the close hangs";
  auto end = waitForRunEnd();
  ASSERT_TRUE(end) << "no change was reported while the close hangs";
  EXPECT_EQ(end->Error, "audio output initialization failed");
  EXPECT_TRUE(gate->entered.waitFor(10s));
  EXPECT_FALSE(gate->returned.fired());

  if (restart) {
    // As the supervisor restarts the engine.
    player_->MarkUnavailable("gone");
    base::Event closed;
    std::jthread closer([&] {
      player_->Close();
      closed.fire();
    });
    EXPECT_TRUE(closed.waitFor(10s)) << "Close waited for the stuck close";
    closer.join();
    ASSERT_TRUE(player_->Start(base::Context::background()));
  }
  failAfterWrites_ = -1;
  ASSERT_TRUE(player_->Load("http://t/b", 0, true, {}, false));
  EXPECT_FALSE(gate->returned.fired()) << "the old output closed meanwhile: nothing was shown";
  EXPECT_EQ(player_->ClosesLeftBehind(), 1u);
  EXPECT_EQ(outputs_, 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(madeWhileClosing_);
  }
  {
    // The new output plays the track to its end.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return runEnds_.back() && runEnds_.back()->Reason == "eof"; }));
  }
  if (restart) {
    // A close that comes back at last no longer counts.
    gate->release.fire();
    for (int i = 0; i < 500 && player_->ClosesLeftBehind() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(player_->ClosesLeftBehind(), 0u);
    return;
  }
  // The engine goes away before the abandoned close ends.
  player_.reset();
}

INSTANTIATE_TEST_SUITE_P(StuckDevice, AbandonedCloseTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterRestart" : "WithoutRestart";
                         });

TEST_F(PlayerTest, CloseStopsEverythingAndDropsReadiness) {
  makePlayer();
  EXPECT_TRUE(player_->OutputAvailable());
  EXPECT_EQ(player_->ActiveDevice(), "file:" + recording_);
  addTrack("http://t/long", {.frames = 80000});
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  player_->Close();
  EXPECT_TRUE(decoder(0)->closed());
  EXPECT_FALSE(player_->OutputAvailable());
  EXPECT_EQ(player_->ActiveDevice(), "");
  EXPECT_FALSE(player_->WaitForOutputRecovery(50ms));
  std::thread restart([&] {
    std::this_thread::sleep_for(50ms);
    (void)player_->Start(base::Context::background());
  });
  EXPECT_TRUE(player_->WaitForOutputRecovery(5s));
  restart.join();
}

// The pump seeks only after the caller's interrupt and flush: an interrupt
// that lands late never fails the decoder's seek.
TEST_F(PlayerTest, LateInterruptNeverFailsASeek) {
  makePlayer();
  addTrack("http://t/long", {.seed = 4, .frames = 80000, .seekMillis = 100, .interruptDelayMillis = 50});
  ASSERT_TRUE(player_->Load("http://t/long", 0, true, {}, false));
  for (double target : {2.0, 5.0}) {
    auto st = player_->Seek(target, {});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_GE(player_->Playback().TimePos, target);
  }
  EXPECT_EQ(decoder(0)->seeks(), (std::vector<double>{2.0, 5.0}));
}

// A seek during the drain at the end of the data: after the end of the
// stream it applies to the ended track, which plays on from the target;
// after a failure the run ends first.
TEST_F(PlayerTest, SeekDuringTheTail) {
  struct {
    const char* name;
    trackPlan plan;
    std::string want;  // empty: the seek succeeds
  } cases[] = {
      {"end of the stream", {.seed = 8, .frames = 2000}, ""},
      {"stream failure", {.seed = 8, .frames = 8000, .failAt = 2000, .failText = "cut off"}, "the song ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addTrack("http://t/a", c.plan);
    testing::internal::CaptureStdout();
    // Paused, the drain cannot finish before the seek comes. A loaded
    // machine may play the track out before the pause lands: then it plays
    // again on a new engine, until the pause holds the end of the data
    // unheard.
    bool held = false;
    for (int attempt = 0; attempt < 20 && !held; ++attempt) {
      makePlayer();
      {
        std::lock_guard lock(mu_);
        ends_.clear();
        decoders_.clear();
      }
      ASSERT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
      ASSERT_TRUE(decoder(0)->dataEnded().waitFor(5s));
      ASSERT_TRUE(player_->SetPaused(true));
      const auto pb = player_->Playback();
      held = !pb.Ended && pb.TimePos < 0.25;
    }
    ASSERT_TRUE(held) << "the pause never landed before the track played out";
    auto st = player_->Seek(0.125, {});
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_FALSE(player_->Playback().Ended);
      ASSERT_TRUE(player_->SetPaused(false));
      auto end = waitForEnd();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->Reason, "eof");
      EXPECT_DOUBLE_EQ(end->Position, 0.25);
      // The track's data, then once more from the target.
      bytes want = pcm(8, 0, 2000);
      bytes again = pcm(8, 1000, 2000);
      want.insert(want.end(), again.begin(), again.end());
      EXPECT_EQ(recorded(), want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
      auto end = waitForEnd();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->Reason, "error");
    }
    testing::internal::GetCapturedStdout();
    player_.reset();
  }
}

// A Close while a load still opens ends that load; once Close returns no
// run can start until the next Start.
TEST_F(PlayerTest, CloseEndsALoadStillOpening) {
  struct {
    const char* name;
    trackPlan plan;
  } cases[] = {
      {"the decoder fails on its closed source", {.openBlocks = true, .openFailsInterrupted = true}},
      {"the decoder opens all the same", {.openBlocks = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makePlayer();
    {
      std::lock_guard lock(mu_);
      decoders_.clear();
      opening_ = std::make_shared<base::Event>();
    }
    addTrack("http://t/slow", c.plan);
    base::Status loaded;
    std::thread loader([&] { loaded = player_->Load("http://t/slow", 0, true, {}, false); });
    std::shared_ptr<base::Event> opening;
    {
      std::lock_guard lock(mu_);
      opening = opening_;
    }
    ASSERT_TRUE(opening->waitFor(5s));
    player_->Close();
    loader.join();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "the audio output was closed");
    EXPECT_TRUE(player_->Playback().Ended);
    EXPECT_EQ(outputs_, 0) << "no output is made for a load the close ended";
    if (auto dec = decoder(0)) {
      EXPECT_TRUE(dec->closed());
    }

    // Closed, the engine refuses loads until it is started again.
    addTrack("http://t/a", {.frames = 800});
    auto refused = player_->Load("http://t/a", 0, true, {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the audio output was closed");
    ASSERT_TRUE(player_->Start(base::Context::background()));
    EXPECT_TRUE(player_->Load("http://t/a", 0, true, {}, false));
    player_.reset();
    outputs_ = 0;
  }
}

TEST_F(PlayerTest, ReadinessAndSettingsWithoutARun) {
  makePlayer();
  // Twice the same reason reports once; another reason again.
  player_->MarkUnavailable("gone");
  player_->MarkUnavailable("gone");
  EXPECT_EQ(changes(), 1);
  EXPECT_FALSE(player_->OutputAvailable());
  EXPECT_EQ(player_->UnavailableReason(), "gone");
  player_->MarkUnavailable("still gone");
  EXPECT_EQ(changes(), 2);
  EXPECT_FALSE(player_->WaitForOutputRecovery(20ms));

  struct {
    double level;
    double want;
  } volumes[] = {{1.5, 1}, {-0.2, 0}, {0.3, 0.3}, {std::nan(""), 0}};
  for (const auto& v : volumes) {
    ASSERT_TRUE(player_->SetVolume(v.level));
    EXPECT_DOUBLE_EQ(player_->Volume(), v.want) << v.level;
  }
  // Pausing with no run only changes the flag.
  ASSERT_TRUE(player_->SetPaused(false));
  EXPECT_FALSE(player_->Playback().Paused);
  ASSERT_TRUE(player_->SetPaused(true));
  EXPECT_TRUE(player_->Playback().Paused);
  EXPECT_EQ(changes(), 2) << "pause and volume report nothing";
}

// "auto-usb" with USB detection bound: Start waits for a card, the card in
// use decides availability and the USB sentence is always the reason.
TEST_F(PlayerTest, UsbDeviceReadiness) {
  std::mutex usbMu;
  std::string card;
  auto f = fakes();
  f.usbProbe = [&](const std::string& soundPath) {
    EXPECT_EQ(soundPath, "/sys/class/sound");
    std::lock_guard lock(usbMu);
    return card;
  };
  f.usbMessage = [](const std::string& usbPath) { return "No USB card in " + usbPath + "."; };
  f.usbWait = [&](const base::ContextPtr& ctx, std::function<std::string()> probe, std::function<std::string()> explain,
                  base::duration, std::function<void(const std::string&)> report) -> base::Result<std::string> {
    report(explain());
    for (;;) {
      if (auto found = probe(); !found.empty()) return found;
      if (ctx->waitFor(5ms)) return base::fail(ctx->err());
    }
  };
  player_ = newPlayer("auto-usb", 1.0, f);
  player_->bindCallbacks(
      [this] {
        std::lock_guard lock(mu_);
        ++changes_;
      },
      {});

  // Shut-down during the wait: the context's error, still not ready.
  auto ctx = base::Context::withTimeout(base::Context::background(), 30ms);
  auto st = player_->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errDeadlineExceeded()));
  EXPECT_FALSE(player_->OutputAvailable());
  EXPECT_EQ(changes(), 1) << "the wait's reason was reported";

  {
    std::lock_guard lock(usbMu);
    card = "alsa/hw:CARD=One,DEV=0";
  }
  ASSERT_TRUE(player_->Start(base::Context::background()));
  EXPECT_EQ(player_->ActiveDevice(), "alsa/hw:CARD=One,DEV=0");
  EXPECT_TRUE(player_->OutputAvailable());
  EXPECT_TRUE(player_->WaitForOutputRecovery(0ms));
  player_->MarkUnavailable("The engine stopped.");
  EXPECT_EQ(player_->UnavailableReason(), "No USB card in /sys/bus/usb/devices.");
  ASSERT_TRUE(player_->Start(base::Context::background()));
  // Another card became the first: unavailable at once, before anybody
  // marks it so, and a recovery wait answers false at once.
  {
    std::lock_guard lock(usbMu);
    card = "alsa/hw:CARD=Two,DEV=0";
  }
  EXPECT_FALSE(player_->OutputAvailable());
  EXPECT_FALSE(player_->WaitForOutputRecovery(5s));
}

// Queued tracks play on in the same run: gapless or not, the output gets
// every frame of A, B and C once, in order, and each change is reported when
// heard, with the ending track's record.
TEST_F(PlayerTest, QueuedTracksPlayOnSampleExact) {
  for (bool gapless : {true, false}) {
    SCOPED_TRACE(gapless ? "gapless" : "not gapless");
    makePlayer();
    bool aEndedWhenBOpened = false;
    {
      std::lock_guard lock(mu_);
      decoders_.clear();
      runEnds_.clear();
      transitions_.clear();
      crossings_.clear();
      onOpen_ = [&](const std::string& url) {
        if (url == "http://t/b") aEndedWhenBOpened = decoders_.at(0)->dataEnded().fired();
      };
    }
    addTrack("http://t/a", {.seed = 1, .frames = 8000});
    addTrack("http://t/b", {.seed = 2, .frames = 1777});
    addTrack("http://t/c", {.seed = 3, .frames = 2345});
    ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{4, "http://t/b"}, {5, "http://t/c"}}, gapless));
    auto end = waitForRunEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "eof");
    EXPECT_DOUBLE_EQ(end->Position, 2345 / 8000.0) << "the last track's own position";
    EXPECT_DOUBLE_EQ(end->Duration, 2345 / 8000.0);
    EXPECT_EQ(recorded(), joined({pcm(1, 0, 8000), pcm(2, 0, 1777), pcm(3, 0, 2345)}));
    EXPECT_EQ(transitions(), (std::vector<base::queuedStream>{{4, "http://t/b"}, {5, "http://t/c"}}));
    EXPECT_EQ(aEndedWhenBOpened, !gapless) << "only a gapless run opens ahead";
    std::lock_guard lock(mu_);
    ASSERT_EQ(crossings_.size(), 2u);
    EXPECT_EQ(crossings_[0].end->Reason, "eof");
    EXPECT_DOUBLE_EQ(crossings_[0].end->Position, 1.0);
    EXPECT_DOUBLE_EQ(crossings_[1].end->Position, 1777 / 8000.0);
    EXPECT_DOUBLE_EQ(crossings_[1].end->Duration, 1777 / 8000.0);
    // The stream's own duration wins over the receiver's.
    EXPECT_DOUBLE_EQ(crossings_[1].after.Duration, 2345 / 8000.0);
    EXPECT_FALSE(crossings_[1].after.Ended);
    for (const auto& d : decoders_) EXPECT_TRUE(d->closed());
    player_.reset();
  }
}

// A duration the decoder learns while it reads reaches the snapshot at once
// in place of its guess, and is the one the track's end is recorded with,
// also when it is learned only at the end of the data; a guess shows only
// while nothing better is known, and never goes into an end's record.
TEST_F(PlayerTest, DurationLearnedWhileReadingReplacesTheGuess) {
  makePlayer();
  {
    std::lock_guard lock(mu_);
    crossings_.clear();
  }
  addTrack("http://t/a", {.seed = 1, .frames = 16000, .durationKnownAt = 8000, .estimate = 5});
  addTrack("http://t/b", {.seed = 2, .frames = 4000, .durationKnownAt = 4000, .estimate = 9});
  ASSERT_TRUE(player_->Load("http://t/a", 0, false, {{1, "http://t/b"}}, true));
  auto pb = player_->Playback();
  EXPECT_EQ(pb.Duration, 0);
  EXPECT_EQ(pb.EstimatedDuration, 5);
  const int before = changes();
  ASSERT_TRUE(player_->SetPaused(false));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return changes_ > before && player_->Playback().Duration > 0; }));
  }
  pb = player_->Playback();
  EXPECT_EQ(pb.Duration, 2);
  EXPECT_EQ(pb.EstimatedDuration, 0);
  auto end = waitForRunEnd();
  ASSERT_TRUE(end);
  EXPECT_DOUBLE_EQ(end->Duration, 0.5) << "B's duration, learned at its end";
  std::lock_guard lock(mu_);
  ASSERT_EQ(crossings_.size(), 1u);
  EXPECT_DOUBLE_EQ(crossings_[0].end->Duration, 2);
  // B's guess while its duration was unknown: the receiver's stands.
  EXPECT_DOUBLE_EQ(crossings_[0].after.Duration, 77);
}

// A change of format plays out, reconfigures and restarts the counter; a
// change still pending then (B is shorter than a watch tick) is reported
// before it, never dropped.
TEST_F(PlayerTest, FormatChangeReportsEveryChangeInOrder) {
  makePlayer();
  addTrack("http://t/a", {.seed = 1, .frames = 4000});
  addTrack("http://t/b", {.seed = 2, .frames = 300});
  addTrack("http://t/c", {.seed = 3, .rate = 16000, .channels = 1, .frames = 3000});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}, {2, "http://t/c"}}, true));
  auto end = waitForRunEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "eof");
  EXPECT_DOUBLE_EQ(end->Position, 3000 / 16000.0);
  EXPECT_EQ(recorded(), joined({pcm(1, 0, 4000), pcm(2, 0, 300), pcm(3, 0, 3000, 1)}));
  EXPECT_EQ(transitions(), (std::vector<base::queuedStream>{{1, "http://t/b"}, {2, "http://t/c"}}));
  EXPECT_EQ(decoder(2)->format(), (base::outputFormat{16000, 1, base::sampleFormat::s16}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(crossings_.size(), 2u);
  EXPECT_DOUBLE_EQ(crossings_[1].end->Position, 300 / 8000.0) << "B's own end, not counted from A";
}

// The recording of a run whose track `seed` of `frames` frames was cut at
// some point by a seek or an edit: that track whole, a stretch of
// `aheadSeed` that was written ahead and then flushed (possibly none), the
// same track again from `resumeFrame`, then `tail`. Gives the stretch's
// length in frames, or -1 when the recording is not made so.
int64_t writtenAheadThenResumed(const bytes& rec, int seed, int64_t frames, int aheadSeed, int64_t resumeFrame,
                                const bytes& tail) {
  const bytes head = pcm(seed, 0, frames);
  const bytes resumed = pcm(seed, resumeFrame, frames);
  const size_t fixed = head.size() + resumed.size() + tail.size();
  if (rec.size() < fixed || (rec.size() - fixed) % 4 != 0) return -1;
  const auto ahead = static_cast<int64_t>((rec.size() - fixed) / 4);
  return rec == joined({head, pcm(aheadSeed, 0, ahead), resumed, tail}) ? ahead : -1;
}

// A seek in a track's last moments, when the output already holds the start
// of the next track (gapless) or the track change waits for the output to
// play out (not gapless): the seek is for the track that is heard. It is
// opened again if the run had already moved on, the next track is taken
// back into the queue, and its change is reported once, when it is heard.
TEST_F(PlayerTest, SeekInTheTailActsOnTheHeardTrack) {
  for (bool gapless : {true, false}) {
    SCOPED_TRACE(gapless ? "gapless" : "not gapless");
    ASSERT_NO_FATAL_FAILURE(holdInTheTail(gapless, 3000));
    ASSERT_TRUE(player_->Seek(0.1, {}));
    EXPECT_TRUE(transitions().empty()) << "B was never heard";
    EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 0.1);
    EXPECT_DOUBLE_EQ(player_->Playback().Duration, 0.5) << "still A's";
    // Gapless, A's decoder had been closed under the change: A is opened
    // anew and sought; otherwise its own decoder seeks back from its end.
    auto seeker = gapless ? decoder(2) : decoder(0);
    ASSERT_TRUE(seeker);
    EXPECT_EQ(seeker->seeks(), std::vector<double>{0.1});
    EXPECT_EQ(decoder(1)->seeks(), std::vector<double>{});
    ASSERT_TRUE(player_->SetPaused(false));
    auto end = waitForRunEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "eof");
    EXPECT_DOUBLE_EQ(end->Position, 3000 / 8000.0);
    EXPECT_EQ(transitions(), (std::vector<base::queuedStream>{{1, "http://t/b"}}));
    const int64_t ahead = writtenAheadThenResumed(recorded(), 1, 4000, 2, 800, pcm(2, 0, 3000));
    EXPECT_GE(ahead, 0) << "A, what was written of B ahead, A from the target, then B whole";
    if (!gapless) {
      EXPECT_EQ(ahead, 0) << "without the flag nothing of B is written before A is heard";
    }
    player_.reset();
    std::lock_guard lock(mu_);
    for (const auto& d : decoders_) EXPECT_TRUE(d->closed());
  }
}

// A seek in a track's last moments whose caller was told that it was
// cancelled never lands either, also when the heard track, opened again for
// it, finishes its search afterwards: it goes on from where the heard audio
// ends, as a queue edit does.
TEST_F(PlayerTest, ASeekInTheTailAnsweredAsCancelledNeverLands) {
  ASSERT_NO_FATAL_FAILURE(holdInTheTail(true, 3000));
  const double heard = player_->Playback().TimePos;
  // A opens again with a search long enough for the cancellation to meet it.
  addTrack("http://t/a", {.seed = 1, .frames = 4000, .seekMillis = 1000});
  std::stop_source cancel;
  auto seek = std::async(std::launch::async, [&] { return player_->Seek(0.1, cancel.get_token()); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return decoders_.size() >= 3; })) << "A opened again";
  }
  ASSERT_TRUE(decoder(2)->seeking().waitFor(5s));
  cancel.request_stop();
  auto st = seek.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the seek was cancelled");
  // The search for the target ends on its own; A then goes on from where it
  // was heard.
  const auto deadline = base::clock::now() + 10s;
  while (player_->Playback().Buffering && base::clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(player_->Playback().Buffering) << "the seek was never done with";
  const auto seeks = decoder(2)->seeks();
  ASSERT_EQ(seeks.size(), 2u) << "A was never sought back to where it was heard";
  EXPECT_EQ(seeks[0], 0.1);
  EXPECT_NEAR(seeks[1], heard, 0.03);
  EXPECT_NEAR(player_->Playback().TimePos, heard, 0.03) << "nothing of the target";
  ASSERT_TRUE(player_->Stop());
}

// A stop while the successor is still opening ends the opening; the track
// it opens all the same is closed, and nothing is recorded but the stop.
TEST_F(PlayerTest, StopWhileTheSuccessorOpens) {
  makePlayer();
  addTrack("http://t/a", {.seed = 1, .frames = 800});
  addTrack("http://t/b", {.seed = 2, .frames = 8000, .openBlocks = true});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, false));
  ASSERT_TRUE(decoder(0)->dataEnded().waitFor(5s));
  std::shared_ptr<base::Event> opening;
  {
    std::lock_guard lock(mu_);
    opening = opening_;
  }
  ASSERT_TRUE(opening->waitFor(5s));
  ASSERT_TRUE(player_->Stop());
  EXPECT_EQ(player_->LastEnd()->Reason, "stop");
  EXPECT_TRUE(transitions().empty());
  player_.reset();  // joins the opener
  // A stop that came before the decoder's opening leaves no decoder; one
  // that came during it leaves one that is closed.
  if (auto b = decoder(1)) {
    EXPECT_TRUE(b->closed());
  }
}

// A queue edit that puts another URL first discards what was opened ahead;
// one that keeps the URL keeps it, and the new entry reaches the report.
TEST_F(PlayerTest, QueueEditsAndThePreparedTrack) {
  struct {
    const char* name;
    std::vector<base::queuedStream> replacement;
    std::vector<base::queuedStream> want;
    bytes tail;
  } cases[] = {
      {"another URL", {{7, "http://t/c"}}, {{7, "http://t/c"}}, pcm(3, 0, 900)},
      {"the same URL", {{9, "http://t/b"}}, {{9, "http://t/b"}}, pcm(2, 0, 700)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addTrack("http://t/a", {.seed = 1, .frames = 8000});
    addTrack("http://t/b", {.seed = 2, .frames = 700});
    addTrack("http://t/c", {.seed = 3, .frames = 900});
    // The edit comes while B is opened and not yet written: a pause holds
    // the pump before it writes A's end. A loaded machine may have written
    // it before the pause lands: then A plays again on a new engine.
    bool beforeTheEnd = false;
    for (int attempt = 0; attempt < 20 && !beforeTheEnd; ++attempt) {
      makePlayer();
      auto bOpened = std::make_shared<base::Event>();
      {
        std::lock_guard lock(mu_);
        decoders_.clear();
        runEnds_.clear();
        transitions_.clear();
        onOpen_ = [bOpened](const std::string& url) {
          if (url == "http://t/b") bOpened->fire();
        };
      }
      ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, true));
      ASSERT_TRUE(bOpened->waitFor(5s));
      ASSERT_TRUE(player_->SetPaused(true));
      beforeTheEnd = !decoder(0)->dataEnded().fired();
    }
    ASSERT_TRUE(beforeTheEnd) << "the pause never landed before A's end was written";
    ASSERT_TRUE(player_->ReplaceQueued(c.replacement));
    ASSERT_TRUE(player_->SetPaused(false));
    auto end = waitForRunEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "eof");
    EXPECT_EQ(transitions(), c.want);
    EXPECT_EQ(recorded(), joined({pcm(1, 0, 8000), c.tail}));
    player_.reset();
    std::lock_guard lock(mu_);
    for (const auto& d : decoders_) EXPECT_TRUE(d->closed());
  }
}

// A queue edit in a track's last moments, once the next track is written
// behind it (gapless) or taken for the change (not gapless): what plays
// after the end of the heard track is what the edit says. An edit that keeps
// the written track only renumbers it; one that does not lets the output go
// of it and plays the heard track on from where it is heard.
TEST_F(PlayerTest, QueueEditsInTheTail) {
  struct {
    const char* name;
    bool gapless;
    std::vector<base::queuedStream> replacement;
    std::vector<base::queuedStream> want;  // the changes reported
    int tailSeed;                          // what follows A
    int64_t tailFrames;
    bool rewinds;  // A plays on from where it was heard
  } cases[] = {
      {"gapless, the next item removed", true, {{1, "http://t/c"}}, {{1, "http://t/c"}}, 3, 900, true},
      {"gapless, an item inserted",
       true,
       {{1, "http://t/c"}, {2, "http://t/b"}},
       {{1, "http://t/c"}, {2, "http://t/b"}},
       3,
       900,
       true},
      {"gapless, the track repeats", true, {{0, "http://t/a"}}, {{0, "http://t/a"}}, 1, 4000, true},
      {"gapless, the same stream moved", true, {{5, "http://t/b"}}, {{5, "http://t/b"}}, 2, 700, false},
      {"not gapless, the next item removed", false, {{1, "http://t/c"}}, {{1, "http://t/c"}}, 3, 900, false},
      {"not gapless, the same stream moved", false, {{5, "http://t/b"}}, {{5, "http://t/b"}}, 2, 700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(holdInTheTail(c.gapless, 700));
    // A look at the position while the pump hands a chunk to the output may
    // show it up to that chunk (20 ms) early, and the next look right: what
    // the edit goes on from is the frame heard, at or after the one shown.
    const double heard = player_->Playback().TimePos;
    const int64_t shown = std::llround(heard * 8000);
    constexpr int64_t chunk = 8000 / 50;
    ASSERT_TRUE(player_->ReplaceQueued(c.replacement));
    EXPECT_GE(player_->Playback().TimePos, heard) << "the position holds";
    EXPECT_LE(player_->Playback().TimePos, heard + 0.02 + 1e-9) << "the position holds";
    ASSERT_TRUE(player_->SetPaused(false));
    if (c.tailSeed == 1) {
      // The repeated track: once it is heard again, nothing more is queued.
      {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !transitions_.empty(); }));
      }
      ASSERT_TRUE(player_->ReplaceQueued({}));
    }
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_EQ(transitions(), c.want);
    bytes tail = pcm(c.tailSeed, 0, c.tailFrames);
    if (c.replacement.size() == 2) tail = joined({tail, pcm(2, 0, 700)});
    if (c.rewinds) {
      const bytes rec = recorded();
      int64_t resumed = -1;
      for (int64_t from = shown; from <= shown + chunk && resumed < 0; ++from) {
        if (writtenAheadThenResumed(rec, 1, 4000, 2, from, tail) >= 0) resumed = from;
      }
      EXPECT_GE(resumed, 0) << "A, B's start written ahead, A again from where it was heard, then what the edit says";
    } else {
      EXPECT_EQ(recorded(), joined({pcm(1, 0, 4000), tail}));
    }
    player_.reset();
  }
}

// The last queued stream cannot be opened: the run ends at the end of the
// current track with "eof", and nothing is reported as a crossing.
TEST_F(PlayerTest, SuccessorThatCannotOpenEndsTheRunAtTheTracksEnd) {
  makePlayer();
  addTrack("http://t/a", {.seed = 1, .frames = 2000});
  addTrack("http://t/b", {.sourceError = "not found"});
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, true));
  auto end = waitForRunEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "eof");
  EXPECT_DOUBLE_EQ(end->Position, 0.25);
  EXPECT_EQ(end->Error, "");
  EXPECT_TRUE(transitions().empty());
  EXPECT_EQ(recorded(), pcm(1, 0, 2000));
}

// The output counts a chunk in its delay from the moment it takes it, a
// little before the pump counts it as written. A look at the position in
// between must not show it a chunk back; the jumps that belong to playback
// (a crossing, a seek back) still show at once.
TEST_F(PlayerTest, PositionShownNeverStepsBackWhileAChunkIsHandedOver) {
  handPlayed_ = std::make_shared<handPlayedOutput>();
  makePlayer();
  // 160-frame chunks at 8000 Hz; B follows A gapless.
  addTrack("http://t/a", {.seed = 1, .frames = 1200});
  addTrack("http://t/b", {.seed = 2, .frames = 8000});
  handPlayed_->allow(800);
  ASSERT_TRUE(player_->Load("http://t/a", 0, true, {{1, "http://t/b"}}, true));
  ASSERT_TRUE(handPlayed_->waitWaiting(800));
  handPlayed_->hear(300);
  const double heard = player_->Playback().TimePos;
  EXPECT_DOUBLE_EQ(heard, 300 / 8000.0);

  // The next chunk is in the output's delay, not yet in the engine's count.
  handPlayed_->holdNextTake();
  handPlayed_->allow(160);
  ASSERT_TRUE(handPlayed_->waitHolding());
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, heard) << "the position stepped back";
  handPlayed_->release();
  ASSERT_TRUE(handPlayed_->waitWaiting(960));
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, heard);
  handPlayed_->hear(400);
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 400 / 8000.0) << "a later reading is exact again";

  // A to its end and B's first 320 frames written; B's first 100 heard. The
  // crossing shows B's position before the receiver adopts it, while the
  // pump waits in a write.
  handPlayed_->allow(560);
  ASSERT_TRUE(handPlayed_->waitWaiting(1520));
  handPlayed_->hear(1300);
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return !crossings_.empty(); }));
    EXPECT_DOUBLE_EQ(crossings_[0].before.TimePos, 100 / 8000.0) << "counted from B's start";
  }
  handPlayed_->hear(1500);
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 300 / 8000.0);
  // A seek back in B shows its target, and plays on from there.
  ASSERT_TRUE(player_->Seek(0.0125, {}));
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 0.0125);
  handPlayed_->allow(160);
  ASSERT_TRUE(handPlayed_->waitWaiting(1680));
  handPlayed_->hear(1500 + 80);
  EXPECT_DOUBLE_EQ(player_->Playback().TimePos, 0.0125 + 80 / 8000.0);
  ASSERT_TRUE(player_->Stop());
}

}  // namespace
}  // namespace player
