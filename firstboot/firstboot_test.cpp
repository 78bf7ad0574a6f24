/*
 * Tests for first boot that run firstbootMain, or one helper, against a fakeSystem rooted in a
 * fresh temporary directory, where commands and sleeps are only recorded and can be made to fail
 * by prefix. Each test writes a setup file, runs, and checks the exit status, the exact standard
 * error, the command lines in order, the files written with their modes and owners, the status
 * file text, and whether the setup file was kept. A program-wide mkdirat override with a settable
 * racer lets one test swap a freshly made .ssh directory. Tests that hand files to another user
 * skip unless run as root.
 */
#include "firstboot/firstboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// A racer at the moment a directory has just been made: this program's own
// mkdirat, which first boot calls in place of the C library's, makes the
// directory and then runs the racer (when one is set).
namespace {
// Captured by reference to one test's locals, so it must be reset to nullptr before those locals
// go away; empty means no race.
std::function<void(int dirFd, const char* name)> racer;
}  // namespace

// C linkage and the C library's signature make calls to mkdirat in this program land here; the
// return value and errno follow the system call's, -1 on failure.
extern "C" int mkdirat(int dirFd, const char* name, mode_t mode) noexcept {
  // The raw system call, because calling mkdirat by name would come back into this function.
  const int made = static_cast<int>(::syscall(SYS_mkdirat, dirFd, name, mode));
  // The racer runs only after a successful make, so it always finds the new directory in place.
  if (made == 0 && racer) racer(dirFd, name);
  return made;
}

namespace firstboot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Binary mode so the bytes compare exactly, with no newline translation.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  // Parent directories are made first because fakeSystem does not create the boot directories or
  // the home.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One recorded command: its standard input and arguments as handed to runCommand.
