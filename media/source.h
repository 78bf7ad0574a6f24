// The HTTP media source: one stream URL as a seekable, interruptible byte
// source, fetched with range requests into a bounded sliding window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/types.h"

namespace media {

// The time constants and limits of the media client and the source. The
// defaults are the service's values; tests shorten them.
struct httpSettings {
  std::chrono::milliseconds connectTimeout{5000};          // TCP connection, per hop
  std::chrono::milliseconds keepAlive{15000};              // TCP keep-alive period
  std::chrono::milliseconds tlsHandshakeTimeout{8000};     // per hop
  std::chrono::milliseconds responseHeaderTimeout{10000};  // after the request went out, per hop
  std::chrono::milliseconds stallTimeout{10000};           // longest gap between body chunks
  std::chrono::milliseconds firstBackoff{250};             // doubled after each failed attempt
  std::chrono::milliseconds maxBackoff{8000};
  std::chrono::milliseconds giveUpAfter{20000};  // without a stored byte
  int64_t readAhead = 8 * 1024 * 1024;           // unread bytes at which the download pauses
  int64_t trimAbove = 1536 * 1024;               // bytes behind the reader that start a trim
  int64_t keepBehind = 1024 * 1024;              // bytes behind the reader a trim keeps
  size_t readBuffer = 64 * 1024;                 // one body read
  int maxRedirects = 10;
  // Empty: the system's root certificates, or the built-in bundle when the
  // system has none. Tests name a CA of their own here.
  std::string caFile;
};

// Any thread. Opens `url` (http or https only): makes the first request,
// bounded by `ctx`, and gives the source once its response is in. Fails with
// the request's error unchanged (a permanentError for a URL that cannot be
// requested or a status retrying cannot cure, base::errEndOfStream() for a
// 416); the first request is never retried. After open the source lives
// until Close, whatever becomes of `ctx`.
base::Result<base::mediaSourcePtr> openHTTPSource(const base::ContextPtr& ctx, const std::string& url);
base::Result<base::mediaSourcePtr> openHTTPSource(const base::ContextPtr& ctx, const std::string& url,
                                                  const httpSettings& settings);

}  // namespace media
