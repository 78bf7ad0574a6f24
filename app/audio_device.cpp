#include "app/audio_device.h"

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

#include "base/text.h"

namespace app {

stateValue stateValue::Number(double n) {
  stateValue v;
  v.type = kind::number;
  v.number = n;
  return v;
}

stateValue stateValue::String(std::string s) {
  stateValue v;
  v.type = kind::string;
  v.text = std::move(s);
  return v;
}

bool stateValue::operator==(const stateValue& o) const {
  if (type != o.type) return false;
  switch (type) {
    case kind::null: return true;
    case kind::boolean: return boolean == o.boolean;
    case kind::number: return number == o.number;
    case kind::string: return text == o.text;
    case kind::array: return items == o.items;
    case kind::object: return members == o.members;
  }
  return false;
}

namespace {

// Not every C library names the IPv6-in-GRE device type (the kernel's 823).
constexpr unsigned short hardwareTypeIP6GRE = 823;

// Deep enough for any state file a person writes, shallow enough that the
// recursive reader cannot exhaust the stack on a hostile one.
constexpr int maxDepth = 1000;

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t replacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at `s[i]`; gives the code point and its length,
// or the replacement character and length 1 for an invalid byte.
std::pair<uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  uint32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {replacementChar, 1};
  }
  if (i + len > s.size()) return {replacementChar, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {replacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {replacementChar, 1};
  return {cp, len};
}

// A reader of one JSON text into decoded values.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  std::optional<stateValue> document() {
    stateValue v;
    if (!value(v, 0)) return std::nullopt;
    space();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(stateValue& v, int depth) {
    if (depth > maxDepth) return false;
    space();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"': v.type = stateValue::kind::string; return string(v.text);
      case 't':
        v.type = stateValue::kind::boolean;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.type = stateValue::kind::boolean;
        v.boolean = false;
        return literal("false");
      case 'n': v.type = stateValue::kind::null; return literal("null");
      default: v.type = stateValue::kind::number; return number(v.number);
    }
  }

  bool object(stateValue& v, int depth) {
    v.type = stateValue::kind::object;
    ++pos_;
    std::map<std::string, stateValue> members;
    space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!string(name)) return false;
      space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      stateValue member;
      if (!value(member, depth + 1)) return false;
      members[std::move(name)] = std::move(member);
      space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return false;
      ++pos_;
      break;
    }
    for (auto& [name, member] : members) v.members.push_back({name, std::move(member)});
    return true;
  }

  bool array(stateValue& v, int depth) {
    v.type = stateValue::kind::array;
    ++pos_;
    space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      stateValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return false;
      ++pos_;
      return true;
    }
  }

  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t cp = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
    if (ec != std::errc() || end != s_.data() + pos_ + 4) return std::nullopt;
    pos_ += 4;
    return cp;
  }

  // Invalid UTF-8 and lone surrogates become the replacement character, as
  // the file's other readers and writers treat them, rather than making the
  // whole file unreadable.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return false;
            if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              size_t back = pos_;
              pos_ += 2;
              auto lo = hex4();
              if (!lo) return false;
              if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                appendUTF8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
                break;
              }
              pos_ = back;  // the second escape stands on its own
            }
            appendUTF8(out, (*cp >= 0xD800 && *cp <= 0xDFFF) ? replacementChar : *cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      auto [cp, len] = decodeUTF8(s_, pos_);
      if (len == 1 && c >= 0x80) {
        appendUTF8(out, replacementChar);
      } else {
        out.append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(double& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // The grammar is checked above, so only plain decimal text reaches the
    // conversion. Underflow reads as zero; overflow makes the text unusable
    // as a 64-bit number and so the document invalid.
    std::string text(s_.substr(start, pos_ - start));
    errno = 0;
    out = std::strtod(text.c_str(), nullptr);
    return std::isfinite(out);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void encodeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUTF8(s, i);
    if (len == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line separators break JavaScript readers of the file.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void encodeNumber(std::string& out, double n) {
  char buf[64];
  double a = std::fabs(n);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, n, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exponent) {
    // "1e-07" is written "1e-7".
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e + 2), digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(mantissa);
    out.append(digits);
    return;
  }
  out.append(text);
}

void encodeValue(std::string& out, const stateValue& v) {
  switch (v.type) {
    case stateValue::kind::null: out += "null"; break;
    case stateValue::kind::boolean: out += v.boolean ? "true" : "false"; break;
    case stateValue::kind::number: encodeNumber(out, v.number); break;
    case stateValue::kind::string: encodeString(out, v.text); break;
    case stateValue::kind::array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        encodeValue(out, v.items[i]);
      }
      out += ']';
      break;
    case stateValue::kind::object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        encodeString(out, v.members[i].name);
        out += ':';
        encodeValue(out, v.members[i].value);
      }
      out += '}';
      break;
  }
}