struct command {
  std::string input;
  std::vector<std::string> args;
  // Joins arguments with single spaces, so an argument holding a space cannot be told apart here;
  // tests that need the boundaries look at args.
  std::string line() const {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

// A system of files under a temporary directory, with commands recorded and
// failing on demand and a sleep that only records.
struct fakeSystem {
  fs::path root;
  fs::path firmwareSetup, bootSetup;
  firstbootSystem system;
  std::vector<command> commands;
  std::vector<std::chrono::milliseconds> sleeps;
  // Compared with starts_with against line(), so "nmcli --wait" matches the connect line but not
  // "nmcli device wifi rescan".
  std::vector<std::string> failing;  // command lines starting with one of these fail

  // Only etc/modprobe.d is made in advance; etc/default and the home are left for first boot, so a
  // test can check that they were never created.
  fakeSystem() {
    std::string tmpl = (fs::temp_directory_path() / "firstboot-XXXXXX").string();
    // mkdtemp fills in the X characters of tmpl in place and returns that same buffer.
    root = ::mkdtemp(tmpl.data());
    firmwareSetup = root / "boot/firmware/lorvantine-setup.json";
    bootSetup = root / "boot/lorvantine-setup.json";
    fs::create_directories(root / "etc/modprobe.d");
    // Firmware first, then boot, so the firmware file wins when both exist.
    system.setupFiles = {firmwareSetup.string(), bootSetup.string()};
    system.environmentFile = (root / "etc/default/lorvantine-receiver").string();
    system.regdomainFile = (root / "etc/modprobe.d/cfg80211_regdomain.conf").string();
    system.authorizedKeysFile = (root / "home/admin/.ssh/authorized_keys").string();
    // The command is recorded before the failure check, so a failing command still shows in
    // commands and lines().
    system.runCommand = [this](const std::string& input, const std::vector<std::string>& args) -> base::Status {
      commands.push_back({input, args});
      for (const auto& f : failing) {
        if (commands.back().line().starts_with(f)) return base::fail("exit status 1");
      }
      return {};
    };
    // Records the delay without waiting, so a test takes no real time.
    system.sleepFor = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
  // Removes the whole tree, including anything first boot made under root.
  ~fakeSystem() { fs::remove_all(root); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.line());
    return out;
  }
  // Only right when the firmware setup file is the one used; for the boot file the test builds the
  // path itself.
  fs::path statusFile() const { return firmwareSetup.parent_path() / "lorvantine-status.txt"; }

  struct outcome {
    int exit;
    std::string stderrText;
  };
  // Standard error is captured around the run so messages can be compared in full.
  outcome run() {
    ::testing::internal::CaptureStderr();
    int exit = firstbootMain(system);
    return {exit, ::testing::internal::GetCapturedStderr()};
  }
};

// The status text expected after any refusal or failure: a heading line, the message, and a line
// saying the file was kept.
std::string attention(const std::string& message) {
  return "Lorvantine setup needs attention\n" + message + "\nThe setup file was kept for retry.\n";
}

// With only wifiSSID, the country, host name and speaker name come from defaults, and the steps
// run in a fixed order.
TEST(Firstboot, MinimalSetupAppliesTheDefaultsInOrder) {
  fakeSystem f;
  writeFile(f.firmwareSetup, R"({"wifiSSID":"Home"})");
  auto r = f.run();
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.stderrText, "");
  EXPECT_THAT(f.lines(), ElementsAre("iw reg set US", "hostnamectl set-hostname sondrelle",
                                     "nmcli device wifi rescan ifname wlan0",
                                     "nmcli --wait 60 device wifi connect Home ifname wlan0 name lorvantine-wifi",
                                     "systemctl try-restart lorvantine-receiver.service"));
  // Without a passphrase, no command gets standard input.
  for (const auto& c : f.commands) EXPECT_EQ(c.input, "") << c.line();
  // One recorded sleep of 4000 ms falls between the steps.
  EXPECT_THAT(f.sleeps, ElementsAre(std::chrono::milliseconds(4000)));
  EXPECT_EQ(readFile(f.system.environmentFile),
            "LORVANTINE_RECEIVER_NAME=\"Sondrelle\"\nLORVANTINE_RECEIVER_AUDIO_DEVICE=\"auto-usb\"\n");
  EXPECT_EQ(modeOf(f.system.environmentFile), 0644u);
  EXPECT_EQ(modeOf(fs::path(f.system.environmentFile).parent_path()), 0755u);
  EXPECT_EQ(readFile(f.system.regdomainFile), "options cfg80211 ieee80211_regdom=US\n");
  EXPECT_EQ(modeOf(f.system.regdomainFile), 0644u);
  // No key given means no .ssh directory is made at all.
  EXPECT_FALSE(fs::exists(fs::path(f.system.authorizedKeysFile).parent_path())) << "no key, no .ssh";
  // The setup file is removed after success.
  EXPECT_FALSE(fs::exists(f.firmwareSetup));
  EXPECT_EQ(readFile(f.statusFile()), "Sondrelle is ready\nWi-Fi: Home\n");
  EXPECT_EQ(modeOf(f.statusFile()), 0644u);
  // Nothing but the written files is left in the directories: no temporaries.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.firmwareSetup.parent_path()), fs::directory_iterator()), 1);
}

// The passphrase travels only on the connect command's standard input, behind --ask and followed
// by a newline. The speaker name is trimmed for the environment file and lower-cased with hyphens
// for the host name, the country is upper-cased, and trailing whitespace is cut from the key.
TEST(Firstboot, FullSetupKeepsThePassphraseOffEveryArgumentAndFile) {
  fakeSystem f;
  writeFile(f.firmwareSetup, R"({"wifiSSID":"Café \"5\"","wifiPassphrase":"s3cr3t pass","wifiHidden":true,
    "wifiCountry":"de","speakerName":"  Living Room 2 ","sshPublicKey":"ssh-ed25519 AAAAC3 me@host \t"})");
  // An earlier key file with a looser mode is replaced and tightened.
  writeFile(f.system.authorizedKeysFile, "ssh-rsa OLD\n");
  // A key file left at 0644 must come out at 0600.
  fs::permissions(f.system.authorizedKeysFile, fs::perms(0644));
  auto r = f.run();
  EXPECT_EQ(r.exit, 0) << r.stderrText;
  EXPECT_THAT(f.lines(), ElementsAre("iw reg set DE", "hostnamectl set-hostname living-room-2",
                                     "nmcli device wifi rescan ifname wlan0",
                                     "nmcli --wait 60 --ask device wifi connect Café \"5\" ifname wlan0 name "
                                     "lorvantine-wifi hidden yes",
                                     "systemctl try-restart lorvantine-receiver.service"));
  ASSERT_EQ(f.commands.size(), 5u);
  EXPECT_EQ(f.commands[3].input, "s3cr3t pass\n");
  // Index 7 is after nmcli, --wait, 60, --ask, device, wifi and connect; the quotes and space stay
  // inside that one argument.
  EXPECT_EQ(f.commands[3].args[7], "Café \"5\"") << "the network name is one argument";
  EXPECT_EQ(readFile(f.system.environmentFile),
            "LORVANTINE_RECEIVER_NAME=\"Living Room 2\"\nLORVANTINE_RECEIVER_AUDIO_DEVICE=\"auto-usb\"\n");
  EXPECT_EQ(readFile(f.system.regdomainFile), "options cfg80211 ieee80211_regdom=DE\n");
  EXPECT_EQ(readFile(f.system.authorizedKeysFile), "ssh-ed25519 AAAAC3 me@host\n");
  EXPECT_EQ(modeOf(f.system.authorizedKeysFile), 0600u);
  EXPECT_EQ(readFile(f.statusFile()), "Living Room 2 is ready\nWi-Fi: Café \"5\"\n");
  for (const auto& c : f.commands) {
    for (const auto& a : c.args) EXPECT_THAT(a, Not(HasSubstr("s3cr3t")));
  }
}

