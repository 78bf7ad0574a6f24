/*
 * Parses the command line into an options value. Each flag is an optDef that gives its name and
 * its kind (boolean, text or integer) and holds a setter that writes straight into a field of the
 * options being built. parseOptions first fills the defaults from the host name and home
 * directory, so the usage listing shows the real defaults. It then walks the arguments up to the
 * first positional one or "--". An error prints its message and the sorted usage to errOut and
 * returns the error in parsed.err; -h and -help print the usage and return errHelp.
 */
#include "app/options.h"

#include <pwd.h>
#include <unistd.h>

#include <limits.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace app {

namespace {

constexpr const char* stateFileName = ".lorvantine-receiver-state.json";

// The kind decides whether the value comes from the next argument (text, integer) or only after
// "=" (boolean), and what the usage line shows.
enum class optKind { boolean, text, integer };

struct optDef {
  std::string name;
  optKind kind;
  std::string help;
  std::string defaultText;  // as shown in the listing; empty: no default shown
  // Bound by reference to one field of the options being built; it returns an error that tests
  // true when the value does not parse.
  std::function<base::Error(const std::string&)> set;
};

// Only these twelve spellings are accepted; "yes" or "on" fails.
base::Error parseBool(const std::string& v, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes)
    if (v == y) return out = true, base::Error{};
  for (const char* n : no)
    if (v == n) return out = false, base::Error{};
  return base::Error::New("parse error");
}

// A sign, then an optional 0x or 0X prefix for hex, then digits that must fill the rest. Examples:
// "-0x10" gives -16, while "12a" and "0x" fail.
base::Error parseInt(const std::string& v, int64_t& out) {
  std::string_view s = v;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return base::Error::New("parse error");
  uint64_t mag = 0;
  // The type is unsigned and the sign is already gone, so a second sign such as "+-5" reads
  // nothing and fails the end check.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return base::Error::New("parse error");
  // A negative value may reach 2^63, so "-9223372036854775808" parses, while "9223372036854775808"
  // is out of range.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec == std::errc::result_out_of_range || mag > limit) return base::Error::New("value out of range");
  // Negating in unsigned arithmetic and converting wraps to the negative value, which also covers
  // 2^63.
  out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return {};
}

// Pointers are sorted so the order of defs is left alone; the whole listing is written with one
// fputs.
void printUsage(std::FILE* out, const std::vector<optDef>& defs) {
  std::vector<const optDef*> sorted;
  for (const auto& d : defs) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string text = "Sondrelle network speaker\n";
  for (const auto* d : sorted) {
    text += "  -" + d->name;
    if (d->kind == optKind::text) text += " string";
    if (d->kind == optKind::integer) text += " int";
    text += "\n    \t" + d->help;
    if (!d->defaultText.empty()) text += " (default " + d->defaultText + ")";
    text += "\n";
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace

// A single static error lets callers match it with Is; it is built on the first call.
const base::Error& errHelp() {
  static const base::Error e = base::Error::New("flag: help requested");
  return e;
}

std::string defaultHostName() {
  // HOST_NAME_MAX + 1 bytes with the last one never written keep the name terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string defaultHomeDir() {
  // A non-empty HOME wins.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // No HOME: the password database, as a login would have set it.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // No entry, or an empty home directory, counts as none.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
    return result->pw_dir;
  return {};
}

parsed parseOptions(const std::vector<std::string>& args, std::FILE* errOut) {
  // Reads the real machine; the other overload takes both values so tests can fix them.
  return parseOptions(args, errOut, defaultHostName(), defaultHomeDir());
}

parsed parseOptions(const std::vector<std::string>& args, std::FILE* errOut, const std::string& hostName,
                    const std::string& homeDir) {
  parsed r;
  options& o = r.opts;
  o.name = hostName;
  // Examples: "/home/pi" and "/home/pi/" both give "/home/pi/" plus the file name, and an empty
  // home leaves the bare name, relative to the working directory.
  o.stateFile = homeDir.empty() ? stateFileName : (homeDir.ends_with('/') ? homeDir : homeDir + "/") + stateFileName;

  // Setters capture references into r.opts; defs is used only within this call.
  auto boolOpt = [](std::string name, std::string help, bool& field) {
    return optDef{std::move(name), optKind::boolean, std::move(help), "",
                  [&field](const std::string& v) { return parseBool(v, field); }};
  };
  auto textOpt = [](std::string name, std::string help, std::string& field) {
    // A default is shown quoted only when the field already holds text, such as the host name for
    // -name.
    return optDef{std::move(name), optKind::text, std::move(help), field.empty() ? "" : base::quote(field),
                  [&field](const std::string& v) { return field = v, base::Error{}; }};
  };
  std::vector<optDef> defs;
  defs.push_back(boolOpt("version", "print the version and exit", o.version));
  defs.push_back(boolOpt("status", "print the running speaker's state on --port and exit", o.status));
  defs.push_back(boolOpt("firstboot", "apply a Pi image's setup file from its boot partition and exit", o.firstboot));
  defs.push_back(textOpt("name", "speaker name", o.name));
  defs.push_back(textOpt("model", "speaker model", o.model));
  // The port is shown as a default only when it is non-zero.
  defs.push_back(optDef{"port", optKind::integer, "control port", o.port == 0 ? "" : std::to_string(o.port),
                        [&o](const std::string& v) { return parseInt(v, o.port); }});
  defs.push_back(textOpt("audio-device",
                         "audio output from --list-audio-devices, auto-usb to require the first USB output, null for "
                         "silence, or file:PATH to record",
                         o.audioDevice));
  defs.push_back(boolOpt("list-audio-devices", "list the audio outputs and exit", o.listDevices));
  defs.push_back(textOpt("state-file", "durable receiver settings", o.stateFile));

  // Prints the message and the usage, then returns r carrying the error.
  auto failWith = [&](std::string message) {
    std::fputs((message + "\n").c_str(), errOut);
    printUsage(errOut, defs);
    r.err = base::Error::New(std::move(message));
    return r;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Stops at the first argument that is not a flag; a lone "-" counts as positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects forms like "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "-name=a=b" sets "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto def = std::find_if(defs.begin(), defs.end(), [&](const optDef& d) { return d.name == name; });
    if (def == defs.end()) {
      // -h and -help are recognized only because no flag defines them.
      if (name == "help" || name == "h") {
        printUsage(errOut, defs);
        r.err = errHelp();
        return r;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (def->kind == optKind::boolean) {
      // "-version false" sets true and then stops at "false" as a positional; only
      // "-version=false" sets false.
      if (!value) value = "true";  // a switch takes a value only after "="
      if (def->set(*value))
        return failWith(fmt::format("invalid boolean value {} for -{}: parse error", base::quote(*value), name));
      continue;
    }
    if (!value) {
      // A text or integer flag as the last argument, with no "=", has no value.
      if (i >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (auto err = def->set(*value))
      return failWith(fmt::format("invalid value {} for flag -{}: {}", base::quote(*value), name, err.text()));
  }
  // Arguments left after the options are an error; the usage is printed, and the message is only
  // returned.
  if (i < args.size()) {
    printUsage(errOut, defs);
    r.err = base::Error::New("unexpected argument: " + args[i]);
  }
  return r;
}

}  // namespace app
