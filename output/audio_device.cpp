/*
 * Finds USB sound cards by reading sysfs afresh on each call. Card directories matching the card
 * pattern are sorted by number, and the first whose device subsystem link resolves to "usb" and
 * whose id can be read becomes an ALSA device string. A second listing looks for a particular
 * vendor and product id to choose an explanation message. Two poll loops repeat a caller's probe
 * at an interval until a card appears or changes, ending early when the context ends. The compiled
 * pattern is the only state kept.
 */
#include "output/audio_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/sync.h"

namespace output {

namespace {

namespace fs = std::filesystem;

// Built during static initialisation, before main: the pattern is compiled
// once for the life of the process.
const std::regex cardPattern(R"(^card(\d+)$)");

// The parsed number orders the cards; the directory name builds their paths.
struct card {
  uint64_t number = 0;
  std::string name;
};

std::string_view trimmed(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readText(const fs::path& path) {
  // Reads in 256-byte chunks and retries reads interrupted by a signal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // sysfs attributes are short; anything longer is no id.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  return text;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An error opening or advancing the directory ends the listing quietly, so an unreadable directory
// gives no names.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

}  // namespace

const std::regex& soundCardPattern() {
  return cardPattern;
}

std::string usbAudioDevice(const std::string& soundPath) {
  try {
    std::vector<card> cards;
    for (auto& name : entries(soundPath)) {
      std::smatch m;
      if (!std::regex_match(name, m, cardPattern)) continue;
      std::string digits = m[1].str();
      uint64_t number = 0;
      // Numbers too large for uint64_t sort last instead of dropping the card. Numeric order puts
      // card2 before card10, and stable_sort keeps listing order among equal numbers.
      auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (err != std::errc()) number = std::numeric_limits<uint64_t>::max();
      cards.push_back({number, std::move(name)});
    }
    std::stable_sort(cards.begin(), cards.end(), [](const card& a, const card& b) { return a.number < b.number; });
    for (const auto& c : cards) {
      const fs::path dir = fs::path(soundPath) / c.name;
      std::error_code ec;
      // Cards whose subsystem link is missing or points elsewhere are skipped.
      fs::path subsystem = fs::canonical(dir / "device" / "subsystem", ec);
      if (ec || subsystem.filename() != "usb") continue;
      auto id = readText(dir / "id");
      if (!id) continue;
      // Trimming drops the trailing newline of a sysfs file: an id of "Headset\n" gives
      // "alsa/hw:CARD=Headset,DEV=0".
      return "alsa/hw:CARD=" + std::string(trimmed(*id)) + ",DEV=0";
    }
  } catch (...) {
    // Out of memory while listing: as good as no card this time round.
  }
  return {};
}

std::string usbAudioUnavailableMessage(const std::string& usbPath) {
  try {
    for (const auto& name : entries(usbPath)) {
      const fs::path dir = fs::path(usbPath) / name;
      auto vendor = readText(dir / "idVendor");
      auto product = readText(dir / "idProduct");
      // Both ids are trimmed and compared without regard to case.
      if (vendor && product && equalNoCase(trimmed(*vendor), "05ac") && equalNoCase(trimmed(*product), "110a")) {
        return "The Apple USB-C audio adapter is connected but is not exposing an audio output. Connect its AUX "
               "cable.";
      }
    }
  } catch (...) {
  }
  return "No USB audio output is connected.";
}

base::Result<std::string> waitForUSBAudioDevice(const base::ContextPtr& ctx, const std::function<std::string()>& probe,
                                                const std::function<std::string()>& explain, base::duration interval,
                                                const std::function<void(const std::string&)>& report) {
  std::string printed;
  for (;;) {
    std::string device = probe();
    if (!device.empty()) {
      if (!printed.empty()) base::logf("USB audio output detected; starting playback on {}.", device);
      return device;
    }
    std::string reason = explain();
    // printed starts empty, so an empty reason is never printed, and the detection line appears
    // only after some reason was.
    if (reason != printed) {
      base::logLine(reason);
      if (report) report(reason);
      printed = std::move(reason);
    }
    // sleepFor returns false when the context ends, and the wait then fails with the context's
    // error.
    if (!base::sleepFor(interval, ctx->token())) return base::fail(ctx->err());
  }
}

void waitForUSBAudioDisconnect(const base::ContextPtr& ctx, const std::string& device,
                               const std::function<std::string()>& probe, base::duration interval) {
  // The probe runs before the first sleep, so a device that already differs returns at once; an
  // ending context returns without an error.
  while (probe() == device) {
    if (!base::sleepFor(interval, ctx->token())) return;
  }
}

}  // namespace output
