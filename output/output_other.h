// The platform output behind every device string that is neither "null" nor
// "file:", and its optional device mixer.
#pragma once

#include <string>

#include "base/error.h"
#include "base/types.h"

namespace output {

// An output for "auto" (the default playback device) or "system/" followed
// by a device name; nothing is opened until first use. Any thread; fails with
// "unknown audio device %q; see --list-audio-devices" for any other string.
base::Result<base::audioOutputPtr> openPlatformOutput(const std::string& device);

// The device's mixer, or none when the platform offers none. Any thread;
// cannot fail.
base::hardwareVolumePtr openHardwareVolume(const std::string& device);

}  // namespace output
