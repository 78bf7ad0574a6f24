// --status: ask the receiver running on this machine for its state once and
// print it for a person.
#pragma once

#include <cstdint>

#include "app/modes.h"
#include "base/sync.h"

namespace app {

// Connects to 127.0.0.1:`port` within `limit`, asks for the state, and prints
// it (or why it could not) through `print`, one line per call; the texts of
// the reply are shown with base::escapeUnprintable, so no line holds a
// control character or a line break. The whole conversation after the
// connection shares one deadline, `limit` from then.
// Gives the exit status: 0 the speaker is fine, 2 it reports an error, 3 no
// usable reply. Blocks the calling thread for at most about twice `limit`.
int reportStatus(int64_t port, base::duration limit, const linePrinter& print);

}  // namespace app