// A null setup means the built setup holding 63 letters of name; a null hostname means those 63
// letters.
struct acceptedCase {
  const char* name;
  const char* setup;
  const char* connect;  // the connect command line
  std::string input;    // its standard input
  const char* hostname;
  bool keyFile;
};

TEST(Firstboot, AcceptedEdgeValues) {
  // 63 bytes of speaker name are accepted as the host name; the refused cases show that 64 are
  // not.
  const std::string letters63(63, 'a');
  const acceptedCase cases[] = {
      {"empty passphrase is an open network", R"({"wifiSSID":"Cafe","wifiPassphrase":""})",
       "nmcli --wait 60 device wifi connect Cafe ifname wlan0 name lorvantine-wifi", "", "sondrelle", false},
      {"hidden false, empty and null key", R"({"wifiSSID":"a\rb","wifiHidden":false,"sshPublicKey":""})",
       "nmcli --wait 60 device wifi connect a\rb ifname wlan0 name lorvantine-wifi", "", "sondrelle", false},
      {"null key", R"({"wifiSSID":"x","sshPublicKey":null,"speakerName":"A-1"})",
       "nmcli --wait 60 device wifi connect x ifname wlan0 name lorvantine-wifi", "", "a-1", false},
      {"rsa key, 63 bytes of name", nullptr, "nmcli --wait 60 device wifi connect x ifname wlan0 name lorvantine-wifi",
       "", nullptr, true},
      {"ecdsa key, the last duplicate wins",
       R"({"wifiSSID":"x","wifiSSID":"y","sshPublicKey":"ecdsa-sha2-nistp256 AAAA"})",
       "nmcli --wait 60 device wifi connect y ifname wlan0 name lorvantine-wifi", "", "sondrelle", true},
  };
  // Each case gets its own fakeSystem, so no file or command carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem f;
    // Built here because the 63-letter name cannot sit in a const char* table entry.
    std::string setup =
        c.setup ? c.setup : R"({"wifiSSID":"x","sshPublicKey":"ssh-rsa AAAA","speakerName":")" + letters63 + R"("})";
    writeFile(f.firmwareSetup, setup);
    auto r = f.run();
    ASSERT_EQ(r.exit, 0) << r.stderrText;
    // All five steps run in every accepted case, so index 1 is the host name and index 3 is the
    // connect command.
    ASSERT_EQ(f.commands.size(), 5u);
    EXPECT_EQ(f.commands[3].line(), c.connect);
    EXPECT_EQ(f.commands[3].input, c.input);
    EXPECT_EQ(f.commands[1].line(), std::string("hostnamectl set-hostname ") + (c.hostname ? c.hostname : letters63));
    // An empty or null key writes no key file.
    EXPECT_EQ(fs::exists(f.system.authorizedKeysFile), c.keyFile);
  }
}

