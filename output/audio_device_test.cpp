// USB sound-card detection over fake sysfs trees made in a temporary
// directory: card directories with "device/subsystem" links that end in
// "usb" or not, "id" files, and USB devices with idVendor and idProduct.
#include "output/audio_device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class fakeSysfs {
 public:
  fakeSysfs() {
    // mkdtemp overwrites the six X's in the array itself, so the pattern must be a writable local
    // array rather than a string literal; every instance gets a tree of its own.
    char pattern[] = "/tmp/lv-sysfs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(sound());
    fs::create_directories(usb());
    // bus/usb and bus/platform exist so that card() can point its subsystem links at real
    // directories whose last component names the bus.
    fs::create_directories(root_ / "bus" / "usb");
    fs::create_directories(root_ / "bus" / "platform");
  }
  ~fakeSysfs() {
    std::error_code ec;
    // Gives the owner full rights back before removal so that remove_all can enter anything a test
    // made unreadable; the error_code overloads keep the destructor from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // Copying is deleted so that two objects never remove the same tree.
  fakeSysfs(const fakeSysfs&) = delete;
  fakeSysfs& operator=(const fakeSysfs&) = delete;

  std::string sound() const { return (root_ / "class" / "sound").string(); }
  // The tree of USB devices that usbAudioUnavailableMessage reads, apart from the sound cards'
  // tree.
  std::string usb() const { return (root_ / "devices").string(); }

  // A card directory whose device's subsystem link ends in `bus`, with an
  // id file holding `id` (none when `id` is null).
  void card(const std::string& name, const std::string& bus, const char* id) {
    fs::path dir = fs::path(sound()) / name;
    fs::create_directories(dir / "device");
    // The link target's last component is the bus name: "usb", "platform", or a near miss such as
    // "usbx".
    fs::create_directory_symlink(root_ / "bus" / bus, dir / "device" / "subsystem");
    if (id != nullptr) std::ofstream(dir / "id") << id;
  }
  void unreadableId(const std::string& name) {
    // Root reads any file: a directory in place of the file fails for all.
    fs::path id = fs::path(sound()) / name / "id";
    fs::remove(id);
    fs::create_directory(id);
  }
  void removeCard(const std::string& name) { fs::remove_all(fs::path(sound()) / name); }
  // A bare directory with no device link and no id file, used both for names that are not cards
  // and for a card without a link.
  void entry(const std::string& name) { fs::create_directories(fs::path(sound()) / name); }
  void usbDevice(const std::string& name, const char* vendor, const char* product) {
    fs::path dir = fs::path(usb()) / name;
    fs::create_directories(dir);
    // A null vendor or product leaves that file out, so a device can lack idProduct.
    if (vendor) std::ofstream(dir / "idVendor") << vendor;
    if (product) std::ofstream(dir / "idProduct") << product;
  }

 private:
  fs::path root_;
};

// Whole expected texts: the tests compare the full message, so any change to the wording must be
// made here as well.
constexpr const char* noCard = "No USB audio output is connected.";
constexpr const char* adapter =
    "The Apple USB-C audio adapter is connected but is not exposing an audio output. Connect its AUX cable.";

// build fills a fresh tree; device is the expected usbAudioDevice result ("" for none), and reason
// is the expected message from the USB tree.
struct detectionCase {
  const char* name;
  std::function<void(fakeSysfs&)> build;
  std::string device;
  std::string reason;
};

