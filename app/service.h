// The service's control port, its accept loop and the tasks the accept loop
// starts. `run` (modes.h) puts the service together on top of these.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace app {

// Takes one accepted connection and keeps it until it ends; runs on the
// connection's own task and may block for as long as the controller stays.
using connectionHandler = std::function<void(base::fileDescriptor)>;

// Opens a TCP listener on every IPv4 address at `port` (0: the system picks
// one). The address is reusable at once after a previous listener closed.
// Fails with the platform's error text, and for a port outside 0..65535.
base::Result<base::fileDescriptor> listenTCP(int64_t port);
// The port a listener is bound to.
base::Result<int> boundPort(const base::fileDescriptor& listener);

// The per-connection tasks: each is a thread of its own that its owner
// joins. Finished ones are joined when the next one starts, so a service
// that runs for months keeps no dead threads.
class connectionTasks {
 public:
  connectionTasks() = default;
  connectionTasks(const connectionTasks&) = delete;
  connectionTasks& operator=(const connectionTasks&) = delete;
  // Joins what is left; call wait() first so that this does not block.
  ~connectionTasks();

  // The accept loop's thread; starts `task` on a thread of its own.
  void start(std::function<void()> task);
  // Any thread but a task's own; blocks until every task has ended.
  void wait();

 private:
  struct entry {
    uint64_t id;
    std::jthread thread;
  };
  std::list<entry> takeFinished();

  std::mutex mu_;
  std::list<entry> running_;
  std::vector<uint64_t> finished_;
  uint64_t nextID_ = 0;
};

// The accept loop: gives every connection TCP keep-alive (idle 15 s, probes
// every 5 s, 3 probes) and hands it to `handle` on a task of its own. A
// failed accept is retried after 200 ms. Returns once `ctx` has ended or the
// listener was shut down (`shutdown()` wakes a blocked accept); a connection
// accepted after `ctx` ended is closed at once. Blocks; one thread.
void serve(const base::ContextPtr& ctx, const base::fileDescriptor& listener, const connectionHandler& handle,
           connectionTasks& connections);

}  // namespace app
