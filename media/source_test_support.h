// Helpers of the media source tests: temporary directories, child processes
// (nginx, tinyproxy, openssl) and a small scripted HTTP server that breaks
// streams on purpose. Everything listens on loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/sync.h"
#include "base/temp_dir.h"

namespace media::testsupport {

using base::tempDir;

void writeFile(const std::string& path, std::span<const std::byte> data);
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// Deterministic bytes that differ at every offset that matters to a test.
std::vector<std::byte> patternBytes(size_t n, uint32_t seed = 1);

// A loopback TCP port that was free a moment ago.
int freePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds longest);

// While it lives, no thread can be started in this process: a soft limit of
// no processes, with the real and effective user "nobody" when the tests run
// as root (whom the limit does not bind); the saved user stays, so the owner
// goes back. refused() tells whether a thread start really fails.
class threadStartsRefused {
 public:
  threadStartsRefused();
  ~threadStartsRefused();
  threadStartsRefused(const threadStartsRefused&) = delete;
  threadStartsRefused& operator=(const threadStartsRefused&) = delete;
  bool refused() const { return refused_; }

 private:
  bool droppedUser_ = false;
  bool limited_ = false;
  bool refused_ = false;
  unsigned long long oldSoft_ = 0;
};

// A child process, terminated and reaped when the owner goes.
class childProcess {
 public:
  explicit childProcess(const std::vector<std::string>& argv, const std::string& logFile = "");
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Runs a command to completion; true when it exited with status 0.
bool runCommand(const std::vector<std::string>& argv, const std::string& logFile);

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// openssl: ca.crt, server.crt and server.key in `dir`.
bool makeTestCertificates(const std::string& dir);

// One request as the scripted server saw it.
struct seenRequest {
  base::clock::time_point at;
  std::string target;
  std::string range;                           // the Range header, empty when absent
  std::map<std::string, std::string> headers;  // names in lower case
  int64_t offset() const;                      // from "bytes=N-", else 0
};

// One connection of the scripted server.
class connection {
 public:
  connection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  bool send(std::string_view text);
  bool send(std::span<const std::byte> data);
  // Sleeps unless the server stops; false when it stopped.
  bool sleep(std::chrono::milliseconds d) { return base::sleepFor(d, stop_); }
  // Holds the connection open until the server stops.
  void hold() { base::sleepFor(std::chrono::hours(1), stop_); }

 private:
  int fd_;
  std::stop_token stop_;
};

// An HTTP/1.1 server on 127.0.0.1 that hands each request to a script.
// The script gets the request and its index (0 for the first request).
class scriptedServer {
 public:
  using script = std::function<void(connection&, const seenRequest&, int index)>;
  // silent: accept connections but never read them (a server that hangs
  // before the TLS handshake or the request).
  explicit scriptedServer(script s, bool silent = false);
  ~scriptedServer();
  scriptedServer(const scriptedServer&) = delete;
  scriptedServer& operator=(const scriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& target, const std::string& scheme = "http") const;
  std::vector<seenRequest> requests();

 private:
  void acceptLoop();
  void serve(int fd);

  script script_;
  bool silent_;
  base::fileDescriptor listener_;
  int port_ = 0;
  std::stop_source stop_;
  std::mutex mu_;
  std::vector<seenRequest> seen_;
  std::vector<int> open_;  // connection descriptors, to wake at stop
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// Response heads for scripts.
std::string responseHead(int status, const std::vector<std::string>& headers);

}  // namespace media::testsupport
