#include "base/json.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <system_error>

namespace base::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned byteOf(char c) noexcept {
  return static_cast<unsigned char>(c);
}

size_t skipSpace(std::string_view s, size_t pos) noexcept {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlongs, no surrogates, nothing above U+10FFFF), or 0 if there is none.
size_t utf8Length(std::string_view s) noexcept {
  const unsigned b0 = byteOf(s[0]);
  if (b0 < 0x80) return 1;
  auto continues = [s](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && byteOf(s[i]) >= lo && byteOf(s[i]) <= hi;
  };
  if (b0 < 0xC2) return 0;
  if (b0 <= 0xDF) return continues(1) ? 2 : 0;
  if (b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return continues(1, lo, hi) && continues(2) ? 3 : 0;
  }
  if (b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continues(1, lo, hi) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

// U+2028 and U+2029 end lines in JavaScript: where markup is escaped, so are
// they.
bool isLineSeparator(std::string_view s) noexcept {
  return s.size() >= 3 && byteOf(s[0]) == 0xE2 && byteOf(s[1]) == 0x80 &&
         (byteOf(s[2]) == 0xA8 || byteOf(s[2]) == 0xA9);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character as the messages show it: printable ASCII as itself, the rest
// as an escape, so that an error text is always readable and valid UTF-8.
std::string quoteChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  const unsigned b = byteOf(c);
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  std::string out = b < 0x80 ? "'\\x" : "'\\u00";
  out += hexDigits[b >> 4];
  out += hexDigits[b & 0xF];
  out += '\'';
  return out;
}

Error syntaxError(char c, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteChar(c);
  text += ' ';
  text += context;
  return Error::New(std::move(text));
}

Error endOfInput() {
  return Error::New("unexpected end of JSON input");
}

// Each scanX takes `pos` at the token's first character and gives the position
// just past the token.

Result<size_t> scanString(std::string_view s, size_t pos) {
  const size_t n = s.size();
  ++pos;
  for (;;) {
    if (pos >= n) return fail(endOfInput());
    const char c = s[pos];
    if (c == '"') return pos + 1;
    if (c == '\\') {
      if (++pos >= n) return fail(endOfInput());
      switch (s[pos]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++pos; continue;
        case 'u':
          ++pos;
          for (int i = 0; i < 4; ++i, ++pos) {
            if (pos >= n) return fail(endOfInput());
            if (!isHex(s[pos])) return fail(syntaxError(s[pos], "in \\u hexadecimal character escape"));
          }
          continue;
        default: return fail(syntaxError(s[pos], "in string escape code"));
      }
    }
    const unsigned b = byteOf(c);
    if (b < 0x20) return fail(syntaxError(c, "in string literal"));
    if (b < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = utf8Length(s.substr(pos));
    if (len == 0) return fail("invalid UTF-8 in string");
    pos += len;
  }
}

Result<size_t> scanNumber(std::string_view s, size_t pos) {
  const size_t n = s.size();
  if (s[pos] == '-') {
    if (++pos >= n) return fail(endOfInput());
    if (!isDigit(s[pos])) return fail(syntaxError(s[pos], "in numeric literal"));
  }
  if (s[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && isDigit(s[pos])) ++pos;
  }
  if (pos < n && s[pos] == '.') {
    if (++pos >= n) return fail(endOfInput());
    if (!isDigit(s[pos])) return fail(syntaxError(s[pos], "after decimal point in numeric literal"));
    while (pos < n && isDigit(s[pos])) ++pos;
  }
  if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
    if (++pos >= n) return fail(endOfInput());
    if (s[pos] == '+' || s[pos] == '-') {
      if (++pos >= n) return fail(endOfInput());
    }
    if (!isDigit(s[pos])) return fail(syntaxError(s[pos], "in exponent of numeric literal"));
    while (pos < n && isDigit(s[pos])) ++pos;
  }
  return pos;
}

Result<size_t> scanLiteral(std::string_view s, size_t pos, std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (pos + i >= s.size()) return fail(endOfInput());
    const char c = s[pos + i];
    if (c != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting ";
      context += quoteChar(word[i]);
      context += ')';
      return fail(syntaxError(c, context));
    }
  }
  return pos + word.size();
}

Result<size_t> scanScalar(std::string_view s, size_t pos) {
  const char c = s[pos];
  if (c == '"') return scanString(s, pos);
  if (c == '-' || isDigit(c)) return scanNumber(s, pos);
  if (c == 't') return scanLiteral(s, pos, "true");
  if (c == 'f') return scanLiteral(s, pos, "false");
  if (c == 'n') return scanLiteral(s, pos, "null");
  return fail(syntaxError(c, "looking for beginning of value"));
}

// Callers that only validate.
struct noEvents {
  void key(std::string_view) {}
  void element(std::string_view) {}
};

// Validates `s` as one value and reports the keys and values directly inside
// the top-level container to `events` (key tokens with their quotes, values
// trimmed). A state machine with a bit per open container instead of
// recursion: the nesting of untrusted input must not decide the stack depth.
// On failure `pos` is left where the scan stopped: at the offending character,
// or at the start of the token that holds it.
template <typename Events>
Status scan(std::string_view s, Events& events, size_t& pos) {
  const size_t n = s.size();
  std::bitset<maxDepth> inObject;
  int depth = 0;
  pos = 0;
  size_t elementStart = 0;
  enum class step { value, key, afterValue } next = step::value;
  for (;;) {
    switch (next) {
      case step::value: {
        pos = skipSpace(s, pos);
        if (pos >= n) return fail(endOfInput());
        if (depth == 1) elementStart = pos;
        const char c = s[pos];
        if (c == '{' || c == '[') {
          if (depth == maxDepth) return fail("exceeded max depth");
          inObject[depth] = c == '{';
          ++depth;
          pos = skipSpace(s, pos + 1);
          if (pos >= n) return fail(endOfInput());
          if (s[pos] == (c == '{' ? '}' : ']')) {
            ++pos;
            --depth;
            next = step::afterValue;
          } else {
            next = c == '{' ? step::key : step::value;
          }
          break;
        }
        const Result<size_t> end = scanScalar(s, pos);
        if (!end) return fail(end.error());
        pos = *end;
        next = step::afterValue;
        break;
      }
      case step::key: {
        // pos is at the first non-white character after '{' or ','.
        if (s[pos] != '"') return fail(syntaxError(s[pos], "looking for beginning of object key string"));
        const Result<size_t> end = scanString(s, pos);
        if (!end) return fail(end.error());
        if (depth == 1) events.key(s.substr(pos, *end - pos));
        pos = skipSpace(s, *end);
        if (pos >= n) return fail(endOfInput());
        if (s[pos] != ':') return fail(syntaxError(s[pos], "after object key"));
        ++pos;
        next = step::value;
        break;
      }
      case step::afterValue: {
        if (depth == 1) events.element(s.substr(elementStart, pos - elementStart));
        pos = skipSpace(s, pos);
        if (depth == 0) {
          if (pos < n) return fail(syntaxError(s[pos], "after top-level value"));
          return {};
        }
        if (pos >= n) return fail(endOfInput());
        const bool object = inObject[depth - 1];
        const char c = s[pos];
        if (c == ',') {
          pos = skipSpace(s, pos + 1);
          if (object) {
            if (pos >= n) return fail(endOfInput());
            next = step::key;
          } else {
            next = step::value;
          }
        } else if (c == (object ? '}' : ']')) {
          ++pos;
          --depth;
        } else {
          return fail(syntaxError(c, object ? "after object key:value pair" : "after array element"));
        }
        break;
      }
    }
  }
}

template <typename Events>
Status scan(std::string_view s, Events& events) {
  size_t pos = 0;
  return scan(s, events, pos);
}

uint32_t hex4(std::string_view s) noexcept {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[static_cast<size_t>(i)];
    const uint32_t d = isDigit(c) ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    v = v << 4 | d;
  }
  return v;
}

