// One connected controller: its bounded outgoing queue and the writer that
// drains it onto the socket, and the framing of its incoming lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace receiver {

// Limits of one connection.
inline constexpr int64_t maxPendingBytes = 4'194'304;
inline constexpr size_t maxWriteChunk = 65'536;
inline constexpr std::chrono::seconds writeDeadline{5};
// An incoming line, its line feed included.
inline constexpr size_t maxLineBytes = 1'048'578;
inline constexpr size_t initialReadBuffer = 65'536;

// The error with which a connection's reads and writes end once this side
// closed it; never reported.
const base::Error& errConnectionClosed();

using payloadPtr = std::shared_ptr<const std::string>;

class client {
 public:
  // `fd` stays owned by the caller, which closes it only after the writer has
  // returned and close() has run.
  explicit client(int fd) noexcept : fd_(fd) {}
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Any thread; never blocks on I/O. True when the line was queued or
  // replaced a progress line waiting at the tail; false when the client is
  // closed or the line does not fit the bound (the client stays open).
  bool enqueue(payloadPtr line, bool progress);
  // The writer task's body; returns once the client is closed, or after
  // calling `onError` with the write error that ended it (errConnectionClosed
  // when this side closed the connection meanwhile).
  void writeLoop(const std::function<void(const base::Error&)>& onError);
  // Any thread, any number of times: marks the client closed, drops its
  // queue and wakes its reader and writer (the first time only) by shutting
  // the socket down. Never closes the descriptor.
  void close() noexcept;
  // The controller ended its input: the writer sends what is queued, each
  // write under the usual deadline, and then returns as if closed. Any
  // thread.
  void endInput() noexcept;
  bool isClosed();
  bool inputEnded();
  int64_t pendingBytes();

 private:
  struct outbound {
    payloadPtr payload;
    bool progress = false;
  };
  // Writes one line in chunks, each with a fresh deadline.
  base::Error writeLine(const std::string& line);

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<outbound> queue_;
  int64_t pending_ = 0;
  bool closed_ = false;
  bool inputEnded_ = false;
};

// Splits a byte stream into lines: a line feed ends a line and a carriage
// return before it is dropped; the last line may lack its line feed. A line
// longer than the limit (line feed included) is an error.
class lineReader {
 public:
  // Reads into the given buffer; gives the bytes read (0 at the end of the
  // stream) or an error.
  using readFn = std::function<base::Result<size_t>(std::byte* into, size_t room)>;

  explicit lineReader(readFn read, size_t limit = maxLineBytes, size_t initial = initialReadBuffer);

  // The next line, valid until the next call; none at the end of the stream.
  base::Result<std::optional<std::string_view>> next();

 private:
  readFn read_;
  size_t limit_;
  std::vector<std::byte> buf_;
  size_t start_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool eof_ = false;
};

}  // namespace receiver
