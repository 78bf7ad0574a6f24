// The root certificates the program carries for machines without a usable
// system store: a copy of the build machine's bundle, in PEM form.
#pragma once

#include <span>

namespace media {

// Any thread; never fails. Empty when the build machine had no bundle.
std::span<const unsigned char> builtinRoots() noexcept;

}  // namespace media