std::vector<detectionCase> detectionCases() {
  return {
      {"nothing there", [](fakeSysfs&) {}, "", noCard},
      {"the board's card and a USB one",
       [](fakeSysfs& f) {
         f.card("card0", "platform", "Headphones\n");
         f.card("card1", "usb", "Device\n");
       },
       "alsa/hw:CARD=Device,DEV=0", noCard},
      {"card3 comes before card10; other entries are no cards",
       [](fakeSysfs& f) {
         // card10 is made first and sorts before card3 as text, yet card3 is expected: cards are
         // taken in numeric order, and the id "  Three \n" must come back trimmed to "Three".
         f.card("card10", "usb", "Ten");
         f.card("card3", "usb", "  Three \n");
         f.entry("controlC1");
         f.entry("pcmC1D0p");
         // "card" and "cardX1" start like cards but do not match the card pattern, so they are
         // ignored.
         f.entry("card");
         f.entry("cardX1");
       },
       "alsa/hw:CARD=Three,DEV=0", noCard},
      {"a card whose id cannot be read is skipped",
       [](fakeSysfs& f) {
         f.card("card1", "usb", "Broken");
         // card1 keeps its usb link, but its id is now a directory, so reading it fails and card2
         // is the one returned.
         f.unreadableId("card1");
         f.card("card2", "usb", "Next");
       },
       "alsa/hw:CARD=Next,DEV=0", noCard},
      {"a card without a device link is skipped",
       [](fakeSysfs& f) {
         f.entry("card1");
         f.card("card2", "usb", "Linked");
       },
       "alsa/hw:CARD=Linked,DEV=0", noCard},
      {"only cards of other buses",
       [](fakeSysfs& f) {
         f.card("card0", "platform", "Headphones");
         // "usbx" checks that the bus is compared as a whole name, not as a prefix.
         f.card("card1", "usbx", "Almost");
       },
       "", noCard},
      {"the adapter without its cable, in capitals with line feeds",
       [](fakeSysfs& f) {
         f.usbDevice("1-1", "1d6b\n", "0002\n");
         // Ids in capitals with a trailing line feed must still give the adapter message, so they
         // are compared without regard to case or the line feed.
         f.usbDevice("1-1.2", "05AC\n", "110A\n");
       },
       "", adapter},
      {"another device of the same maker is no adapter",
       [](fakeSysfs& f) {
         f.usbDevice("1-1", "05ac\n", "1234\n");
         // The same vendor with another product, or with no idProduct file, gives only the plain
         // reason.
         f.usbDevice("1-2", "05ac\n", nullptr);
       },
       "", noCard},
  };
}

TEST(USBDetection, FindsTheFirstUSBCardAndSaysWhyThereIsNone) {
  for (const auto& c : detectionCases()) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so nothing one case builds leaks into the next; SCOPED_TRACE
    // labels any failure with the case name.
    fakeSysfs f;
    c.build(f);
    EXPECT_EQ(usbAudioDevice(f.sound()), c.device);
    EXPECT_EQ(usbAudioUnavailableMessage(f.usb()), c.reason);
  }
  // Directories that do not exist: no card, the plain reason.
  EXPECT_EQ(usbAudioDevice("/nonexistent/sound"), "");
  EXPECT_EQ(usbAudioUnavailableMessage("/nonexistent/usb"), noCard);
}

TEST(USBDetection, PatternMatchesWholeCardNames) {
  // regex_match needs the whole name to match, which is why "card1x" and "xcard1" fail.
  for (const char* name : {"card0", "card12"}) EXPECT_TRUE(std::regex_match(name, soundCardPattern())) << name;
  for (const char* name : {"card", "controlC1", "pcmC1D0p", "card1x", "xcard1"}) {
    EXPECT_FALSE(std::regex_match(name, soundCardPattern())) << name;
  }
}

