// The real command runner against real programs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firstboot/firstboot.h"

extern char** environ;

namespace firstboot {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string errorText(const base::Status& st) {
  return st ? std::string("<ok>") : st.error().text();
}

// The ways the runner may learn that a command ended: the kernel's pidfd, or
// the fallback for a kernel without pidfd_open and for a seccomp filter that
// refuses it.
struct exitWatch {
  const char* name;
  exitWatchOpener open;
};

void PrintTo(const exitWatch& w, std::ostream* os) {
  *os << w.name;
}

class CommandRunner : public ::testing::TestWithParam<exitWatch> {
 protected:
  base::Status run(const std::string& input, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = commandLimit) {
    return runSystemCommand(input, args, limit, GetParam().open);
  }
};

INSTANTIATE_TEST_SUITE_P(Watches, CommandRunner,
                         ::testing::Values(exitWatch{"pidfd", openPidfd},
                                           exitWatch{"noPidfdSyscall",
                                                     [](pid_t) noexcept {
                                                       errno = ENOSYS;
                                                       return -1;
                                                     }},
                                           exitWatch{"pidfdRefused",
                                                     [](pid_t) noexcept {
                                                       errno = EPERM;
                                                       return -1;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CommandRunner, ExitStatusAndStart) {
  EXPECT_EQ(errorText(run("", {"true"})), "<ok>");
  EXPECT_EQ(errorText(run("", {"false"})), "false: exit status 1");
  EXPECT_EQ(errorText(run("", {"sh", "-c", "kill -TERM $$"})), "sh: killed by signal 15");
  EXPECT_THAT(errorText(run("", {"no-such-program-here"})), HasSubstr("could not start"));
  EXPECT_EQ(errorText(run("", {})), "no command to run");
}

TEST_P(CommandRunner, NeverThroughAShell) {
  // Shell syntax in an argument stays one literal argument.
  EXPECT_EQ(errorText(run("", {"test", "a; false", "=", "a; false"})), "<ok>");
  EXPECT_EQ(errorText(run("", {"test", "$(echo x)", "=", "x"})), "test: exit status 1");
}

TEST_P(CommandRunner, StandardInputOnlyWhenThereIsSome) {
  EXPECT_EQ(errorText(run("pass word\n", {"sh", "-c", R"sh(read -r line && [ "$line" = "pass word" ])sh"})), "<ok>");
  EXPECT_EQ(errorText(run("other\n", {"sh", "-c", R"sh(read -r line && [ "$line" = "pass word" ])sh"})),
            "sh: exit status 1");
  // Without input the command reads /dev/null, not this process's input; its
  // output is discarded either way.
  const char* devNull =
      R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ] && [ "$(readlink /proc/$$/fd/1)" = /dev/null ] &&
                           [ "$(readlink /proc/$$/fd/2)" = /dev/null ])sh";
  EXPECT_EQ(errorText(run("", {"sh", "-c", devNull})), "<ok>");
  EXPECT_EQ(
      errorText(run("x\n", {"sh", "-c", R"sh(case "$(readlink /proc/$$/fd/0)" in pipe:*) exit 0;; esac; exit 1)sh"})),
      "<ok>");
  // A command that ends without reading a large input neither blocks the
  // runner nor kills it with SIGPIPE.
  EXPECT_EQ(errorText(run(std::string(1 << 20, 'x'), {"true"})), "<ok>");
}

bool processGone(pid_t pid) {
  // Gone, or a zombie waiting for whoever inherited it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_P(CommandRunner, LimitKillsTheWholeGroup) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string pidFile = (dir / ("runner-child-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(pidFile);
  // The shell starts a child of its own and then outlives the limit.
  auto st = run("", {"sh", "-c", "sleep 60 & echo $! > \"$0\"; sleep 60", pidFile}, 500ms);
  EXPECT_EQ(errorText(st), "sh was killed after 500ms");
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child) << "the child was started";
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = processGone(child)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone) << "the shell's child was killed with it";
  if (!gone) ::kill(child, SIGKILL);
  std::filesystem::remove(pidFile);

  // Also while its standard input is still being written.
  EXPECT_EQ(errorText(run(std::string(1 << 20, 'x'), {"sleep", "60"}, 300ms)), "sleep was killed after 300ms");
}

TEST_P(CommandRunner, ReturnsWhenTheCommandEndsThoughItsGroupLivesOn) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string pidFile = (dir / ("runner-left-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(pidFile);
  // The shell ends at once and leaves a child in its group: the command has
  // ended, and the runner does not wait for what it left behind.
  EXPECT_EQ(errorText(run("", {"sh", "-c", "sleep 60 & echo $! > \"$0\"; exit 3", pidFile}, 20s)), "sh: exit status 3");
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child) << "the child was started";
  ::kill(child, SIGKILL);
  std::filesystem::remove(pidFile);
}

TEST_P(CommandRunner, LeavesOtherChildrenToTheirOwner) {
  // A child of this process that has ended but is not collected yet.
  pid_t other = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "true", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, other, &info, WEXITED | WNOWAIT), 0);

  EXPECT_EQ(errorText(run("", {"true"})), "<ok>");
  EXPECT_EQ(errorText(run("", {"sleep", "60"}, 200ms)), "sleep was killed after 200ms");
  int status = -1;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "still there for its owner to collect";
}

TEST_P(CommandRunner, AnEndItCannotCollectIsAFailure) {
  // Started with SIGCHLD ignored, the kernel reaps every child at once and
  // no exit status is left to read: not even a failing command's.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  for (const char* program : {"false", "true"}) {
    EXPECT_THAT(errorText(run("", {program})), HasSubstr(std::string(program) + ": its exit status could not be read"));
  }
  ::sigaction(SIGCHLD, &old, nullptr);
}

}  // namespace
}  // namespace firstboot
