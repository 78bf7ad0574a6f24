// --list-audio-devices: one device string per line, exactly as
// --audio-device accepts it.

#include "app/modes.h"
#include "base/log.h"
#include "output/output_other.h"

namespace app {

int listDevicesMode() {
  for (const auto& device : output::listAudioDevices()) {
    base::logLine(device);
  }
  return 0;
}

}  // namespace app
