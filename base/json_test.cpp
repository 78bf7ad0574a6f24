/*
 * Tests the base::json layer through its public entry points: a strict validator with exact error
 * text, readers that return raw byte views of object members and array elements, typed converters
 * for single values, compaction, a parsed tree compared by deepEqual, and a writer that reports
 * failures at finish. Each test feeds literal inputs and checks either the exact output or the
 * exact error string, so the message wording is pinned as part of the behaviour. The helpers
 * errorText and nested build inputs and flatten results. validate, parse, objectMembers and
 * arrayElements are checked to agree on the first fault of any malformed input.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {
namespace {

using namespace std::literals;

// Flattens a Status into one comparable string, "<ok>" on success and the error text otherwise, so
// a single EXPECT_EQ covers both outcomes and prints a readable difference.
std::string errorText(const Status& s) {
  return s ? std::string("<ok>") : s.error().text();
}
// Same flattening for a Result<T>; the held value is dropped, so tests that need it dereference
// the Result separately.
template <typename T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

// Wraps inner in depth copies of open and close, e.g. nested(2, "[", "0", "]") gives "[[0]]";
// depth 0 returns inner alone. All opens come before all closes, so the result balances only when
// close mirrors open.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// ---- Validation ---------------------------------------------------------------

TEST(JsonValidate, AcceptsStrictJson) {
  // Every entry must pass. Numbers beyond double range are accepted because validation checks
  // syntax, not range. Also covered: white space around the value, every short escape, paired and
  // unpaired surrogate escapes, an escaped NUL, and raw UTF-8 at the edges of the 2-, 3- and
  // 4-byte ranges.
  const std::string_view accepted[] = {
      "0",
      "-0",
      "1e400",
      "-1.5E+10",
      "0.25e-3",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      " \t\r\n{} \t\r\n",
      "[]",
      R"({"a":[1,{"b":null}],"c":"d"})",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\uD83D\uDE00")",
      R"("\ud800")",  // lone surrogate escapes are taken, as other decoders do
      R"("\udc00\ud800")",
      "\"\\u0000\"",
      "\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\"",
      "\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"",
      "\"\x7F\"",
      R"({"":""})",
  };
  // The input and the validator's message are streamed so a failure names the text that broke.
  for (std::string_view text : accepted) EXPECT_TRUE(validate(text)) << text << ": " << errorText(validate(text));
}

// Input that stops early always reads "unexpected end of JSON input", wherever it stops; every
// other fault quotes the offending character and the parser context it was met in.
TEST(JsonValidate, RefusesWithPreciseMessages) {
  struct refused {
    std::string_view text;
    std::string_view error;
  };
  const refused cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {R"("\)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "invalid character 'I' looking for beginning of value"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"[1] // c", "invalid character '/' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"([1:2])", "invalid character ':' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"\f1", R"(invalid character '\f' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", R"(invalid character '\u00ef' looking for beginning of value)"},
  };
  // Since these inputs are malformed, objectMembers and arrayElements must return the syntax
  // error, not a "not an object" or "not an array" result, so they validate before checking the
  // kind.
  for (const refused& c : cases) {
    EXPECT_EQ(errorText(validate(c.text)), c.error) << c.text;
    // Every entry point reports the same first fault.
    EXPECT_EQ(errorText(parse(c.text)), c.error) << c.text;
    EXPECT_EQ(errorText(objectMembers(c.text)), c.error) << c.text;
    EXPECT_EQ(errorText(arrayElements(c.text)), c.error) << c.text;
  }
}

// Each sequence is placed both inside a string value that follows a valid element and inside an
// object key, so the UTF-8 check must cover keys as well as values at any position.
TEST(JsonValidate, RefusesInvalidUtf8InStringsAndKeys) {
  const std::string_view bad[] = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong 2-byte
      "\xE0\x80\x80",      // overlong 3-byte
      "\xE0\x9F\xBF",      // overlong 3-byte, highest
      "\xF0\x80\x80\x80",  // overlong 4-byte
      "\xF0\x8F\xBF\xBF",  // overlong 4-byte, highest
      "\xED\xA0\x80",      // U+D800 encoded
      "\xED\xBF\xBF",      // U+DFFF encoded
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\x80",  // lone continuation
      "\xBF",
      "\xC3",  // truncated before the closing quote
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3"
      "A",  // lead byte followed by ASCII
      "\xE2\x82"
      "A",
  };
  for (std::string_view bytes : bad) {
    // The bytes sit between 'x' and 'y', so a truncated sequence is followed by ASCII rather than
    // by the closing quote.
    const std::string asValue = "[\"ok\",\"x" + std::string(bytes) + "y\"]";
    const std::string asKey = "{\"" + std::string(bytes) + "\":1}";
    EXPECT_EQ(errorText(validate(asValue)), "invalid UTF-8 in string") << asValue;
    EXPECT_EQ(errorText(validate(asKey)), "invalid UTF-8 in string") << asKey;
    EXPECT_EQ(errorText(objectMembers(asKey)), "invalid UTF-8 in string") << asKey;
    // toString refuses the same bytes inside a bare quoted string, with the same message.
    EXPECT_EQ(errorText(toString("\"" + std::string(bytes) + "\"")), "invalid UTF-8 in string");
  }
  // Truncated at the very end of the input.
  EXPECT_FALSE(validate("\"\xE2\x82"));
}

// containersPerStep counts the containers one open string adds: "[{\"k\":" adds an array and an
// object, so steps is halved to keep steps * containersPerStep within maxDepth.
TEST(JsonValidate, CapsNestingAtMaxDepth) {
  struct shape {
    std::string_view open, close;
    int containersPerStep;
  };
  const shape shapes[] = {{"[", "]", 1}, {"{\"k\":", "}", 1}, {"[{\"k\":", "}]", 2}};
  for (const shape& s : shapes) {
    const int steps = maxDepth / s.containersPerStep;
    // atCap wraps a scalar and must pass both validate and parse; deeper puts one more array
    // around the 0, and both functions must refuse it.
    const std::string atCap = nested(steps, s.open, "0", s.close);
    EXPECT_TRUE(validate(atCap)) << errorText(validate(atCap));
    EXPECT_TRUE(parse(atCap)) << errorText(parse(atCap));
    const std::string deeper = nested(steps, s.open, "[0]", s.close);
    EXPECT_EQ(errorText(validate(deeper)), "exceeded max depth");
    EXPECT_EQ(errorText(parse(deeper)), "exceeded max depth");
  }

  // The object itself counts: a member's value may nest one less.
  const std::string memberAtCap = "{\"m\":" + nested(maxDepth - 1, "[", "", "]") + "}";
  const auto members = objectMembers(memberAtCap);
  ASSERT_TRUE(members) << errorText(members);
  // The raw view is just the nested empty arrays: maxDepth - 1 '[' plus as many ']', so 2 *
  // (maxDepth - 1) bytes with no surrounding white space.
  EXPECT_EQ((*members)[0].raw.size(), size_t(2 * (maxDepth - 1)));
  // With maxDepth arrays inside the object the total is maxDepth + 1, so objectMembers refuses
  // even though the member alone would sit at the cap.
  EXPECT_EQ(errorText(objectMembers("{\"m\":" + nested(maxDepth, "[", "", "]") + "}")), "exceeded max depth");
}

// 100000 levels is far past the cap. Unclosed arrays, balanced arrays and nested objects must each
// end in the depth error through all four entry points, rather than exhausting the stack.
TEST(JsonValidate, HugeNestingFailsWithoutRecursion) {
  const std::string open(100000, '[');
  const std::string closed = nested(100000, "[", "", "]");
  const std::string objects = nested(100000, "{\"a\":", "0", "}");
  // Pointers let one loop visit the three large strings without copying them into the initializer
  // list.
  for (const std::string* text : {&open, &closed, &objects}) {
    EXPECT_EQ(errorText(validate(*text)), "exceeded max depth");
    EXPECT_EQ(errorText(parse(*text)), "exceeded max depth");
    EXPECT_EQ(errorText(objectMembers(*text)), "exceeded max depth");
    EXPECT_EQ(errorText(arrayElements(*text)), "exceeded max depth");
  }
}

// Messages about secret-bearing files: the kind and where, never the bytes.
TEST(JsonValidate, DescribeInvalidNamesKindAndOffsetOnly) {
  // want is empty for valid input. Otherwise it holds only the fault kind and a byte offset. In
  // {"pass":"hunter2" x} the offset is 18, the position of 'x'. For a bad string the offset is 8,
  // where the string's opening quote sits. For tru it is 6, where the literal starts. A truncated
  // text reports its own length, here 17.
  struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"a":1})", ""},
      {R"({"pass":"hunter2" x})", "invalid character after object key:value pair at offset 18"},
      {"{\"pass\":\"hunt\ter\"}", "invalid character in string literal at offset 8"},
      {R"({"pass":"hunter2\q"})", "invalid character in string escape code at offset 8"},
      {R"({"k":'secret'})", "invalid character looking for beginning of value at offset 5"},
      {R"({"k": tru})", "invalid character in literal true (expecting 'e') at offset 6"},
      {R"({"pass":"hunter2")", "unexpected end of JSON input at offset 17"},
      {"{\"pass\":\"hun\xfftr\"}", "invalid UTF-8 in string at offset 8"},
      {"", "unexpected end of JSON input at offset 0"},
  };
  for (const auto& c : cases) {
    const Error e = describeInvalid(c.text);
    // describeInvalid returns a falsy Error for valid text, so the expectation then compares
    // against the empty string.
    EXPECT_EQ(e ? e.text() : "", c.want) << c.text;
    // Every secret substring that occurs in the input must be absent from the message, so neither
    // the value nor the offending character may be echoed.
    for (std::string_view secret : {"hunter2", "hunt", "secret"}) {
      if (e && c.text.find(secret) != std::string_view::npos) {
        EXPECT_EQ(e.text().find(secret), std::string::npos);
      }
    }
  }
}

// ---- Raw members and elements -------------------------------------------------

TEST(JsonMembers, RawValuesAreTheBytesAsSent) {
  // name is an owned std::string because member names come back decoded, while raw stays a view of
  // the original bytes.
  struct expected {
    std::string name;
    std::string_view raw;
  };
  struct testCase {
    std::string_view text;
    std::vector<expected> members;
  };
  // The cases cover these rules. Numbers are returned as written, even beyond double range. White
  // space inside a container is kept, while white space around each value is cut. Keys with
  // escapes are decoded. Duplicate keys are all returned, in input order. Nested values come back
  // whole.
  const testCase cases[] = {
      {R"({"id": 123456789012345678901234567890, "z":-0 ,"big":1e400,"tiny":-1E-400})",
       {{"id", "123456789012345678901234567890"}, {"z", "-0"}, {"big", "1e400"}, {"tiny", "-1E-400"}}},
      {"{ \"s\" : \"\\u003c&amp;\" , \"o\":{\"a\" : [1, 2]} , \"e\":{}, \"a\":[ ] }",
       {{"s", R"("\u003c&amp;")"}, {"o", R"({"a" : [1, 2]})"}, {"e", "{}"}, {"a", "[ ]"}}},
      {"\r\n\t{\"a\"\n:\n null \n,\"b\":true}\n", {{"a", "null"}, {"b", "true"}}},
      {R"({"\u00e9\n\"":"x","":0})", {{"\xC3\xA9\n\"", R"("x")"}, {"", "0"}}},
      {R"({"a":1,"a":2,"b":3,"a":{"a":4}})", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", R"({"a":4})"}}},
      {R"({"n":{"deep":[{"x":[[]]}]}})", {{"n", R"({"deep":[{"x":[[]]}]})"}}},
      {" {} ", {}},
  };
  for (const testCase& c : cases) {
    const auto members = objectMembers(c.text);
    ASSERT_TRUE(members) << c.text << ": " << errorText(members);
    ASSERT_EQ(members->size(), c.members.size()) << c.text;
    for (size_t i = 0; i < c.members.size(); ++i) {
      const member& m = (*members)[i];
      EXPECT_EQ(m.name, c.members[i].name) << c.text;
      EXPECT_EQ(m.raw, c.members[i].raw) << c.text;
      // A view into the caller's text, not a copy.
      EXPECT_GE(m.raw.data(), c.text.data());
      EXPECT_LE(m.raw.data() + m.raw.size(), c.text.data() + c.text.size());
    }
  }
}

TEST(JsonMembers, ElementsAreTheBytesAsSent) {
  // Each element is trimmed of the white space around it, but keeps its inner spacing, as in {"b"
  // : 2}.
  const std::string_view text = R"([ 1 , "a\"" , {"b" : 2} , [ ] , -0 , 1e400, null ])";
  const auto elements = arrayElements(text);
  ASSERT_TRUE(elements) << errorText(elements);
  const std::vector<std::string_view> want = {"1", R"("a\"")", R"({"b" : 2})", "[ ]", "-0", "1e400", "null"};
  EXPECT_EQ(*elements, want);
  // An empty array gives an empty vector, not an error.
  EXPECT_TRUE(arrayElements("[]")->empty());
}

TEST(JsonMembers, RefusesOtherKinds) {
  const std::string_view notObjects[] = {"[1]", R"("x")", "  null ", "0", "true"};
  // A valid text of the wrong top-level kind gets a fixed "json: not an object" message; leading
  // and trailing white space does not change that.
  for (std::string_view text : notObjects) EXPECT_EQ(errorText(objectMembers(text)), "json: not an object") << text;
  const std::string_view notArrays[] = {"{}", R"("[]")", "null"};
  for (std::string_view text : notArrays) EXPECT_EQ(errorText(arrayElements(text)), "json: not an array") << text;
  // An invalid text keeps the syntax error even when it starts like an object.
  EXPECT_EQ(errorText(objectMembers(R"({"a":1} x)")), "invalid character 'x' after top-level value");
  EXPECT_EQ(errorText(arrayElements("[1] [2]")), "invalid character '[' after top-level value");
}

// ---- Typed readers ------------------------------------------------------------

TEST(JsonReaders, KindAndTrim) {
  struct testCase {
    std::string_view raw;
    kind k;
  };
  const testCase cases[] = {
      {"", kind::invalid},     {" \t", kind::invalid}, {"x", kind::invalid},  {" null", kind::null},
      {"true", kind::boolean}, {"\nf", kind::boolean}, {"-", kind::number},   {"7", kind::number},
      {"\"", kind::string},    {"[", kind::array},     {" {}", kind::object}, {"+1", kind::invalid},
  };
  // kindOf looks only at the first non-white-space byte. "-" counts as a number and a lone quote
  // as a string even though both are incomplete. Empty or blank text, or an unknown lead such as
  // '+', gives invalid.
  for (const testCase& c : cases) EXPECT_EQ(kindOf(c.raw), c.k) << c.raw;

  // trim removes only space, tab, CR and LF, from both ends.
  EXPECT_EQ(trim(" \t\r\n\"a b\" \n"), R"("a b")");
  EXPECT_EQ(trim("\f1\f"), "\f1\f");  // form feed is not JSON white space
  EXPECT_EQ(trim(" \n "), "");
}

TEST(JsonReaders, IsNull) {
  // An empty or blank raw value counts as null too. "nul" and "nullx" do not, so the whole trimmed
  // text must equal the literal.
  for (std::string_view raw : {""sv, " "sv, "null"sv, " null\n"sv}) EXPECT_TRUE(isNull(raw)) << raw;
  for (std::string_view raw : {"0"sv, "\"null\""sv, "nul"sv, "false"sv, "{}"sv, "nullx"sv})
    EXPECT_FALSE(isNull(raw)) << raw;
}

TEST(JsonReaders, ToString) {
  struct good {
    std::string_view raw;
    std::string_view text;
  };
  // The cases cover escape decoding and a surrogate pair joined into one 4-byte sequence. Each
  // unpaired surrogate becomes the replacement bytes EF BF BD: a high one before a non-surrogate
  // escape, before a plain character, or before another high surrogate that then pairs with the
  // following low one. The "\0"sv suffix keeps the expected NUL as a one-byte view.
  const good goods[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800x")",
       "\xEF\xBF\xBD"
       "x"},
      {R"("\udc00\udc00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", "\0"sv},
      {R"("\u003c")", "<"},
      {" \"x\"\n", "x"},
      {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
      {R"("")", ""},
  };
  for (const good& g : goods) {
    const auto s = toString(g.raw);
    ASSERT_TRUE(s) << g.raw << ": " << errorText(s);
    EXPECT_EQ(*s, g.text) << g.raw;
  }
  struct bad {
    std::string_view raw;
    std::string_view error;
  };
  // An empty raw gives "missing value" rather than a syntax error. A valid value of another kind
  // names that kind. A malformed value returns the validator's message unchanged.
  const bad bads[] = {
      {"", "json: missing value"},
      {"null", "json: cannot unmarshal null into string"},
      {"5", "json: cannot unmarshal number into string"},
      {"[\"a\"]", "json: cannot unmarshal array into string"},
      {R"("a)", "unexpected end of JSON input"},
      {R"("a" "b")", R"(invalid character '"' after top-level value)"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"("\q")", "invalid character 'q' in string escape code"},
  };
  for (const bad& b : bads) EXPECT_EQ(errorText(toString(b.raw)), b.error) << b.raw;
}

TEST(JsonReaders, ToNumber) {
  struct good {
    std::string_view raw;
    double value;
  };
  // Integers too long for double precision round to the nearest double. Values below the smallest
  // subnormal underflow to zero and are accepted, unlike overflow.
  const good goods[] = {
      {"0", 0.0},
      {"1.5e3", 1500.0},
      {"1E-2", 0.01},
      {" -12.25 ", -12.25},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"0.0000000001e-400", 0.0},
  };
  for (const good& g : goods) {
    const auto d = toNumber(g.raw);
    ASSERT_TRUE(d) << g.raw << ": " << errorText(d);
    EXPECT_EQ(*d, g.value) << g.raw;
  }
  // EXPECT_EQ cannot tell -0 from 0, so signbit checks that negative zero, and negative underflow,
  // keep the sign.
  for (std::string_view negativeZero : {"-0"sv, "-0.0"sv, "-1e-400"sv}) {
    const auto d = toNumber(negativeZero);
    ASSERT_TRUE(d) << negativeZero;
    EXPECT_EQ(*d, 0.0);
    EXPECT_TRUE(std::signbit(*d)) << negativeZero;
  }
  struct bad {
    std::string_view raw;
    std::string_view error;
  };
  // Overflow is refused, with the literal quoted. This covers 1e400, a value that rounds past the
  // largest double, and an exponent too long for any integer type. A malformed literal gets the
  // syntax error instead.
  const bad bads[] = {
      {"1e400", "json: cannot unmarshal number 1e400 into double"},
      {"-1e400", "json: cannot unmarshal number -1e400 into double"},
      {"1.7976931348623159e308", "json: cannot unmarshal number 1.7976931348623159e308 into double"},
      {"0.001e99999999999999999999", "json: cannot unmarshal number 0.001e99999999999999999999 into double"},
      {"\"5\"", "json: cannot unmarshal string into double"},
      {"", "json: missing value"},
      {"null", "json: cannot unmarshal null into double"},
      {"true", "json: cannot unmarshal bool into double"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
  };
  for (const bad& b : bads) EXPECT_EQ(errorText(toNumber(b.raw)), b.error) << b.raw;
  // A long literal is cut short in the message.
  const std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(errorText(toNumber(huge)), "json: cannot unmarshal number " + huge.substr(0, 40) + "... into double");
}

TEST(JsonReaders, ToInt) {
  struct good {
    std::string_view raw;
    int64_t value;
  };
  // Both int64 limits must convert exactly, and "-0" reads as plain 0.
  const good goods[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {" 7\n", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const good& g : goods) {
    const auto v = toInt(g.raw);
    ASSERT_TRUE(v) << g.raw << ": " << errorText(v);
    EXPECT_EQ(*v, g.value) << g.raw;
  }
  struct bad {
    std::string_view raw;
    std::string_view error;
  };
  // One past either limit is refused. Any fraction or exponent is refused even when the value is
  // integral, as in 2.0, 2e0 or 1E2. In "007" the first 0 is a complete number, so the next '0' is
  // trailing content.
  const bad bads[] = {
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into int64"},
      {"-9223372036854775809", "json: cannot unmarshal number -9223372036854775809 into int64"},
      {"2.0", "json: cannot unmarshal number 2.0 into int64"},
      {"2e0", "json: cannot unmarshal number 2e0 into int64"},
      {"1E2", "json: cannot unmarshal number 1E2 into int64"},
      {"\"5\"", "json: cannot unmarshal string into int64"},
      {"007", "invalid character '0' after top-level value"},
      {"- 1", "invalid character ' ' in numeric literal"},
      {"", "json: missing value"},
      {"true", "json: cannot unmarshal bool into int64"},
  };
  for (const bad& b : bads) EXPECT_EQ(errorText(toInt(b.raw)), b.error) << b.raw;
}

TEST(JsonReaders, ToBool) {
  // White space around the literal is accepted.
  EXPECT_EQ(toBool("true"), true);
  EXPECT_EQ(toBool(" false\n"), false);
  struct bad {
    std::string_view raw;
    std::string_view error;
  };
  // A valid non-boolean is refused by its kind. "tru" runs out, "truex" has trailing content, and
  // "fals3" breaks inside the literal.
  const bad bads[] = {
      {"1", "json: cannot unmarshal number into bool"},
      {"\"true\"", "json: cannot unmarshal string into bool"},
      {"null", "json: cannot unmarshal null into bool"},
      {"", "json: missing value"},
      {"tru", "unexpected end of JSON input"},
      {"truex", "invalid character 'x' after top-level value"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
  };
  for (const bad& b : bads) EXPECT_EQ(errorText(toBool(b.raw)), b.error) << b.raw;
}

// ---- Compaction ---------------------------------------------------------------

TEST(JsonCompact, RemovesWhiteSpaceAndOptionallyEscapesMarkup) {
  struct testCase {
    std::string_view raw, plain, markup;
  };
  const testCase cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"x  y\" } ", R"({"a":[1,2],"b":"x  y"})", R"({"a":[1,2],"b":"x  y"})"},
      {R"({"h":"<b>&amp;</b>"})", R"({"h":"<b>&amp;</b>"})", R"({"h":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      {R"({"<k>" : 1})", R"({"<k>":1})", R"({"\u003ck\u003e":1})"},
      {R"( "\u003c stays \u2028" )", R"("\u003c stays \u2028")", R"("\u003c stays \u2028")"},
      {R"([ "a\\" , "<" ])", R"(["a\\","<"])", R"(["a\\","\u003c"])"},
      {R"([ "\"<\" " ])", R"(["\"<\" "])", R"(["\"\u003c\" "])"},
      {"[\"\xE2\x80\xA8|\xE2\x80\xA9\"]", "[\"\xE2\x80\xA8|\xE2\x80\xA9\"]", R"(["\u2028|\u2029"])"},
      {"[\"\xE2\x80\xA7\"]", "[\"\xE2\x80\xA7\"]", "[\"\xE2\x80\xA7\"]"},  // a neighbour of U+2028
      {" [ 1e400 , -0 , 123456789012345678901234567890, 1.50 ] ", "[1e400,-0,123456789012345678901234567890,1.50]",
       "[1e400,-0,123456789012345678901234567890,1.50]"},
      {"\t\r\n true \n", "true", "true"},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(compact(c.raw, false), c.plain) << c.raw;
    EXPECT_EQ(compact(c.raw, true), c.markup) << c.raw;
  }
}

// ---- Comparison tree ----------------------------------------------------------

TEST(JsonDeepEqual, ComparesAsData) {
  // deepEqual compares values, not text. Numbers compare as doubles, so 100 equals 1e2 and 0
  // equals -0. Strings compare after decoding. Objects ignore member order, and a duplicate key
  // keeps its last value, so {"a":1,"a":2} equals {"a":2}. Arrays compare in order. "0.1" and
  // "0.10000000000000001" parse to the same double.
  struct testCase {
    std::string_view a, b;
    bool equal;
  };
  const testCase cases[] = {
      {R"({"a":1,"b":2})", R"({ "b" : 2, "a" : 1 })", true},
      {"1", "1.0", true},
      {"100", "1e2", true},
      {"0", "-0", true},
      {R"("\u0041\/")", R"("A/")", true},
      {R"("\ud800")", R"("\ufffd")", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1,"b":1})", R"({"a":1,"a":1})", false},
      {R"({"a":{"x":[1,{"y":true}]},"b":null})", R"({"b":null,"a":{"x":[1.0,{"y":true}]}})", true},
      {R"({"a":{"x":[1,{"y":true}]}})", R"({"a":{"x":[1,{"y":false}]}})", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":null})", "{}", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"null", "false", false},
      {"0", "false", false},
      {R"("1")", "1", false},
      {"[]", "{}", false},
      {"0.1", "0.10000000000000001", true},
      {"0.1", "0.1000000000000001", false},
  };
  // Enough duplicates that an unstable sort would shuffle them.
  std::string many = "{";
  // Keys a and b each appear 40 times with values 0 to 39. Only the last values, a:39 and b:39,
  // may survive, which manyCases[0] matches and manyCases[1] does not.
  for (int i = 0; i < 40; ++i) many += "\"a\":" + std::to_string(i) + ",\"b\":" + std::to_string(i) + ",";
  many += "\"c\":0}";
  const std::string manyCases[] = {R"({"c":0,"b":39,"a":39})", R"({"a":38,"b":39,"c":0})"};
  EXPECT_TRUE(deepEqual(*parse(many), *parse(manyCases[0])));
  EXPECT_FALSE(deepEqual(*parse(many), *parse(manyCases[1])));

  // Each pair is checked both ways, so deepEqual must be symmetric.
  for (const testCase& c : cases) {
    const auto a = parse(c.a);
    const auto b = parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(deepEqual(*a, *b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(deepEqual(*b, *a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(JsonDeepEqual, ParseKeepsMembersAsSentAndRefusesHugeNumbers) {
  // parse keeps every member, duplicates included, in input order. The last-value rule lives in
  // deepEqual. String members hold decoded text, and members[2] is the second "b", an array.
  const auto v = parse(R"({"b":1,"a":"\u00e9","b":[true]})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->type, kind::object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].first, "a");
  EXPECT_EQ(v->members[1].second.text, "\xC3\xA9");
  EXPECT_EQ(v->members[2].second.elements.at(0).boolean, true);

  // parse turns numbers into doubles, so one overflowing element fails the whole parse with the
  // toNumber message, while underflow gives 0.
  EXPECT_EQ(errorText(parse("[1e400]")), "json: cannot unmarshal number 1e400 into double");
  EXPECT_EQ(parse("1e-400")->number, 0.0);
}

// ---- Writing ------------------------------------------------------------------

TEST(JsonWriter, NumberForm) {
  struct testCase {
    double x;
    std::string_view text;
  };
  // formatNumber uses fixed notation for magnitudes from 1e-6 up to below 1e21, and exponent form
  // otherwise, always with the shortest digits that read back. In fixed form, large values pad
  // those digits with zeros: 1152921504606846976 has shortest digits 1152921504606847, followed by
  // three zeros. Positive exponents carry '+', and exponents have no leading zeros.
  const testCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {300, "300"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-9.99e-7, "-9.99e-7"},
      {1.23e-18, "1.23e-18"},
      {1e100, "1e+100"},
      {1e300, "1e+300"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},  // shortest digits, then zeros
      {123456789012345678901.0, "123456789012345680000"},
      {0.000123, "0.000123"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const testCase& c : cases) EXPECT_EQ(formatNumber(c.x), c.text) << c.text;
}

TEST(JsonWriter, NumbersReadBackExactly) {
  // For each x, readsBack checks three things: the text validates, it uses exponent form exactly
  // when outside the fixed range (zero counts as fixed), and toNumber returns identical bits, so
  // -0 must come back as -0.
  auto readsBack = [](double x) {
    const std::string text = formatNumber(x);
    ASSERT_TRUE(validate(text)) << text;
    const double magnitude = std::fabs(x);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    EXPECT_EQ(text.find_first_of("eE") == std::string::npos, fixed) << text;
    const auto back = toNumber(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::memcmp(&x, &*back, sizeof x), 0) << text;
  };
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 random(20240229);
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern: mostly far outside the fixed range.
    const uint64_t pattern = random();
    double x;
    std::memcpy(&x, &pattern, sizeof x);
    if (std::isfinite(x)) readsBack(x);
    // Log-uniform over the fixed range and a little beyond it.
    std::uniform_real_distribution<double> decade(-8, 23);
    readsBack((i % 2 ? -1 : 1) * std::pow(10.0, decade(random)));
  }
}

TEST(JsonWriter, StringEscapesInBothModes) {
  struct testCase {
    std::string_view text, plain, markup;
  };
  const testCase cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x00"sv, R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"/\x7F", "\"/\x7F\"", "\"/\x7F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xE2\x82<", R"("\ufffd\ufffd<")", R"("\ufffd\ufffd\u003c")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"", R"("")", R"("")"},
  };
  for (const testCase& c : cases) {
    for (bool markup : {false, true}) {
      // Each text is written both as a key and as a value, so key escaping must match value
      // escaping, and the output must validate.
      writer w(markup);
      w.beginObject().key(c.text).string(c.text).endObject();
      const auto out = w.finish();
      ASSERT_TRUE(out);
      const std::string_view quoted = markup ? c.markup : c.plain;
      EXPECT_EQ(*out, "{" + std::string(quoted) + ":" + std::string(quoted) + "}") << quoted;
      EXPECT_TRUE(validate(*out)) << *out;
    }
  }
}

TEST(JsonWriter, PlacesCommasAndSplicesRaw) {
  // The writer inserts every comma and colon itself. raw splices text as given: an empty raw is
  // written as null, and 1e400 passes through unchecked. integer writes the int64 minimum exactly.
  writer w;
  w.beginObject()
      .key("a")
      .integer(1)
      .key("b")
      .beginArray()
      .boolean(true)
      .boolean(false)
      .null()
      .string("x")
      .beginObject()
      .endObject()
      .endArray()
      .key("c")
      .beginObject()
      .key("d")
      .beginArray()
      .endArray()
      .endObject()
      .key("e")
      .number(-3)
      .key("r")
      .raw(R"({"k":[1,2]})")
      .key("n")
      .raw("")
      .key("big")
      .raw("1e400")
      .key("min")
      .integer(std::numeric_limits<int64_t>::min())
      .endObject();
  EXPECT_EQ(w.finish(),
            R"({"a":1,"b":[true,false,null,"x",{}],"c":{"d":[]},"e":-3,"r":{"k":[1,2]},"n":null,"big":1e400,)"
            R"("min":-9223372036854775808})");

  // finish leaves the writer empty for the next message.
  w.beginArray().raw("1").raw("\"s\"").beginArray().endArray().number(0.5).endArray();
  EXPECT_EQ(w.finish(), R"([1,"s",[],0.5])");
  w.string("alone");
  EXPECT_EQ(w.finish(), R"("alone")");
}

TEST(JsonWriter, NonFiniteNumbersFailFinish) {
  struct testCase {
    double x;
    std::string_view error;
  };
  // A NaN or infinity does not stop the chain of calls; finish returns an error naming the value.
  const testCase cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const testCase& c : cases) {
    writer w;
    // The bad number sits between good ones inside a closed array, so the error is held until
    // finish rather than raised by number.
    w.beginArray().number(1).number(c.x).number(2).endArray();
    EXPECT_EQ(errorText(w.finish()), c.error);
    w.beginArray().number(1).endArray();
    EXPECT_EQ(w.finish(), "[1]") << "a failed message must not leak into the next";
  }
}

TEST(JsonWriter, RoundTripsThroughTheReaders) {
  // The cases include an embedded NUL, added with std::string(1, '\0') because a literal would end
  // there, as well as markup characters, a raw separator and a 4-byte sequence.
  const std::string texts[] = {"plain", "quote\" back\\ nl\n nul" + std::string(1, '\0'), "<&>\xE2\x80\xA8",
                               "\xF0\x9F\x98\x80"};
  for (const std::string& text : texts) {
    for (bool markup : {false, true}) {
      writer w(markup);
      w.string(text);
      const auto out = w.finish();
      ASSERT_TRUE(out);
      // Whatever escapes either mode chose, toString must return the original bytes.
      EXPECT_EQ(toString(*out), text);
    }
  }
}

}  // namespace
}  // namespace base::json
