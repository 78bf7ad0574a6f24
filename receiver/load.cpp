// Loading a queue: the checks of a load, the installation of the new session,
// the take-over of the speaker from another session, and the way back to the
// previous session when the engine cannot play the new queue.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "receiver/connection.h"
#include "receiver/receiver.h"

namespace receiver {

namespace json = base::json;

namespace {

constexpr size_t maxQueueItems = 1000;

// Room, beyond the queue, the owners and the identifiers, for the rest of the
// longest line a session's state travels in: the members' names, the numbers
// and an unavailability reason.
constexpr size_t stateLineAllowance = 4096;

base::Error malformed(std::string sentence) {
  return base::protocolError("malformed", std::move(sentence));
}
base::Error invalidQueue() {
  return malformed("The playback queue is invalid.");
}
base::Error invalidStreams() {
  return malformed("The stream queue is invalid.");
}
base::Error cannotPlay() {
  return base::protocolError("sourceUnavailable", "The receiver could not play this source.");
}

bool isLiteralTrue(std::string_view raw) {
  return json::trim(raw) == "true";
}

bool hasMember(const std::vector<json::member>& members, std::string_view name) {
  for (const auto& m : members) {
    if (m.name == name) return true;
  }
  return false;
}

}  // namespace

std::string_view memberOf(const std::vector<base::json::member>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return json::trim(it->raw);
  }
  return {};
}

base::Result<validQueue> validatedQueue(std::string_view queue, std::string_view streamURLs,
                                        std::string_view currentIndex) {
  auto elements = json::arrayElements(queue);
  if (!elements || elements->empty() || elements->size() > maxQueueItems) return base::fail(invalidQueue());

  auto urls = json::arrayElements(streamURLs);
  if (!urls || urls->size() != elements->size()) return base::fail(invalidStreams());
  auto urlList = std::make_shared<std::vector<std::string>>();
  urlList->reserve(urls->size());
  for (const auto raw : *urls) {
    auto url = jsonString(raw);
    if (!url) return base::fail(invalidStreams());
    const std::string scheme = urlScheme(*url);
    if (scheme != "http" && scheme != "https") return base::fail(invalidStreams());
    urlList->push_back(std::move(*url));
  }

  auto index = jsonInt(currentIndex);
  if (!index || *index < 0 || static_cast<size_t>(*index) >= elements->size()) {
    return base::fail(malformed("The queue position is invalid."));
  }

  auto items = std::make_shared<std::vector<queueItem>>();
  items->reserve(elements->size());
  for (const auto raw : *elements) {
    auto members = json::objectMembers(raw);
    if (!members) return base::fail(invalidQueue());
    auto duration = jsonNumber(memberOf(*members, "duration"));
    if (!duration || *duration < 0) return base::fail(invalidQueue());
    items->push_back(queueItem{std::string(json::trim(raw)), *duration});
  }
  return validQueue{std::move(items), std::move(urlList), *index};
}

base::Result<loadRequest> Receiver::checkedLoad(std::string_view raw) {
  auto members = json::objectMembers(raw);
  if (!members) return base::fail(malformed("The playback mode is invalid."));

  auto mode = jsonString(memberOf(*members, "mode"));
  if (mode && *mode == "independent") {
    return base::fail(base::protocolError("sourceUnavailable", "This receiver has no connected Lorvantine library."));
  }
  if (!mode || *mode != "stream") return base::fail(malformed("The playback mode is invalid."));

  auto queue =
      validatedQueue(memberOf(*members, "queue"), memberOf(*members, "streamURLs"), memberOf(*members, "currentIndex"));
  if (!queue) return base::fail(queue.error());

  loadRequest req;
  req.sessionID = jsonString(memberOf(*members, "sessionID")).value_or("");
  req.owner = std::string(memberOf(*members, "owner"));
  if (req.owner.empty() || req.owner.front() != '{' || req.sessionID.empty()) {
    return base::fail(malformed("The playback owner is invalid."));
  }

  if (hasMember(*members, "position")) {
    auto p = jsonNumber(memberOf(*members, "position"));
    if (!p || *p < 0) return base::fail(malformed("The playback timeline is invalid."));
    req.position = *p;
  }

  if (hasMember(*members, "repeatMode")) {
    auto m = jsonString(memberOf(*members, "repeatMode"));
    if (!m || (*m != "off" && *m != "all" && *m != "one")) return base::fail(malformed("The repeat mode is invalid."));
    req.repeatMode = std::move(*m);
  }

  req.autoplay = !hasMember(*members, "autoplay") || isLiteralTrue(memberOf(*members, "autoplay"));
  req.gapless = isLiteralTrue(memberOf(*members, "gaplessPlayback"));

  // Every line that carries this session's state must fit a controller's
  // outgoing bound, or every controller would be dropped at the first
  // broadcast, and again at each reconnection. The take-over event is the
  // longest: the owner twice, the identifiers three times, and the strings
  // of an identifier may grow sixfold as escapes.
  req.queueJSON = std::make_shared<const std::string>(queueText(*queue->items));
  const size_t previousBytes = sessionID_ ? sessionID_->size() : 0;
  const size_t lineBound = req.queueJSON->size() + 2 * req.owner.size() +
                           6 * (2 * req.sessionID.size() + previousBytes) + stateLineAllowance;
  if (lineBound > static_cast<size_t>(maxPendingBytes)) return base::fail(invalidQueue());
  req.queue = std::move(*queue);
  return req;
}

