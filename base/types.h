// The records and component seams shared by the subsystems.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

// PCM sample encoding; values outside the named ones may travel but carry no
// meaning.
enum class sampleFormat : int {
  s16 = 0,        // signed 16-bit
  s32 = 1,        // signed 32-bit
  f32 = 2,        // 32-bit float
  s24packed = 3,  // signed 24-bit packed in 3 bytes
  s24in32 = 4,    // signed 24-bit in the low three bytes of a 4-byte word
};

// Bytes of one sample of the format.
constexpr int bytes(sampleFormat f) noexcept {
  switch (f) {
    case sampleFormat::s16: return 2;
    case sampleFormat::s24packed: return 3;
    default: return 4;
  }
}

// PCM format between decoder and output: little-endian, channels interleaved.
struct outputFormat {
  int rate = 0;  // frames per second
  int channels = 0;
  sampleFormat sample = sampleFormat::s16;

  bool operator==(const outputFormat&) const = default;
  // Bytes of one frame.
  int frameBytes() const noexcept { return channels * bytes(sample); }
};

// One following stream of the queue as the engine sees it.
struct queuedStream {
  int64_t QueueIndex = 0;  // its position in the receiver's queue
  std::string URL;

  bool operator==(const queuedStream&) const = default;
};

// The engine's snapshot.
struct playback {
  bool Paused = false;
  double TimePos = 0;   // seconds
  double Duration = 0;  // seconds; 0 when unknown
  bool Ended = false;
  // Nothing sounds while the engine waits for its media: a seek under way,
  // or a read that has waited for the server since the output ran dry.
  bool Buffering = false;
  // Seconds the stream is guessed to last while Duration is 0: something to
  // show, never to judge an end or bound a seek by.
  double EstimatedDuration = 0;
};

// How the engine's last run or track ended. Never changed once stored, so it
// is handed out by shared pointer and readers may keep it.
struct endInfo {
  std::string Reason;  // "eof", "error" or "stop"
  double Position = 0;
  double Duration = 0;
  std::string Error;  // empty unless Reason is "error"
};
using endInfoPtr = std::shared_ptr<const endInfo>;

// What the receiver needs of the engine.
class audioEngine {
 public:
  virtual ~audioEngine() = default;
  // Any thread, under the receiver's state lock; quick.
  virtual void AdoptTransition(double duration) = 0;
  // Quick; the stored record itself, or null.
  virtual endInfoPtr LastEnd() = 0;
  // Blocks up to the open limit, which bounds the start seek too, or until
  // `cancel` is stopped (then fails with errLoadCancelled); never called
  // under the receiver's state lock.
  virtual Status Load(const std::string& url, double position, bool autoplay, std::vector<queuedStream> queued,
                      bool gapless, std::stop_token cancel = {}) = 0;
  // Quick; reports a change unless already unavailable for that reason.
  virtual void MarkUnavailable(const std::string& reason) = 0;
  // Quick.
  virtual bool OutputAvailable() = 0;
  // Quick.
  virtual playback Playback() = 0;
  // May block briefly; never under the state lock.
  virtual Status ReplaceQueued(std::vector<queuedStream> queued) = 0;
  // Blocks until the pump answers or `cancel` is stopped; never under the
  // state lock.
  virtual Status Seek(double seconds, std::stop_token cancel) = 0;
  virtual Status SetPaused(bool paused) = 0;
  virtual Status SetVolume(double level) = 0;
  virtual Status Stop() = 0;
  // Quick.
  virtual std::string UnavailableReason() = 0;
  // Quick.
  virtual double Volume() = 0;
  // Blocks up to `longest`; true when the output became ready.
  virtual bool WaitForOutputRecovery(std::chrono::milliseconds longest) = 0;
};

// What the audio supervisor needs of the engine.
class supervisedAudio {
 public:
  virtual ~supervisedAudio() = default;
  virtual std::string ActiveDevice() = 0;
  virtual std::string AudioDevice() = 0;
  // Stops the run and releases the output.
  virtual void Close() = 0;
  // The signal fired once when an output failure ends a run; made anew by
  // Start, null before the first Start.
  virtual std::shared_ptr<Event> Exited() = 0;
  // Quick; the outputs whose close was given up (a device that never came
  // back from it) and has not returned since: each holds threads and
  // descriptors for as long as it hangs.
  virtual size_t ClosesLeftBehind() = 0;
  virtual void MarkUnavailable(const std::string& reason) = 0;
  virtual bool OutputAvailable() = 0;
  // May wait (for a USB card) until `ctx` ends.
  virtual Status Start(const ContextPtr& ctx) = 0;
  virtual std::string UnavailableReason() = 0;
};