struct refusedCase {
  std::string setup;
  std::string message;
};

// Every refusal comes before any command or system file, and the message goes to both standard
// error and the status file.
TEST(Firstboot, RefusedSetupChangesNothingAndSaysWhy) {
  const std::string ssid = "wifiSSID must be a non-empty string";
  const std::string pass = "wifiPassphrase must be one line";
  const std::string hidden = "wifiHidden must be true or false";
  const std::string country = "wifiCountry must be a two-letter country code";
  const std::string name = "speakerName may contain letters, numbers, spaces, and hyphens";
  const std::string key = "sshPublicKey must be one OpenSSH public key";
  const std::string notJSON = "The setup file is not valid JSON: ";
  // When several settings are wrong, the first in check order is named: an empty wifiSSID beats a
  // bad country and name, and a two-line passphrase beats wifiHidden "no".
  const refusedCase cases[] = {
      {"{}", ssid},
      {"null", ssid},
      {"  \n", notJSON + "unexpected end of JSON input at offset 3"},
      {"[]", notJSON + "the file holds no JSON object"},
      {R"({"wifiSSID":5})", ssid},
      {R"({"wifiSSID":null})", ssid},
      {R"({"wifiSSID":""})", ssid},
      {R"({"wifiSSID":"a\nb"})", ssid},
      {R"({"wifiSSID":"a\u0000b"})", ssid},
      {R"({"wifiSSID":"","wifiCountry":"x","speakerName":"_"})", ssid},
      {R"({"wifiSSID":"x","wifiPassphrase":null})", pass},
      {R"({"wifiSSID":"x","wifiPassphrase":12345678})", pass},
      {R"({"wifiSSID":"x","wifiPassphrase":"two\nlines","wifiHidden":"no"})", pass},
      {R"({"wifiSSID":"x","wifiHidden":"yes"})", hidden},
      {R"({"wifiSSID":"x","wifiHidden":null})", hidden},
      {R"({"wifiSSID":"x","wifiCountry":"D1"})", country},
      {R"({"wifiSSID":"x","wifiCountry":"DEU"})", country},
      {R"({"wifiSSID":"x","wifiCountry":"D "})", country},
      {R"({"wifiSSID":"x","wifiCountry":null})", country},
      {R"({"wifiSSID":"x","wifiCountry":44})", country},
      {R"({"wifiSSID":"x","speakerName":")" + std::string(64, 'a') + R"("})", name},
      {R"({"wifiSSID":"x","speakerName":"my_speaker"})", name},
      {R"({"wifiSSID":"x","speakerName":"-front"})", name},
      {R"({"wifiSSID":"x","speakerName":"back-"})", name},
      {R"({"wifiSSID":"x","speakerName":"   "})", name},
      {R"({"wifiSSID":"x","speakerName":null})", name},
      {R"({"wifiSSID":"x","speakerName":"Küche"})", name},
      {R"({"wifiSSID":"x","sshPublicKey":7})", key},
      {R"({"wifiSSID":"x","sshPublicKey":"ssh-dss AAAA"})", key},
      {R"({"wifiSSID":"x","sshPublicKey":"ssh-ed25519"})", key},
      {R"({"wifiSSID":"x","sshPublicKey":"ssh-rsa A\nssh-rsa B"})", key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    fakeSystem f;
    writeFile(f.firmwareSetup, c.setup);
    auto r = f.run();
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.stderrText, c.message + "\n");
    EXPECT_EQ(readFile(f.statusFile()), attention(c.message));
    EXPECT_THAT(f.commands, IsEmpty());
    EXPECT_FALSE(fs::exists(f.system.environmentFile));
    EXPECT_FALSE(fs::exists(f.system.regdomainFile));
    EXPECT_EQ(readFile(f.firmwareSetup), c.setup) << "kept for retry";
  }
}

