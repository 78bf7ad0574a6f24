// The playback engine: turns a stream URL into sound through one output,
// in play runs of a pump task (the only writer of audio) and a watch task
// (position, progress and track crossings).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/types.h"
#include "player/frame_clock.h"

namespace player {

struct seekRequest;

// How the engine reaches its neighbours; start-up passes the real ones.
struct factories {
  // Opens a media source; the context bounds only its first request.
  std::function<base::Result<base::mediaSourcePtr>(const base::ContextPtr&, const std::string&)> openSource;
  // Opens a decoder on a source; the decoder owns the source from then on.
  std::function<base::Result<base::decoderPtr>(base::mediaSourcePtr)> openDecoder;
  // Makes an output for a device string.
  std::function<base::Result<base::audioOutputPtr>(const std::string&)> newOutput;
  // Finds the device's mixer, or none.
  std::function<base::hardwareVolumePtr(const std::string&)> newMixer;

  // USB sound-card detection for "auto-usb"; while any of the three is unset
  // "auto-usb" is handled as any other device string.
  // The first USB sound card's device string under a sound-card directory,
  // or empty; quick.
  std::function<std::string(const std::string& soundPath)> usbProbe;
  // Why no USB output is usable, as a sentence for controllers, from a USB
  // device directory; quick.
  std::function<std::string(const std::string& usbPath)> usbMessage;
  // Polls `probe` every `interval` until it names a card and gives that
  // device string, calling `report` with each new reason; fails with the
  // context's error when `ctx` ends first.
  std::function<base::Result<std::string>(const base::ContextPtr& ctx, std::function<std::string()> probe,
                                          std::function<std::string()> explain, base::duration interval,
                                          std::function<void(const std::string&)> report)>
      usbWait;
};

// The text of every failure of the audio output, at a load or during a run;
// the receiver recognises an output failure by it.
inline constexpr const char* outputFailureText = "audio output initialization failed";

class Player;
// The engine for the configured device string and the saved volume (limited
// to 0..1). Not ready until Start.
std::shared_ptr<Player> newPlayer(std::string audioDevice, double volume, factories f);

class Player final : public base::audioEngine, public base::supervisedAudio {
 public:
  Player(std::string audioDevice, double volume, factories f);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  // Stops the run and waits for every task of the engine.
  ~Player() override;

  // Start-up only, once, before any task runs. `changed` is called after
  // every change the engine reports, `transition` when playback crosses into
  // a queued stream, `seekLanded` with its target when a seek whose caller
  // stopped waiting ("the seek did not finish in time") lands after all
  // (then `changed`); all without the engine's lock, from any engine task.
  void bindCallbacks(std::function<void()> changed, std::function<void(const base::queuedStream&)> transition,
                     std::function<void(double)> seekLanded = nullptr);

  // ---- audioEngine ----
  // Any thread; quick. The receiver accepted a crossing into a queued stream.
  void AdoptTransition(double duration) override;
  // Any thread; quick; the stored record itself, or null.
  base::endInfoPtr LastEnd() override;
  // Any thread but the engine's own tasks; blocks while the previous run
  // stops and the track opens and seeks to `position` (at most 15 s from the
  // start for both), and before it makes an output, while one given up
  // earlier is still closing, at most 2 s from the start of that close:
  // after that the close is abandoned and the new output opens beside it.
  // Fails with the opening's error, with "audio output initialization
  // failed", with the start seek's error or "the seek did not finish in
  // time"; nothing plays then and no callback is called. A `Close` that
  // runs meanwhile ends the load with "the audio output was closed", as does
  // a load on an engine closed since its last `Start`; stopping `cancel`
  // ends it with errLoadCancelled.
  base::Status Load(const std::string& url, double position, bool autoplay, std::vector<base::queuedStream> queued,
                    bool gapless, std::stop_token cancel = {}) override;
  // Any thread; quick; reports a change unless already unavailable for the
  // same reason.
  void MarkUnavailable(const std::string& reason) override;
  // Any thread; quick.
  bool OutputAvailable() override;
  // Any thread; quick; the heard position of the current track, and whether
  // the run waits for its media (a seek under way, or a read that has
  // waited at least 250 ms while the output ran dry and plays).
  base::playback Playback() override;
  // `queued`: the streams after the track heard now. Any thread but the
  // engine's own tasks, holding no lock that a callback takes: it waits for
  // a crossing report in flight. Otherwise quick; never fails. When a track
  // already written after the heard one is not the list's, the output drops
  // it and the pump plays the heard track on from where it is heard (opening
  // it again if the run had moved on), then the list.
  base::Status ReplaceQueued(std::vector<base::queuedStream> queued) override;
  // Any thread but the engine's own tasks, holding no lock that a callback
  // takes: a change already heard is reported first, on the calling thread.
  // The seek is for the track heard then; one written after it goes back to
  // the queue. Blocks until the pump applied the seek (at most 15 s) or
  // `cancel` is stopped. Fails with "nothing is playing", "the song ended",
  // "the seek did not finish in time" (the target stays pending, and a
  // landing is reported through `seekLanded`), "the seek was cancelled"
  // (the seek never lands: playback goes on from where the heard audio
  // ends; stopping the run ends it, and any opening of the heard track it
  // waits for) or the decoder's seek error. A seek that does not land goes
  // on from where the heard audio ends, or, when the source gave up on its
  // server, ends the run as a stream that fails there.
  base::Status Seek(double seconds, std::stop_token cancel) override;
  // Any thread; the output's pause state is set without the lock; never
  // fails.
  base::Status SetPaused(bool paused) override;
  // Any thread; fails only with a mixer's error.
  base::Status SetVolume(double level) override;
  // Any thread but the engine's own tasks; blocks while the run stops;
  // records "stop" and closes the output; never fails.
  base::Status Stop() override;
  // Any thread; quick.
  std::string UnavailableReason() override;
  // Any thread; quick.
  double Volume() override;
  // Any thread; blocks up to `longest` without the lock; true when the
  // output became ready.
  bool WaitForOutputRecovery(std::chrono::milliseconds longest) override;

