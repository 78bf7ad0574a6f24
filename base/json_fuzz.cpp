// libFuzzer target for base/json: every entry point on arbitrary bytes, with
// the invariants that tie them together. Aborts on the first broken one.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"

namespace json = base::json;

namespace {

// Returns quietly when the invariant holds. Otherwise it prints the invariant's description and
// aborts, so the fuzzer keeps the input as a crash.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json invariant broken: %s\n", what);
  std::abort();
}

template <typename T>
std::string errorText(const T& r) {
  // A success gives the empty string. Comparing two results' texts therefore checks that both
  // succeed, or that both fail with the same message.
  return r ? std::string() : r.error().text();
}

// Writes the tree with the typed calls, so strings go through the escaper and
// numbers through formatNumber. Bounded by maxDepth as the tree is parsed.
void writeTree(json::writer& w, const json::value& v) {
  // kind::invalid is written as null so that every kind yields exactly one value and the writer's
  // commas stay in step.
  switch (v.type) {
    case json::kind::invalid:
    case json::kind::null: w.null(); break;
    case json::kind::boolean: w.boolean(v.boolean); break;
    case json::kind::number: w.number(v.number); break;
    case json::kind::string: w.string(v.text); break;
    case json::kind::array:
      w.beginArray();
      for (const json::value& e : v.elements) writeTree(w, e);
      w.endArray();
      break;
    case json::kind::object:
      w.beginObject();
      // Members are written in stored order, duplicates included; deepEqual lets the last
      // duplicate win on both sides of the comparison.
      for (const auto& [name, member] : v.members) {
        w.key(name);
        writeTree(w, member);
      }
      w.endObject();
      break;
  }
}

// Every string in the tree is valid UTF-8, so it must come back unchanged.
void checkStrings(const json::value& v) {
  if (v.type == json::kind::string) {
    // Both writer modes must round-trip: escaping markup changes the bytes written, never the
    // unescaped text.
    for (bool markup : {false, true}) {
      json::writer w(markup);
      w.string(v.text);
      const auto out = w.finish();
      require(out.has_value(), "writing a string cannot fail");
      const auto back = json::toString(*out);
      require(back && *back == v.text, "a written string reads back");
    }
  }
  for (const json::value& e : v.elements) checkStrings(e);
  for (const auto& m : v.members) checkStrings(m.second);
}

// Looks for '<', '>', '&' and the three-byte UTF-8 forms of U+2028 and U+2029. Near the end,
// substr yields fewer than three bytes, which never match.
bool hasLiteralMarkup(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' || s[i] == '>' || s[i] == '&') return true;
    if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return true;
  }
  return false;
}

// A raw view must be one trimmed, standalone valid value that lies inside the memory of `text`,
// and the reader for its kind must accept it.
void checkRaw(std::string_view text, std::string_view raw) {
  require(json::validate(raw).has_value(), "a raw member validates");
  require(json::trim(raw) == raw, "a raw member is trimmed");
  require(raw.data() >= text.data() && raw.data() + raw.size() <= text.data() + text.size(),
          "a raw member views the input");
  switch (json::kindOf(raw)) {
    case json::kind::string: require(json::toString(raw).has_value(), "a raw string reads"); break;
    case json::kind::boolean: require(json::toBool(raw).has_value(), "a raw bool reads"); break;
    case json::kind::null: require(json::isNull(raw), "a raw null is null"); break;
    case json::kind::number:
      // Only numbers that toInt accepts are checked. A refusal is allowed, for example an integer
      // beyond int64.
      if (json::toInt(raw)) require(raw.find_first_of(".eE") == std::string_view::npos, "integers have no fraction");
      break;
    default: break;
  }
}

