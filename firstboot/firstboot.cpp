#include "firstboot/firstboot.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"

namespace firstboot {

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr std::string_view genericMessage =
    "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot.";

base::Error systemError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// The raw value of `key`, or none when the setup file does not name it.
std::optional<std::string_view> lookup(const setupSettings& settings, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [name, raw] : settings) {
    if (name == key) found = raw;
  }
  return found;
}

bool isOneLine(std::string_view s) noexcept {
  return s.find('\n') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

std::string_view dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Makes `dir` and its missing parents with `mode`.
base::Status makeDirs(std::string_view dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  const std::string path(dir);
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(fmt::format("{} is not a directory", path));
  }
  if (dir != "/" && dir != ".") {
    if (auto p = makeDirs(dirOf(dir), mode); !p) return p;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::fail(systemError("mkdir " + path, errno));
  return {};
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Who is to own a file made for the administrator.
struct fileOwner {
  uid_t uid;
  gid_t gid;
};

// Replaces `name` in the directory `dirFd` (shown as `dir` in messages)
// through a temporary file there and a rename, so that a reader (or a power
// cut) sees the old file or the new one, never half of one. The owner (when
// given) and the mode are set on the temporary file before the rename. The
// temporary file is always created fresh (never through a link planted under
// its name) and the rename replaces a link at `name` instead of writing
// through it.
enum class writeRule { plain, modeIfSupported };

base::Status writeFileAt(int dirFd, const std::string& dir, const std::string& name, std::string_view content,
                         mode_t mode, writeRule rule, std::optional<fileOwner> owner = std::nullopt) {
  const std::string path = dir + "/" + name;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string tmp;
  base::fileDescriptor fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = fmt::format(".{}.{:016x}.tmp", name, random());
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return base::fail(systemError("create " + dir + "/" + tmp, errno));
  }
  if (!fd) return base::fail(fmt::format("no free temporary name for {}", path));

  base::Status st = writeAll(fd.get(), content);
  if (st && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
    st = base::fail(systemError("chown " + path, errno));
  }
  // The boot partition is FAT, which keeps no Unix modes and refuses most
  // changes of them: there the file keeps the mode the mount gives it.
  if (st && ::fchmod(fd.get(), mode) != 0 && rule != writeRule::modeIfSupported) {
    st = base::fail(systemError("chmod " + path, errno));
  }
  if (st && ::fsync(fd.get()) != 0) st = base::fail(systemError("sync " + path, errno));
  fd.reset();
  if (st && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    st = base::fail(systemError("rename " + path, errno));
  }
  if (!st) {
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    return st;
  }
  (void)::fsync(dirFd);
  return {};
}

base::Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode, writeRule rule) {
  const std::string dir(dirOf(path));
  base::fileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return base::fail(systemError("open " + dir, errno));
  return writeFileAt(dirFd.get(), dir, std::string(baseOf(path)), content, mode, rule);
}

// The administrator's account, which owns the key, its .ssh and a home made
// for it; none when there is no such account.
constexpr const char* adminAccount = "lorvantine-admin";

struct account {
  fileOwner owner;
  std::vector<gid_t> groups;  // every group it is in, its own included
};

std::optional<account> findAccount(const char* name) {
  std::vector<char> buffer(16'384);
  account found{};
  for (;;) {
    passwd entry{};
    passwd* match = nullptr;
    const int err = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &match);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || match == nullptr) return std::nullopt;
    found.owner = fileOwner{match->pw_uid, match->pw_gid};
    break;
  }
  for (int room = 32;;) {
    found.groups.resize(static_cast<size_t>(room));
    int count = room;
    if (::getgrouplist(name, found.owner.gid, found.groups.data(), &count) != -1) {
      found.groups.resize(static_cast<size_t>(count));
      break;
    }
    if (room >= (1 << 16)) {
      // The group database is beyond reason: the account's own group is
      // the one that is certain.
      found.groups.assign(1, found.owner.gid);
      break;
    }
    room = std::max(count, room * 2);
  }
  return found;
}

// sshd with StrictModes refuses a key behind a directory that anybody but
// its owner may write, and it opens the key as the account, which must be
// able to pass through every directory on the way.
constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;