  // ---- supervisedAudio ----
  // Any thread; quick.
  std::string ActiveDevice() override;
  // Any thread; quick.
  std::string AudioDevice() override;
  // Any thread but the engine's own tasks; ends a load still opening, stops
  // the run, releases the output, drops readiness and waits for every task
  // of the engine, and for every output being closed at most 2 s from the
  // start of its close (a device that does not come back from it is left
  // behind); once it returns no run can start until the next `Start`.
  void Close() override;
  // Any thread; quick; null before the first Start.
  std::shared_ptr<base::Event> Exited() override;
  // Any thread; quick.
  size_t ClosesLeftBehind() override;
  // Any thread but the engine's own tasks; marks the output ready. With
  // "auto-usb" and USB detection bound it first waits for a card, failing
  // with the context's error when `ctx` ends first (the engine then stays
  // not ready); otherwise it never blocks.
  base::Status Start(const base::ContextPtr& ctx) override;

 private:
  struct openTrack;
  struct preparedTrack;
  struct playRun;
  struct leftovers;
  struct closingOutput;
  using trackPtr = std::shared_ptr<openTrack>;
  using preparedPtr = std::shared_ptr<preparedTrack>;
  using runPtr = std::shared_ptr<playRun>;

  base::Result<trackPtr> open(const base::ContextPtr& ctx, const std::string& url);
  base::Result<base::outputFormat> configure(const base::audioOutputPtr& out, const trackPtr& track,
                                             base::outputFormat current);
  base::Status failLoad(const trackPtr& track, base::Error err);