// The message gives only an offset and a description, never bytes of the file, so the passphrase
// cannot leak. Offset 46 is the quote that opens "x", one space after the closing quote of the
// passphrase value.
TEST(Firstboot, InvalidJsonNeverQuotesTheFile) {
  fakeSystem f;
  const std::string setup = R"({"wifiSSID":"Home","wifiPassphrase":"hunter2" "x"})";
  writeFile(f.firmwareSetup, setup);
  auto r = f.run();
  const std::string message =
      "The setup file is not valid JSON: invalid character after object key:value pair at offset 46";
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.stderrText, message + "\n");
  EXPECT_EQ(readFile(f.statusFile()), attention(message));
}

// Failures of iw, hostnamectl and the connect stop setup and keep the file. Only a failed connect
// gets its own Wi-Fi message; the rest get the generic one. A failed rescan or service restart is
// ignored, and setup still succeeds.
TEST(Firstboot, FailedStepsAndIgnoredOnes) {
  struct failCase {
    std::vector<std::string> failing;
    int exit;
    std::string status;
    std::vector<std::string> ran;  // first word of each command line run
    bool setupKept;
  };
  const std::string generic = "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot.";
  const std::string wifi = "Could not connect to Wi-Fi \"Home\". Check its credentials and 2.4 GHz coverage.";
  const failCase cases[] = {
      {{"iw "}, 1, attention(generic), {"iw"}, true},
      {{"hostnamectl "}, 1, attention(generic), {"iw", "hostnamectl"}, true},
      {{"nmcli --wait"}, 1, attention(wifi), {"iw", "hostnamectl", "nmcli", "nmcli"}, true},
      {{"nmcli device wifi rescan", "systemctl "},
       0,
       "Den is ready\nWi-Fi: Home\n",
       {"iw", "hostnamectl", "nmcli", "nmcli", "systemctl"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing.front());
    fakeSystem f;
    f.failing = c.failing;
    writeFile(f.firmwareSetup, R"({"wifiSSID":"Home","speakerName":"Den","wifiPassphrase":"pw"})");
    auto r = f.run();
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(readFile(f.statusFile()), c.status);
    std::vector<std::string> ran;
    // Only the program name is kept, so the two nmcli steps show as two entries.
    for (const auto& cmd : f.commands) ran.push_back(cmd.args.front());
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(fs::exists(f.firmwareSetup), c.setupKept);
    // The passphrase "pw" must not show up on standard error as the input line sent to nmcli.
    EXPECT_THAT(r.stderrText, Not(HasSubstr("pw\n")));
    if (c.exit == 1) {
      // 33 is the length of the heading line that attention() adds, 32 characters plus its
      // newline, so this takes out the message line, which standard error must hold alone.
      EXPECT_EQ(r.stderrText, c.status.substr(33, c.status.find('\n', 33) - 33) + "\n");
    }
  }
}

// No setup file at all is a success that does nothing.
TEST(Firstboot, PicksTheFirmwareFileFirstAndDoesNothingWithoutOne) {
  {
    fakeSystem f;
    auto r = f.run();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_THAT(f.commands, IsEmpty());
    // Not even the environment file's directory is made.
    EXPECT_FALSE(fs::exists(f.root / "etc/default"));
  }
  {
    fakeSystem f;
    writeFile(f.firmwareSetup, R"({"wifiSSID":"Upper"})");
    writeFile(f.bootSetup, R"({"wifiSSID":"Lower"})");
    EXPECT_EQ(f.run().exit, 0);
    EXPECT_EQ(readFile(f.statusFile()), "Sondrelle is ready\nWi-Fi: Upper\n");
    // The boot file is left untouched when the firmware file is used.
    EXPECT_EQ(readFile(f.bootSetup), R"({"wifiSSID":"Lower"})");
    EXPECT_FALSE(fs::exists(f.bootSetup.parent_path() / "lorvantine-status.txt"));
  }
  {
    fakeSystem f;
    writeFile(f.bootSetup, R"({"wifiSSID":"Lower"})");
    EXPECT_EQ(f.run().exit, 0);
    // The status file goes beside whichever setup file was used.
    EXPECT_EQ(readFile(f.bootSetup.parent_path() / "lorvantine-status.txt"), "Sondrelle is ready\nWi-Fi: Lower\n");
  }
}

// One byte over maxSetupBytes is refused as a system failure, with the generic message rather than
// a sentence about the file; exactly maxSetupBytes is accepted.
TEST(Firstboot, OversizedSetupFileIsRefused) {
  fakeSystem f;
  // Valid JSON, but one byte past the limit.
  std::string setup = R"({"wifiSSID":"Home"})";
  // Padding with spaces keeps the JSON valid, so only the size decides.
  setup += std::string(maxSetupBytes + 1 - setup.size(), ' ');
  writeFile(f.firmwareSetup, setup);
  auto r = f.run();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.stderrText, "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot.\n");
  EXPECT_THAT(f.commands, IsEmpty());

  fakeSystem atLimit;
  // Dropping one space leaves exactly maxSetupBytes bytes.
  setup.pop_back();
  writeFile(atLimit.firmwareSetup, setup);
  EXPECT_EQ(atLimit.run().exit, 0);
}

