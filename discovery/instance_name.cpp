#include "discovery/instance_name.h"

#include <charconv>
#include <cstdint>

namespace discovery {

namespace {

// Room for "-" and a number of up to seven digits within one label.
constexpr size_t maxStemBytes = 55;

}  // namespace

std::string_view cutAtCharacter(std::string_view s, size_t max) noexcept {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string instanceLabel(std::string_view name) {
  std::string label(name);
  for (auto& c : label) {
    if (c == '.') c = '-';
  }
  return std::string(cutAtCharacter(label, maxLabelBytes));
}

namespace {

// The stem cut, at a character boundary, so that "-" and the number fit in
// one label with it.
std::string_view stemFor(std::string_view stem, size_t digits) noexcept {
  return cutAtCharacter(stem, maxLabelBytes - 1 - digits);
}

}  // namespace

std::string nextInstanceName(std::string_view current, std::string_view name) {
  const std::string stem(cutAtCharacter(instanceLabel(name), maxStemBytes));
  uint64_t number = 2;
  if (const size_t dash = current.rfind('-'); dash != std::string_view::npos) {
    const std::string_view digits = current.substr(dash + 1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number so large that the next one would wrap starts again at 2.
    if (ec == std::errc() && end == digits.data() + digits.size() && n < UINT64_MAX &&
        digits.size() < maxLabelBytes - 1 && current.substr(0, dash) == stemFor(stem, digits.size())) {
      number = n + 1;
    }
  }
  const std::string digits = std::to_string(number);
  return std::string(stemFor(stem, digits.size())) + "-" + digits;
}

}  // namespace discovery
