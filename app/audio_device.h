// The state file (the saved volume and the stored identity) and the
// speaker's identity, from which discovery names the device.
//
// The state file is written only from start-up (the identity, before the
// accept loop exists) and from the receiver's volume command (under its
// command lock), never from two threads at once, so nothing here locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace app {

// One value of the state file, as read back: numbers are 64-bit floats.
using stateValue = base::json::value;
stateValue numberValue(double n);
stateValue stringValue(std::string text);

// The top-level object of the state file, by member name.
using stateMap = std::map<std::string, stateValue>;

// Decodes a JSON text that holds an object; nothing for anything else
// (invalid JSON, another top-level type, a number out of range, nesting
// deeper than the reader allows). A later duplicate member wins.
std::optional<stateMap> decodeState(std::string_view text);
// The written form: compact, members sorted by name in byte order, "<", ">"
// and "&" escaped as \u003c, \u003e, \u0026, numbers in their shortest
// round-trip form. No trailing line feed.
std::string encodeState(const stateMap& state);

// The file's object, or an empty map when it is missing, unreadable, not
// JSON or not an object. Never fails, prints nothing.
stateMap readState(const std::string& path);
// The saved "volume" limited to 0..1, or 0.5 when it is absent or not a
// number.
double loadVolume(const std::string& path);
// Sets one member and replaces the file atomically (a hidden ".tmp" file
// beside it, flushed to storage, then renamed over it); the other members
// stay. Creates missing directories (0755). On failure the file is the old
// one and no temporary file is left. Blocks on file I/O.
base::Status updateState(const std::string& path, const std::string& key, stateValue value);
// Stores the volume, limited to 0..1.
base::Status saveVolume(const std::string& path, double volume);

// A network adapter as the identity derivation sees it.
struct adapterInfo {
  std::string name;
  std::vector<uint8_t> hardwareAddress;  // empty when it has none
};

// The machine's host name, empty when it cannot be read.
std::string machineHostName();
// The machine's adapters with their hardware addresses (all-zero and
// tunnel end-point addresses count as none); empty when they cannot be
// listed.
std::vector<adapterInfo> machineAdapters();

// 32 lower-case hex digits from the host name and the lowest hardware
// address of the physical adapters.
std::string derivedIdentity(std::string_view hostName, std::span<const adapterInfo> adapters);
// As above for this machine.
std::string derivedIdentity();

// The identity for a machine identifier: never the identifier itself (it
// must not leave the machine) but 32 lower-case hex digits of a keyed hash
// of it over the program's own application id.
std::string machineIdentity(std::string_view machineId);

// The speaker's identity: from the machine identifier file when it holds
// anything but white space, else the state file's "deviceID", else a
// derived one that is then stored (a failure to store it prints a warning
// line on `warnings` and the derived identity is used all the same). Never
// fails; start-up only.
std::string speakerIdentity(
    const std::string& machineIdPath, const std::string& statePath,
    const std::function<std::string()>& derive = [] { return derivedIdentity(); }, std::FILE* warnings = stdout);

// The name discovery gives the speaker: "lorvantine-" and the identity.
std::string deviceIdentifier(std::string_view identity);

}  // namespace app
