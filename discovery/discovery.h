// Discovery as the service starts it: the publisher over the machine's
// adapters, the multicast transport and the advertisement.
#pragma once

#include <memory>
#include <string>

#include "discovery/publisher.h"

namespace discovery {

// Nothing is advertised until its maintenance task runs.
std::unique_ptr<servicePublisher> newServicePublisher(std::string name, std::string model, int port,
                                                      std::string deviceID);

}  // namespace discovery