// The text of a string token that scanString accepted.
std::string unescape(std::string_view token) {
  const std::string_view body = token.substr(1, token.size() - 2);
  size_t slash = body.find('\\');
  if (slash == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (slash != std::string_view::npos) {
    out.append(body, i, slash - i);
    const char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4(body.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A pair joins into one code point; anything else that is a
          // surrogate stands for a character that cannot be had.
          const bool pairs = cp < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u';
          const uint32_t low = pairs ? hex4(body.substr(i + 2)) : 0;
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, cp);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
    slash = body.find('\\', i);
  }
  out.append(body, i);
  return out;
}

// Error texts quote a literal, but not a megabyte of it.
std::string shortened(std::string_view literal) {
  constexpr size_t limit = 40;
  if (literal.size() <= limit) return std::string(literal);
  return std::string(literal.substr(0, limit)) + "...";
}

std::string_view kindName(kind k) noexcept {
  switch (k) {
    case kind::null: return "null";
    case kind::boolean: return "bool";
    case kind::number: return "number";
    case kind::string: return "string";
    case kind::array: return "array";
    case kind::object: return "object";
    case kind::invalid: break;
  }
  return "invalid value";
}

Error cannotUnmarshal(std::string_view what, std::string_view into) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into ";
  text += into;
  return Error::New(std::move(text));
}