// Precondition: validate accepted `text`.
void checkValid(std::string_view text) {
  const json::kind k = json::kindOf(text);
  require(k != json::kind::invalid, "a valid text has a kind");
  // A valid text can still fail to parse when a number does not fit a double, such as 1e400, so
  // `tree` may hold an error.
  const auto tree = json::parse(text);

  for (bool markup : {false, true}) {
    const std::string c = json::compact(text, markup);
    require(json::validate(c).has_value(), "compact output validates");
    require(json::compact(c, markup) == c, "compact is idempotent");
    if (!markup) require(c.size() <= text.size(), "plain compact only removes");
    if (markup) require(!hasLiteralMarkup(c), "markup compact leaves no literal markup");
    const auto again = json::parse(c);
    require(again.has_value() == tree.has_value(), "compact keeps parseability");
    if (tree) require(json::deepEqual(*tree, *again), "compact keeps the data");
    // An unparseable text such as [1e400] stays unparseable after compaction, with the same
    // message.
    if (!tree) require(errorText(again) == errorText(tree), "compact keeps the parse error");
  }

  const auto members = json::objectMembers(text);
  require(members.has_value() == (k == json::kind::object), "objectMembers succeeds exactly for objects");
  if (!members) require(errorText(members) == "json: not an object", "valid non-objects are named so");
  if (members) {
    json::writer w;
    w.beginObject();
    for (const json::member& m : *members) {
      checkRaw(text, m.raw);
      // Values are compacted without markup before splicing, matching the writer's plain mode as
      // raw requires.
      w.key(m.name).raw(json::compact(m.raw, false));
    }
    w.endObject();
    const auto rebuilt = w.finish();
    require(rebuilt.has_value(), "rebuilding from raw members succeeds");
    const auto again = json::objectMembers(*rebuilt);
    require(again && again->size() == members->size(), "rebuilt object has the same members");
    for (size_t i = 0; i < members->size(); ++i) {
      require((*again)[i].name == (*members)[i].name, "member names survive in order");
      // The rebuilt values are already compact, so rescanning them must give back exactly
      // compact(raw, false).
      require((*again)[i].raw == json::compact((*members)[i].raw, false), "member values survive");
    }
    if (tree) {
      require(tree->members.size() == members->size(), "the tree keeps every member");
      require(json::deepEqual(*tree, *json::parse(*rebuilt)), "rebuilt object is equal");
    }
  }

  const auto elements = json::arrayElements(text);
  require(elements.has_value() == (k == json::kind::array), "arrayElements succeeds exactly for arrays");
  if (elements) {
    // Markup writer and markup compaction are paired here, the mirror of the plain pairing used
    // for objects.
    json::writer w(true);
    w.beginArray();
    for (std::string_view e : *elements) {
      checkRaw(text, e);
      w.raw(json::compact(e, true));
    }
    w.endArray();
    const auto rebuilt = w.finish();
    require(rebuilt && json::validate(*rebuilt), "rebuilt array validates");
    if (tree) {
      require(tree->elements.size() == elements->size(), "the tree keeps every element");
      require(json::deepEqual(*tree, *json::parse(*rebuilt)), "rebuilt array is equal");
    }
  }

  if (tree) {
    for (bool markup : {false, true}) {
      json::writer w(markup);
      writeTree(w, *tree);
      const auto out = w.finish();
      require(out.has_value(), "a parsed tree holds only finite numbers");
      const auto back = json::parse(*out);
      require(back && json::deepEqual(*tree, *back), "a written tree parses equal");
    }
    checkStrings(*tree);
    if (k == json::kind::string) require(json::toString(text) == tree->text, "toString agrees with parse");
    if (k == json::kind::number) require(json::toNumber(text) == tree->number, "toNumber agrees with parse");
  } else {
    // Strings, booleans and null always parse. An array or object fails only through a number
    // inside it.
    require(k == json::kind::number || k == json::kind::array || k == json::kind::object,
            "only numbers make a valid text unparseable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Valid input gets the consistency checks. Invalid input must fail identically at every entry
  // point that scans.
  const base::Status valid = json::validate(text);
  if (valid) {
    checkValid(text);
  } else {
    const std::string error = valid.error().text();
    require(!error.empty(), "an error has a text");
    // The tree parser, member scanner and element scanner must all repeat the scanner's message,
    // not one of their own.
    require(errorText(json::parse(text)) == error, "parse reports the scanner's error");
    require(errorText(json::objectMembers(text)) == error, "objectMembers reports the scanner's error");
    require(errorText(json::arrayElements(text)) == error, "arrayElements reports the scanner's error");
  }

  // The readers never misbehave on arbitrary bytes.
  (void)json::toString(text);
  (void)json::toInt(text);
  (void)json::toBool(text);
  // Any accepted number must be finite; for example 1e400 must fail rather than read as infinity.
  const auto number = json::toNumber(text);
  if (number) require(std::isfinite(*number), "toNumber gives finite numbers");

  // Arbitrary bytes always make a valid JSON string.
  for (bool markup : {false, true}) {
    json::writer w(markup);
    w.string(text);
    const auto out = w.finish();
    require(out && json::toString(*out).has_value(), "the writer makes valid strings of any bytes");
    if (markup) require(!hasLiteralMarkup(*out), "markup mode leaves no literal markup");
  }

  // The first eight bytes as a double: formatNumber reads back exactly.
  if (size >= sizeof(double)) {
    double x;
    // memcpy copies the bit pattern without relying on the alignment of `data`.
    std::memcpy(&x, data, sizeof x);
    if (std::isfinite(x)) {
      const std::string formatted = json::formatNumber(x);
      const auto back = json::toNumber(formatted);
      // Bits are compared, not values. Thus -0.0 must format as "-0" and read back with its sign,
      // which == against 0.0 would not catch.
      require(back && std::memcmp(&*back, &x, sizeof x) == 0, "formatNumber reads back to the same double");
    }
  }
  // libFuzzer expects zero for every input that does not abort.
  return 0;
}