// Sends log lines into a vector while it lives; the destructor clears the sink so that no later
// line reaches a destroyed object, and the mutex guards the vector against a sink called from
// another thread.
class captured {
 public:
  captured() {
    base::setLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~captured() { base::setLogSinkForTest({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each new reason is printed and reported once; the card found after a
// reason was printed is announced.
TEST(USBDetection, WaitPrintsEachNewReasonOnceAndTheDetection) {
  fakeSysfs f;
  captured log;
  std::vector<std::string> reported;
  std::atomic<int> probes{0};
  // Probes 1 and 2 see an empty tree (noCard); probe 3 adds the adapter first (adapter); probe 4
  // repeats that reason, which must not be reported again; probe 5 adds the card, which ends the
  // wait.
  auto probe = [&] {
    int n = ++probes;
    if (n == 3) f.usbDevice("1-1", "05ac", "110a");
    if (n == 5) f.card("card1", "usb", "Device\n");
    return usbAudioDevice(f.sound());
  };
  auto ctx = base::Context::withCancel(base::Context::background());
  auto device = waitForUSBAudioDevice(
      ctx, probe, [&] { return usbAudioUnavailableMessage(f.usb()); }, 1ms,
      [&](const std::string& r) { reported.push_back(r); });
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(*device, "alsa/hw:CARD=Device,DEV=0");
  EXPECT_EQ(reported, (std::vector<std::string>{noCard, adapter}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{noCard, adapter,
                                                   "USB audio output detected; starting playback on "
                                                   "alsa/hw:CARD=Device,DEV=0."}));
}

TEST(USBDetection, WaitWithACardPresentPrintsNothingAndEndsWithTheContext) {
  fakeSysfs f;
  captured log;
  f.card("card1", "usb", "Device");
  auto ctx = base::Context::withCancel(base::Context::background());
  auto explain = [&] { return usbAudioUnavailableMessage(f.usb()); };
  auto probe = [&] { return usbAudioDevice(f.sound()); };
  // The one-hour interval never elapses: the card is found on the first probe, so the wait returns
  // at once without logging.
  auto device = waitForUSBAudioDevice(ctx, probe, explain, 1h, nullptr);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "alsa/hw:CARD=Device,DEV=0");
  EXPECT_TRUE(log.lines().empty());

  f.removeCard("card1");
  // The card is gone and the interval is one hour, so only this cancel ends the second wait; the
  // reason is logged once before it. The jthread joins at the end of the scope.
  std::jthread cancel([&] { ctx->cancel(); });
  auto none = waitForUSBAudioDevice(ctx, probe, explain, 1h, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::errCanceled()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{noCard});
}

// The watch ends when the card goes and when a card with a smaller number
// comes first; otherwise only with its context.
TEST(USBDetection, DisconnectWaitEndsWhenTheCardIsNoLongerFirst) {
  struct watchCase {
    const char* name;
    std::function<void(fakeSysfs&)> change;
  };
  for (const auto& c :
       {watchCase{"the card goes", [](fakeSysfs& f) { f.removeCard("card5"); }},
        watchCase{"a smaller card comes first", [](fakeSysfs& f) { f.card("card2", "usb", "Other"); }}}) {
    SCOPED_TRACE(c.name);
    fakeSysfs f;
    f.card("card5", "usb", "Device");
    auto ctx = base::Context::withCancel(base::Context::background());
    std::atomic<int> probes{0};
    auto probe = [&] {
      // The change comes on the third probe, and the wait ends right after that probe, so exactly
      // three probes run and the context is still live.
      if (++probes == 3) c.change(f);
      return usbAudioDevice(f.sound());
    };
    waitForUSBAudioDisconnect(ctx, "alsa/hw:CARD=Device,DEV=0", probe, 1ms);
    EXPECT_EQ(probes.load(), 3);
    EXPECT_FALSE(ctx->done());
  }
  fakeSysfs f;
  f.card("card5", "usb", "Device");
  auto ctx = base::Context::withCancel(base::Context::background());
  // Without any change, the one-hour interval means the watch ends only when this thread cancels
  // the context after 20 ms.
  std::jthread cancel([&] {
    base::sleepFor(20ms);
    ctx->cancel();
  });
  waitForUSBAudioDisconnect(
      ctx, "alsa/hw:CARD=Device,DEV=0", [&] { return usbAudioDevice(f.sound()); }, 1h);
  EXPECT_TRUE(ctx->done());
}

}  // namespace
}  // namespace output