// The trimmed raw value when it announces kind `want`, or the error for it.
Result<std::string_view> expectKind(std::string_view raw, kind want, std::string_view into) {
  const std::string_view t = trim(raw);
  if (t.empty()) return fail("json: missing value");
  const kind k = kindOf(t);
  if (k == want) return t;
  if (k == kind::invalid) return fail(errorOf(validate(t)));
  return fail(cannotUnmarshal(kindName(k), into));
}

// The token `t` scanned up to `end` must be all of `t` (which is trimmed).
Status wholeToken(std::string_view t, const Result<size_t>& end) {
  if (!end) return fail(end.error());
  if (*end == t.size()) return {};
  return fail(syntaxError(t[skipSpace(t, *end)], "after top-level value"));
}

// Whether a number token that std::from_chars found out of range is too small
// rather than too large, judged by its decimal order of magnitude.
bool underflows(std::string_view t) noexcept {
  constexpr int64_t cap = int64_t{1} << 40;
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t order = 0;
  if (t[i] != '0') {
    const size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    order = static_cast<int64_t>(std::min<size_t>(i - start, cap));
    if (i < t.size() && t[i] == '.') ++i;
  } else if (++i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] == '0' && order > -cap) {
      --order;
      ++i;
    }
  }
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i < t.size()) {  // exponent
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '-' || t[i] == '+') ++i;
    int64_t e = 0;
    for (; i < t.size(); ++i) e = std::min(e * 10 + (t[i] - '0'), cap);
    order += negative ? -e : e;
  }
  return order <= 0;
}

// The double of a number token that scanNumber accepted.
Result<double> numberValue(std::string_view t) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc{} && ptr == t.data() + t.size() && std::isfinite(d)) return d;
  if (ec == std::errc::result_out_of_range && underflows(t)) return t[0] == '-' ? -0.0 : 0.0;
  return fail(cannotUnmarshal("number " + shortened(t), "double"));
}

// Builds the tree of text that scan accepted, so the recursion is bounded by
// maxDepth and no syntax checks are needed here.
class builder {
 public:
  explicit builder(std::string_view s) : s_(s) {}

