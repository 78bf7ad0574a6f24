// --list-audio-devices: one device string per line, exactly as
// --audio-device accepts it.
#include <cstdio>

#include "app/modes.h"
#include "output/output_other.h"

namespace app {

int listDevicesMode() {
  for (const auto& device : output::listAudioDevices()) {
    std::fputs(device.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace app
