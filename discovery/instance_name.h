// The speaker's instance label: derived from its name, and numbered anew
// each time another device turns out to own it.
#pragma once

#include <string>
#include <string_view>

namespace discovery {

// The longest DNS label.
inline constexpr size_t maxLabelBytes = 63;

// `s` cut to at most `max` bytes without splitting a UTF-8 character: the
// cut moves back over continuation bytes (10xxxxxx).
std::string_view cutAtCharacter(std::string_view s, size_t max) noexcept;

// The label for a speaker name: every "." becomes "-" (a dot would read as a
// label separator to every browser), cut to 63 bytes.
std::string instanceLabel(std::string_view name);

// The label to try after `current` was lost: the name's label, shortened to
// 55 bytes, "-" and the next number (2 unless `current` already carries
// one); a number of more than seven digits shortens the stem further, so the
// label never passes 63 bytes.
std::string nextInstanceName(std::string_view current, std::string_view name);

}  // namespace discovery