  Status build(value& v) {
    skip();
    switch (s_[pos_]) {
      case '{':
        v.type = kind::object;
        ++pos_;
        skip();
        if (s_[pos_] == '}') break;
        for (;;) {
          skip();
          const size_t start = pos_;
          skipString();
          v.members.emplace_back(unescape(s_.substr(start, pos_ - start)), value{});
          skip();
          ++pos_;  // ':'
          if (auto st = build(v.members.back().second); !st) return st;
          skip();
          if (s_[pos_] == '}') break;
          ++pos_;  // ','
        }
        break;
      case '[':
        v.type = kind::array;
        ++pos_;
        skip();
        if (s_[pos_] == ']') break;
        for (;;) {
          if (auto st = build(v.elements.emplace_back()); !st) return st;
          skip();
          if (s_[pos_] == ']') break;
          ++pos_;  // ','
        }
        break;
      case '"': {
        const size_t start = pos_;
        skipString();
        v.type = kind::string;
        v.text = unescape(s_.substr(start, pos_ - start));
        return {};
      }
      case 't':
        v.type = kind::boolean;
        v.boolean = true;
        pos_ += 4;
        return {};
      case 'f':
        v.type = kind::boolean;
        pos_ += 5;
        return {};
      case 'n':
        v.type = kind::null;
        pos_ += 4;
        return {};
      default: {
        const size_t start = pos_;
        while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.' ||
                                    s_[pos_] == 'e' || s_[pos_] == 'E'))
          ++pos_;
        auto d = numberValue(s_.substr(start, pos_ - start));
        if (!d) return fail(d.error());
        v.type = kind::number;
        v.number = *d;
        return {};
      }
    }
    ++pos_;  // the closing bracket
    return {};
  }

 private:
  void skip() { pos_ = skipSpace(s_, pos_); }
  void skipString() {
    ++pos_;
    while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

using namedValue = std::pair<std::string, value>;

// One entry per name, the last one sent, ordered by name.
std::vector<const namedValue*> lastByName(const std::vector<namedValue>& members) {
  std::vector<const namedValue*> sorted;
  sorted.reserve(members.size());
  for (const namedValue& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const namedValue* a, const namedValue* b) { return a->first < b->first; });
  std::vector<const namedValue*> out;
  out.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 == sorted.size() || sorted[i + 1]->first != sorted[i]->first) out.push_back(sorted[i]);
  }
  return out;
}

// Significant digits as std::to_chars finds them (the fewest that read back
// to `x`), laid out by hand: in fixed notation to_chars would rather print
// the exact value of a large double ("999999999999999868928") than pad the
// shortest digits with zeros ("999999999999999900000").
void appendNumber(std::string& out, double x) {
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc{}) return;  // cannot happen for a finite double
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  const bool negativeExponent = text[e + 1] == '-';
  size_t expDigits = e + 2;
  while (expDigits + 1 < text.size() && text[expDigits] == '0') ++expDigits;

  const double magnitude = std::fabs(x);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(mantissa);
    out += 'e';
    out += negativeExponent ? '-' : '+';
    out.append(text.substr(expDigits));
    return;
  }

  int exponent = 0;
  for (size_t i = expDigits; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
  if (negativeExponent) exponent = -exponent;
  if (std::signbit(x)) out += '-';
  char digits[20];
  size_t count = 0;
  for (char c : mantissa) {
    if (isDigit(c) && count < sizeof digits) digits[count++] = c;
  }
  const std::string_view all(digits, count);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(all);
    return;
  }
  const auto integerDigits = static_cast<size_t>(exponent) + 1;
  if (count <= integerDigits) {
    out.append(all);
    out.append(integerDigits - count, '0');
  } else {
    out.append(all.substr(0, integerDigits));
    out += '.';
    out.append(all.substr(integerDigits));
  }
}

void appendQuoted(std::string& out, std::string_view s, bool escapeMarkup) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    const unsigned b = byteOf(s[i]);
    if (b < 0x80) {
      const bool markup = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(markup && escapeMarkup)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += hexDigits[b >> 4];
          out += hexDigits[b & 0xF];
          break;
      }
      run = ++i;
      continue;
    }
    const std::string_view rest = s.substr(i);
    const size_t len = utf8Length(rest);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
    } else if (escapeMarkup && isLineSeparator(rest)) {
      flush();
      out += byteOf(rest[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
    } else {
      i += len;
    }
  }
  flush();
  out += '"';
}

}  // namespace

value::value() = default;
value::value(const value&) = default;
value::value(value&&) noexcept = default;
value& value::operator=(const value&) = default;
value& value::operator=(value&&) noexcept = default;
value::~value() = default;

