// Small text helpers shared by the log lines, the status client and discovery.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace base {

// A double-quoted string with backslash escapes, as the log lines and error
// texts show user-supplied text: printable characters stay, control
// characters and invalid UTF-8 bytes are escaped.
std::string quote(std::string_view s);

// `s` as a terminal may show it from an untrusted peer: the characters that
// quote() escapes (C0 and C1 controls, DEL, the line and paragraph
// separators and a few invisible ones) and every byte that is not part of
// well-formed UTF-8 become the same backslash escapes (\n, \x1b, \u009b,
// \xff), so that the text stays on its line and cannot steer the terminal.
// Everything else, double quotes and backslashes included, stays as it is.
std::string escapeUnprintable(std::string_view s);

// Seconds as "%d:%02d" (whole minutes, not split into hours); negative and
// non-numbers count as 0, fractions are dropped.
std::string formatTime(double seconds);

// Limits a volume to 0..1 (a non-number gives 0).
double clamp01(double x) noexcept;

// Adapter-name prefixes that the identity derivation and discovery treat as
// virtual.
inline constexpr std::array<std::string_view, 9> virtualAdapterPrefixes = {"docker", "br-",    "veth",  "virbr", "lxc",
                                                                           "cni",    "podman", "vmnet", "bridge"};
bool isVirtualAdapter(std::string_view name) noexcept;

// Removes leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s) noexcept;

// A session owner's name: its object's "name" member (any letter case) when
// that is a non-empty text, else "a controller". `ownerRaw` is the owner's raw
// JSON value.
std::string ownerName(std::string_view ownerRaw);

}  // namespace base
