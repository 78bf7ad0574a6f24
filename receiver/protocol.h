// The control protocol's wire records, the line codec and the member readers.
//
// Controllers send one JSON object per line; every outgoing line is one
// compact JSON object. Values chosen by controllers (ids, owners, queue
// items) travel as raw JSON text and are written back in compact form, so
// nothing a controller sent is reinterpreted on the way back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace receiver {

// The state object every controller sees; members are written in this order.
struct wireState {
  std::optional<std::string> SessionID;
  std::string Status;  // "loading", "stopped", "paused" or "playing"
  double Position = 0;
  double Duration = 0;
  double Volume = 0;
  bool Buffering = false;
  bool Ended = false;
  std::optional<std::string> Error;
  std::string Owner;  // raw JSON; empty writes null
  std::optional<std::string> Mode;
  // The raw JSON array, already compact; shared with the receiver, which
  // builds it once per queue. Null writes [].
  std::shared_ptr<const std::string> Queue;
  int64_t CurrentIndex = 0;
  std::string RepeatMode = "off";
  bool SupportsTransportStop = true;
  bool TransportStopped = false;
  uint64_t queueGeneration = 0;  // not written; stands for the queue in the digest
};

// The short line that replaces a state line when only the position moved.
struct wireProgress {
  std::optional<std::string> SessionID;
  int64_t CurrentIndex = 0;
  double Position = 0;
};

// Every outgoing line. Members are written in this order and omitted as the
// comments say; `version` is always 5.
struct wireMessage {
  std::optional<std::string> ID;         // raw JSON; omitted when absent (broadcasts, events)
  std::optional<std::string> SessionID;  // always written; null when absent
  std::string Event;                     // omitted when empty
  std::optional<double> Position;        // omitted when absent
  std::string Owner;                     // raw JSON; omitted when empty
  bool Capabilities = false;             // the fixed capabilities object, in successful replies
  std::optional<wireState> State;
  std::optional<wireProgress> Progress;
  std::string Failure;  // omitted when empty
  std::string Error;    // omitted when empty
};

// The comparison key of a state: everything but the position, with the queue
// standing only as its generation.
struct stateDigest {
  std::string sessionID;
  std::string status;
  std::string errorText;
  std::string owner;
  std::string mode;
  std::string repeatMode;
  bool hasSession = false;
  bool hasError = false;
  bool buffering = false;
  bool ended = false;
  bool stopped = false;
  double duration = 0;
  double volume = 0;
  uint64_t queueGeneration = 0;
  int64_t currentIndex = 0;

  bool operator==(const stateDigest&) const = default;
};

stateDigest digest(const wireState& s);

// A request's members by exact name, each as its raw JSON text.
using request = std::map<std::string, std::string, std::less<>>;

// The bytes of one outgoing line, line feed included. Fails, producing
// nothing, when a number is not finite or a raw member is not valid JSON.
base::Result<std::string> encodeLine(const wireMessage& m);

// One incoming line (without its line feed) as a request. Fails for anything
// but exactly one JSON object surrounded by white space; a null gives
// "request is not an object".
base::Result<request> decodeRequest(std::string_view line);

// The raw value of a member; empty when absent.
std::string_view member(const request& r, std::string_view name) noexcept;

// Member readers over a member's raw value (empty when the member is absent).
// True for an absent value and for the literal null.
bool jsonIsNull(std::string_view raw) noexcept;
// A JSON string's decoded text.
base::Result<std::string> jsonString(std::string_view raw);
// A JSON number that is finite as a 64-bit float.
base::Result<double> jsonNumber(std::string_view raw);
// An integer literal (no fraction, no exponent) in the signed 64-bit range.
base::Result<int64_t> jsonInt(std::string_view raw);

// The text before the first ":" in lower case; empty without a ":".
std::string urlScheme(std::string_view url);

}  // namespace receiver