Status validate(std::string_view text) {
  noEvents none;
  return scan(text, none);
}

Error describeInvalid(std::string_view text) {
  noEvents none;
  size_t pos = 0;
  const Status st = scan(text, none, pos);
  if (st) return {};
  // The only quoted input in the scanner's texts is the character in
  // "invalid character 'x' ..."; drop it and keep the kind.
  std::string what = st.error().text();
  constexpr std::string_view prefix = "invalid character '";
  if (what.starts_with(prefix)) {
    const size_t from = prefix.size() + (what.size() > prefix.size() && what[prefix.size()] == '\\' ? 1 : 0);
    const size_t close = what.find("' ", from);
    if (close != std::string::npos) what = "invalid character " + what.substr(close + 2);
  }
  what += " at offset ";
  what += std::to_string(pos);
  return Error::New(std::move(what));
}

kind kindOf(std::string_view raw) noexcept {
  const std::string_view t = trim(raw);
  if (t.empty()) return kind::invalid;
  switch (t[0]) {
    case 'n': return kind::null;
    case 't':
    case 'f': return kind::boolean;
    case '"': return kind::string;
    case '[': return kind::array;
    case '{': return kind::object;
    default: return t[0] == '-' || isDigit(t[0]) ? kind::number : kind::invalid;
  }
}

std::string_view trim(std::string_view raw) noexcept {
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && isSpace(raw[begin])) ++begin;
  while (end > begin && isSpace(raw[end - 1])) --end;
  return raw.substr(begin, end - begin);
}

Result<std::vector<member>> objectMembers(std::string_view text) {
  struct collector {
    std::vector<member>& out;
    bool wanted;
    void key(std::string_view token) {
      if (wanted) out.push_back(member{unescape(token), {}});
    }
    void element(std::string_view raw) {
      if (wanted) out.back().raw = raw;
    }
  };
  std::vector<member> members;
  collector events{members, kindOf(text) == kind::object};
  if (auto st = scan(text, events); !st) return fail(st.error());
  if (!events.wanted) return fail("json: not an object");
  return members;
}

Result<std::vector<std::string_view>> arrayElements(std::string_view text) {
  struct collector {
    std::vector<std::string_view>& out;
    bool wanted;
    void key(std::string_view) {}
    void element(std::string_view raw) {
      if (wanted) out.push_back(raw);
    }
  };
  std::vector<std::string_view> elements;
  collector events{elements, kindOf(text) == kind::array};
  if (auto st = scan(text, events); !st) return fail(st.error());
  if (!events.wanted) return fail("json: not an array");
  return elements;
}

bool isNull(std::string_view raw) noexcept {
  const std::string_view t = trim(raw);
  return t.empty() || t == "null";
}

Result<std::string> toString(std::string_view raw) {
  const auto t = expectKind(raw, kind::string, "string");
  if (!t) return fail(t.error());
  if (auto st = wholeToken(*t, scanString(*t, 0)); !st) return fail(st.error());
  return unescape(*t);
}

Result<double> toNumber(std::string_view raw) {
  const auto t = expectKind(raw, kind::number, "double");
  if (!t) return fail(t.error());
  if (auto st = wholeToken(*t, scanNumber(*t, 0)); !st) return fail(st.error());
  return numberValue(*t);
}

Result<int64_t> toInt(std::string_view raw) {
  const auto t = expectKind(raw, kind::number, "int64");
  if (!t) return fail(t.error());
  if (auto st = wholeToken(*t, scanNumber(*t, 0)); !st) return fail(st.error());
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc{} || ptr != t->data() + t->size())
    return fail(cannotUnmarshal("number " + shortened(*t), "int64"));
  return v;
}

Result<bool> toBool(std::string_view raw) {
  const auto t = expectKind(raw, kind::boolean, "bool");
  if (!t) return fail(t.error());
  const bool v = (*t)[0] == 't';
  if (auto st = wholeToken(*t, scanLiteral(*t, 0, v ? "true" : "false")); !st) return fail(st.error());
  return v;
}