base::Status Receiver::load(std::string_view raw) {
  // Nothing in the receiver changes before the new session is installed.
  auto checked = checkedLoad(raw);
  if (!checked) return base::fail(checked.error());
  loadRequest& req = *checked;
  auto& queue = req.queue;
  const std::string& newID = req.sessionID;
  const std::string& newOwner = req.owner;
  const double position = req.position;
  const bool autoplay = req.autoplay;

  if (auto s = requireOutput(); !s) return s;

  std::optional<sessionSnapshot> snap;
  if (hasSession()) snap = snapshot();
  const std::optional<std::string> previous = sessionID_;
  const bool takeover = hasSession() && *sessionID_ != newID;

  // The new session.
  const int64_t index = queue.index;
  const double itemDuration = (*queue.items)[static_cast<size_t>(index)].duration;
  const size_t count = queue.items->size();
  sessionID_ = newID;
  owner_ = newOwner;
  mode_ = "stream";
  setQueue(std::move(queue.items), std::move(queue.urls), index, std::move(req.queueJSON));
  duration_ = itemDuration;
  gapless_ = req.gapless;
  repeatMode_ = std::move(req.repeatMode);
  transportStopped_ = false;
  failure_.reset();
  // Another session's record of an early end says nothing about this one.
  if (takeover) lastFailure_.reset();
  loading_ = true;
  stopped_ = false;
  // Controllers see "loading" while the engine opens the stream.
  wake();

  if (auto s = playIndex(index, autoplay, position); !s) {
    if (cutShort(s)) {
      // A stop or a load that comes next decides what becomes of the new
      // session: until then it holds the speaker, stopped.
      transportStopped_ = true;
      loading_ = false;
      if (takeover) announceTakeover(previous, owner_);
      wake();
      return s;
    }
    base::Error err = loadFailed(s.error(), snap, previous, takeover, newID, newOwner);
    loading_ = false;
    return base::fail(std::move(err));
  }
  loading_ = false;
  const std::string name = base::ownerName(owner_);
  log(fmt::format("Playing {} track(s) for {}.", count, name));
  if (takeover) {
    log(fmt::format("{} took over the speaker.", name));
    announceTakeover(previous, owner_);
  }
  return {};
}

void Receiver::announceTakeover(const std::optional<std::string>& previous, const std::string& owner) {
  wireMessage m;
  m.SessionID = previous;
  m.Event = "takenOver";
  m.Owner = owner;
  m.State = state();
  broadcast(std::move(m));
}

base::Error Receiver::loadFailed(const base::Error& err, const std::optional<sessionSnapshot>& snap,
                                 const std::optional<std::string>& previous, bool takeover, const std::string& newID,
                                 const std::string& newOwner) {
  std::string reason;
  const bool outputOpenFailed = err.text() == outputFailureText;
  if (outputOpenFailed) {
    reason = outputOpenSentence;
  } else if (!engine_->OutputAvailable()) {
    reason = engine_->UnavailableReason();
  }

  if (reason.empty() && snap && restore(*snap)) {
    log("A replacement queue could not play; the previous queue continues.");
    wake();
    return cannotPlay();
  }

  if (takeover) {
    // A failed restore may have put the previous identifier back.
    sessionID_ = newID;
    announceTakeover(previous, newOwner);
  }
  stopped_ = true;
  clearSession();
  // No controller may keep showing "loading" for a load that failed.
  wake();
  if (!reason.empty()) {
    if (!outputOpenFailed) engine_->MarkUnavailable(reason);
    return base::protocolError("unavailable", reason);
  }
  return cannotPlay();
}

}  // namespace receiver
