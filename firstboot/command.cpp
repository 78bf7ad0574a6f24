// The real command runner of first boot: a program run directly (no shell),
// time-limited as a whole process group, always reaped.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "firstboot/firstboot.h"

extern char** environ;

namespace firstboot {

namespace {

base::Error startError(const std::string& program, int err) {
  return base::Error::New(fmt::format("{} could not start: {}", program, std::strerror(err)));
}

// spawn attributes and file actions, destroyed on every way out.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

int millisLeft(base::clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1'000'000'000));
}

// write() without SIGPIPE when the command has closed its standard input:
// the signal is held for this thread during the call and a pending one taken.
ssize_t writeQuietly(int fd, std::string_view data) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec now{};
    (void)::sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Learns that the command has ended without a pidfd: a thread waits for that
// one child to end, without collecting it (WNOWAIT), and then makes an
// eventfd readable. Left uncollected, the command's number cannot be reused,
// so the kill of its group never reaches anybody else's; other children of
// this process are never waited for here.
class exitWaiter {
 public:
  // Fails when no eventfd or no thread can be had.
  base::Status start(pid_t pid) {
    ended_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!ended_) return base::fail(std::strerror(errno));
    try {
      thread_ = std::jthread([pid, fd = ended_.get()] {
        base::setThreadName("cmd-wait");
        siginfo_t info{};
        while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        const uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
      });
    } catch (const std::system_error& e) {
      ended_.reset();
      return base::fail(e.what());
    }
    return {};
  }
  // Readable once the command has ended.
  int fd() const noexcept { return ended_.get(); }
  // Blocks until the command has ended (or has been collected).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::fileDescriptor ended_;
  std::jthread thread_;  // joined before `ended_` closes
};

}  // namespace

int openPidfd(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

base::Status runSystemCommand(const std::string& input, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, exitWatchOpener openExitWatch) {
  if (args.empty() || args[0].empty()) return base::fail("no command to run");
  const std::string& program = args[0];
  const auto deadline = base::clock::now() + limit;

  base::fileDescriptor inRead, inWrite;
  if (!input.empty()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(startError(program, errno));
    inRead.reset(fds[0]);
    inWrite.reset(fds[1]);
    (void)::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  }

  spawnSetup spawn;
  if (inRead) {
    posix_spawn_file_actions_adddup2(&spawn.actions, inRead.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that the limit ends whatever it started too;
  // default signal handling whatever this process ignores or blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int err = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ); err != 0) {
    return base::fail(startError(program, err));
  }
  inRead.reset();

  // A pidfd tells when the command has ended; where the kernel gives none
  // (before 5.3, or a seccomp filter refuses it), a waiting thread does.
  base::fileDescriptor pidfd(openExitWatch(pid));
  exitWaiter waiter;
  base::Error watchError;
  if (!pidfd) {
    const int pidfdErrno = errno;
    if (auto st = waiter.start(pid); !st) {
      watchError = base::Error::New(
          fmt::format("{}: cannot watch the command: {} ({})", program, std::strerror(pidfdErrno), st.error().text()));
    }
  }
  const int exited = pidfd ? pidfd.get() : waiter.fd();
  bool timedOut = exited < 0;
  std::string_view pending = input;
  while (exited >= 0) {
    pollfd p[2] = {{exited, POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
    const int n = ::poll(p, inWrite ? 2 : 1, millisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = true;
      break;
    }
    if (p[0].revents != 0) break;
    if (inWrite && p[1].revents != 0) {
      const ssize_t w = writeQuietly(inWrite.get(), pending);
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // Once all is written, or the command stopped reading, it sees the end.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
  }
  inWrite.reset();
  if (timedOut) ::kill(-pid, SIGKILL);
  // The waiter returns once the command has ended; only then is it collected.
  waiter.join();

  int status = 0;
  pid_t collected;
  while ((collected = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitErrno = errno;
  if (watchError) return base::fail(watchError);
  if (timedOut) {
    return base::fail(fmt::format("{} was killed after {}", program, limit));
  }
  // Without its exit status (SIGCHLD ignored, so the kernel reaped it) the
  // command cannot be taken to have succeeded.
  if (collected != pid) {
    return base::fail(fmt::format("{}: its exit status could not be read: {}", program, std::strerror(waitErrno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::fail(fmt::format("{}: exit status {}", program, WEXITSTATUS(status)));
  return base::fail(fmt::format("{}: killed by signal {}", program, WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace firstboot
