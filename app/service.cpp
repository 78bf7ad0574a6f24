#include "app/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/audio_device.h"
#include "app/modes.h"
#include "app/supervisor.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/version.h"
#include "discovery/discovery.h"
#include "media/media.h"
#include "media/source.h"
#include "output/audio_device.h"
#include "output/output.h"
#include "output/output_other.h"
#include "player/player.h"
#include "receiver/receiver.h"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr auto acceptRetryPause = 200ms;
constexpr int keepAliveIdleSeconds = 15;
constexpr int keepAliveIntervalSeconds = 5;
constexpr int keepAliveProbes = 3;
// Keep-alive probes only an idle connection: while data waits for its
// acknowledgement, only retransmissions run, for many minutes. Bounding how
// long sent data may stay unacknowledged by keep-alive's own figure drops a
// vanished controller in the same time whether the speaker is sending to it
// or not. With this bound set, keep-alive ends an idle connection once the
// bound has passed since the peer was last heard, as its probe count would.
constexpr unsigned keepAliveGiveUpMs = (keepAliveIdleSeconds + keepAliveIntervalSeconds * keepAliveProbes) * 1000;

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

void setKeepAlive(int fd) {
  // Keep-alive finds controllers that vanished without a word (a phone that
  // left the network), so their slots do not stay taken. Failures only cost
  // that and are ignored.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds, sizeof keepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &keepAliveGiveUpMs, sizeof keepAliveGiveUpMs);
}

// Takes the interrupt and terminate signals on a thread of its own and
// cancels a context on the first one; later ones are taken and ignored, so
// that a second Ctrl-C cannot cut the orderly shut-down short.
//
// The signals are blocked before any other thread exists (threads inherit
// the mask) and stay blocked after the catcher ends: between the end of the
// service and the end of the process a signal then changes nothing, instead
// of killing the process with another status.
class signalCatcher {
 public:
  static base::Result<std::unique_ptr<signalCatcher>> start() {
    auto c = std::unique_ptr<signalCatcher>(new signalCatcher());
    sigemptyset(&c->set_);
    sigaddset(&c->set_, SIGINT);
    sigaddset(&c->set_, SIGTERM);
    if (int err = pthread_sigmask(SIG_BLOCK, &c->set_, nullptr); err != 0) {
      return base::fail("blocking the signals: " + errnoText(err));
    }
    c->signals_.reset(::signalfd(-1, &c->set_, SFD_CLOEXEC));
    if (!c->signals_) return base::fail("signalfd: " + errnoText(errno));
    c->wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!c->wake_) return base::fail("eventfd: " + errnoText(errno));
    c->thread_ = std::jthread([raw = c.get()] {
      base::setThreadName("signals");
      raw->loop();
    });
    return c;
  }

  signalCatcher(const signalCatcher&) = delete;
  signalCatcher& operator=(const signalCatcher&) = delete;

  ~signalCatcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

  // Cancelled by the first signal.
  const base::ContextPtr& context() const noexcept { return ctx_; }

 private:
  signalCatcher() : ctx_(base::Context::withCancel(base::Context::background())) {}

  void loop() {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) == sizeof info) ctx_->cancel();
      }
    }
  }

  sigset_t set_{};
  base::fileDescriptor signals_;
  base::fileDescriptor wake_;
  base::ContextPtr ctx_;
  std::jthread thread_;
};

}  // namespace

base::Result<base::fileDescriptor> listenTCP(int64_t port) {
  // Checked here: the socket address holds 16 bits and would silently wrap.
  if (port < 0 || port > 65535) return base::fail(fmt::format("listen tcp: address 0.0.0.0:{}: invalid port", port));
  std::string where = fmt::format("listen tcp 0.0.0.0:{}", port);
  base::fileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(fmt::format("{}: socket: {}", where, errnoText(errno)));
  // A restart right after a shut-down must not wait for the old
  // connections' TIME_WAIT to pass.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return base::fail(fmt::format("{}: setsockopt: {}", where, errnoText(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(fmt::format("{}: bind: {}", where, errnoText(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::fail(fmt::format("{}: listen: {}", where, errnoText(errno)));
  return fd;
}

base::Result<int> boundPort(const base::fileDescriptor& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::fail("getsockname: " + errnoText(errno));
  }
  return ntohs(addr.sin_port);
}

