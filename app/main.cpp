// The process entry: parse the command line, run the first mode that applies
// and turn its outcome into the exit status.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/modes.h"
#include "app/options.h"
#include "app/status.h"
#include "base/memory.h"
#include "base/version.h"
#include "firstboot/firstboot.h"

namespace {

std::pair<size_t, base::Error> printLine(const std::string& text) {
  std::string line = text + "\n";
  size_t n = std::fwrite(line.data(), 1, line.size(), stdout);
  if (std::fflush(stdout) != 0 || n != line.size()) return {n, base::Error::New("write to standard output failed")};
  return {n, {}};
}

int mainModes(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto [opts, err] = app::parseOptions(args);
  if (err.Is(app::errHelp())) return 0;
  if (err) return 2;

  const bool service = !opts.version && !opts.listDevices && !opts.firstboot && !opts.status;
  if (service) {
    // From here on a terminate signal ends the service in order: blocked
    // before any library start-up (and so before any thread), then taken by
    // the service's own catcher. Without this, a signal during start-up
    // killed the process. The one-shot modes keep the default actions, so a
    // signal still ends them at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // libcurl's global state must be set up before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curlCleanup {
    ~curlCleanup() { curl_global_cleanup(); }
  } cleanup;

  if (opts.version) {
    printLine(fmt::format("Sondrelle {} (protocol {})", base::programVersion(), base::protocolVersion));
    return 0;
  }
  if (opts.listDevices) return app::listDevicesMode();
  if (opts.firstboot) return firstboot::firstbootMain(firstboot::systemFirstboot());
  if (opts.status) return app::reportStatus(opts.port, std::chrono::seconds(10), printLine);

  if (auto st = app::run(opts); !st) {
    std::fprintf(stderr, "Sondrelle stopped: %s\n", st.error().what());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // People and tests read standard output line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A controller that hangs up must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Children must stay to be collected, whatever the starter set: with
  // SIGCHLD ignored (inherited through exec) the kernel reaps them at once and
  // no exit status of a first-boot command could ever be read.
  signal(SIGCHLD, SIG_DFL);
  // The service runs on a small board with a tight memory budget: freed
  // memory must go back to the system. Before any thread starts.
  base::configureAllocator();
  int status = mainModes(argc, argv);
  std::fflush(stdout);
  return status;
}
