// The one path for operational lines on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Writes `line` and a line feed to standard output in one call and flushes, so
// that lines of concurrent tasks never run into each other and a reader sees
// each line as soon as it is complete. Any thread; never throws. A write
// failure is dropped: nothing useful can be done about a closed terminal.
void logLine(std::string_view line) noexcept;

// logLine of a {fmt} formatted text. A formatting failure (only an allocation
// failure can cause one with a checked format string) logs nothing.
template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) noexcept {
  try {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
  }
}

// Tests only: while set, every line goes to `sink` (without its line feed)
// instead of standard output. Set it before the tasks that log start and clear
// it (with an empty function) after they are joined.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace base
