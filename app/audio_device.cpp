/*
 * Keeps the speaker's small JSON state file and works out the speaker's identity. Reads go through
 * readFile, decodeState and readState, which turn a missing or unusable file into an empty map.
 * Writes go through updateState: it reads the current map, sets one member, encodes the map in a
 * fixed sorted form with encodeState and encodeValue, and replaces the file by writing a hidden
 * temporary beside it, syncing it and renaming it over the target. speakerIdentity tries the
 * machine identifier file first, hashed by machineIdentity, then the stored "deviceID". Only when
 * both give nothing does it derive an identity from the host name and adapter addresses and store
 * it through updateState.
 */
#include "app/audio_device.h"

#include "base/log.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/json.h"
#include "base/text.h"

namespace app {

// Sets only the kind and the number; every other field stays as a default-constructed stateValue
// has it.
stateValue numberValue(double n) {
  stateValue v;
  v.type = base::json::kind::number;
  v.number = n;
  return v;
}

// The text is moved in; speakerIdentity uses this for the stored "deviceID".
stateValue stringValue(std::string text) {
  stateValue v;
  v.type = base::json::kind::string;
  v.text = std::move(text);
  return v;
}

namespace {

// Not every C library names the IPv6-in-GRE device type (the kernel's 823).
constexpr unsigned short hardwareTypeIP6GRE = 823;

// The state file's written form of one value: compact, object members
// sorted by name (the last of duplicates wins, as a map read keeps it),
// "<", ">" and "&" escaped, numbers in their shortest round-trip form.
void encodeValue(base::json::writer& w, const stateValue& v) {
  using base::json::kind;
  // Arrays and objects recurse, so the written nesting follows the value's nesting; any kind not
  // listed here is written as null.
  switch (v.type) {
    case kind::null: w.null(); break;
    case kind::boolean: w.boolean(v.boolean); break;
    case kind::number: w.number(v.number); break;
    case kind::string: w.string(v.text); break;
    case kind::array:
      w.beginArray();
      for (const auto& e : v.elements) encodeValue(w, e);
      w.endArray();
      break;
    case kind::object: {
      // The views and pointers refer into v, which is not changed while this map lives; std::map
      // orders the names by byte comparison, which gives the sorted output.
      std::map<std::string_view, const stateValue*> sorted;
      for (const auto& [name, member] : v.members) sorted[name] = &member;
      w.beginObject();
      for (const auto& [name, member] : sorted) {
        w.key(name);
        encodeValue(w, *member);
      }
      w.endObject();
      break;
    }
    default: w.null(); break;
  }
}

// The platform's error text in the lower-case form the rest of the
// program's messages use.
std::string errnoText(int err) {
  // The message is copied so that only its first character changes, e.g. "Not a directory" becomes
  // "not a directory"; a first character outside A to Z passes unchanged.
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Messages read as operation, path, reason, e.g. "mkdir /tmp/x/plain: not a directory", which is
// the text the tests search for.
base::Error pathError(const char* op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// Examples: "state.json" gives ".", "/state.json" gives "/", "a/b/state.json" gives "a/b".
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole path is kept; a path ending in a slash gives an
// empty name.
std::string baseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Creates `dir` and its missing parents with mode 0755.
base::Status makeDirs(const std::string& dir) {
  // An existing directory ends the recursion; an existing non-directory fails with ENOTDIR, which
  // is why a path under a regular file cannot be made.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(pathError("mkdir", dir, ENOTDIR));
  }
  // Parents are made first by recursing on everything before the last slash; no slash, or only a
  // leading one, stops the recursion.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = makeDirs(dir.substr(0, slash)); !st2) return st2;
  }
  // EEXIST is accepted because the directory may have appeared after the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(pathError("mkdir", dir, errno));
  return {};
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  // Loops because write may take only part of the buffer; an interrupted call is retried, and any
  // other error ends the loop with the path in the message.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Two lower-case digits per byte, high nibble first: the byte 0xb8 gives "b8".
std::string hexDigits(const unsigned char* bytes, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

// A file that cannot be opened gives nothing, and bad() after the copy catches a read error; an
// empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// The program's own application id for the keyed machine-identifier hash:
// fixed, so the identity stays the same across versions.
constexpr std::string_view identityAppId = "lorvantine-receiver speaker identity v1";

}  // namespace

// Anything other than a parsed top-level object gives nothing; the values are moved out of the
// parsed tree into the map.
std::optional<stateMap> decodeState(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v || v->type != base::json::kind::object) return std::nullopt;
  stateMap out;
  for (auto& [name, value] : v->members) out[name] = std::move(value);  // the last duplicate wins
  return out;
}

std::string encodeState(const stateMap& state) {
  // The top-level names come from the std::map and so are already in order; nested objects are
  // sorted by encodeValue.
  base::json::writer w(/*escapeMarkup=*/true);
  w.beginObject();
  for (const auto& [name, value] : state) {
    w.key(name);
    encodeValue(w, value);
  }
  w.endObject();
  // Values read back from JSON are always finite, so this cannot fail.
  auto out = w.finish();
  // If finish does report a failure, the result is "{}".
  return out ? *out : std::string("{}");
}

stateMap readState(const std::string& path) {
  // An empty path is read as no file and is never opened.
  if (path.empty()) return {};
  auto text = readFile(path);
  if (!text) return {};
  auto state = decodeState(*text);
  return state ? std::move(*state) : stateMap{};
}

// Examples: 7 gives 1, -1 gives 0, the text "0.7" gives 0.5.
double loadVolume(const std::string& path) {
  auto state = readState(path);
  auto it = state.find("volume");
  if (it == state.end() || it->second.type != base::json::kind::number) return 0.5;
  return base::clamp01(it->second.number);
}

base::Status updateState(const std::string& path, const std::string& key, stateValue value) {
  // An empty path names no file: fail before anything is created in the
  // working directory.
  if (path.empty()) return base::fail("the state file has no path");
  // Reading first keeps every other member; a malformed file reads as empty, so it is replaced by
  // an object with just this member.
  auto state = readState(path);
  state[key] = std::move(value);
  std::string encoded = encodeState(state);

  std::string dir = dirName(path);
  if (auto st = makeDirs(dir); !st) return st;
  // Examples: "/home/u/s.json" gives "/home/u/.s.json.tmp", "/s.json" gives "/.s.json.tmp",
  // "s.json" gives "./.s.json.tmp". Because the temporary is in the same directory as the target,
  // the rename stays within one file system.
  std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + baseName(path) + ".tmp";

  // O_TRUNC discards anything a previous interrupted write left in the temporary.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(pathError("open", tmp, errno));
  base::Status written = writeAll(fd, encoded, tmp);
  // The sync comes before the rename, so the contents are on storage before the name points to
  // them. The first error wins: a write error is kept over a later sync or close error.
  if (written && ::fsync(fd) != 0) written = base::fail(pathError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = base::fail(pathError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::Error::New(fmt::format("rename {} {}: {}", tmp, path, errnoText(err))));
  }
  return {};
}

// Example: 1.5 is stored as 1.
base::Status saveVolume(const std::string& path, double volume) {
  return updateState(path, "volume", numberValue(base::clamp01(volume)));
}

std::string machineHostName() {
  char buf[256] = {};
  // Passing sizeof buf - 1 keeps the zeroed last byte as a terminator even if the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<adapterInfo> machineAdapters() {
  std::vector<adapterInfo> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty and there is nothing to free.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Only link-layer entries carry hardware addresses; the entries for an interface's IP
    // addresses are skipped.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The length is capped at the size of sll_addr, so a larger reported length cannot read past
    // it.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // IP tunnels report their end-point address in place of a hardware one.
    bool tunnel4 =
        len == 4 && (ll->sll_hatype == ARPHRD_TUNNEL || ll->sll_hatype == ARPHRD_IPGRE || ll->sll_hatype == ARPHRD_SIT);
    bool tunnel6 = len == 16 && (ll->sll_hatype == ARPHRD_TUNNEL6 || ll->sll_hatype == hardwareTypeIP6GRE);
    adapterInfo info{a->ifa_name, {}};
    bool nonZero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
    // A tunnel or all-zero address leaves hardwareAddress empty, but the adapter is still listed.
    if (nonZero && !tunnel4 && !tunnel6) info.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  return out;
}

std::string derivedIdentity(std::string_view hostName, std::span<const adapterInfo> adapters) {
  std::vector<std::string> addresses;
  for (const auto& a : adapters) {
    // Adapters without an address, and those whose names base::isVirtualAdapter accepts, are left
    // out.
    if (a.hardwareAddress.empty() || base::isVirtualAdapter(a.name)) continue;
    std::string text;
    // Colon-separated lower-case pairs, e.g. b8:27:eb:01:02:03.
    for (size_t i = 0; i < a.hardwareAddress.size(); ++i) {
      if (i) text += ':';
      text += hexDigits(&a.hardwareAddress[i], 1);
    }
    addresses.push_back(std::move(text));
  }
  // The address texts are sorted, so listing order does not matter and "b8:..." wins over
  // "dc:...".
  std::sort(addresses.begin(), addresses.end());
  // With no address the input is the host name and "-", e.g. "pi-"; an empty host name and no
  // adapters give "-".
  std::string input = std::string(hostName) + "-" + (addresses.empty() ? std::string() : addresses.front());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-1 gives 20 bytes; only the first 16 are kept, which gives 32 hex digits.
  if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) != 1 || n < 16) {
    // SHA-1 is built into libcrypto; this cannot happen short of a broken
    // installation, and the identity must still be 32 hex digits.
    std::memset(digest, 0, sizeof digest);
  }
  return hexDigits(digest, 16);
}

