/*
 * Turns outgoing wire messages into single compact JSON lines, with members in a fixed order, and
 * turns an incoming line into a map from member name to raw JSON text. encodeLine writes the
 * envelope, then the optional state and progress objects, then failure and error. Any raw value
 * that fails validation makes the whole line fail, so nothing partial goes out. The member readers
 * forward to base::json, and urlScheme gives the lower-case text before the first colon.
 */
#include "receiver/protocol.h"

#include <cctype>

#include "base/json.h"
#include "base/version.h"

namespace receiver {

namespace json = base::json;

namespace {

// The messages' own texts carry the standard escapes only; the queue's item
// objects are the one place with markup escapes.
void writeText(json::writer& w, std::string_view text) {
  w.string(text);
}

void writeOptionalText(json::writer& w, const std::optional<std::string>& text) {
  if (text) {
    writeText(w, *text);
  } else {
    w.null();
  }
}

// A controller's raw value in compact form; it was validated when it was read,
// but a value that is not JSON must never reach the wire.
base::Result<std::string> compactRaw(std::string_view raw) {
  // Validating first means a raw value that is not JSON fails the line instead of being copied
  // into it unchecked.
  if (auto ok = json::validate(raw); !ok) return base::fail(ok.error());
  return json::compact(raw, false);
}

void writeState(json::writer& w, const wireState& s) {
  w.beginObject();
  w.key("sessionID");
  writeOptionalText(w, s.SessionID);
  w.key("status");
  writeText(w, s.Status);
  w.key("position").number(s.Position);
  w.key("duration").number(s.Duration);
  w.key("volume").number(s.Volume);
  w.key("buffering").boolean(s.Buffering);
  w.key("ended").boolean(s.Ended);
  w.key("error");
  writeOptionalText(w, s.Error);
  // Already compacted by encodeLine; empty writes null.
  w.key("owner").raw(s.Owner);
  w.key("mode");
  writeOptionalText(w, s.Mode);
  // Both a missing and an empty queue string write [], so the state always carries an array.
  w.key("queue").raw(s.Queue && !s.Queue->empty() ? std::string_view(*s.Queue) : std::string_view("[]"));
  w.key("currentIndex").integer(s.CurrentIndex);
  w.key("repeatMode");
  writeText(w, s.RepeatMode);
  w.key("supportsTransportStop").boolean(s.SupportsTransportStop);
  w.key("transportStopped").boolean(s.TransportStopped);
  w.endObject();
}

}  // namespace

// Absent session and error values become empty strings, with separate has-flags, so that null and
// an empty string still compare unequal. Position is left out entirely.
stateDigest digest(const wireState& s) {
  stateDigest d;
  d.sessionID = s.SessionID.value_or("");
  d.status = s.Status;
  d.errorText = s.Error.value_or("");
  d.owner = s.Owner;
  d.mode = s.Mode.value_or("");
  d.repeatMode = s.RepeatMode;
  d.hasSession = s.SessionID.has_value();
  d.hasError = s.Error.has_value();
  d.buffering = s.Buffering;
  d.ended = s.Ended;
  d.stopped = s.TransportStopped;
  d.duration = s.Duration;
  d.volume = s.Volume;
  d.queueGeneration = s.queueGeneration;
  d.currentIndex = s.CurrentIndex;
  return d;
}

base::Result<std::string> encodeLine(const wireMessage& m) {
  json::writer w(false);
  w.beginObject();
  w.key("version").integer(base::protocolVersion);
  if (m.ID) {
    auto id = compactRaw(*m.ID);
    if (!id) return base::fail(id.error());
    w.key("id").raw(*id);
  }
  w.key("sessionID");
  writeOptionalText(w, m.SessionID);
  if (!m.Event.empty()) {
    w.key("event");
    writeText(w, m.Event);
  }
  if (m.Position) w.key("position").number(*m.Position);
  if (!m.Owner.empty()) {
    auto owner = compactRaw(m.Owner);
    if (!owner) return base::fail(owner.error());
    w.key("owner").raw(*owner);
  }
  // The capabilities object is fixed: an empty independentServerIDs array and gaplessPlayback
  // true.
  if (m.Capabilities) {
    w.key("capabilities").beginObject();
    w.key("independentServerIDs").beginArray().endArray();
    w.key("gaplessPlayback").boolean(true);
    w.endObject();
  }
  if (m.State) {
    // A non-empty state owner is compacted into a copy of the state, so the caller's wireState is
    // left as it is.
    if (m.State->Owner.empty()) {
      w.key("state");
      writeState(w, *m.State);
    } else {
      auto owner = compactRaw(m.State->Owner);
      if (!owner) return base::fail(owner.error());
      wireState s = *m.State;
      s.Owner = std::move(*owner);
      w.key("state");
      writeState(w, s);
    }
  }
  if (m.Progress) {
    w.key("progress").beginObject();
    w.key("sessionID");
    writeOptionalText(w, m.Progress->SessionID);
    w.key("currentIndex").integer(m.Progress->CurrentIndex);
    w.key("position").number(m.Progress->Position);
    w.endObject();
  }
  if (!m.Failure.empty()) {
    w.key("failure");
    writeText(w, m.Failure);
  }
  if (!m.Error.empty()) {
    w.key("error");
    writeText(w, m.Error);
  }
  w.endObject();
  auto out = w.finish();
  if (!out) return base::fail(out.error());
  // The line feed is added only after finish succeeds, so a failed encoding yields no bytes at
  // all.
  out->push_back('\n');
  return out;
}

base::Result<request> decodeRequest(std::string_view line) {
  // Checked before objectMembers so that a null request always gets this exact error text.
  if (json::trim(line) == "null") return base::fail(base::Error::New("request is not an object"));
  auto members = json::objectMembers(line);
  if (!members) return base::fail(members.error());
  request r;
  // A repeated member name: the last one counts.
  for (auto& m : *members) r.insert_or_assign(std::move(m.name), std::string(json::trim(m.raw)));
  return r;
}

std::string_view member(const request& r, std::string_view name) noexcept {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  auto it = r.find(name);
  return it == r.end() ? std::string_view() : std::string_view(it->second);
}

bool jsonIsNull(std::string_view raw) noexcept {
  return json::isNull(raw);
}
base::Result<std::string> jsonString(std::string_view raw) {
  return json::toString(raw);
}
base::Result<double> jsonNumber(std::string_view raw) {
  return json::toNumber(raw);
}
base::Result<int64_t> jsonInt(std::string_view raw) {
  return json::toInt(raw);
}

std::string urlScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) {
    // Only ASCII capitals are lowered, byte by byte, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace receiver