bool mayPass(const struct stat& st, const account& a) {
  if (st.st_uid == a.owner.uid) return (st.st_mode & S_IXUSR) != 0;
  if (std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end()) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

enum class rootOwned { keep, handOver };

// Makes the directory behind `fd` (shown as `path`) one through which sshd
// takes the account's key: a directory of somebody else's (root's too,
// unless `root` says keep) is handed to the account, and once it is the
// account's, nobody else may write it and the account may use it. Every
// change goes through the descriptor, so what changes is what was opened.
// Gives the directory's state afterwards.
base::Result<struct stat> prepareForAccount(int fd, const std::string& path, const account& a, rootOwned root) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(systemError("stat " + path, errno));
  const bool kept = st.st_uid == a.owner.uid || (st.st_uid == 0 && root == rootOwned::keep);
  if (!kept) {
    if (::fchown(fd, a.owner.uid, a.owner.gid) != 0) return base::fail(systemError("chown " + path, errno));
    st.st_uid = a.owner.uid;
    st.st_gid = a.owner.gid;
  }
  if (st.st_uid == a.owner.uid) {
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = (mode & ~othersWrite) | S_IRWXU;
    if (wanted != mode) {
      if (::fchmod(fd, wanted) != 0) return base::fail(systemError("chmod " + path, errno));
      st.st_mode = (st.st_mode & S_IFMT) | wanted;
    }
  }
  return st;
}

base::Error keyRefused(std::string_view why) {
  return base::firstbootError(fmt::format("Could not install the SSH key: {}", why));
}

// Opens the directory `name` in `parentFd` (shown as `path`), making it with
// mode 0755 for `owner` when it does not exist; an existing one is opened as
// it is. The owner change goes through a descriptor of the new directory,
// taken without following a link (a file or a symbolic link put under the
// name is refused by the open) and checked to be what was just made (owned
// by this process, with the mode that mkdir gave it): a racer who renames
// the new directory away and puts something of theirs in its place gets an
// error, never that thing handed to the owner.
base::Result<base::fileDescriptor> makeDirFor(int parentFd, const std::string& name, const std::string& path,
                                              std::optional<fileOwner> owner) {
  constexpr mode_t dirMode = 0755;
  const bool made = ::mkdirat(parentFd, name.c_str(), dirMode) == 0;
  if (!made && errno != EEXIST) return base::fail(systemError("mkdir " + path, errno));
  base::fileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(systemError("open " + path, errno));
  if (!made || !owner) return fd;
  // First boot makes its files from one thread, so reading the mask this way
  // races with nobody.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(systemError("stat " + path, errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != (dirMode & ~mask)) {
    return base::fail(fmt::format("{} was replaced while it was being made", path));
  }
  if (::fchown(fd.get(), owner->uid, owner->gid) != 0) return base::fail(systemError("chown " + path, errno));
  return fd;
}

// Installs the administrator's key file where sshd takes it for the
// account, or says why it cannot. While the account exists, the key and the
// .ssh are the account's, with modes sshd accepts; a home made here is the
// account's too, a home of somebody else's is handed to it, and a home of
// root's is left to root as long as sshd accepts it for the account.
// Without the account they go to the owner of the home (root for a home made
// here), and existing directories keep their owners and modes. The home is
// opened without following a link, so a home that is a link hands over and
// writes nothing where it points; everything below it is reached through
// descriptors held here, so that a link planted there cannot make this run,
// as root, write or hand over some other file.
base::Status installKey(const std::string& path, std::string_view content) {
  const std::string sshDir(dirOf(path));
  const std::string home(dirOf(sshDir));
  const std::optional<account> admin = findAccount(adminAccount);
  std::optional<fileOwner> owner;
  if (admin) owner = admin->owner;
  base::fileDescriptor homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!homeFd) {
    const int err = errno;
    struct stat st {};
    if (err != ENOENT && ::lstat(home.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::fail(keyRefused(fmt::format("{} is a symbolic link. Replace it with a directory.", home)));
    }
    if (err != ENOENT) return base::fail(systemError("open " + home, err));
    const std::string parent(dirOf(home));
    if (auto made = makeDirs(parent, 0755); !made) return made;
    base::fileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) return base::fail(systemError("open " + parent, errno));
    auto made = makeDirFor(parentFd.get(), std::string(baseOf(home)), home, owner);
    if (!made) return base::fail(made.error());
    homeFd = std::move(*made);
  } else if (!admin) {
    struct stat st {};
    if (::fstat(homeFd.get(), &st) != 0) return base::fail(systemError("stat " + home, errno));
    owner = fileOwner{st.st_uid, st.st_gid};
  }
  if (admin) {
    auto st = prepareForAccount(homeFd.get(), home, *admin, rootOwned::keep);
    if (!st) return base::fail(st.error());
    if ((st->st_mode & othersWrite) != 0) {
      return base::fail(keyRefused(
          fmt::format("other users can write to {}, and SSH refuses a key there. Remove their write access.", home)));
    }
    if (!mayPass(*st, *admin)) {
      return base::fail(keyRefused(fmt::format(
          "{0} cannot enter {1}. Give {0} the directory, or let other users enter it.", adminAccount, home)));
    }
  }

  auto sshFd = makeDirFor(homeFd.get(), std::string(baseOf(sshDir)), sshDir, owner);
  if (!sshFd) return base::fail(sshFd.error());
  if (admin) {
    if (auto st = prepareForAccount(sshFd->get(), sshDir, *admin, rootOwned::handOver); !st) {
      return base::fail(st.error());
    }
  }
  return writeFileAt(sshFd->get(), sshDir, std::string(baseOf(path)), content, 0600, writeRule::plain, owner);
}