// The platform's error text in the lower-case form the rest of the
// program's messages use.
std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

base::Error pathError(const char* op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Creates `dir` and its missing parents with mode 0755.
base::Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(pathError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = makeDirs(dir.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(pathError("mkdir", dir, errno));
  return {};
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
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

std::string hexDigits(const unsigned char* bytes, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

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

std::optional<stateMap> decodeState(std::string_view text) {
  auto v = reader(text).document();
  if (!v || v->type != stateValue::kind::object) return std::nullopt;
  stateMap out;
  for (auto& m : v->members) out.emplace(std::move(m.name), std::move(m.value));
  return out;
}

std::string encodeState(const stateMap& state) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : state) {
    if (!first) out += ',';
    first = false;
    encodeString(out, name);
    out += ':';
    encodeValue(out, value);
  }
  out += '}';
  return out;
}

stateMap readState(const std::string& path) {
  if (path.empty()) return {};
  auto text = readFile(path);
  if (!text) return {};
  auto state = decodeState(*text);
  return state ? std::move(*state) : stateMap{};
}

double loadVolume(const std::string& path) {
  auto state = readState(path);
  auto it = state.find("volume");
  if (it == state.end() || it->second.type != stateValue::kind::number) return 0.5;
  return base::clamp01(it->second.number);
}

base::Status updateState(const std::string& path, const std::string& key, stateValue value) {
  // An empty path names no file: fail before anything is created in the
  // working directory.
  if (path.empty()) return base::fail("the state file has no path");
  auto state = readState(path);
  state[key] = std::move(value);
  std::string encoded = encodeState(state);

  std::string dir = dirName(path);
  if (auto st = makeDirs(dir); !st) return st;
  std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + baseName(path) + ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(pathError("open", tmp, errno));
  base::Status written = writeAll(fd, encoded, tmp);
  if (written && ::fsync(fd) != 0) written = base::fail(pathError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = base::fail(pathError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::Error::New(fmt::format("rename {} {}: {}", tmp, path, errnoText(err))));
  }
  return {};
}

base::Status saveVolume(const std::string& path, double volume) {
  return updateState(path, "volume", stateValue::Number(base::clamp01(volume)));
}

std::string machineHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<adapterInfo> machineAdapters() {
  std::vector<adapterInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // IP tunnels report their end-point address in place of a hardware one.
    bool tunnel4 =
        len == 4 && (ll->sll_hatype == ARPHRD_TUNNEL || ll->sll_hatype == ARPHRD_IPGRE || ll->sll_hatype == ARPHRD_SIT);
    bool tunnel6 = len == 16 && (ll->sll_hatype == ARPHRD_TUNNEL6 || ll->sll_hatype == hardwareTypeIP6GRE);
    adapterInfo info{a->ifa_name, {}};
    bool nonZero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
    if (nonZero && !tunnel4 && !tunnel6) info.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  return out;
}

std::string derivedIdentity(std::string_view hostName, std::span<const adapterInfo> adapters) {
  std::vector<std::string> addresses;
  for (const auto& a : adapters) {
    if (a.hardwareAddress.empty() || base::isVirtualAdapter(a.name)) continue;
    std::string text;
    for (size_t i = 0; i < a.hardwareAddress.size(); ++i) {
      if (i) text += ':';
      text += hexDigits(&a.hardwareAddress[i], 1);
    }
    addresses.push_back(std::move(text));
  }
  std::sort(addresses.begin(), addresses.end());
  std::string input = std::string(hostName) + "-" + (addresses.empty() ? std::string() : addresses.front());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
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
  if (!HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
            reinterpret_cast<const unsigned char*>(identityAppId.data()), identityAppId.size(), mac, &n) ||
      n < 16) {
    std::memset(mac, 0, sizeof mac);
  }
  return hexDigits(mac, 16);
}

std::string speakerIdentity(const std::string& machineIdPath, const std::string& statePath,
                            const std::function<std::string()>& derive, std::FILE* warnings) {
  if (auto id = readFile(machineIdPath)) {
    auto trimmed = base::trimSpace(*id);
    if (!trimmed.empty()) return machineIdentity(trimmed);
  }
  auto state = readState(statePath);
  if (auto it = state.find("deviceID");
      it != state.end() && it->second.type == stateValue::kind::string && !it->second.text.empty()) {
    return it->second.text;
  }
  std::string derived = derive();
  if (auto st = updateState(statePath, "deviceID", stateValue::String(derived)); !st) {
    std::fprintf(warnings, "The speaker's identity could not be saved: %s\n", st.error().what());
    std::fflush(warnings);
  }
  return derived;
}

std::string deviceIdentifier(std::string_view identity) {
  return "lorvantine-" + std::string(identity);
}

}  // namespace app
