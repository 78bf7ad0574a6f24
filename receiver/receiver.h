// The control side of the speaker: the one playback session, the state object
// every controller sees, the command entry points, the connected controllers
// and the broadcaster that keeps them informed.
//
// Lock order: the command lock (`commandMu_`), then the state lock (`mu_`),
// then a client's own lock or the engine's quick operations. Nobody takes the
// command lock while holding the state lock. Blocking engine calls run with
// the state lock released (`await`), never the command lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/types.h"
#include "receiver/protocol.h"

namespace receiver {

class client;
using clientPtr = std::shared_ptr<client>;

// At most this many controllers are connected at once.
inline constexpr size_t maxClients = 16;
// How long "load" and "state" wait for a lost output before answering.
inline constexpr std::chrono::seconds outputRecoveryWait{6};

// One queue entry: the item object as the controller sent it (surrounding
// white space removed) and its declared duration in seconds (at least 0).
struct queueItem {
  std::string raw;
  double duration = 0;
};

// A stream failure waiting for Play: where playback stands and resumes, and
// the text shown as the state's error.
struct streamFailure {
  double position = 0;
  std::string message;
};

// Where the last premature end was recorded.
struct failurePoint {
  int64_t index = 0;
  double position = 0;
};

using queuePtr = std::shared_ptr<const std::vector<queueItem>>;
using urlsPtr = std::shared_ptr<const std::vector<std::string>>;

// An in-memory copy of a session, taken before a load replaces it. Queues are
// never changed in place, only replaced, so the copy shares them.
struct sessionSnapshot {
  std::optional<std::string> sessionID;
  std::string owner;
  std::optional<std::string> mode;
  queuePtr queue;
  std::shared_ptr<const std::string> queueJSON;
  uint64_t queueGeneration = 0;
  urlsPtr streamURLs;
  int64_t currentIndex = 0;
  bool gapless = false;
  std::string repeatMode;
  double position = 0;
  bool playing = false;
  bool transportStopped = false;
  std::optional<streamFailure> failure;
};

// Receives one operational line (without its line feed).
using logSink = std::function<void(std::string_view)>;
// Stores the volume in the state file at `path`; blocks on file I/O.
using volumeStore = std::function<base::Status(const std::string& path, double level)>;

// The engine's text for every failure of the audio output, and what the
// controllers are told when the output could not open.
inline constexpr std::string_view outputFailureText = "audio output initialization failed";
inline constexpr std::string_view outputOpenSentence =
    "This speaker could not open its audio output. Check that the output is connected and that no other program is "
    "using it.";

// The raw value, trimmed, of the member `name` among an object's members;
// empty when absent. The last of repeated names counts, as for a request's
// own members.
std::string_view memberOf(const std::vector<base::json::member>& members, std::string_view name);

// A load's queue after its checks.
struct validQueue {
  queuePtr items;
  urlsPtr urls;
  int64_t index = 0;
};

// Whether an engine load failed because a stop or another load cut it short.
inline bool cutShort(const base::Status& s) {
  return !s && s.error().Is(base::errLoadCancelled());
}

// A load that passed its checks.
struct loadRequest {
  validQueue queue;
  std::shared_ptr<const std::string> queueJSON;  // the items' state text
  std::string sessionID;
  std::string owner;
  double position = 0;
  std::string repeatMode = "off";
  bool autoplay = true;
  bool gapless = false;
};

// Reads a queue, its stream URLs and its current index as a load or a queue
// update sends them. Fails with the "malformed" protocol error of the first
// check that does not hold.
base::Result<validQueue> validatedQueue(std::string_view queue, std::string_view streamURLs,
                                        std::string_view currentIndex);

// The queue as the state object carries it: the items' compact text in one
// array, with markup characters inside strings escaped.
std::string queueText(const std::vector<queueItem>& items);

// Whether a stream that ended at `position` of a track of `duration` seconds
// broke off before the track's real end.
bool isPrematureEnd(double position, double duration) noexcept;

// The seconds at which a stream may end before its duration and still count
// as complete.
inline constexpr double minEarlyEndMargin = 2;
inline constexpr double maxEarlyEndMargin = 10;
inline constexpr double earlyEndShare = 0.01;
// A second early end of the same item closer than this to the first one is
// the track's real end.
inline constexpr double earlyEndTolerance = 2.0;
// "previous" restarts the current track past this many seconds.
inline constexpr double restartThreshold = 3.0;

class Receiver {
  struct privateTag {};