// The key is installed before any command runs, so a refusal here leaves the command list empty.
TEST(Firstboot, KeyIsNeverWrittenThroughALink) {
  const char* setup = R"({"wifiSSID":"x","sshPublicKey":"ssh-ed25519 NEW"})";
  {
    // .ssh planted as a link to another directory: refused, nothing written.
    fakeSystem f;
    fs::create_directories(f.root / "elsewhere");
    fs::create_directories(f.root / "home/admin");
    fs::create_directory_symlink(f.root / "elsewhere", f.root / "home/admin/.ssh");
    writeFile(f.firmwareSetup, setup);
    auto r = f.run();
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.stderrText, "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot.\n");
    EXPECT_TRUE(fs::is_empty(f.root / "elsewhere"));
    // The failure stops setup before iw runs.
    EXPECT_THAT(f.commands, IsEmpty());
  }
  {
    // authorized_keys planted as a link to a victim file: the link itself is
    // replaced by the key file, the victim keeps its content.
    fakeSystem f;
    writeFile(f.root / "victim", "precious\n");
    fs::create_directories(f.root / "home/admin/.ssh");
    fs::create_symlink(f.root / "victim", f.system.authorizedKeysFile);
    writeFile(f.firmwareSetup, setup);
    EXPECT_EQ(f.run().exit, 0);
    EXPECT_EQ(readFile(f.root / "victim"), "precious\n");
    // The link is replaced by a regular file with mode 0600, rather than being written through.
    EXPECT_FALSE(fs::is_symlink(f.system.authorizedKeysFile));
    EXPECT_EQ(readFile(f.system.authorizedKeysFile), "ssh-ed25519 NEW\n");
    EXPECT_EQ(modeOf(f.system.authorizedKeysFile), 0600u);
  }
}

// A home that is a link, whether it dangles or points at another home, is refused with a sentence
// naming the path, and the setup file is kept.
TEST(Firstboot, HomeThatIsALinkIsNeverFollowed) {
  const char* setup = R"({"wifiSSID":"x","sshPublicKey":"ssh-ed25519 NEW"})";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to another home");
    fakeSystem f;
    const fs::path home = fs::path(f.system.authorizedKeysFile).parent_path().parent_path();
    const fs::path target = f.root / "other-home";
    if (!dangling) {
      writeFile(target / ".ssh/authorized_keys", "ssh-rsa THEIRS\n");
      fs::permissions(target / ".ssh/authorized_keys", fs::perms(0600));
    }
    fs::create_directories(home.parent_path());
    fs::create_directory_symlink(target, home);
    writeFile(f.firmwareSetup, setup);
    const auto r = f.run();
    const std::string message =
        "Could not install the SSH key: " + home.string() + " is a symbolic link. Replace it with a directory.";
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.stderrText, message + "\n");
    EXPECT_EQ(readFile(f.statusFile()), attention(message));
    EXPECT_EQ(readFile(f.firmwareSetup), setup) << "kept for retry";
    EXPECT_TRUE(fs::is_symlink(home));
    EXPECT_THAT(f.commands, IsEmpty());
    if (dangling) {
      // symlink_status is used so that nothing made at the target is missed, even a dangling link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing made where it points";
    } else {
      EXPECT_EQ(readFile(target / ".ssh/authorized_keys"), "ssh-rsa THEIRS\n");
      EXPECT_EQ(modeOf(target / ".ssh/authorized_keys"), 0600u);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(target / ".ssh")) names.push_back(e.path().filename().string());
      // The other home's key keeps its content and mode, and no temporary is left beside it.
      EXPECT_THAT(names, ElementsAre("authorized_keys")) << "no temporary file left";
    }
  }
}

