// The real command runner against real programs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firstboot/firstboot.h"

namespace firstboot {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string errorText(const base::Status& st) {
  return st ? std::string("<ok>") : st.error().text();
}

TEST(CommandRunner, ExitStatusAndStart) {
  EXPECT_EQ(errorText(runSystemCommand("", {"true"})), "<ok>");
  EXPECT_EQ(errorText(runSystemCommand("", {"false"})), "false: exit status 1");
  EXPECT_EQ(errorText(runSystemCommand("", {"sh", "-c", "kill -TERM $$"})), "sh: killed by signal 15");
  EXPECT_THAT(errorText(runSystemCommand("", {"no-such-program-here"})), HasSubstr("could not start"));
  EXPECT_EQ(errorText(runSystemCommand("", {})), "no command to run");
}

TEST(CommandRunner, NeverThroughAShell) {
  // Shell syntax in an argument stays one literal argument.
  EXPECT_EQ(errorText(runSystemCommand("", {"test", "a; false", "=", "a; false"})), "<ok>");
  EXPECT_EQ(errorText(runSystemCommand("", {"test", "$(echo x)", "=", "x"})), "test: exit status 1");
}

TEST(CommandRunner, StandardInputOnlyWhenThereIsSome) {
  EXPECT_EQ(
      errorText(runSystemCommand("pass word\n", {"sh", "-c", R"sh(read -r line && [ "$line" = "pass word" ])sh"})),
      "<ok>");
  EXPECT_EQ(errorText(runSystemCommand("other\n", {"sh", "-c", R"sh(read -r line && [ "$line" = "pass word" ])sh"})),
            "sh: exit status 1");
  // Without input the command reads /dev/null, not this process's input; its
  // output is discarded either way.
  const char* devNull =
      R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ] && [ "$(readlink /proc/$$/fd/1)" = /dev/null ] &&
                           [ "$(readlink /proc/$$/fd/2)" = /dev/null ])sh";
  EXPECT_EQ(errorText(runSystemCommand("", {"sh", "-c", devNull})), "<ok>");
  EXPECT_EQ(errorText(runSystemCommand(
                "x\n", {"sh", "-c", R"sh(case "$(readlink /proc/$$/fd/0)" in pipe:*) exit 0;; esac; exit 1)sh"})),
            "<ok>");
  // A command that ends without reading a large input neither blocks the
  // runner nor kills it with SIGPIPE.
  EXPECT_EQ(errorText(runSystemCommand(std::string(1 << 20, 'x'), {"true"})), "<ok>");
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

TEST(CommandRunner, LimitKillsTheWholeGroup) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string pidFile = (dir / ("runner-child-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(pidFile);
  // The shell starts a child of its own and then outlives the limit.
  auto st = runSystemCommand("", {"sh", "-c", "sleep 60 & echo $! > \"$0\"; sleep 60", pidFile}, 500ms);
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
  EXPECT_EQ(errorText(runSystemCommand(std::string(1 << 20, 'x'), {"sleep", "60"}, 300ms)),
            "sleep was killed after 300ms");
}

}  // namespace
}  // namespace firstboot