std::string compact(std::string_view raw, bool escapeMarkup) {
  std::string out;
  out.reserve(raw.size());
  const size_t n = raw.size();
  size_t i = 0;
  while (i < n) {
    if (isSpace(raw[i])) {
      ++i;
      continue;
    }
    if (raw[i] != '"') {
      size_t j = i + 1;
      while (j < n && !isSpace(raw[j]) && raw[j] != '"') ++j;
      out.append(raw, i, j - i);
      i = j;
      continue;
    }
    // A string goes out as it came, but for the markup replacements.
    size_t run = i;
    size_t j = i + 1;
    while (j < n && raw[j] != '"') {
      if (raw[j] == '\\') {
        j += 2;
        continue;
      }
      if (escapeMarkup) {
        const char c = raw[j];
        const char* replacement = c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : nullptr;
        size_t len = 1;
        if (replacement == nullptr && isLineSeparator(raw.substr(j))) {
          replacement = byteOf(raw[j + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          len = 3;
        }
        if (replacement != nullptr) {
          out.append(raw, run, j - run);
          out += replacement;
          run = j += len;
          continue;
        }
      }
      ++j;
    }
    j = std::min(j + 1, n);  // the closing quote
    out.append(raw, run, j - run);
    i = j;
  }
  return out;
}

Result<value> parse(std::string_view text) {
  if (auto st = validate(text); !st) return fail(st.error());
  value v;
  builder b(text);
  if (auto st = b.build(v); !st) return fail(st.error());
  return v;
}

bool deepEqual(const value& a, const value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case kind::invalid:
    case kind::null: return true;
    case kind::boolean: return a.boolean == b.boolean;
    case kind::number: return a.number == b.number;
    case kind::string: return a.text == b.text;
    case kind::array:
      return std::equal(a.elements.begin(), a.elements.end(), b.elements.begin(), b.elements.end(),
                        [](const value& x, const value& y) { return deepEqual(x, y); });
    case kind::object: {
      const auto x = lastByName(a.members);
      const auto y = lastByName(b.members);
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const namedValue* p, const namedValue* q) {
        return p->first == q->first && deepEqual(p->second, q->second);
      });
    }
  }
  return false;
}

std::string formatNumber(double x) {
  std::string out;
  appendNumber(out, x);
  return out;
}

void writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    out_ += ',';
  }
}

writer& writer::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

writer& writer::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

writer& writer::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

writer& writer::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

writer& writer::key(std::string_view name) {
  if (needComma_) out_ += ',';
  appendQuoted(out_, name, escapeMarkup_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

writer& writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text, escapeMarkup_);
  needComma_ = true;
  return *this;
}

writer& writer::number(double x) {
  separate();
  if (std::isfinite(x)) {
    appendNumber(out_, x);
  } else {
    if (!bad_) badNumber_ = x;
    bad_ = true;
    out_ += "null";
  }
  needComma_ = true;
  return *this;
}

writer& writer::integer(int64_t x) {
  separate();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  out_.append(buf, static_cast<size_t>(end - buf));
  needComma_ = true;
  return *this;
}

writer& writer::boolean(bool x) {
  separate();
  out_ += x ? "true" : "false";
  needComma_ = true;
  return *this;
}

writer& writer::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

writer& writer::raw(std::string_view compactRaw) {
  separate();
  out_ += compactRaw.empty() ? std::string_view("null") : compactRaw;
  needComma_ = true;
  return *this;
}

Result<std::string> writer::finish() {
  std::string out = std::move(out_);
  const bool bad = bad_;
  const double badNumber = badNumber_;
  out_.clear();
  needComma_ = afterKey_ = bad_ = false;
  badNumber_ = 0;
  if (bad) {
    const char* name = std::isnan(badNumber) ? "NaN" : badNumber > 0 ? "+Inf" : "-Inf";
    return fail(std::string("json: unsupported value: ") + name);
  }
  return out;
}

}  // namespace base::json
