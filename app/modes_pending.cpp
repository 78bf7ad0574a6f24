// Modes whose components are not part of this build yet: each says so and
// fails, so that nobody mistakes silence for success.
#include <cstdio>

#include "app/modes.h"

namespace app {

namespace {
int notAvailable(const char* what) {
  std::fprintf(stderr, "%s is not available in this build\n", what);
  return 1;
}
}  // namespace

int firstbootMode() { return notAvailable("--firstboot"); }
int statusMode(const options&, const linePrinter&) { return notAvailable("--status"); }

}  // namespace app
