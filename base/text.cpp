#include "base/text.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/json.h"

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length,
// or length 0 for an invalid byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF: return false;
    default: return true;
  }
}

// Appends `s` with every character that is not printable escaped; with
// `quoting`, also the double quote and the backslash, so that the text can
// stand between double quotes and be read back.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += quoting ? "\\\"" : "\""; break;
      case '\\': out += quoting ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string escapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string formatTime(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  // Clamp before converting: a value from the wire may be absurdly large.
  constexpr double maxSeconds = 9.0e15;
  if (seconds > maxSeconds) seconds = maxSeconds;
  auto whole = static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02d}", whole / 60, static_cast<int>(whole % 60));
}

double clamp01(double x) noexcept {
  if (!(x > 0)) return 0;  // also NaN
  if (x > 1) return 1;
  return x;
}

bool isVirtualAdapter(std::string_view name) noexcept {
  for (auto p : virtualAdapterPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) noexcept {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base

namespace base {

std::string ownerName(std::string_view ownerRaw) {
  auto members = json::objectMembers(ownerRaw);
  if (members) {
    // The last matching member wins, as a map read of the object would keep.
    std::string name;
    bool found = false;
    for (const auto& m : *members) {
      if (m.name.size() != 4) continue;
      bool match = true;
      for (size_t i = 0; i < 4; ++i) {
        char c = m.name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "name"[i]) match = false;
      }
      if (!match) continue;
      auto text = json::toString(m.raw);
      found = true;
      name = text ? *text : std::string();
    }
    if (found && !name.empty()) return name;
  }
  return "a controller";
}

}  // namespace base