base::Result<std::string> readSetupFile(const std::string& path) {
  base::fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(systemError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(systemError("stat " + path, errno));
  const auto tooLarge = [&] { return base::fail(fmt::format("{} is larger than {} bytes", path, maxSetupBytes)); };
  if (st.st_size > static_cast<off_t>(maxSetupBytes)) return tooLarge();
  // The size may change under us or be unknown (a pipe): read one byte past
  // the limit to tell.
  std::string text(maxSetupBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxSetupBytes) return tooLarge();
  text.resize(got);
  return text;
}

base::Result<setupSettings> decodeSetup(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return base::fail(base::firstbootError(fmt::format("The setup file is not valid JSON: {}", why)));
  };
  // The reader's own texts may quote the file, and a passphrase may stand
  // next to the fault: name the kind and the offset only.
  if (base::Error e = json::describeInvalid(text)) return invalid(e.text());
  setupSettings settings;
  const json::kind k = json::kindOf(text);
  if (k == json::kind::null) return settings;
  if (k != json::kind::object) return invalid("the file holds no JSON object");
  auto members = json::objectMembers(text);
  if (!members) return invalid("the file holds no JSON object");
  for (auto& m : *members) settings.emplace_back(std::move(m.name), std::string(m.raw));
  return settings;
}

struct setup {
  std::string ssid;
  std::string passphrase;
  bool hidden = false;
  std::string country = "US";
  std::string speakerName = "Sondrelle";
  std::string hostLabel;
  std::string sshKey;  // empty: none
};

// Checks the settings in a fixed order; the first refusal wins.
base::Result<setup> validate(const setupSettings& settings) {
  setup s;
  auto ssid = setupString(settings, "wifiSSID");
  if (!ssid) return base::fail(ssid.error());
  s.ssid = std::move(*ssid);

  if (auto raw = lookup(settings, "wifiPassphrase")) {
    auto text = json::toString(*raw);
    if (!text || !isOneLine(*text)) return base::fail(base::firstbootError("wifiPassphrase must be one line"));
    s.passphrase = std::move(*text);
  }

  if (auto raw = lookup(settings, "wifiHidden")) {
    auto b = json::toBool(*raw);
    if (!b) return base::fail(base::firstbootError("wifiHidden must be true or false"));
    s.hidden = *b;
  }

  if (auto raw = lookup(settings, "wifiCountry")) {
    auto text = json::toString(*raw);
    std::string country = text ? std::move(*text) : std::string();
    for (char& c : country) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool ok =
        country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' && country[1] <= 'Z';
    if (!ok) return base::fail(base::firstbootError("wifiCountry must be a two-letter country code"));
    s.country = std::move(country);
  }

  if (auto raw = lookup(settings, "speakerName")) {
    const auto refused = [] {
      return base::fail(base::firstbootError("speakerName may contain letters, numbers, spaces, and hyphens"));
    };
    auto text = json::toString(*raw);
    if (!text) return refused();
    const std::string_view name = base::trimSpace(*text);
    if (name.empty() || name.size() > 63) return refused();
    for (char c : name) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
      if (!ok) return refused();
    }
    s.speakerName = std::string(name);
  }
  for (char c : s.speakerName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s.hostLabel += c == ' ' ? '-' : c;
  }
  if (s.hostLabel.front() == '-' || s.hostLabel.back() == '-') {
    return base::fail(base::firstbootError("speakerName may contain letters, numbers, spaces, and hyphens"));
  }

  if (auto raw = lookup(settings, "sshPublicKey"); raw && !json::isNull(*raw)) {
    auto text = json::toString(*raw);
    const auto refused = [] { return base::fail(base::firstbootError("sshPublicKey must be one OpenSSH public key")); };
    if (!text) return refused();
    if (!text->empty()) {
      const std::string_view key = *text;
      const bool known =
          key.starts_with("ssh-ed25519 ") || key.starts_with("ssh-rsa ") || key.starts_with("ecdsa-sha2-");
      if (!isOneLine(key) || !known) return refused();
      s.sshKey = std::move(*text);
    }
  }
  return s;
}

std::string trimRight(std::string_view s, std::string_view chars) {
  const size_t end = s.find_last_not_of(chars);
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

}  // namespace

base::Result<std::string> setupString(const setupSettings& settings, std::string_view key) {
  const auto refused = [&] {
    return base::fail(base::firstbootError(fmt::format("{} must be a non-empty string", key)));
  };
  auto raw = lookup(settings, key);
  if (!raw) return refused();
  auto text = json::toString(*raw);
  if (!text || text->empty() || !isOneLine(*text)) return refused();
  return text;
}

