/*
 * Runs the speaker's one playback session. It turns decoded requests into engine calls and
 * replies, derives the state object from its own fields plus the engine's playback, and broadcasts
 * that state each time it is woken. Handle reads the id and hands off to dispatch, which checks
 * the version and method, takes the command lock and then the state lock, runs the command, and
 * delivers the reply while the state lock is still held. Blocking engine calls go through await or
 * awaitOvertakable, which release the state lock meanwhile. reconcile broadcasts and starts an
 * advance task when a track ends by itself.
 */
#include "receiver/receiver.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/version.h"
#include "receiver/connection.h"

namespace receiver {

namespace {

// One shared empty queue, so queue_ is never null after setQueue or restore, and an empty session
// allocates nothing.
const queuePtr& emptyQueue() {
  static const queuePtr q = std::make_shared<const std::vector<queueItem>>();
  return q;
}

const urlsPtr& emptyURLs() {
  static const urlsPtr u = std::make_shared<const std::vector<std::string>>();
  return u;
}

void printLine(std::string_view line) {
  base::logLine(line);
}

// Protocol errors carry a code and a text; the code goes out as the reply's "failure".
base::Error incompatible() {
  return base::protocolError("incompatible", "Unsupported protocol version.");
}
base::Error malformedRequest() {
  return base::protocolError("malformed", "Malformed request.");
}
// An unknown method shares the "malformed" code and differs only in its text.
base::Error unknownMethod() {
  return base::protocolError("malformed", "Unknown method.");
}
base::Error sessionEnded() {
  return base::protocolError("sessionEnded", "The playback session is no longer active.");
}

}  // namespace

// Only this factory can make a privateTag, so every Receiver is owned by a shared_ptr.
std::shared_ptr<Receiver> Receiver::newReceiver(std::shared_ptr<base::audioEngine> engine, std::string stateFile) {
  return std::make_shared<Receiver>(privateTag{}, std::move(engine), std::move(stateFile));
}

Receiver::Receiver(privateTag, std::shared_ptr<base::audioEngine> engine, std::string stateFile)
    : engine_(std::move(engine)), stateFile_(std::move(stateFile)), log_(printLine) {
  // setQueue expects mu_ to be held. It installs the empty queue and raises queueGeneration_ from
  // 0 to 1.
  std::lock_guard lock(mu_);
  setQueue(emptyQueue(), emptyURLs(), 0);
}

Receiver::~Receiver() {
  // Advance and halt tasks capture this, so they must end before the members go away.
  tasks_.joinAll();
}

void Receiver::setLog(logSink sink) {
  // An empty sink falls back to printLine, so log_ is always callable.
  log_ = sink ? std::move(sink) : logSink(printLine);
}

void Receiver::setVolumeStore(volumeStore store) {
  saveVolume_ = std::move(store);
}

// A thread that cannot be started surfaces as std::system_error. It is turned into false so that
// callers such as reconcile can undo their bookkeeping.
bool Receiver::startTask(std::function<void()> body) {
  try {
    checkThreadStart();
    tasks_.start(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Receiver::checkThreadStart() const {
  // The test hook throws the same error a failed thread start does, so both take the same path in
  // startTask.
  if (refuseThreads_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void Receiver::joinTasks() {
  tasks_.joinAll();
}

void Receiver::log(std::string_view line) const {
  log_(line);
}

void Receiver::changed() noexcept {
  // Only wakes the broadcaster. The state is read later by reconcile, not here, which keeps this
  // call free of locks.
  wake();
}

// ---- The state object --------------------------------------------------------

wireState Receiver::state() {
  // Status is chosen in priority order: loading, transport stop, a failure waiting for Play (shown
  // as paused), a stop or engine end, engine pause, then playing. For example, a failure while the
  // engine reports Ended gives paused, not stopped.
  const base::playback pb = engine_->Playback();
  wireState s;
  s.SessionID = sessionID_;
  if (loading_) {
    s.Status = "loading";
  } else if (transportStopped_) {
    s.Status = "stopped";
  } else if (failure_) {
    s.Status = "paused";
  } else if (stopped_ || pb.Ended) {
    s.Status = "stopped";
  } else if (pb.Paused) {
    s.Status = "paused";
  } else {
    s.Status = "playing";
  }
  // Position uses the same priority: 0 after a transport stop, the failure's recorded position,
  // else the engine's time.
  if (transportStopped_) {
    s.Position = 0;
  } else if (failure_) {
    s.Position = failure_->position;
  } else {
    s.Position = pb.TimePos;
  }
  // The larger of the declared and the engine's duration wins. For example, declared 0 and engine
  // 0 with an estimate of 241 gives 241.
  s.Duration = std::max(duration_, pb.Duration);
  // Only when nothing better is known: a guess is shown, never judged by.
  if (s.Duration <= 0) s.Duration = pb.EstimatedDuration;
  // A lost output's reason takes the place of a pending stream failure's message.
  if (!engine_->OutputAvailable()) {
    s.Error = engine_->UnavailableReason();
  } else if (failure_) {
    s.Error = failure_->message;
  }
  s.Volume = engine_->Volume();
  // Also while the engine waits for its media with nothing to play.
  s.Buffering = loading_ || (pb.Buffering && !transportStopped_ && !failure_ && !stopped_ && !pb.Ended);
  // Ended is hidden while a transport stop or a failure explains why nothing plays.
  s.Ended = pb.Ended && !transportStopped_ && !failure_;
  s.Owner = owner_;
  s.Mode = mode_;
  s.Queue = queueJSON_;
  s.CurrentIndex = currentIndex_;
  s.RepeatMode = repeatMode_;
  s.SupportsTransportStop = true;
  s.TransportStopped = transportStopped_;
  s.queueGeneration = queueGeneration_;
  return s;
}

// Items are joined with commas and no spaces; an empty queue gives "[]".
std::string queueText(const std::vector<queueItem>& items) {
  // The markup escapes keep a controller's text from being read as markup
  // by a controller that shows the queue in a web view.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += base::json::compact(items[i].raw, true);
  }
  out.push_back(']');
  return out;
}

void Receiver::setQueue(queuePtr items, urlsPtr urls, int64_t index, std::shared_ptr<const std::string> json) {
  // Null pointers become the shared empties. The generation is raised on every call, even for
  // equal content, so each installation counts as a change.
  queue_ = items ? std::move(items) : emptyQueue();
  streamURLs_ = urls ? std::move(urls) : emptyURLs();
  currentIndex_ = index;
  // Built once per installation; broadcasts compare the queue by generation.
  queueJSON_ = json ? std::move(json) : std::make_shared<const std::string>(queueText(*queue_));
  ++queueGeneration_;
}

// Resets only the receiver's fields to "no session"; the engine is not touched, and the queue
// generation is raised again through setQueue.
void Receiver::clearSession() {
  sessionID_.reset();
  owner_.clear();
  mode_.reset();
  setQueue(emptyQueue(), emptyURLs(), 0);
  duration_ = 0;
  gapless_ = false;
  repeatMode_ = "off";
  transportStopped_ = false;
  failure_.reset();
  lastFailure_.reset();
}

// Position and playing come from state(), so a transport stop records 0, a failure records its
// position, and playing is true only for the status "playing". The queues are shared, not copied.
sessionSnapshot Receiver::snapshot() {
  const wireState s = state();
  sessionSnapshot snap;
  snap.sessionID = sessionID_;
  snap.owner = owner_;
  snap.mode = mode_;
  snap.queue = queue_;
  snap.queueJSON = queueJSON_;
  snap.queueGeneration = queueGeneration_;
  snap.streamURLs = streamURLs_;
  snap.currentIndex = currentIndex_;
  snap.gapless = gapless_;
  snap.repeatMode = repeatMode_;
  snap.position = s.Position;
  snap.playing = s.Status == "playing";
  snap.transportStopped = transportStopped_;
  snap.failure = failure_;
  return snap;
}

// Returns false only when replaying fails for a reason other than being cut short.
bool Receiver::restore(const sessionSnapshot& snap) {
  sessionID_ = snap.sessionID;
  owner_ = snap.owner;
  mode_ = snap.mode;
  queue_ = snap.queue ? snap.queue : emptyQueue();
  queueJSON_ = snap.queueJSON;
  queueGeneration_ = snap.queueGeneration;
  streamURLs_ = snap.streamURLs ? snap.streamURLs : emptyURLs();
  currentIndex_ = snap.currentIndex;
  gapless_ = snap.gapless;
  repeatMode_ = snap.repeatMode;
  // An index outside the queue gives 0. For example, currentIndex 2 in a two-item queue.
  duration_ = currentIndex_ >= 0 && static_cast<size_t>(currentIndex_) < queue_->size()
                  ? (*queue_)[static_cast<size_t>(currentIndex_)].duration
                  : 0;
  // A session that was playing or paused is loaded again at its recorded position.
  if (!snap.transportStopped && !snap.failure) {
    auto s = playIndex(snap.currentIndex, snap.playing, snap.position);
    // Cut short by a stop or a load, which decide from here: the previous
    // session is back, stopped.
    if (cutShort(s)) transportStopped_ = true;
    return s || cutShort(s);
  }
  (void)await([&] { return engine_->Stop(); });
  stopped_ = snap.transportStopped;
  transportStopped_ = snap.transportStopped;
  failure_ = snap.failure;
  return true;
}

base::Status Receiver::playIndex(int64_t index, bool autoplay, double position) {
  // The index must be inside the queue, and the queue and URL lists must have the same length.
  if (index < 0 || static_cast<size_t>(index) >= queue_->size() || queue_->size() != streamURLs_->size()) {
    return base::fail("the queue position is outside the queue");
  }
  // The failure record is kept only while retrying the same track.
  if (index != currentIndex_) lastFailure_.reset();
  currentIndex_ = index;
  duration_ = (*queue_)[static_cast<size_t>(index)].duration;
  auto following = queuedStreams(index);
  // Copies: the fields may change while the state lock is released.
  const std::string url = (*streamURLs_)[static_cast<size_t>(index)];
  const bool gapless = gapless_;
  // Negative positions start at 0.
  const double start = position > 0 ? position : 0;
  // Marks the load as running, so crossings that the engine reports meanwhile are ignored.
  reloading_ = true;
  auto s = awaitOvertakable([&](std::stop_token cancel) {
    return engine_->Load(url, start, autoplay, std::move(following), gapless, cancel);
  });
  reloading_ = false;
  // On failure, currentIndex_ and duration_ already name the new track, while the stop and failure
  // flags are left for the caller.
  if (!s) {
    // The engine plays nothing now; the caller says how the session stands.
    if (cutShort(s)) stopped_ = true;
    return s;
  }
  // A successful load clears every reason for nothing playing.
  stopped_ = false;
  transportStopped_ = false;
  failure_.reset();
  return {};
}

// The streams the engine may continue with after index. Out of range gives none, "one" gives index
// itself, off gives the ones after it, and "all" wraps around. For example, four tracks at index 2
// with "all" gives 3, 0, 1.
std::vector<base::queuedStream> Receiver::queuedStreams(int64_t index) const {
  std::vector<base::queuedStream> out;
  const auto n = static_cast<int64_t>(streamURLs_->size());
  if (index < 0 || index >= n) return out;
  auto add = [&](int64_t i) { out.push_back({i, (*streamURLs_)[static_cast<size_t>(i)]}); };
  if (repeatMode_ == "one") {
    add(index);
    return out;
  }
  for (int64_t i = index + 1; i < n; ++i) add(i);
  if (repeatMode_ == "all") {
    for (int64_t i = 0; i < index; ++i) add(i);
  }
  return out;
}

// ---- The broadcaster -------------------------------------------------------

void Receiver::runBroadcasts(const base::ContextPtr& ctx) {
  for (;;) {
    // take returns when woken or when ctx is cancelled. ctx is checked first, so a wake pending at
    // shutdown is not acted on.
    auto signal = wake_.take(ctx->token());
    if (ctx->done()) break;
    if (signal) reconcile();
  }
  // The service is shutting down: an advance task that has yet to decide
  // must not load the next track into an engine about to close.
  std::lock_guard lock(mu_);
  stopping_ = true;
}

// Every wake broadcasts the current state; then a track that ended by itself may be advanced.
void Receiver::reconcile() {
  std::lock_guard lock(mu_);
  wireMessage m;
  m.State = state();
  m.SessionID = m.State->SessionID;
  broadcast(std::move(m));
  if (!hasSession()) return;
  const base::playback pb = engine_->Playback();
  // An end counts only when no load, stop or failure explains it, and advancing_ allows a single
  // advance task at a time.
  if (pb.Ended && !loading_ && !stopped_ && !transportStopped_ && !failure_ && !advancing_) {
    advancing_ = true;
    // The task runs without locks and takes them itself. Afterwards it clears advancing_ and wakes
    // the broadcaster, so the outcome is broadcast and a new end can be handled.
    const bool started = startTask([this] {
      base::setThreadName("advance");
      advanceAfterEnd();
      {
        std::lock_guard l(mu_);
        advancing_ = false;
      }
      wake();
    });
    // Without a thread the end stays unhandled until the next change report
    // tries again.
    if (!started) advancing_ = false;
  }
}

// ---- Requests ----------------------------------------------------------------

bool Receiver::isCurrentSession(std::string_view raw) {
  // A null or absent ID matches only when there is no session. Otherwise the value must be a
  // string equal to the session ID: with session "s-1", "s-1" matches, while null, 5 and "" do
  // not.
  if (jsonIsNull(raw)) return !hasSession();
  if (base::json::kindOf(raw) != base::json::kind::string) return false;
  auto text = jsonString(raw);
  return text && hasSession() && *sessionID_ == *text;
}

base::Status Receiver::requireOutput() {
  // A lost output is marked unavailable with its own reason, and the command fails with the
  // "unavailable" code.
  if (engine_->OutputAvailable()) return {};
  const std::string reason = engine_->UnavailableReason();
  engine_->MarkUnavailable(reason);
  return base::fail(base::protocolError("unavailable", reason));
}

base::Status Receiver::pause() {
  // With a transport stop or a failure pending nothing plays, so pausing succeeds without an
  // engine call.
  if (transportStopped_ || failure_) return {};
  return await([&] { return engine_->SetPaused(true); });
}

void Receiver::Handle(const request& req, const replySink& deliver) {
  // The id stays raw text. When it is absent the reply carries id null.
  std::string id(member(req, "id"));
  if (id.empty()) id = "null";
  auto done = dispatch(req, id, deliver);
  if (done) return;

  const base::Error err = done.error();
  std::lock_guard lock(mu_);
  wireMessage m;
  m.ID = id;
  m.SessionID = sessionID_;
  // Protocol errors keep their code. Any other error is "malformed" while the output works, and
  // "unavailable" with the engine's reason once the output is lost.
  if (auto p = err.Find(base::errorKind::protocol)) {
    m.Failure = p.code();
    m.Error = p.text();
  } else if (engine_->OutputAvailable()) {
    m.Failure = "malformed";
    m.Error = err.text();
  } else {
    const std::string reason = engine_->UnavailableReason();
    engine_->MarkUnavailable(reason);
    m.Failure = "unavailable";
    m.Error = reason;
  }
  deliver(m);
}

wireMessage Receiver::Handle(const request& req) {
  wireMessage reply;
  // deliver runs exactly once per Handle, so reply always ends up holding the one reply.
  Handle(req, [&](const wireMessage& m) { reply = m; });
  return reply;
}

std::unique_lock<std::mutex> Receiver::lockCommandsOverSeek(const request& req, const std::string& method,
                                                            bool retainingQueue) {
  // Every seek and load waits under the command lock: when it is free,
  // nothing waits to be cut short, and the checks below (a load's whole
  // queue read) would only be made twice.
  if (std::unique_lock free(commandMu_, std::try_to_lock); free.owns_lock()) return free;
  // The checks run under mu_, which is released before commandMu_ is taken, as the lock order
  // requires.
  bool passes;
  {
    // The command is checked again under the command lock; a command that
    // passes here and not there has cut the wait short for nothing, but
    // changed nothing else: a seek cut short goes back to where it was heard.
    std::lock_guard lock(mu_);
    if (method == "load") {
      passes = checkedLoad(member(req, "load")).has_value() && engine_->OutputAvailable();
    } else {
      passes = isCurrentSession(member(req, "sessionID")) && (!retainingQueue || hasSession());
    }
  }
  // A refused command waits plainly and cancels nothing.
  if (!passes) return std::unique_lock<std::mutex>(commandMu_);
  {
    std::lock_guard lock(seekMu_);
    // Counting the waiter makes an overtakable call that starts later cancel itself at once; a
    // call already waiting is stopped here.
    ++overtaking_;
    if (waitingCall_) waitingCall_->request_stop();
  }
  std::unique_lock command(commandMu_);
  std::lock_guard lock(seekMu_);
  // The count drops only after the command lock is held, so calls that start before then are still
  // cut short.
  --overtaking_;
  return command;
}

base::Status Receiver::dispatch(const request& req, const std::string& id, const replySink& deliver) {
  // Checks that need no lock.
  auto version = jsonNumber(member(req, "version"));
  // The comparison is numeric, so "version":5.0 passes, while the string "5" gives no number and
  // fails.
  if (!version || *version != base::protocolVersion) return base::fail(incompatible());

  std::string method;
  const std::string_view rawMethod = member(req, "method");
  // A null or absent method is malformed. Any other non-string becomes "unknown method", which
  // first passes the session check: with a wrong session it is answered "sessionEnded".
  if (jsonIsNull(rawMethod)) return base::fail(malformedRequest());
  if (auto text = jsonString(rawMethod)) {
    if (text->empty()) return base::fail(malformedRequest());
    method = std::move(*text);
  } else {
    method = "unknown method";
  }

  // Waits before any lock is taken. The command then reports the output's state itself, so the
  // wait's result is ignored.
  if ((method == "load" || method == "state") && !engine_->OutputAvailable()) {
    (void)engine_->WaitForOutputRecovery(outputRecoveryWait);
  }
  // Only the literal true, after trimming, retains the queue.
  const bool retainingQueue = method == "stop" && base::json::trim(member(req, "retainingQueue")) == "true";

  // The command lock is held for the whole dispatch, so commands never interleave.
  const auto command = method == "stop" || method == "load" ? lockCommandsOverSeek(req, method, retainingQueue)
                                                            : std::unique_lock<std::mutex>(commandMu_);
  std::lock_guard lock(mu_);

  // Only "load" and "state" may arrive without naming the current session.
  if (method != "load" && method != "state" && !isCurrentSession(member(req, "sessionID"))) {
    return base::fail(sessionEnded());
  }

  if (method == "state") {
    // The reply carries the state.
  } else if (method == "load") {
    if (auto s = load(member(req, "load")); !s) return base::fail(s.error());
  } else if (method == "play") {
    if (auto s = play(); !s) return base::fail(s.error());
  } else if (method == "pause") {
    if (auto s = requireOutput(); !s) return base::fail(s.error());
    if (auto s = pause(); !s) return base::fail(s.error());
  } else if (method == "seek") {
    if (auto s = seek(member(req, "position")); !s) return base::fail(s.error());
  } else if (method == "stop") {
    if (auto s = stop(retainingQueue); !s) return base::fail(s.error());
  } else if (method == "volume") {
    if (auto s = volume(member(req, "volume")); !s) return base::fail(s.error());
  } else if (method == "next" || method == "previous" || method == "queueIndex") {
    if (auto s = requireOutput(); !s) return base::fail(s.error());
    int64_t index = 0;
    // next and previous ignore the index, so they pass 0.
    if (method == "queueIndex") {
      auto i = jsonInt(member(req, "queueIndex"));
      if (!i) return base::fail(base::protocolError("malformed", "The queue position is missing."));
      index = *i;
    }
    if (auto moved = selectTrack(method, index, false); !moved) return base::fail(moved.error());
  } else if (method == "repeatMode") {
    if (auto s = requireOutput(); !s) return base::fail(s.error());
    auto mode = jsonString(member(req, "repeatMode"));
    if (!mode || (*mode != "off" && *mode != "all" && *mode != "one")) {
      return base::fail(base::protocolError("malformed", "The repeat mode is invalid."));
    }
    if (auto s = changeRepeatMode(*mode); !s) return base::fail(s.error());
  } else if (method == "queue") {
    if (auto s = requireOutput(); !s) return base::fail(s.error());
    if (auto s = updateQueue(member(req, "queueUpdate")); !s) return base::fail(s.error());
  } else {
    return base::fail(unknownMethod());
  }

  wireMessage m;
  m.State = state();
  // Every command except "state" may have changed something, so the broadcaster is woken. It
  // cannot broadcast before mu_ is released.
  if (method != "state") wake();
  m.ID = id;
  m.SessionID = sessionID_;
  m.Capabilities = true;
  if (method == "stop" && !retainingQueue) {
    // The requester sees the final state of the ended session, then its
    // reply, which keeps that session's identifier, and only then a state
    // without the session: the broadcaster, woken above, waits for the state
    // lock until the reply is queued.
    wireMessage final;
    final.SessionID = m.SessionID;
    final.State = m.State;
    broadcast(std::move(final));
    deliver(m);
    // Clearing happens after delivery but still under mu_, so the next broadcast already shows no
    // session.
    clearSession();
    return {};
  }
  deliver(m);
  return {};
}

}  // namespace receiver
