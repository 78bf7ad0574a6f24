#include "receiver/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/tasks.h"
#include "receiver/receiver.h"

namespace receiver {

namespace {

// "read: connection reset by peer": the system's text in the lower case of
// internal errors.
base::Error sysError(std::string_view op, int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error::New(fmt::format("{}: {}", op, text));
}

}  // namespace

const base::Error& errConnectionClosed() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}

// ---- client ------------------------------------------------------------------

bool client::enqueue(payloadPtr line, bool progress) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const auto size = static_cast<int64_t>(line->size());
  if (progress && !queue_.empty() && queue_.back().progress) {
    // A newer position replaces a stale one still waiting; the queue was not
    // empty, so the writer needs no signal.
    pending_ += size - static_cast<int64_t>(queue_.back().payload->size());
    queue_.back().payload = std::move(line);
    return true;
  }
  if (pending_ + size > maxPendingBytes) return false;
  queue_.push_back(outbound{std::move(line), progress});
  pending_ += size;
  wake_.notify_one();
  return true;
}

void client::writeLoop(const std::function<void(const base::Error&)>& onError) {
  for (;;) {
    payloadPtr line;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closed_ || inputEnded_ || !queue_.empty(); });
      if (closed_ || queue_.empty()) return;
      line = std::move(queue_.front().payload);
      pending_ -= static_cast<int64_t>(line->size());
      queue_.pop_front();
    }
    if (auto err = writeLine(*line)) {
      onError(err);
      return;
    }
  }
}

base::Error client::writeLine(const std::string& line) {
  // The socket carries a 5 s send time-out (set by serve), so each send call
  // runs under a fresh deadline: a call that moves some bytes returns them
  // and the rest goes out under a new one; a call that moves nothing for 5 s
  // fails with EAGAIN.
  size_t done = 0;
  while (done < line.size()) {
    const size_t chunk = std::min(maxWriteChunk, line.size() - done);
    const ssize_t n = ::send(fd_, line.data() + done, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EPIPE;
    if (n < 0 && err == EINTR) continue;
    if (isClosed()) return errConnectionClosed();
    if (err == EAGAIN || err == EWOULDBLOCK) return base::Error::New("write: i/o timeout");
    return sysError("write", err);
  }
  return {};
}

void client::close() noexcept {
  {
    std::lock_guard lock(mu_);
    // shutdown wakes a reader blocked in recv and a writer blocked in send.
    // It runs under the lock: the connection's own thread closes the
    // descriptor only after its close() has taken this lock, so the number
    // cannot have been reused by then.
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
    queue_.clear();
    pending_ = 0;
  }
  wake_.notify_all();
}

void client::endInput() noexcept {
  {
    std::lock_guard lock(mu_);
    inputEnded_ = true;
  }
  wake_.notify_all();
}

bool client::inputEnded() {
  std::lock_guard lock(mu_);
  return inputEnded_;
}

bool client::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int64_t client::pendingBytes() {
  std::lock_guard lock(mu_);
  return pending_;
}

// ---- lineReader --------------------------------------------------------------

lineReader::lineReader(readFn read, size_t limit, size_t initial)
    : read_(std::move(read)), limit_(limit), buf_(std::min(std::max<size_t>(initial, 1), limit)) {}

base::Result<std::optional<std::string_view>> lineReader::next() {
  auto lineAt = [&](size_t from, size_t to) {
    size_t len = to - from;
    const char* p = reinterpret_cast<const char*>(buf_.data()) + from;
    if (len > 0 && p[len - 1] == '\r') --len;
    return std::optional<std::string_view>(std::string_view(p, len));
  };
  for (;;) {
    const size_t from = start_ + scanned_;
    if (from < end_) {
      const void* hit = std::memchr(buf_.data() + from, '\n', end_ - from);
      if (hit != nullptr) {
        const size_t lf = static_cast<size_t>(static_cast<const std::byte*>(hit) - buf_.data());
        auto line = lineAt(start_, lf);
        start_ = lf + 1;
        scanned_ = 0;
        return line;
      }
    }
    scanned_ = end_ - start_;
    // Without a line feed among `limit_` bytes, the line with its line feed
    // would pass the limit.
    if (scanned_ >= limit_) {
      return base::fail(base::Error::New(fmt::format("the line is longer than {} bytes", limit_)));
    }
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      auto line = lineAt(start_, end_);
      start_ = end_;
      scanned_ = 0;
      return line;
    }
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == buf_.size() && start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, limit_));
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) return base::fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

// ---- Receiver: connections and fan-out ---------------------------------------

