// The service's control port, its accept loop and the tasks the accept loop
// starts. `run` (modes.h) puts the service together on top of these.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"
#include "base/tasks.h"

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

// The accept loop: gives every connection TCP keep-alive (idle 15 s, probes
// every 5 s, 3 probes), lets sent data stay unacknowledged for no longer
// than those 30 s, and hands it to `handle` on a task of its own. A
// failed accept is retried after 200 ms. Returns once `ctx` has ended or the
// listener was shut down (`shutdown()` wakes a blocked accept); a connection
// accepted after `ctx` ended is closed at once. Blocks; one thread.
void serve(const base::ContextPtr& ctx, const base::fileDescriptor& listener, const connectionHandler& handle,
           base::taskGroup& connections);

// What the audio supervisor's task hands to the service when it ends: its
// error, and whether the signal had already come by then.
struct supervisorEnd {
  base::Error err;
  bool afterSignal = false;
};

// The service's wait for its end: whichever came first of the signal
// (`signalCtx` cancelled) and the supervisor's end decides. Cancels
// `serviceCtx` either way. After the signal it waits for the supervisor's
// value and discards it and gives no error; otherwise it gives the
// supervisor's error. Blocks.
base::Status awaitServiceEnd(const base::ContextPtr& signalCtx, const base::ContextPtr& serviceCtx,
                             base::Mailbox<supervisorEnd>& supervisorResult);

}  // namespace app
