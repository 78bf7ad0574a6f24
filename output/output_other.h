// The platform output: every device string but "null" and "file:" plays
// through the machine's audio device over the output glue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace output {

// Any thread; opens nothing (the device opens on the first Resolve or
// Configure). "auto" is the system's default device, "system/" followed by a
// name that device, "alsa/hw:CARD=<id>,DEV=0" (an identifier of letters,
// digits and underscores) the first playback device of that ALSA sound
// card; anything else fails with
// "unknown audio device %q; see --list-audio-devices".
base::Result<base::audioOutputPtr> openPlatformOutput(const std::string& device);

// The ALSA device name ("hw:CARD=<id>,DEV=0") of a device string in exactly
// the form USB detection gives, or nothing.
std::optional<std::string> alsaCardDevice(std::string_view device);

// Any thread; this build has no device mixer, so it gives none for every
// device string.
base::hardwareVolumePtr openHardwareVolume(const std::string& device);

// Any thread; blocks while the backends enumerate. The device strings of
// every playback device, as openPlatformOutput accepts them; empty when no
// backend can list devices.
std::vector<std::string> listAudioDevices();

}  // namespace output