void writeSetupStatus(const std::string& setupPath, std::string_view text) {
  std::string path(dirOf(setupPath));
  path += '/';
  path += statusFileName;
  (void)writeFileAtomic(path, trimRight(text, " \t\r\n") + "\n", 0644, writeRule::modeIfSupported);
}

base::Status configureFirstboot(const std::string& setupPath, const firstbootSystem& system) {
  auto text = readSetupFile(setupPath);
  if (!text) return base::fail(text.error());
  auto settings = decodeSetup(*text);
  if (!settings) return base::fail(settings.error());
  auto checked = validate(*settings);
  if (!checked) return base::fail(checked.error());
  const setup& s = *checked;

  writeSetupStatus(setupPath, fmt::format("Configuring {}\nWi-Fi: {}", s.speakerName, s.ssid));

  if (auto st = makeDirs(dirOf(system.environmentFile), 0755); !st) return st;
  const std::string environment = fmt::format(
      "LORVANTINE_RECEIVER_NAME={}\nLORVANTINE_RECEIVER_AUDIO_DEVICE=\"auto-usb\"\n", base::quote(s.speakerName));
  if (auto st = writeFileAtomic(system.environmentFile, environment, 0644, writeRule::plain); !st) return st;

  if (!s.sshKey.empty()) {
    if (auto st = installKey(system.authorizedKeysFile, trimRight(s.sshKey, " \t") + "\n"); !st) return st;
  }

  if (auto st = writeFileAtomic(system.regdomainFile, "options cfg80211 ieee80211_regdom=" + s.country + "\n", 0644,
                                writeRule::plain);
      !st) {
    return st;
  }

  if (auto st = system.runCommand("", {"iw", "reg", "set", s.country}); !st) return st;
  if (auto st = system.runCommand("", {"hostnamectl", "set-hostname", s.hostLabel}); !st) return st;
  // A failed rescan only means the connect works from an older scan.
  (void)system.runCommand("", {"nmcli", "device", "wifi", "rescan", "ifname", "wlan0"});
  system.sleepFor(4s);

  // The passphrase is a secret: it reaches nmcli on standard input only,
  // never in an argument list that any user can read.
  std::vector<std::string> connect = {"nmcli", "--wait", "60"};
  if (!s.passphrase.empty()) connect.emplace_back("--ask");
  for (const char* a : {"device", "wifi", "connect"}) connect.emplace_back(a);
  connect.push_back(s.ssid);
  for (const char* a : {"ifname", "wlan0", "name", "lorvantine-wifi"}) connect.emplace_back(a);
  if (s.hidden) {
    connect.emplace_back("hidden");
    connect.emplace_back("yes");
  }
  if (auto st = system.runCommand(s.passphrase.empty() ? std::string() : s.passphrase + "\n", connect); !st) {
    return base::fail(base::firstbootError(fmt::format(
        "Could not connect to Wi-Fi {}. Check its credentials and 2.4 GHz coverage.", base::quote(s.ssid))));
  }

  if (::unlink(setupPath.c_str()) != 0) return base::fail(systemError("remove " + setupPath, errno));
  // The service picks up its new defaults; one that is not running yet reads
  // them when it starts.
  (void)system.runCommand("", {"systemctl", "try-restart", "lorvantine-receiver.service"});
  writeSetupStatus(setupPath, fmt::format("{} is ready\nWi-Fi: {}", s.speakerName, s.ssid));
  return {};
}

int firstbootMain(const firstbootSystem& system) {
  const std::string* found = nullptr;
  for (const auto& path : system.setupFiles) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      found = &path;
      break;
    }
  }
  if (found == nullptr) return 0;

  auto st = configureFirstboot(*found, system);
  if (st) return 0;
  const base::Error personal = st.error().Find(base::errorKind::firstboot);
  const std::string message = personal ? personal.text() : std::string(genericMessage);
  writeSetupStatus(*found, "Lorvantine setup needs attention\n" + message + "\nThe setup file was kept for retry.");
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

firstbootSystem systemFirstboot() {
  firstbootSystem s;
  s.setupFiles = {"/boot/firmware/lorvantine-setup.json", "/boot/lorvantine-setup.json"};
  s.environmentFile = "/etc/default/lorvantine-receiver";
  s.regdomainFile = "/etc/modprobe.d/cfg80211_regdomain.conf";
  s.authorizedKeysFile = "/home/lorvantine-admin/.ssh/authorized_keys";
  s.runCommand = [](const std::string& input, const std::vector<std::string>& args) {
    return runSystemCommand(input, args);
  };
  s.sleepFor = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

}  // namespace firstboot
