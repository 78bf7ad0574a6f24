# Turns the system's root certificate bundle into a C++ source file at build
# time, so the program carries a copy for machines whose own store is missing.
# Inputs: BUNDLE (the PEM file), OUTPUT (the generated source).
if(EXISTS "${BUNDLE}")
  file(READ "${BUNDLE}" hex HEX)
else()
  message(WARNING "${BUNDLE} not found: the built-in root bundle is empty")
  set(hex "")
endif()
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 16 bytes keep the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${BUNDLE}; do not edit.
#include \"media/builtin_roots.h\"

namespace media {
namespace {
const unsigned char roots[] = {
${bytes}0x00};
}  // namespace

std::span<const unsigned char> builtinRoots() noexcept { return {roots, ${byteCount}}; }

}  // namespace media
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
