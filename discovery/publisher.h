// Keeps the speaker advertised while the machine's network changes under it:
// one maintenance task checks the adapters every 5 s and registers the
// speaker anew (with goodbyes for the old registration) when the served
// addresses change or another device has taken the speaker's name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discovery/mdns_socket.h"

namespace discovery {

// What a registration advertises; fixed for the life of the publisher, so
// registrations read it on any task without a lock.
struct speakerService {
  std::string name;      // as configured: TXT "name" and the stem of numbered labels
  std::string model;     // TXT "model"
  std::string deviceID;  // the host label and TXT "id"
  int port = 0;          // the bound control port, for the SRV record
};

// One registration of the speaker on one set of adapters over one transport.
// Every method is safe to call while the transport's receive tasks run.
class registration {
 public:
  virtual ~registration() = default;
  // Maintenance task, once: attaches the transport and the adapters that it
  // could serve (their positions are the indexes for Send).
  virtual void start(std::shared_ptr<mdnsTransport> transport, std::vector<mdnsAdapter> adapters) = 0;
  // Maintenance task; blocks while probing (about a second, longer after
  // conflicts). Fails only when `ctx` ends, with its error.
  virtual base::Status announce(const base::ContextPtr& ctx) = 0;
  // The instance label in use (probing may have numbered it); quick.
  virtual std::string instanceName() = 0;
  // True once another device answered for the name after probing; quick.
  virtual bool lostName() = 0;
  // Withdraws, with goodbyes when asked, and closes the transport; a second
  // call does nothing. Not from a receive task.
  virtual void close(bool goodbye) = 0;
  // The transport's receive tasks, concurrently.
  virtual void receive(mdnsPacket packet) = 0;
};

using registrationMaker =
    std::function<std::shared_ptr<registration>(const speakerService& service, const std::string& instance)>;
using adapterLister = std::function<std::vector<mdnsAdapter>()>;

// The machine's interfaces that are up and not loopback, in index order,
// each with its IPv4 networks (possibly none). An unreadable list is empty.
std::vector<mdnsAdapter> listAdapters();

// The adapters discovery serves: 127.x and 169.254.x networks dropped, then
// adapters left without a network; adapters with a virtual-adapter prefix
// only when no other adapter is left. Order kept.
std::vector<mdnsAdapter> reachableAdapters(std::vector<mdnsAdapter> adapters);

// Every network address of the adapters in dotted-decimal form, sorted as
// text, without duplicates.
std::vector<std::string> adapterAddresses(const std::vector<mdnsAdapter>& adapters);

// "name#index=addr,addr;..." with entries and addresses sorted as text: equal
// keys mean nothing discovery cares about has changed. No adapters: "".
std::string adaptersKey(const std::vector<mdnsAdapter>& adapters);

// The first instance label: the name's label, or, for an empty name (which no
// label can carry), the device identifier's.
std::string firstInstanceLabel(const speakerService& service);

// Owned and changed by its maintenance task alone, so it has no lock.
class servicePublisher {
 public:
  struct parts {
    adapterLister list;
    mdnsOpener open;
    registrationMaker make;
  };

  servicePublisher(speakerService service, parts p);
  servicePublisher(const servicePublisher&) = delete;
  servicePublisher& operator=(const servicePublisher&) = delete;
  ~servicePublisher() { close(); }

  // The maintenance task: a check now and 5 s after the end of each check;
  // returns when `ctx` ends, after the goodbyes of the registration in force.
  void maintain(const base::ContextPtr& ctx);
  // One check. Fails when the transport cannot be opened, or when `ctx` ends
  // while probing; nothing is advertised then.
  base::Status refresh(const base::ContextPtr& ctx);
  // Withdraws the registration in force, with goodbyes; none: nothing.
  void close();

  const speakerService& service() const noexcept { return service_; }
  // The label the next registration starts from.
  const std::string& instance() const noexcept { return instance_; }

 private:
  // Withdraws the registration in force, with goodbyes when asked.
  void withdraw(bool goodbye);

  const speakerService service_;
  const parts parts_;
  std::shared_ptr<registration> current_;
  std::string key_;
  bool waitingReported_ = false;
  std::string instance_;
};

}  // namespace discovery
