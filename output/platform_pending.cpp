// Stand-in until the platform output is part of the build: every platform
// device string is refused the way an unknown one is, and there is no mixer.
#include <fmt/format.h>

#include "base/text.h"
#include "output/output_other.h"

namespace output {

base::Result<base::audioOutputPtr> openPlatformOutput(const std::string& device) {
  return base::fail(fmt::format("unknown audio device {}; see --list-audio-devices", base::quote(device)));
}

base::hardwareVolumePtr openHardwareVolume(const std::string&) {
  return nullptr;
}

}  // namespace output
