// One HTTP GET over libcurl, driven on the calling thread: started until the
// final response's headers are in, then its body handed out chunk by chunk.
//
// libcurl offers one connect limit for the whole connection set-up and none
// for the response headers or a stalled body, so the limits the media client
// needs are kept here, by phase: the TCP connection, the TLS handshake, the
// response headers after the request went out (each per redirect hop), and
// the gap between two body chunks (not counting the time the consumer holds
// a chunk).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace media {

struct exchangeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds keepAlive{15000};
  std::chrono::milliseconds tlsHandshake{8000};
  std::chrono::milliseconds responseHeaders{10000};
  std::chrono::milliseconds bodyStall{10000};
  size_t chunkSize = 64 * 1024;
  int maxRedirects = 10;
  // Empty: the system's roots, or the built-in bundle when the system has none.
  std::string caFile;
};

// "unexpected EOF": a body that ended before the bytes it promised.
const base::Error& errUnexpectedEOF();

// Checks a stream URL before any request: only http and https, no control
// characters, no space before the path. Gives the URL as sent (spaces and
// bytes above 0x7f in the path and query percent-encoded) or a permanent
// error.
base::Result<std::string> checkStreamURL(const std::string& url);

// Whether the system's root store can be loaded from `file` or `dir` (the
// locations libcurl would use); decides whether the built-in bundle serves.
bool systemRootsAvailable(const char* file, const char* dir) noexcept;

class httpExchange {
 public:
  // Called with each body chunk; gives false to stop the transfer.
  using sink = std::function<bool(std::span<const std::byte>)>;

  // Any thread. Sends GET `url` (with "Range: bytes=offset-" when offset > 0)
  // and blocks until the final response's headers arrived, a transport error
  // or time limit ended it, or `ctx` ended (its error is returned). The
  // exchange belongs to one thread at a time from then on.
  static base::Result<std::unique_ptr<httpExchange>> start(const base::ContextPtr& ctx, const std::string& url,
                                                           int64_t offset, const exchangeLimits& limits);

  httpExchange(const httpExchange&) = delete;
  httpExchange& operator=(const httpExchange&) = delete;
  // Closes the body and the connection.
  ~httpExchange();

  long status() const noexcept { return status_; }
  // The body length the response announces, -1 when unknown.
  int64_t contentLength() const noexcept;
  // A header of the final response.
  std::optional<std::string> header(const char* name) const;

  // Blocks delivering body chunks (at most chunkSize each) to `consume` until
  // the body ends: errEndOfStream() when it ended cleanly, errUnexpectedEOF()
  // when it fell short of its announced length, the stall or transport error,
  // the context's error, or any error once `consume` gave false. Called once.
  base::Error readBody(const sink& consume);

  struct state;

 private:
  httpExchange();
  base::Error drive(bool untilHeaders);

  std::unique_ptr<state> s_;
  long status_ = 0;
};

}  // namespace media
