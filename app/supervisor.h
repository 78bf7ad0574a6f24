// The audio supervisor: keeps the engine's output alive for the life of the
// service, restarting it after a failure or a USB card's departure, and
// gives up when it keeps failing soon after every start.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/types.h"

namespace app {

// The reason the controllers see after an engine failure.
inline constexpr const char* engineFailureReason = "The speaker's audio engine stopped. Start playback again.";

// "the audio output keeps failing": the supervisor gave up.
const base::Error& errOutputKeepsFailing();

// The supervisor's time constants; tests shorten them.
struct supervisorTimings {
  // A failure within this time of the engine's start continues a series.
  base::duration quickFailure = std::chrono::seconds(30);
  // Failures of one series that end the service.
  int failuresToGiveUp = 5;
  // With this many closes of earlier outputs still hanging, the next
  // failure ends the service: each restart onto a device that wedges again
  // would leave more threads and descriptors behind, without bound, however
  // long each output played.
  size_t closesLeftBehindToGiveUp = 4;
  // How long an engine exit with a USB card still present waits for the
  // watcher to see the card go.
  base::duration usbGrace = std::chrono::seconds(2);
  // The pause before a restart after an engine failure.
  base::duration restartPause = std::chrono::milliseconds(500);
};

// Tells the receiver that the output is lost, with the reason to show; the
// supervisor calls it without any lock of its own, after the engine closed.
using outputLostCallback = std::function<void(const std::string& reason)>;
// Returns when the USB card `device` is gone or `ctx` ended; runs on a task
// of its own.
using usbWatcher = std::function<void(const base::ContextPtr& ctx, const std::string& device)>;

// Runs on the supervisor's own task until the service ends: starts the
// engine and waits for its failure, a USB disconnection or the end of `ctx`,
// then takes the engine down, tells the receiver and starts it again. Always
// gives an error: the engine's Start error, errOutputKeepsFailing(), or the
// error `ctx` ended with. Blocks; calls the engine without holding a lock.
base::Error superviseAudio(const base::ContextPtr& ctx, base::supervisedAudio& engine,
                           const outputLostCallback& outputLost, const usbWatcher& watchUSB,
                           const supervisorTimings& timings = {});

}  // namespace app
