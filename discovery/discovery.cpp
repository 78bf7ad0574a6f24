/*
 * Builds the publisher for one speaker from its name, model, device ID and port, with
 * listAdapters, openUDPTransport and newMDNSAdvertisement as the parts it works through.
 */
#include "discovery/discovery.h"

#include "discovery/advertisement.h"
#include "discovery/mdns_socket.h"

namespace discovery {

std::unique_ptr<servicePublisher> newServicePublisher(std::string name, std::string model, int port,
                                                      std::string deviceID) {
  return std::make_unique<servicePublisher>(
      speakerService{std::move(name), std::move(model), std::move(deviceID), port},
      servicePublisher::parts{listAdapters, openUDPTransport, newMDNSAdvertisement});
}

}  // namespace discovery
