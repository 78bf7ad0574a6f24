// The transport commands (play, seek, stop, volume) and the queue commands
// (next, previous, queueIndex, repeatMode, queue), and the track selection
// that the automatic advance shares with the controllers.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "receiver/receiver.h"

namespace receiver {

namespace json = base::json;

namespace {

base::Error cannotPlay() {
  return base::protocolError("sourceUnavailable", "The receiver could not play this source.");
}

// An item as data: its members with the last of repeated names kept and the
// top-level nulls left out, so that member order, white space and a null
// member do not make two items differ. The tree is bounded by the JSON
// module's nesting cap, so no item can exhaust the stack.
std::optional<std::vector<std::pair<std::string, json::value>>> comparableItem(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v || v->type != json::kind::object) return std::nullopt;
  std::vector<std::pair<std::string, json::value>> members;
  for (auto it = v->members.rbegin(); it != v->members.rend(); ++it) {
    bool seen = false;
    for (const auto& m : members) seen = seen || m.first == it->first;
    if (seen) continue;
    members.emplace_back(it->first, std::move(it->second));
  }
  std::erase_if(members, [](const auto& m) { return m.second.type == json::kind::null; });
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

bool sameItem(std::string_view a, std::string_view b) {
  auto x = comparableItem(a);
  auto y = comparableItem(b);
  if (!x || !y || x->size() != y->size()) return false;
  for (size_t i = 0; i < x->size(); ++i) {
    if ((*x)[i].first != (*y)[i].first || !json::deepEqual((*x)[i].second, (*y)[i].second)) return false;
  }
  return true;
}

}  // namespace

base::Status Receiver::play() {
  if (auto s = requireOutput(); !s) return s;
  if (transportStopped_) return resumeTransport();
  if (failure_) return retryStream();
  stopped_ = false;
  return await([&] { return engine_->SetPaused(false); });
}

base::Status Receiver::resumeTransport() {
  loading_ = true;
  auto s = playIndex(currentIndex_, true, 0);
  loading_ = false;
  if (s) return {};
  if (cutShort(s) || !engine_->OutputAvailable()) return s;
  failure_ = streamFailure{0, "The receiver could not play this source."};
  wake();
  return base::fail(cannotPlay());
}

base::Status Receiver::retryStream() {
  const double at = failure_ ? failure_->position : 0;
  loading_ = true;
  auto s = playIndex(currentIndex_, true, at);
  if (s) {
    loading_ = false;
    return {};
  }
  // Cut short, the stream's failure stays as it was.
  if (cutShort(s) || !engine_->OutputAvailable()) {
    loading_ = false;
    return s;
  }
  const std::string sentence = "The receiver could not retry this stream.";
  failure_ = streamFailure{at, sentence};
  (void)await([&] { return engine_->Stop(); });
  loading_ = false;
  wake();
  return base::fail(base::protocolError("sourceUnavailable", sentence));
}

base::Status Receiver::seek(std::string_view raw) {
  if (auto s = requireOutput(); !s) return s;
  auto value = jsonNumber(raw);
  if (!value) return base::fail(base::protocolError("malformed", "The seek position is invalid."));
  double target = std::max(0.0, *value);
  // The duration shown may be the stream's guess, which bounds no seek.
  if (const double known = std::max(duration_, engine_->Playback().Duration); known > 0) {
    target = std::min(target, known);
  }
  if (failure_) {
    failure_->position = target;
  } else if (!transportStopped_) {
    // A stop or a load waiting for the command lock cuts the seek short,
    // also one that came before the seek reached the engine.
    auto st = awaitOvertakable([&](std::stop_token cancel) { return engine_->Seek(target, cancel); });
    if (!st) return st;
  }
  announceSeek(target);
  return {};
}

void Receiver::announceSeek(double position) {
  wireMessage m;
  m.SessionID = sessionID_;
  m.Event = "seeked";
  m.Position = position;
  broadcast(std::move(m));
}

void Receiver::seekLanded(double position) {
  std::lock_guard lock(mu_);
  // A session that has moved on since (stopped, failed, transport-stopped)
  // is not playing what the seek landed in.
  if (!hasSession() || failure_ || transportStopped_ || stopped_) return;
  announceSeek(position);
  wake();
}

base::Status Receiver::stop(bool retaining) {
  if (retaining) {
    if (!hasSession()) {
      return base::fail(base::protocolError("sessionEnded", "The playback session is no longer active."));
    }
    return stopTransport();
  }
  stopped_ = true;
  transportStopped_ = false;
  failure_.reset();
  if (engine_->OutputAvailable()) {
    if (auto s = await([&] { return engine_->Stop(); }); !s) return s;
  }
  if (hasSession()) log("Playback stopped by its controller.");
  return {};
}

base::Status Receiver::stopTransport() {
  failure_.reset();
  stopped_ = true;
  transportStopped_ = true;
  if (!engine_->OutputAvailable()) return {};
  return await([&] { return engine_->Stop(); });
}

base::Status Receiver::volume(std::string_view raw) {
  if (auto s = requireOutput(); !s) return s;
  auto value = jsonNumber(raw);
  if (!value) return base::fail(base::protocolError("malformed", "The volume is invalid."));
  const double level = *value;
  if (auto s = await([&] { return engine_->SetVolume(level); }); !s) return s;
  if (stateFile_.empty() || !saveVolume_) return {};
  // The level in effect, which the engine has limited to 0..1.
  const double stored = engine_->Volume();
  return await([&] { return saveVolume_(stateFile_, stored); });
}

base::Result<bool> Receiver::selectTrack(std::string_view method, int64_t index, bool automatic) {
  const base::playback pb = engine_->Playback();
  const double position = transportStopped_ ? 0 : failure_ ? failure_->position : pb.TimePos;
  const auto count = static_cast<int64_t>(queue_->size());

  std::optional<int64_t> target;
  if (method == "next") {
    if (automatic && repeatMode_ == "one") {
      target = currentIndex_;
    } else if (currentIndex_ + 1 < count) {
      target = currentIndex_ + 1;
    } else if (repeatMode_ == "all") {
      target = 0;
    }
  } else if (method == "previous") {
    if (position > restartThreshold) {
      target = currentIndex_;
    } else if (currentIndex_ > 0) {
      target = currentIndex_ - 1;
    }
  } else {
    target = index;
  }
  if (!target) return false;
  if (*target < 0 || *target >= count) {
    return base::fail(base::protocolError("malformed", "The queue position is invalid."));
  }

  // The new track plays when the old one played, and after a transport stop.
  const bool autoplay = transportStopped_ ? true : failure_ ? false : !pb.Paused;
  const int64_t previousIndex = currentIndex_;
  loading_ = true;
  auto s = playIndex(*target, autoplay, 0);
  if (s) {
    loading_ = false;
    return true;
  }
  if (cutShort(s)) {
    // The stop or the load that cut it short decides what follows; until
    // then the session waits at the new track, stopped.
    transportStopped_ = true;
    failure_.reset();
    loading_ = false;
    return base::fail(s.error());
  }
  currentIndex_ = previousIndex;
  const bool available = engine_->OutputAvailable();
  const std::string reason = available ? "The receiver could not play this source." : engine_->UnavailableReason();
  terminateSession(reason);
  loading_ = false;
  if (available) return base::fail(cannotPlay());
  engine_->MarkUnavailable(reason);
  return base::fail(base::protocolError("unavailable", reason));
}

bool Receiver::decoderActive() {
  return engine_->OutputAvailable() && !transportStopped_ && !failure_ && !stopped_ && !engine_->Playback().Ended;
}

base::Status Receiver::changeRepeatMode(const std::string& mode) {
  if (mode == repeatMode_) return {};
  const std::string old = repeatMode_;
  repeatMode_ = mode;
  if (!decoderActive()) return {};
  auto following = queuedStreams(currentIndex_);
  auto s = await([&] { return engine_->ReplaceQueued(std::move(following)); });
  if (s) return {};
  repeatMode_ = old;
  if (!engine_->OutputAvailable()) return s;
  return base::fail(cannotPlay());
}

base::Status Receiver::updateQueue(std::string_view raw) {
  if (!hasSession()) {
    return base::fail(base::protocolError("sessionEnded", "The playback session is no longer active."));
  }
  auto members = json::objectMembers(raw);
  if (!members) return base::fail(base::protocolError("malformed", "The queue is missing."));
  auto queue =
      validatedQueue(memberOf(*members, "queue"), memberOf(*members, "streamURLs"), memberOf(*members, "currentIndex"));
  if (!queue) return base::fail(queue.error());

  const base::Error conflict = base::protocolError("conflict", "The speaker moved to another song. Try again.");
  auto expected = jsonNumber(memberOf(*members, "expectedIndex"));
  if (!expected || *expected != static_cast<double>(currentIndex_)) return base::fail(conflict);
  if (currentIndex_ < 0 || static_cast<size_t>(currentIndex_) >= queue_->size()) return base::fail(conflict);
  if (!sameItem((*queue_)[static_cast<size_t>(currentIndex_)].raw,
                (*queue->items)[static_cast<size_t>(queue->index)].raw)) {
    return base::fail(conflict);
  }

  const queuePtr oldItems = queue_;
  const urlsPtr oldURLs = streamURLs_;
  const int64_t oldIndex = currentIndex_;
  const bool active = decoderActive();
  setQueue(std::move(queue->items), std::move(queue->urls), queue->index);
  if (!active) return {};
  auto following = queuedStreams(currentIndex_);
  auto s = await([&] { return engine_->ReplaceQueued(std::move(following)); });
  if (s) return {};
  setQueue(oldItems, oldURLs, oldIndex);
  auto restored = queuedStreams(oldIndex);
  (void)await([&] { return engine_->ReplaceQueued(std::move(restored)); });
  // The queue's generation moved twice: the controllers see the old queue
  // again.
  wake();
  if (!engine_->OutputAvailable()) return s;
  return base::fail(cannotPlay());
}

}  // namespace receiver
