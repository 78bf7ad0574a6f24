#include "app/supervisor.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/tasks.h"

namespace app {

namespace {

constexpr const char* usbDevice = "auto-usb";

enum class outcome { engineFailure, usbDisconnection };

}  // namespace

const base::Error& errOutputKeepsFailing() {
  static const base::Error e = base::Error::New("the audio output keeps failing");
  return e;
}

base::Error superviseAudio(const base::ContextPtr& ctx, base::supervisedAudio& engine,
                           const outputLostCallback& outputLost, const usbWatcher& watchUSB,
                           const supervisorTimings& timings) {
  int failures = 0;
  for (;;) {
    if (auto st = engine.Start(ctx); !st) return st.error();
    const auto started = base::clock::now();
    const bool usbPass = engine.AudioDevice() == usbDevice;

    // The watcher lives for this pass only; it reports the card's departure
    // only while the pass still waits, so a late return does nothing.
    const base::ContextPtr watchCtx = base::Context::withCancel(ctx);
    const auto disconnected = std::make_shared<base::Event>();
    std::jthread watcher;
    if (usbPass && watchUSB) {
      try {
        watcher = std::jthread([watchUSB, watchCtx, disconnected, device = engine.ActiveDevice()] {
          base::setThreadName("usb-watch");
          watchUSB(watchCtx, device);
          if (!watchCtx->done()) disconnected->fire();
        });
      } catch (const std::system_error&) {
        // No thread to be had: this pass goes without a watcher, and a
        // card that leaves is still seen when the engine's output fails
        // (the engine then reports itself unavailable).
      }
    }
    const std::shared_ptr<base::Event> exited = engine.Exited();
    const std::stop_token exitedToken = exited ? exited->token() : std::stop_token();

    bool usbGone = false;
    int first = base::waitAny({ctx->token(), disconnected->token(), exitedToken});
    if (first == 0) {
      watchCtx->cancel();
      return ctx->err();
    }
    if (first == 1) {
      usbGone = true;
    } else if (usbPass && engine.OutputAvailable()) {
      // The card in use is still there: its departure may just not have
      // been seen yet, and a pulled card often fails the output first.
      int grace = base::waitAny({ctx->token(), disconnected->token()}, timings.usbGrace);
      if (grace == 0) {
        watchCtx->cancel();
        return ctx->err();
      }
      usbGone = grace == 1;
    }
    watchCtx->cancel();
    if (watcher.joinable()) watcher.join();

    if (!usbGone && usbPass && !engine.OutputAvailable()) usbGone = true;
    const outcome what = usbGone ? outcome::usbDisconnection : outcome::engineFailure;

    if (what == outcome::engineFailure) {
      failures = base::clock::now() - started < timings.quickFailure ? failures + 1 : 1;
      // The shut-down closes the engine; the receiver is not told.
      if (failures >= timings.failuresToGiveUp || engine.ClosesLeftBehind() >= timings.closesLeftBehindToGiveUp) {
        return errOutputKeepsFailing();
      }
      base::logLine("The audio output failed. Restarting it.");
      // Marked before it is closed, so that requests arriving meanwhile see
      // the reason; the receiver learns of it once the engine is closed.
      engine.MarkUnavailable(engineFailureReason);
      engine.Close();
      if (outputLost) outputLost(engineFailureReason);
      if (!base::sleepFor(timings.restartPause, ctx->token())) return ctx->err();
      continue;
    }

    const std::string reason = engine.UnavailableReason();
    base::logf("USB audio output disconnected. {}", reason);
    engine.MarkUnavailable(reason);
    engine.Close();
    if (outputLost) outputLost(reason);
  }
}

}  // namespace app