void serve(const base::ContextPtr& ctx, const base::fileDescriptor& listener, const connectionHandler& handle,
           base::taskGroup& connections) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A listener that was shut down answers EINVAL; one that is not a
      // listener any more, EBADF or ENOTSOCK.
      if (ctx->done() || err == EINVAL || err == EBADF || err == ENOTSOCK) return;
      if (err == EINTR) continue;
      // Out of descriptors or memory, or the peer gave up before the accept:
      // try again shortly, without a message.
      std::this_thread::sleep_for(acceptRetryPause);
      continue;
    }
    base::fileDescriptor conn(fd);
    // Arrived while the service is closing: nobody would close it later.
    if (ctx->done()) continue;
    setKeepAlive(conn.get());
    // Every line is one whole message written in one call: nothing is gained
    // by coalescing, and a reply followed at once by a broadcast would
    // otherwise wait for the controller's delayed acknowledgement.
    int on = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto owned = std::make_shared<base::fileDescriptor>(std::move(conn));
    try {
      connections.start([handle, owned] {
        base::setThreadName("ctl-read");
        handle(std::move(*owned));
      });
    } catch (const std::system_error&) {
      // No thread to be had (a flood on a small board): the connection is
      // dropped with its descriptor, and accepting pauses as after a failure.
      std::this_thread::sleep_for(acceptRetryPause);
    }
  }
}

base::Status awaitServiceEnd(const base::ContextPtr& signalCtx, const base::ContextPtr& serviceCtx,
                             base::Mailbox<supervisorEnd>& supervisorResult) {
  // A value already waiting is taken even when the signal came meanwhile:
  // the value says itself whether the signal came before it.
  std::optional<supervisorEnd> end = supervisorResult.take(signalCtx->token());
  serviceCtx->cancel();
  if (end && !end->afterSignal) return base::fail(end->err);
  if (!end) supervisorResult.take();
  return {};
}