 public:
  // Called once by the service before any task starts.
  static std::shared_ptr<Receiver> newReceiver(std::shared_ptr<base::audioEngine> engine, std::string stateFile);

  Receiver(privateTag, std::shared_ptr<base::audioEngine> engine, std::string stateFile);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Joins every task the receiver started.
  ~Receiver();

  // Where the operational lines go; standard output unless replaced. Call
  // before any task starts.
  void setLog(logSink sink);
  // How "volume" stores the level; without one it is not stored. Call before
  // any task starts.
  void setVolumeStore(volumeStore store);

  // The engine's change callback. Any thread, any lock; never blocks.
  void changed() noexcept;
  // The engine's transition callback: playback crossed into `s`. Any thread
  // that holds no receiver lock; takes the state lock briefly.
  void transitioned(const base::queuedStream& s);
  // The engine's report that a seek to `position` whose command had failed
  // with "the seek did not finish in time" landed after all: the
  // controllers hear of it as of any seek. Any thread that holds no
  // receiver lock; takes the state lock briefly.
  void seekLanded(double position);
  // The broadcaster task body; blocks until `ctx` ends. The advance and halt
  // tasks it started are joined by joinTasks, after the engine is closed: one
  // of them may wait for a load that only the engine's close ends.
  void runBroadcasts(const base::ContextPtr& ctx);
  // One controller connection, on a task of its own; blocks until the
  // connection ends. The descriptor is closed only after its reader and
  // writer have stopped. From registration until that close the connection
  // takes one of the `maxClients` places, also while it finishes the
  // replies of a controller that hung up; beyond them it is closed at once.
  void serve(base::fileDescriptor conn);
  // Closes every controller; later registrations are refused. Any thread.
  void closeClients();
  // The audio supervisor's report that the output was lost (after it marked
  // the engine unavailable): ends the session with `reason`. Takes the
  // command lock, so it waits for a running command.
  void outputLost(const std::string& reason);
  // Joins the advance and halt tasks, also those started meanwhile. Call
  // after the engine is closed, which ends any load such a task waits for.
  void joinTasks();

  // Takes one request's reply, under the state lock.
  using replySink = std::function<void(const wireMessage&)>;
  // Answers one decoded request with exactly one reply, success or error,
  // handed to `deliver` while the state lock is held: no broadcast made after
  // the command can overtake its reply. Never fails. The controller's reading
  // task.
  void Handle(const request& req, const replySink& deliver);
  // The reply itself, for callers without a queue of their own.
  wireMessage Handle(const request& req);

 private:
  friend struct receiverTestAccess;

  // dispatch and its checks (reading task).
  // On success hands the reply to `deliver` before releasing the locks.
  base::Status dispatch(const request& req, const std::string& id, const replySink& deliver);
  bool isCurrentSession(std::string_view raw);  // mu_ held
  base::Status requireOutput();                 // mu_ held
  base::Status pause();                         // both locks held

  // Loading a queue (both locks held).
  base::Status load(std::string_view raw);
  void announceTakeover(const std::optional<std::string>& previous, const std::string& owner);
  base::Error loadFailed(const base::Error& err, const std::optional<sessionSnapshot>& snap,
                         const std::optional<std::string>& previous, bool takeover, const std::string& newID,
                         const std::string& newOwner);

  // Transport and queue commands (both locks held).
  base::Status play();
  base::Status resumeTransport();
  base::Status retryStream();
  base::Status seek(std::string_view raw);
  // Broadcasts the "seeked" event of the session (mu_ held).
  void announceSeek(double position);
  base::Status stop(bool retaining);
  base::Status stopTransport();
  base::Status volume(std::string_view raw);
  // Whether it moved to a track.
  base::Result<bool> selectTrack(std::string_view method, int64_t index, bool automatic);
  base::Status changeRepeatMode(const std::string& mode);
  base::Status updateQueue(std::string_view raw);
  bool decoderActive();

  // Track ends (mu_ held unless said otherwise).
  std::optional<double> prematureEnd();
  void failStream(double position);
  void haltFailedStream(const std::string& id);  // takes both locks
  void terminateSession(const std::optional<std::string>& reason);
  // Starts a task of the receiver's own; false when no thread could be had.
  bool startTask(std::function<void()> body);

