// The command line: the options record, its parser and its usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

struct options {
  bool status = false;
  bool version = false;
  bool firstboot = false;
  bool listDevices = false;
  std::string name;
  std::string model = "Sondrelle";
  std::string audioDevice = "auto";
  std::string stateFile;
  int64_t port = 12345;
};

// The outcome of -h/--help: the usage text was printed.
const base::Error& errHelp();

struct parsed {
  options opts;     // defaults plus whatever was parsed, also on error
  base::Error err;  // errHelp, an option error, or none
};

// The machine's defaults for the computed options; empty when unreadable.
std::string defaultHostName();
std::string defaultHomeDir();

// Parses the arguments (without the program's name). Messages and the usage
// text go to `errOut`. `hostName` and `homeDir` are the computed defaults'
// inputs (see defaultHostName and defaultHomeDir).
parsed parseOptions(const std::vector<std::string>& args, std::FILE* errOut, const std::string& hostName,
                    const std::string& homeDir);
// As above with the machine's own host name and home directory.
parsed parseOptions(const std::vector<std::string>& args, std::FILE* errOut = stderr);

}  // namespace app
