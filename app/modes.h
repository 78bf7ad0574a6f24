// The program's modes besides the version line, as main calls them.
#pragma once

#include <functional>
#include <string>

#include "app/options.h"
#include "base/error.h"

namespace app {

// Writes one line to standard output; gives bytes written and the error.
using linePrinter = std::function<std::pair<size_t, base::Error>(const std::string&)>;

// Gives the process's exit status.
int listDevicesMode();

// The service; no error when it ended because of a signal.
base::Status run(const options& opts);

}  // namespace app
