// First-boot setup of a freshly written Pi image: validates the setup file
// left on the boot partition and applies it (service defaults, SSH key, Wi-Fi
// regulatory domain, host name, Wi-Fi connection), then reports the outcome in
// a status file beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace firstboot {

// Runs the program named by args[0] with the rest as its arguments, giving it
// `input` as standard input when that is not empty. Error when the command
// cannot start, is killed, or ends with a non-zero status.
using commandRunner = std::function<base::Status(const std::string& input, const std::vector<std::string>& args)>;

// Everything first boot touches of the system, so tests can hand in their own.
struct firstbootSystem {
  std::vector<std::string> setupFiles;  // tried in order
  std::string environmentFile;
  std::string regdomainFile;
  std::string authorizedKeysFile;
  commandRunner runCommand;
  std::function<void(std::chrono::milliseconds)> sleepFor;
};

// The setup file's members as sent: name and raw JSON value (the last of
// duplicate names wins).
using setupSettings = std::vector<std::pair<std::string, std::string>>;

// The status file's name, beside the setup file.
inline constexpr std::string_view statusFileName = "lorvantine-status.txt";
// Larger setup files are refused before they are read whole.
inline constexpr size_t maxSetupBytes = 65'536;
inline constexpr std::chrono::seconds commandLimit{75};

// The exit status: 0 when there is no setup file or setup succeeded, 1 when
// it failed (the message is then on standard error and in the status file).
int firstbootMain(const firstbootSystem& system);

// Validates and applies one setup file. A firstbootError carries a sentence
// for the person; any other error stands for a system failure.
base::Status configureFirstboot(const std::string& setupPath, const firstbootSystem& system);

// A required one-line text setting: non-empty, without a newline or NUL.
base::Result<std::string> setupString(const setupSettings& settings, std::string_view key);

// Writes the status file beside `setupPath`; failures are ignored.
void writeSetupStatus(const std::string& setupPath, std::string_view text);

// The real system's paths, the command runner and a plain sleep.
firstbootSystem systemFirstboot();

// Gives a descriptor that becomes readable once process `pid` has ended, or
// -1 with errno set. `openPidfd` is the kernel's pidfd_open, which kernels
// before 5.3 lack (ENOSYS) and seccomp filters may refuse (EPERM).
using exitWatchOpener = int (*)(pid_t pid);
int openPidfd(pid_t pid) noexcept;

// The real command runner: the program found on PATH is executed directly
// with `args` (no shell), in a process group of its own that is killed whole
// once `limit` has passed; its output goes to /dev/null. Blocks until the
// command has ended and been reaped. The end of the command is watched
// through `openExitWatch`; when that fails, through a thread that waits for
// the command alone (other children of this process are never reaped). A
// command whose exit status cannot be collected (the kernel reaped it while
// SIGCHLD was ignored) counts as failed.
base::Status runSystemCommand(const std::string& input, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = commandLimit,
                              exitWatchOpener openExitWatch = openPidfd);

}  // namespace firstboot