  void pump(const runPtr& run, const base::audioOutputPtr& out);
  bool write(const runPtr& run, const base::audioOutputPtr& out, std::span<const std::byte> data);
  bool interrupted(const runPtr& run);
  // Waits until the output has played what it holds, the run is interrupted
  // or cancelled; false when the output played nothing for the stall limit
  // while not paused: the caller ends the run as an output failure. With
  // `untilResumed`, a pause holds the drain also once everything played.
  [[nodiscard]] bool drain(const runPtr& run, const base::audioOutputPtr& out, bool untilResumed = false);
  bool nextTrack(const runPtr& run, const base::audioOutputPtr& out, const base::Error& err);
  // The end of the decoded data without a successor set up.
  bool endOfData(const runPtr& run, const base::audioOutputPtr& out, const base::Error& err, double endPosition,
                 double endDuration, bool tookSuccessor);
  void finishRun(const runPtr& run, const base::audioOutputPtr& out, const base::Error& err, double endPosition,
                 double endDuration);
  void outputFailed(const runPtr& run, const base::Error& err);
  void watch(const runPtr& run);
  void stopRun();
  // The steering of a run (player/steering.cpp). The pump: applies the
  // pending requests, the newest last; false when the run ended meanwhile.
  bool applySeek(const runPtr& run, const base::audioOutputPtr& out);
  bool applyOneSeek(const runPtr& run, const base::audioOutputPtr& out);
  // The pump, after a request that did not land (`st` its result): playback
  // goes on from where the heard audio ends, or the run ends as a failed
  // stream there; false when the run ended.
  bool goBack(const runPtr& run, const base::audioOutputPtr& out, const trackPtr& track, const base::Status& st);
  // The pump: opens the heard track of a pending change again and plays it
  // on from `target`, or from `heardEnd` when its seek is withdrawn
  // meanwhile (the queue behind it is already installed); false when the
  // run ended meanwhile.
  bool rewind(const runPtr& run, const base::audioOutputPtr& out, const boundary& heard, double target,
              double heardEnd);
  // The pump: seeks the run's `track`; a stop of the run, or a newer
  // request, ends it as interrupted.
  base::Status seekTrack(const runPtr& run, const trackPtr& track, double target);
  // Without mu_: the run is stopped, or a newer request waits.
  bool seekGivesWay(const runPtr& run);
  // Under mu_.
  bool buffering();
  // The caller, without mu_: interrupts the source and flushes the output
  // for the stored `request`, then lets the pump take it.
  void armSeek(const runPtr& run, const std::shared_ptr<seekRequest>& request, const trackPtr& track,
               const base::audioOutputPtr& out);
  void prepareNext(const runPtr& run);
  // The pump, after a read of `track`, the run's track: takes the durations
  // its decoder now gives, and reports a change of the heard track's.
  void redate(const runPtr& run, const trackPtr& track);
  void crossBoundaries(const runPtr& run, const base::audioOutputPtr& out, bool forced);
  // crossBoundaries with crossMu_ held.
  void crossHeld(const runPtr& run, const base::audioOutputPtr& out, bool forced);
  // Under mu_ or not; starts the opener task.
  preparedPtr prepare(const std::string& url);
  // Without mu_: may close an opened track.
  void discard(const preparedPtr& prepared);
  // Under mu_.
  static leftovers takeOut(playRun& run);
  // Under mu_: the open output, forgotten, for `release` to close.
  void detachOutput(leftovers& held);
  // Without mu_.
  void release(leftovers held);
  // Without mu_; never waits for the device: closes `out` on a task of its
  // own, which the next output made and Close wait for, within its limit.
  void closeOutput(base::audioOutputPtr out);
  // Without mu_; blocks until every output being closed has closed or been
  // abandoned, or until `deadline`; false when one is still within its limit
  // then.
  bool waitForCloses(base::clock::time_point deadline);
  // Under mu_: the closes that returned, forgotten, for the caller to drop
  // (and so join) after releasing mu_; those abandoned meanwhile move to
  // `leftBehind_`.
  std::vector<std::shared_ptr<closingOutput>> takeSettled();
  // Under mu_.
  void updatePosition();
  // Under mu_, for the current run: shows the position heard with `delay`
  // frames in the output, never behind the one shown before in the same
  // stretch of the run's clock while a chunk is being handed over.
  void showPosition(playRun& run, int64_t delay);
  // Starts the run's pump and watch; on failure the run is stopped again.
  base::Status startRun(const runPtr& run, const base::audioOutputPtr& out);
  // "auto-usb" with USB detection bound.
  bool usbMode() const noexcept;
  std::string probeUSB() const;
  std::string usbMessage() const;

  const std::string audioDevice_;
  std::function<void()> changed_;
  std::function<void(const base::queuedStream&)> transition_;
  std::function<void(double)> seekLanded_;
  const std::string soundPath_ = "/sys/class/sound";
  const std::string usbPath_ = "/sys/bus/usb/devices";
  const factories factories_;

  // Orders crossings: a boundary's removal and its report happen under it,
  // so that two tasks crossing at once report in the order of the changes.
  // Taken before mu_, never while a caller waits on the engine.
  std::mutex crossMu_;
  std::mutex mu_;
  runPtr run_;
  base::audioOutputPtr output_;
  // Outputs given up and still closing: a new output for the same device is
  // made only once they closed or were abandoned.
  std::vector<std::shared_ptr<closingOutput>> closing_;
  // Closes abandoned and still hanging; dropped (and joined) once they
  // return, detached with the engine.
  std::vector<std::shared_ptr<closingOutput>> leftBehind_;
  std::shared_ptr<base::Event> exited_;
  std::vector<base::queuedStream> queued_;
  std::string activeDevice_;
  base::hardwareVolumePtr mixer_;
  bool ready_ = false;
  std::shared_ptr<base::Event> readyChannel_;
  std::string outputError_ = "The audio output is starting.";
  double volume_ = 0;
  double gain_ = 0;
  bool paused_ = true;
  double timePos_ = 0;
  double duration_ = 0;
  double streamDuration_ = 0;
  double estimate_ = 0;  // the heard track's guess while its duration is unknown
  base::clock::time_point lastProgress_{};
  bool ended_ = false;
  base::endInfoPtr lastEnd_;
  // Load against Close: each Close counts up `closes_`, marks the engine
  // `closed_` until the next Start, ends the openings under way and waits
  // until no load is in flight.
  uint64_t closes_ = 0;
  bool closed_ = false;
  std::vector<base::ContextPtr> openings_;
  int loadsInFlight_ = 0;
  std::condition_variable loadsIdle_;

  base::taskGroup tasks_;
};

}  // namespace player