base::Status run(const options& opts) {
  // The memory budget. main has set the allocator up so that large buffers
  // go back to the system when freed; near the limit the service gives back
  // what is free before it allocates another large buffer. The limit is soft
  // on purpose: an address-space limit would make allocations fail (and the
  // service crash) instead of returning memory.
  base::setSoftMemoryLimit(base::serviceMemoryLimit);

  // Before any thread exists, so that every thread inherits the blocked
  // signals and only the catcher's thread takes them.
  auto signals = signalCatcher::start();
  if (!signals) return base::fail(signals.error());
  const base::ContextPtr signalCtx = (*signals)->context();

  // The engine over the configured device with the saved volume, playing
  // HTTP sources through FFmpeg into the outputs the device string names.
  const double volume = loadVolume(opts.stateFile);
  player::factories parts;
  parts.openSource = [](const base::ContextPtr& ctx, const std::string& url) {
    return media::openHTTPSource(ctx, url);
  };
  parts.openDecoder = [](base::mediaSourcePtr source) { return media::openFFmpeg(std::move(source)); };
  parts.newOutput = [](const std::string& device) { return output::openOutput(device); };
  parts.newMixer = [](const std::string& device) { return output::openHardwareVolume(device); };
  // "auto-usb" waits for, checks and explains the USB card through these.
  parts.usbProbe = [](const std::string& soundPath) { return output::usbAudioDevice(soundPath); };
  parts.usbMessage = [](const std::string& usbPath) { return output::usbAudioUnavailableMessage(usbPath); };
  parts.usbWait = [](const base::ContextPtr& ctx, std::function<std::string()> probe,
                     std::function<std::string()> explain, base::duration interval,
                     std::function<void(const std::string&)> report) {
    return output::waitForUSBAudioDevice(ctx, probe, explain, interval, report);
  };
  const std::shared_ptr<player::Player> engine = player::newPlayer(opts.audioDevice, volume, std::move(parts));
  std::function<void()> closeEngine = [engine] { engine->Close(); };

  // The receiver over the engine and the state file. The engine's callbacks
  // are bound before any task exists; they hold the receiver weakly, as the
  // receiver holds the engine.
  const std::shared_ptr<receiver::Receiver> rx = receiver::Receiver::newReceiver(engine, opts.stateFile);
  std::weak_ptr<receiver::Receiver> weakRx = rx;
  engine->bindCallbacks(
      [weakRx] {
        if (auto r = weakRx.lock()) r->changed();
      },
      [weakRx](const base::queuedStream& s) {
        if (auto r = weakRx.lock()) r->transitioned(s);
      },
      [weakRx](double position) {
        if (auto r = weakRx.lock()) r->seekLanded(position);
      });
  rx->setVolumeStore(saveVolume);
  connectionHandler handleConnection = [rx](base::fileDescriptor conn) { rx->serve(std::move(conn)); };
  std::function<void()> closeClients = [rx] { rx->closeClients(); };
  std::function<void(const base::ContextPtr&)> runBroadcasts = [rx](const base::ContextPtr& ctx) {
    rx->runBroadcasts(ctx);
  };

  // The audio supervisor: starts the engine, which marks its output ready
  // (the device itself opens at the first load), restarts it when its output
  // fails or its USB card goes, and tells the receiver why playback stopped.
  outputLostCallback outputLost = [weakRx](const std::string& reason) {
    if (auto r = weakRx.lock()) r->outputLost(reason);
  };
  usbWatcher watchUSB = [](const base::ContextPtr& ctx, const std::string& device) {
    output::waitForUSBAudioDisconnect(
        ctx, device, [] { return output::usbAudioDevice(output::soundCardPath); }, output::usbPollInterval);
  };
  std::function<base::Error(const base::ContextPtr&)> supervise = [engine, outputLost,
                                                                   watchUSB](const base::ContextPtr& ctx) {
    return superviseAudio(ctx, *engine, outputLost, watchUSB);
  };

  auto listener = listenTCP(opts.port);
  if (!listener) return base::fail(listener.error());
  auto port = boundPort(*listener);
  if (!port) return base::fail(port.error());

  base::logf("Sondrelle {} (protocol {}) '{}' listening on {}", base::programVersion(), base::protocolVersion,
             opts.name, *port);

  const base::ContextPtr serviceCtx = base::Context::withCancel(signalCtx);
  base::taskGroup connections;

  const std::string deviceID = deviceIdentifier(speakerIdentity("/etc/machine-id", opts.stateFile));
  // The discovery publisher for the name, the model, the bound port and the
  // device identifier; its maintenance says goodbye when the context ends.
  const std::unique_ptr<discovery::servicePublisher> publisher =
      discovery::newServicePublisher(opts.name, opts.model, *port, deviceID);
  std::function<void(const base::ContextPtr&)> maintainDiscovery = [&publisher](const base::ContextPtr& ctx) {
    publisher->maintain(ctx);
  };

  // The task group: broadcaster, discovery maintenance, accept loop.
  std::vector<std::jthread> tasks;
  if (runBroadcasts) {
    tasks.emplace_back([&] {
      base::setThreadName("broadcast");
      runBroadcasts(serviceCtx);
    });
  }
  if (maintainDiscovery) {
    tasks.emplace_back([&] {
      base::setThreadName("mdns-maint");
      maintainDiscovery(serviceCtx);
    });
  }
  tasks.emplace_back([&] {
    base::setThreadName("accept");
    serve(serviceCtx, *listener, handleConnection, connections);
  });

  // The supervisor's one value goes into a queue of capacity 1, so it never
  // blocks on it. It notes whether the signal had come by then: after a
  // signal the supervisor reports the cancellation as its error.
  base::Mailbox<supervisorEnd> supervisorResult;
  std::jthread supervisor;
  try {
    supervisor = std::jthread([&] {
      base::setThreadName("supervisor");
      base::Error err = supervise(serviceCtx);
      supervisorResult.tryPut({std::move(err), signalCtx->done()});
    });
  } catch (const std::system_error& e) {
    // Without a supervisor nothing would ever play: the service ends.
    supervisorResult.tryPut({base::Error::New(std::string("starting the audio supervisor: ") + e.what()), false});
  }
  base::Status result = awaitServiceEnd(signalCtx, serviceCtx, supervisorResult);
  if (supervisor.joinable()) supervisor.join();

  // Wakes the accept loop; the descriptor stays open until it has returned.
  listener->shutdown();
  closeClients();
  for (auto& t : tasks) t.join();
  listener->reset();
  closeEngine();
  // After the close, which ends any load that an advance task waits for.
  rx->joinTasks();
  connections.joinAll();
  serviceCtx->cancel();
  return result;
}

}  // namespace app