// Compared as a whole, so a wrong owner or mode shows in one failure.
struct ownership {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const ownership&) const = default;
};

// The mode is printed in octal so failures read like the permission bits.
std::ostream& operator<<(std::ostream& os, const ownership& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// lstat, so a link reports its own owner and mode rather than its target's.
ownership ownershipOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

TEST(Firstboot, KeyBelongsToTheOwnerOfTheHome) {
  // Giving files to uid 4242 needs root; other runs skip.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user takes root";
  }
  constexpr uid_t admin = 4242;
  constexpr gid_t group = 4343;
  const ownership root{0, 0, 0755};
  // A new .ssh is given to the home's owner, and an existing administrator's .ssh keeps its mode.
  // A root-owned .ssh is left as it is, yet the key inside it always goes to the administrator at
  // 0600.
  struct c {
    const char* name;
    bool sshExists, sshOwnedByAdmin, keyExists;
    ownership ssh;
  } cases[] = {
      {"no .ssh yet", false, false, false, {admin, group, 0755}},
      {"the administrator's .ssh and key", true, true, true, {admin, group, 0700}},
      {"a .ssh of somebody else's", true, false, false, root},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fakeSystem f;
    const fs::path key = f.system.authorizedKeysFile;
    const fs::path ssh = key.parent_path();
    fs::create_directories(ssh.parent_path());
    // The home's owner is what the key and a new .ssh are handed to.
    ASSERT_EQ(::chown(ssh.parent_path().c_str(), admin, group), 0);
    if (k.sshExists) {
      fs::create_directory(ssh);
      fs::permissions(ssh, fs::perms(k.sshOwnedByAdmin ? 0700 : 0755));
      if (k.sshOwnedByAdmin) {
        ASSERT_EQ(::chown(ssh.c_str(), admin, group), 0);
      }
    }
    if (k.keyExists) {
      writeFile(key, "ssh-rsa OLD\n");
      fs::permissions(key, fs::perms(0644));
      ASSERT_EQ(::chown(key.c_str(), admin, group), 0);
    }
    writeFile(f.firmwareSetup, R"({"wifiSSID":"x","sshPublicKey":"ssh-ed25519 NEW"})");
    ASSERT_EQ(f.run().exit, 0);
    EXPECT_EQ(readFile(key), "ssh-ed25519 NEW\n");
    EXPECT_EQ(ownershipOf(key), (ownership{admin, group, 0600}));
    EXPECT_EQ(ownershipOf(ssh), k.ssh);
    EXPECT_EQ(ownershipOf(ssh.parent_path()), (ownership{admin, group, 0755}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ssh)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("authorized_keys")) << "no temporary file left";
  }
}