// The result of a byte read that may deliver bytes and an error together.
struct readResult {
  size_t n = 0;
  Error err;
};

// A seekable, interruptible byte source whose size may be unknown.
class mediaSource {
 public:
  virtual ~mediaSource() = default;
  // Any thread; quick.
  virtual void ClearInterrupt() = 0;
  // Any thread; ends the source for good; later reads give errReadInterrupted.
  virtual void Close() = 0;
  // The current download's failure, or no error.
  virtual Error Err() = 0;
  // Any thread; the pending or next Read fails once with errReadInterrupted.
  virtual void Interrupt() = 0;
  // The reading thread; blocks until bytes, the end (errEndOfStream) or a failure.
  virtual readResult Read(std::span<std::byte> p) = 0;
  // whence: 0 from the start, 1 from the position, 2 from the size.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // -1 when unknown.
  virtual int64_t Size() = 0;
  // Any thread; quick. Whether the server has shown that it delivers faster
  // than the stream is read (a download reached the end, or waited for the
  // reader to make room): reading forward then outruns real time. A stream
  // of unknown size that never did may be live, read at the pace it plays.
  virtual bool RunsAhead() { return false; }
};
using mediaSourcePtr = std::shared_ptr<mediaSource>;

// The format of the stream as decoded, before conversion.
struct nativeInfo {
  int rate = 0;
  int channels = 0;
  double duration = 0;  // seconds; 0 when unknown
  // Seconds the container guesses while `duration` is 0 (from the bit rate,
  // corrected as the stream is read); 0 when it has no guess. Shown, never
  // used to tell where the stream ends.
  double estimate = 0;
};

// Decoded PCM from a media source. One task at a time uses a decoder.
class decoder {
 public:
  virtual ~decoder() = default;
  // Also closes the source. Called once.
  virtual void Close() = 0;
  // Quick. The duration may become known, and the estimate change, after
  // any Read or Seek.
  virtual nativeInfo Native() = 0;
  // Seconds of the first sample of the last block Read returned.
  virtual double Position() = 0;
  // Whole frames as a view into the decoder's own buffer, valid until the
  // next call; the caller may change the bytes in place. errEndOfStream at
  // the end, errReadInterrupted after an interrupt.
  virtual Result<std::span<std::byte>> Read() = 0;
  virtual Status Seek(double seconds) = 0;
  // Any thread; quick; reads nothing. The error with which a seek is to be
  // answered at once, before anything is flushed: a stream that cannot seek
  // and cannot be read forward faster than it plays (live radio). None when
  // Seek may be tried.
  virtual Error SeekRefusal() { return {}; }
  // Called once, before the first Read.
  virtual Status SetOutput(outputFormat format) = 0;
};
using decoderPtr = std::shared_ptr<decoder>;

// A sink for PCM.
class audioOutput {
 public:
  virtual ~audioOutput() = default;
  // Discards what is not yet heard (as Flush), then releases what it holds.
  // May block as long as the device takes to let go, and a device that
  // stopped may never: the engine closes an output on a task of its own.
  virtual void Close() = 0;
  virtual Status Configure(outputFormat format) = 0;
  // Frames accepted but not yet heard; 0 when nothing is configured or open.
  virtual int64_t Delay() = 0;
  // Discards every frame not yet heard that the output can still take back,
  // raises the generation, wakes writers; gives how many it discarded. What
  // a device already took sounds all the same, and Delay counts it until it
  // is heard, so the frames accepted before the flush that will be heard
  // are all those that were not discarded.
  virtual int64_t Flush() = 0;
  virtual uint64_t Generation() = 0;
  // The format the output will take for the wanted one.
  virtual Result<outputFormat> Resolve(outputFormat wanted) = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual void Start() = 0;
  // The pump thread; blocks while paused or full; errOutputFlushed when the
  // generation moved since the caller read it. Every wait comes before the
  // data is taken, and a Flush, SetPaused or Close ends it at once; the
  // frames count in Delay from the moment they are taken, just before the
  // call returns: a caller that counts them once it returns lags Delay by
  // them until then.
  virtual Status Write(std::span<const std::byte> data, uint64_t generation) = 0;
};
using audioOutputPtr = std::shared_ptr<audioOutput>;

// An optional device mixer.
class hardwareVolume {
 public:
  virtual ~hardwareVolume() = default;
  // Gives the level actually set.
  virtual Result<double> setVolume(double level) = 0;
};
using hardwareVolumePtr = std::shared_ptr<hardwareVolume>;

}  // namespace base