void Receiver::serve(base::fileDescriptor conn) {
  if (!conn) return;
  auto c = std::make_shared<client>(conn.get());
  {
    std::lock_guard lock(mu_);
    // A 17th controller, or one that arrives during shut-down, is closed at
    // once without any data. Every connection still open counts: also one
    // whose controller hung up and is being written its last replies, and
    // one already dropped whose tasks have not ended yet. Otherwise peers
    // that pipeline requests and hang up could hold any number of
    // connections, each with its queue and two threads.
    if (clientsClosed_ || connections_ >= maxClients) return;
    clients_.insert(c);
    ++connections_;
  }
  // The slot comes back once the connection is closed, on every way out.
  struct heldSlot {
    Receiver& r;
    base::fileDescriptor& conn;
    ~heldSlot() {
      conn.reset();
      std::lock_guard lock(r.mu_);
      --r.connections_;
    }
  } slot{*this, conn};
  timeval tv{};
  tv.tv_sec = writeDeadline.count();
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::thread writer;
  try {
    checkThreadStart();
    writer = std::thread([this, c] {
      base::setThreadName("ctl-write");
      c->writeLoop([this, &c](const base::Error& err) {
        // After its hang-up a controller may well have stopped receiving.
        if (!err.Is(errConnectionClosed()) && !c->inputEnded()) {
          log(fmt::format("Disconnected a controller that stopped receiving: {}", err.text()));
        }
        dropClient(c);
      });
    });
  } catch (const std::system_error&) {
    // Without a writer nothing could reach this controller: only it goes.
    dropClient(c);
    return;
  }
  if (readRequests(c, conn.get())) {
    // A controller that hung up after its last request still gets the
    // replies queued for it: broadcasts stop, the writer sends what is
    // queued and the connection closes after it.
    {
      std::lock_guard lock(mu_);
      if (clients_.erase(c) > 0) finishing_.insert(c);
    }
    c->endInput();
  } else {
    dropClient(c);
  }
  writer.join();
  dropClient(c);
  // `conn` closes here, after its reader and writer have stopped, and only
  // then gives its slot back.
}

bool Receiver::readRequests(const clientPtr& c, int fd) {
  lineReader lines([&](std::byte* into, size_t room) -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::recv(fd, into, room, 0);
      // The end of the stream after this side shut the socket down is no
      // hang-up of the controller: what it sent without a line feed is not
      // a request.
      if (n == 0 && c->isClosed()) return base::fail(errConnectionClosed());
      if (n >= 0) return static_cast<size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (c->isClosed()) return base::fail(errConnectionClosed());
      return base::fail(sysError("read", err));
    }
  });
  for (;;) {
    auto line = lines.next();
    if (!line) {
      if (!line.error().Is(errConnectionClosed())) {
        log(fmt::format("Disconnected a controller: {}", line.error().text()));
      }
      return false;
    }
    // The end of the stream after this side closed the connection is an
    // error above: here the controller ended its input.
    if (!*line) return true;
    auto req = decodeRequest(**line);
    if (!req) {
      log(fmt::format("Disconnected a controller after an invalid frame: {}", req.error().text()));
      return false;
    }
    // Handled one after the other, so replies leave in request order.
    enum class queued { yes, unencodable, refused } outcome = queued::yes;
    Handle(*req, [&](const wireMessage& reply) {
      auto encoded = encodeLine(reply);
      if (!encoded) {
        outcome = queued::unencodable;
      } else if (!c->enqueue(std::make_shared<const std::string>(std::move(*encoded)), false)) {
        outcome = queued::refused;
      }
    });
    if (outcome == queued::unencodable) return false;
    if (outcome == queued::refused) {
      log("Disconnected a controller that fell too far behind.");
      return false;
    }
  }
}

void Receiver::dropClient(const clientPtr& c) {
  {
    std::lock_guard lock(mu_);
    clients_.erase(c);
    finishing_.erase(c);
  }
  c->close();
}

void Receiver::closeClients() {
  std::set<clientPtr> old;
  {
    std::lock_guard lock(mu_);
    clientsClosed_ = true;
    old.swap(clients_);
    old.merge(finishing_);
  }
  for (const auto& c : old) c->close();
}

void Receiver::broadcast(wireMessage m) {
  bool progress = false;
  if (m.State) {
    stateDigest d = digest(*m.State);
    if (m.Event.empty() && lastDigest_ && *lastDigest_ == d) {
      wireMessage p;
      p.SessionID = m.State->SessionID;
      p.Progress = wireProgress{m.State->SessionID, m.State->CurrentIndex, m.State->Position};
      m = std::move(p);
      progress = true;
    }
    lastDigest_ = std::move(d);
  }
  auto line = encodeLine(m);
  if (!line) {
    log(fmt::format("A state message could not be encoded: {}", line.error().text()));
    return;
  }
  // Encoded once; every controller's queue shares the same bytes.
  const payloadPtr payload = std::make_shared<const std::string>(std::move(*line));
  std::vector<clientPtr> refused;
  for (const auto& c : clients_) {
    if (!c->enqueue(payload, progress)) refused.push_back(c);
  }
  for (const auto& c : refused) {
    clients_.erase(c);
    c->close();
  }
}

}  // namespace receiver
