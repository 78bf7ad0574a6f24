// The receiver's own JSON: a validating scanner that hands out raw value text,
// typed readers over raw values, compaction, a small comparison tree and a
// writer that keeps the caller's member order.
//
// Why not a library: controllers' values (ids, owners, track objects) must go
// back out byte for byte, output member order is fixed, the markup escapes are
// wanted in some places only, and numbers are written in one exact form.
//
// Everything here is a pure function of its arguments, safe to call from any
// thread, and never throws except std::bad_alloc. Input nesting is capped at
// maxDepth and the scanner keeps its own small stack, so hostile input cannot
// exhaust the thread's stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

// Containers nested deeper than this are refused ("exceeded max depth").
constexpr int maxDepth = 512;

// ---- Scanning ---------------------------------------------------------------

// Succeeds when `text` is exactly one JSON value (RFC 8259, UTF-8 checked)
// with nothing but JSON white space around it. Fails with a syntax error such
// as "invalid character 'x' looking for beginning of value".
base::Status validate(std::string_view text);

// Why `text` is not one JSON value, in words that quote none of it: the kind
// of fault and the byte offset where reading stopped ("invalid character in
// string literal at offset 17"), for messages about files whose content must
// not be shown. No error when `text` is valid.
base::Error describeInvalid(std::string_view text);

enum class kind { invalid, null, boolean, number, string, array, object };

// The kind announced by the first non-white character; does not validate.
kind kindOf(std::string_view raw) noexcept;

// `raw` without leading and trailing JSON white space (space, tab, CR, LF).
std::string_view trim(std::string_view raw) noexcept;

struct member {
  std::string name;      // unescaped
  std::string_view raw;  // the value's exact bytes inside the scanned text
};

// The members of the single object `text`, in the order sent; duplicate names
// are all kept (a caller building a map lets the last one win). `raw` views
// point into `text`. Fails with the syntax error when `text` is not valid
// JSON, or with "json: not an object" when it is some other valid value.
base::Result<std::vector<member>> objectMembers(std::string_view text);

// The elements of the single array `text`, as exact views into `text`.
// Fails like objectMembers, with "json: not an array".
base::Result<std::vector<std::string_view>> arrayElements(std::string_view text);

// ---- Typed readers over a raw value ------------------------------------------
// An empty (or all white) raw value means "absent": readers fail for it.

// True for an absent value and for `null`.
bool isNull(std::string_view raw) noexcept;

// A JSON string, unescaped to UTF-8. A lone surrogate escape becomes U+FFFD.
base::Result<std::string> toString(std::string_view raw);

// A JSON number whose value is finite as a double. Numbers too small for a
// double read as zero of their sign, numbers too large fail (1e400).
base::Result<double> toNumber(std::string_view raw);

// A JSON integer literal (no fraction, no exponent) within int64.
base::Result<int64_t> toInt(std::string_view raw);

base::Result<bool> toBool(std::string_view raw);

// ---- Compaction -------------------------------------------------------------

// `raw` without insignificant white space; strings keep their text as sent.
// With `escapeMarkup`, a literal '<' '>' '&' U+2028 U+2029 inside a string is
// written as \u003c \u003e \u0026 \u2028 \u2029 (existing escapes are kept).
// Precondition: `raw` is valid JSON (otherwise the result is unspecified, but
// memory-safe).
std::string compact(std::string_view raw, bool escapeMarkup);

// ---- Comparison tree --------------------------------------------------------

struct value {
  kind type = kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;  // unescaped string
  std::vector<value> elements;
  std::vector<std::pair<std::string, value>> members;  // as sent, duplicates kept

  // Declared here and defaulted in json.cpp: std::pair of a type that is still
  // incomplete trips clang's type traits if the compiler makes these inline.
  value();
  value(const value&);
  value(value&&) noexcept;
  value& operator=(const value&);
  value& operator=(value&&) noexcept;
  ~value();
};

// The tree of the single JSON value `text`. Fails with the syntax error, or
// when a number does not fit a double.
base::Result<value> parse(std::string_view text);

// Equal as data: member order does not matter and the last of duplicate names
// wins, numbers compare by value (1 and 1.0), strings after unescaping.
bool deepEqual(const value& a, const value& b);

// ---- Writing ----------------------------------------------------------------

// The shortest decimal that reads back to `x`, without exponent when
// 1e-6 <= |x| < 1e21 or x is zero ("300", "0.1", "-0"), otherwise as
// "1e+21", "1.5e-7". Precondition: `x` is finite.
std::string formatNumber(double x);

// Appends values in the order called and places the commas. The caller keeps
// the nesting well formed (a key before each object member, every begin
// closed). Not thread-safe; one writer per message.
class writer {
 public:
  // With `escapeMarkup`, '<' '>' '&' U+2028 U+2029 in strings are written as
  // \u003c \u003e \u0026 \u2028 \u2029; without it only the standard escapes
  // are used.
  explicit writer(bool escapeMarkup = false) : escapeMarkup_(escapeMarkup) {}

  writer& beginObject();
  writer& endObject();
  writer& beginArray();
  writer& endArray();
  writer& key(std::string_view name);
  // Invalid UTF-8 bytes are written as \ufffd.
  writer& string(std::string_view text);
  // A non-finite number makes finish fail.
  writer& number(double x);
  writer& integer(int64_t x);
  writer& boolean(bool x);
  writer& null();
  // Splices `compactRaw` as it is: it must be valid JSON, normally compacted
  // with the same markup choice. Empty means absent and is written as null.
  writer& raw(std::string_view compactRaw);

  // The text written, or an error ("json: unsupported value: NaN") when any
  // number was not finite. Leaves the writer empty for reuse.
  base::Result<std::string> finish();

 private:
  void separate();

  std::string out_;
  bool escapeMarkup_;
  bool needComma_ = false;
  bool afterKey_ = false;
  double badNumber_ = 0;
  bool bad_ = false;
};

}  // namespace base::json