std::string derivedIdentity() {
  auto adapters = machineAdapters();
  return derivedIdentity(machineHostName(), adapters);
}

std::string machineIdentity(std::string_view machineId) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC-SHA-256 keyed with the machine identifier over the fixed application id; the 32-byte
  // result is cut to 16 bytes.
  if (!HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
            reinterpret_cast<const unsigned char*>(identityAppId.data()), identityAppId.size(), mac, &n) ||
      n < 16) {
    std::memset(mac, 0, sizeof mac);
  }
  return hexDigits(mac, 16);
}

std::string speakerIdentity(const std::string& machineIdPath, const std::string& statePath,
                            const std::function<std::string()>& derive, std::FILE* warnings) {
  // Surrounding white space such as the trailing line feed is trimmed first, so the identifier
  // with or without it gives the same identity.
  if (auto id = readFile(machineIdPath)) {
    auto trimmed = base::trimSpace(*id);
    if (!trimmed.empty()) return machineIdentity(trimmed);
  }
  auto state = readState(statePath);
  // Only a non-empty string counts; an empty, numeric or absent "deviceID" falls through to
  // derivation, and the derived value is stored over it.
  if (auto it = state.find("deviceID");
      it != state.end() && it->second.type == base::json::kind::string && !it->second.text.empty()) {
    return it->second.text;
  }
  // derive runs at most once per call, and only when neither source gave an identity.
  std::string derived = derive();
  if (auto st = updateState(statePath, "deviceID", stringValue(derived)); !st) {
    // Warnings meant for standard output go through base::logf like the program's other messages;
    // any other stream gets the line directly and is flushed.
    if (warnings == stdout) {
      base::logf("The speaker's identity could not be saved: {}", st.error().what());
    } else {
      std::fprintf(warnings, "The speaker's identity could not be saved: %s\n", st.error().what());
      std::fflush(warnings);
    }
  }
  return derived;
}

// The prefix is 11 characters, so a 32-digit identity gives 43.
std::string deviceIdentifier(std::string_view identity) {
  return "lorvantine-" + std::string(identity);
}

}  // namespace app