// Between making .ssh and changing its owner, the racer renames the new directory away and puts
// something of root's in its place. First boot must notice, fail with the generic message, and
// leave the planted item's owner, mode and content as they were, with no key written into it.
TEST(Firstboot, NewSshDirectorySwappedBeforeItsOwnerChangeHandsNothingOver) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user takes root";
  }
  constexpr uid_t admin = 4242;
  constexpr gid_t group = 4343;
  // What the racer puts where .ssh was just made, after renaming it away.
  enum class plant { hardLink, symlink, privateDirectory };
  struct c {
    const char* name;
    plant what;
  } cases[] = {
      {"a hard link to a file of root's", plant::hardLink},
      {"a symbolic link to a directory of root's", plant::symlink},
      {"a private directory of root's", plant::privateDirectory},
  };
  // The mode a directory made now has, which a planted one must not match.
  const mode_t mask = ::umask(022);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fakeSystem f;
    const fs::path home = fs::path(f.system.authorizedKeysFile).parent_path().parent_path();
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), admin, group), 0);
    const fs::path secret = f.root / "shadow";
    // A root-only file that must keep its owner and content.
    writeFile(secret, "root:$y$hash:19000::::::\n");
    fs::permissions(secret, fs::perms(0600));
    const fs::path vault = f.root / "vault";
    writeFile(vault / "notes", "private\n");
    fs::permissions(vault, fs::perms(0700));
    writeFile(f.firmwareSetup, R"({"wifiSSID":"x","sshPublicKey":"ssh-ed25519 NEW"})");

    // Only the first mkdirat of .ssh is raced; EXPECT_TRUE(raced) then confirms that first boot
    // made .ssh through mkdirat.
    bool raced = false;
    racer = [&](int dirFd, const char* name) {
      if (raced || std::string_view(name) != ".ssh") return;
      raced = true;
      // Renaming rather than removing keeps the real directory around under another name.
      ASSERT_EQ(::renameat(dirFd, ".ssh", dirFd, ".ssh-moved"), 0);
      switch (k.what) {
        case plant::hardLink: ASSERT_EQ(::linkat(AT_FDCWD, secret.c_str(), dirFd, ".ssh", 0), 0); break;
        case plant::symlink: ASSERT_EQ(::symlinkat(vault.c_str(), dirFd, ".ssh"), 0); break;
        case plant::privateDirectory: ASSERT_EQ(::renameat(AT_FDCWD, vault.c_str(), dirFd, ".ssh"), 0); break;
      }
    };
    const auto r = f.run();
    // Cleared at once, because the racer refers to this iteration's locals.
    racer = nullptr;
    EXPECT_TRUE(raced);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.stderrText, "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot.\n");
    // In the private-directory case the vault itself was moved to home/.ssh, so that is where it
    // is checked.
    const fs::path vaultNow = k.what == plant::privateDirectory ? home / ".ssh" : vault;
    EXPECT_EQ(ownershipOf(secret), (ownership{0, 0, 0600}));
    EXPECT_EQ(readFile(secret), "root:$y$hash:19000::::::\n");
    EXPECT_EQ(ownershipOf(vaultNow), (ownership{0, 0, 0700}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vaultNow)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("notes")) << "no key written into it";
    EXPECT_THAT(f.commands, IsEmpty());
  }
  ::umask(mask);
}

TEST(Firstboot, SetupStringNamesTheKey) {
  // Values are raw JSON texts, so a string setting keeps its quotes and "b" holds the boolean
  // true.
  const setupSettings settings = {{"a", R"("ok")"}, {"b", "true"}};
  EXPECT_EQ(setupString(settings, "a").value(), "ok");
  // A non-string value and an absent key both give a firstboot-kind error that names the key.
  for (const char* key : {"b", "missing"}) {
    auto r = setupString(settings, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::errorKind::firstboot);
    EXPECT_EQ(r.error().text(), std::string(key) + " must be a non-empty string");
  }
}

TEST(Firstboot, StatusFileEndsInOneNewline) {
  fakeSystem f;
  fs::create_directories(f.firmwareSetup.parent_path());
  // Trailing spaces, tabs and blank lines at the end are cut down to one newline: "line two
  // \t\n\n" becomes "line two\n".
  writeSetupStatus(f.firmwareSetup.string(), "line one\nline two \t\n\n");
  EXPECT_EQ(readFile(f.statusFile()), "line one\nline two\n");
  // A directory that cannot take the file is no failure of the caller's.
  writeSetupStatus((f.root / "missing/dir/setup.json").string(), "x");
}

}  // namespace
}  // namespace firstboot