  // The session and the state object (mu_ held unless said otherwise).
  wireState state();
  // Runs a blocking engine call with the state lock released; the command
  // lock stays held. Gives the call's error.
  template <typename F>
  base::Status await(F&& call) {
    mu_.unlock();
    base::Status s = call();
    mu_.lock();
    return s;
  }
  // Likewise for an engine call that a stop or a load may cut short (a seek,
  // a load): `call` gets the cancellation, which such a command stops when
  // it comes, also when it came before the call.
  template <typename F>
  base::Status awaitOvertakable(F&& call) {
    std::stop_source cancel;
    {
      std::lock_guard lock(seekMu_);
      if (overtaking_ > 0) cancel.request_stop();
      waitingCall_ = cancel;
    }
    base::Status s = await([&] { return call(cancel.get_token()); });
    {
      std::lock_guard lock(seekMu_);
      waitingCall_.reset();
    }
    return s;
  }
  // `json` is the items' state text when the caller already built it.
  void setQueue(queuePtr items, urlsPtr urls, int64_t index, std::shared_ptr<const std::string> json = nullptr);
  void clearSession();
  sessionSnapshot snapshot();                                             // both locks held
  bool restore(const sessionSnapshot& snap);                              // both locks held
  base::Status playIndex(int64_t index, bool autoplay, double position);  // both locks held
  std::vector<base::queuedStream> queuedStreams(int64_t index) const;
  bool hasSession() const { return sessionID_.has_value(); }

  // The broadcaster.
  void reconcile();
  void advanceAfterEnd();  // takes both locks
  void wake() noexcept { (void)wake_.tryPut(std::monostate{}); }

  // Controllers (connection.cpp).
  // True when the controller ended its input, false when the connection
  // has to end at once.
  bool readRequests(const clientPtr& c, int fd);
  void dropClient(const clientPtr& c);
  void broadcast(wireMessage m);  // mu_ held

  void log(std::string_view line) const;

  const std::shared_ptr<base::audioEngine> engine_;
  const std::string stateFile_;
  logSink log_;
  volumeStore saveVolume_;
  // Tests only: every thread start of the receiver fails as it does when
  // the system has no thread to give.
  std::atomic<bool> refuseThreads_{false};
  void checkThreadStart() const;

  // The command lock for a stop or a load: a seek or a load that waits for
  // the engine under it is cut short first, since what it was for ends
  // anyway; but only when the command passes its own checks, since one that
  // is refused changes nothing. While the command lock is held, takes and
  // releases the state lock first.
  std::unique_lock<std::mutex> lockCommandsOverSeek(const request& req, const std::string& method, bool retainingQueue);
  // The checks of a load that need the state but change nothing (mu_ held).
  base::Result<loadRequest> checkedLoad(std::string_view raw);

  std::mutex commandMu_;
  std::mutex mu_;
  // A leaf lock, taken alone or under the other two, never held across a
  // call: the seek that waits for the engine and the stops and loads
  // waiting for the command lock meanwhile.
  std::mutex seekMu_;
  std::optional<std::stop_source> waitingCall_;  // the seek or load waiting, if any
  int overtaking_ = 0;                           // stops and loads waiting
  std::set<clientPtr> clients_;
  // Controllers that hung up and still get the replies queued for them;
  // broadcasts pass them by, shut-down closes them.
  std::set<clientPtr> finishing_;
  // Connections registered and not yet closed, whatever their state: what
  // the limit of controllers counts.
  size_t connections_ = 0;
  bool clientsClosed_ = false;  // closeClients ran: refuse registrations
  std::optional<std::string> sessionID_;
  std::string owner_;
  std::optional<std::string> mode_;
  queuePtr queue_;
  std::shared_ptr<const std::string> queueJSON_;
  uint64_t queueGeneration_ = 0;
  urlsPtr streamURLs_;
  int64_t currentIndex_ = 0;
  double duration_ = 0;
  bool gapless_ = false;
  std::string repeatMode_ = "off";
  bool loading_ = false;
  bool stopped_ = true;
  bool transportStopped_ = false;
  std::optional<streamFailure> failure_;
  std::optional<failurePoint> lastFailure_;
  base::Mailbox<std::monostate> wake_;  // no lock needed
  std::optional<stateDigest> lastDigest_;
  bool advancing_ = false;
  bool stopping_ = false;  // the broadcaster has ended: no more advances
  // A command has the engine loading: crossings reported meanwhile belong to
  // the run being replaced.
  bool reloading_ = false;

  base::taskGroup tasks_;  // advance and halt tasks; has its own lock
};

}  // namespace receiver
