/*
 * Tests the command-line parser by calling parseOptions with a given host name and home directory,
 * so the computed defaults are known in advance. Everything it writes to errOut is caught in a
 * memory stream and compared with the usage text that usage() rebuilds. The tests cover help
 * output, values and switches, errors, and positional arguments.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace app {
namespace {

// open_memstream grows buf as the stream is written; buf and len are valid only after a flush, so
// text() flushes first, and the stream is closed before buf is freed.
struct capture {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
  ~capture() {
    std::fclose(f);
    std::free(buf);
  }
};

// With an empty name the "(default ...)" clause is left out entirely, while the state file's
// default is always shown quoted, even when it is a bare relative name.
std::string usage(const std::string& name, const std::string& stateFile) {
  std::string nameDefault = name.empty() ? "" : " (default \"" + name + "\")";
  return "Sondrelle network speaker\n"
         "  -audio-device string\n"
         "    \taudio output from --list-audio-devices, auto-usb to require the first USB output, null for silence, "
         "or file:PATH to record (default \"auto\")\n"
         "  -firstboot\n"
         "    \tapply a Pi image's setup file from its boot partition and exit\n"
         "  -list-audio-devices\n"
         "    \tlist the audio outputs and exit\n"
         "  -model string\n"
         "    \tspeaker model (default \"Sondrelle\")\n"
         "  -name string\n"
         "    \tspeaker name" +
         nameDefault +
         "\n"
         "  -port int\n"
         "    \tcontrol port (default 12345)\n"
         "  -state-file string\n"
         "    \tdurable receiver settings (default \"" +
         stateFile +
         "\")\n"
         "  -status\n"
         "    \tprint the running speaker's state on --port and exit\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

// The state file defaults to the home directory joined with the file name: an empty home gives the
// bare name, and "/" gives "/.lorvantine-receiver-state.json" with no doubled slash.
TEST(Options, UsageShowsTheComputedDefaults) {
  struct c {
    std::string host, home, stateFile;
  } cases[] = {
      {"kitchen", "/home/pi", "/home/pi/.lorvantine-receiver-state.json"},
      {"", "", ".lorvantine-receiver-state.json"},
      {"a\"b", "/", "/.lorvantine-receiver-state.json"},
  };
  for (const auto& k : cases) {
    capture out;
    auto r = parseOptions({"-h"}, out.f, k.host, k.home);
    EXPECT_TRUE(r.err.Is(errHelp()));
    // A quote in the host name is escaped in the usage text, but opts.name keeps the raw value, as
    // checked below.
    std::string quotedHost = k.host == "a\"b" ? "a\\\"b" : k.host;
    EXPECT_EQ(out.text(), usage(quotedHost, k.stateFile)) << k.host;
    EXPECT_EQ(r.opts.stateFile, k.stateFile);
    EXPECT_EQ(r.opts.name, k.host);
  }
}

// Values may follow as "=value" or as the next argument, with one or two dashes; a repeated flag
// keeps its last value, so "--port 1 --port 2" gives 2.
TEST(Options, ParsesValuesAndSwitches) {
  struct c {
    std::vector<std::string> args;
    std::function<void(const options&)> check;
  } cases[] = {
      {{"--port=0", "-name", "den", "--audio-device", "null"},
       [](const options& o) {
         EXPECT_EQ(o.port, 0);
         EXPECT_EQ(o.name, "den");
         EXPECT_EQ(o.audioDevice, "null");
       }},
      {{"-version=false", "--status"},
       [](const options& o) {
         EXPECT_FALSE(o.version);
         EXPECT_TRUE(o.status);
       }},
      {{"--port", "1", "--port", "2"}, [](const options& o) { EXPECT_EQ(o.port, 2); }},
      {{"--port=-7"}, [](const options& o) { EXPECT_EQ(o.port, -7); }},
      {{"--name="}, [](const options& o) { EXPECT_EQ(o.name, ""); }},
      {{"--version=T", "--firstboot=1", "--list-audio-devices=True"},
       [](const options& o) { EXPECT_TRUE(o.version && o.firstboot && o.listDevices); }},
      {{"--", "--version"}, [](const options& o) { EXPECT_FALSE(o.version); }},
  };
  for (auto& k : cases) {
    capture out;
    auto r = parseOptions(k.args, out.f, "host", "/h");
    // "--" ends the options, so the "--version" after it is a positional argument, which is
    // reported as unexpected and leaves version false.
    if (k.args[0] == "--") {
      EXPECT_EQ(r.err.text(), "unexpected argument: --version");
    } else {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(out.text(), "");
    }
    k.check(r.opts);
  }
}

// Every error writes one message line followed by the full usage text, and it is a different error
// from errHelp.
TEST(Options, ErrorsPrintAMessageThenTheUsage) {
  struct c {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--port=x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"--port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--vers"}, "flag provided but not defined: -vers"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& k : cases) {
    capture out;
    auto r = parseOptions(k.args, out.f, "host", "/h");
    ASSERT_TRUE(r.err) << k.args[0];
    EXPECT_FALSE(r.err.Is(errHelp()));
    EXPECT_EQ(out.text(), k.firstLine + "\n" + usage("host", "/h/.lorvantine-receiver-state.json"));
  }
}

// The first non-flag argument ends parsing. A boolean switch takes no separate value, so in
// "--version false" version is already true and "false" is the unexpected argument. A lone "-"
// counts as positional.
TEST(Options, PositionalArgumentsStopParsing) {
  struct c {
    std::vector<std::string> args;
    std::string first;
    bool version;
  } cases[] = {
      {{"play"}, "play", false},
      {{"--version", "false"}, "false", true},
      {{"x", "--version"}, "x", false},
      {{"-"}, "-", false},
  };
  for (const auto& k : cases) {
    capture out;
    auto r = parseOptions(k.args, out.f, "host", "/h");
    EXPECT_EQ(r.err.text(), "unexpected argument: " + k.first);
    EXPECT_EQ(r.opts.version, k.version);
    EXPECT_EQ(out.text(), usage("host", "/h/.lorvantine-receiver-state.json"));
  }
}

}  // namespace
}  // namespace app
