/*
 * Checks the JSON writer, parser and helpers against exact expected bytes, mostly through tables
 * of cases that report the failing input. The writing tests cover the float layout, both escape
 * modes with their UTF-8 repair, the three layouts, key sorting, and the refusals of non-finite
 * floats, binary values and nesting past kMaxDepth. The reading tests check that parse(),
 * parse_events() and list_element_texts() give the very same error text for a bad input. They also
 * check that errors never echo their input and that lone surrogate escapes become U+FFFD.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base::json {
namespace {

TEST(JsonFloatText, ShortestDigitsInTheRuntimesLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of the plain/exponent boundaries: 0.0001 (exponent -4) stays plain
  // while 1e-05 does not, and 9999999999999998.0 (exponent 15) stays plain while 1e16 does not;
  // 5e-324 and 1.7976931348623157e308 are the smallest subnormal and the largest finite double.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1.5e-07, "1.5e-07"},
      {1700000000.5, "1700000000.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.2345e20, "1.2345e+20"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << "value " << c.value;
  }
}

TEST(JsonFloatText, NonFiniteThrows) {
  // std::nan("") is a quiet NaN and HUGE_VAL is positive infinity for double; write() must refuse
  // them too, even when nested in a list.
  for (const double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(float_text(v), JsonError);
    EXPECT_THROW(write(Value::array({1, v}), Layout::kCompact), JsonError);
  }
}

TEST(JsonQuote, AsciiEscapes) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // "/" is not escaped, DEL (0x7F) is, and U+1F600 becomes a surrogate pair; a truncated prefix
  // such as E2 82 gives one U+FFFD, while invalid lead bytes and an encoded surrogate give one
  // U+FFFD per byte.
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f~", R"("\u007f~")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xef\xbf\xbd", R"("\ufffd")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // U+1F600
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},  // U+10FFFF
      {"\xe2\x82"
       "A",
       R"("\ufffdA")"},                             // truncated sequence
      {"\xff\xc0\xaf", R"("\ufffd\ufffd\ufffd")"},  // invalid lead bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << "text " << c.text;
  }
}

TEST(JsonQuote, Utf8ModeWritesNonAsciiRawAndRepairs) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // In UTF-8 mode DEL and non-ASCII pass raw while bytes below 0x20 stay escaped; F0 90 80 is a
  // valid start of a four-byte sequence cut short, so it repairs to a single U+FFFD before the
  // "A".
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
      {"\x01\n\"", R"("\u0001\n\"")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x90\x80"
       "A",
       "\"\xef\xbf\xbd"
       "A\""},  // three-byte ill-formed subpart
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text, Escape::kUtf8), c.quoted) << "text " << c.text;
  }
}

// Keys are inserted out of alphabetical order so the layouts show that insertion order is kept;
// the empty object and list exercise the "{}" and "[]" forms, and "t\xc3\xa9" the escaping.
Value nested_sample() {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, 2.5, Value::object({{"x", nullptr}})});
  v["e"] = Value::object();
  v["l"] = Value::array();
  v["s"] = "t\xc3\xa9";
  v["t"] = true;
  return v;
}

TEST(JsonWrite, ThreeLayoutsOfOneValue) {
  const Value v = nested_sample();
  EXPECT_EQ(write(v, Layout::kCompact),
            R"({"b":1,"a":[1,2.5,{"x":null}],"e":{},"l":[],"s":"t\u00e9","t":true})");
  EXPECT_EQ(write(v, Layout::kSpaced),
            R"({"b": 1, "a": [1, 2.5, {"x": null}], "e": {}, "l": [], "s": "t\u00e9", "t": true})");
  // Empty containers stay on one line even in the indented layout, and no newline follows the
  // closing brace.
  EXPECT_EQ(write(v, Layout::kIndented),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"s\": \"t\\u00e9\",\n"
            "  \"t\": true\n"
            "}");
  EXPECT_EQ(write(Value::object(), Layout::kIndented), "{}");
  EXPECT_EQ(write(Value::array(), Layout::kIndented), "[]");
  EXPECT_EQ(write(Value("x"), Layout::kIndented), R"("x")");
}

TEST(JsonWrite, SortKeysAtEveryLevel) {
  Value v = Value::object();
  v["b"] = Value::object({{"z", 1}, {"a", 2}});
  v["\xc3\xa9"] = 0;
  v["a"] = Value::array({Value::object({{"d", 1}, {"c", 2}})});
  v["z"] = 3;
  EXPECT_EQ(write(v, WriteOptions{Layout::kSpaced, Escape::kAscii, true}),
            R"({"a": [{"c": 2, "d": 1}], "b": {"a": 2, "z": 1}, "z": 3, "\u00e9": 0})");
  EXPECT_EQ(write(v, WriteOptions{Layout::kIndented, Escape::kUtf8, true}),
            "{\n  \"a\": [\n    {\n      \"c\": 2,\n      \"d\": 1\n    }\n  ],\n"
            "  \"b\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n  \"z\": 3,\n  \"\xc3\xa9\": 0\n}");
}

TEST(JsonWrite, ScalarsAndKeys) {
  // The int64 extremes and uint64 max must come out exact as integers, and the float 0.0 must
  // differ from the integer 0 as "0.0".
  Value v = Value::array({std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max(), 0, -1, 0.0, false, nullptr});
  EXPECT_EQ(write(v, Layout::kCompact),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1,0.0,false,null]");

  Value keys = Value::object();
  keys["a\"b"] = 1;
  keys["bad\xff"] = 2;
  EXPECT_EQ(write(keys, Layout::kCompact), R"({"a\"b":1,"bad\ufffd":2})");
}

TEST(JsonWrite, RefusesWhatHasNoJsonForm) {
  EXPECT_THROW(write(Value::binary({1, 2, 3}), Layout::kCompact), JsonError);

  // The innermost list plus kMaxDepth - 1 wrappers make exactly kMaxDepth levels, which is
  // allowed; one more wrapper makes kMaxDepth + 1 and must throw.
  Value deep = Value::array();
  for (int i = 1; i < kMaxDepth; ++i) deep = Value::array({std::move(deep)});
  EXPECT_NO_THROW(write(deep, Layout::kCompact));
  EXPECT_THROW(write(Value::array({deep}), Layout::kCompact), JsonError);
}

TEST(JsonParse, KeepsOrderNumbersAndTheLastOfDuplicateKeys) {
  // "z" keeps its first position but takes its last value 3; 1.0 and -0.0 keep their float form
  // and the uint64 maximum stays exact.
  const auto v =
      parse(R"({"z": 1, "a": 2, "z": 3, "f": 1.0, "n": -0.0, "u": 18446744073709551615})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v, Layout::kCompact),
            R"({"z":3,"a":2,"f":1.0,"n":-0.0,"u":18446744073709551615})");
}

TEST(JsonParse, ErrorsComeBackAsText) {
  // deep_ok opens exactly kMaxDepth lists and must parse; too_deep wraps it once more and must
  // fail.
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = "[" + deep_ok + "]";
  EXPECT_TRUE(parse(deep_ok).has_value());
  // Empty text, an unclosed object, a trailing comma, NaN and Infinity literals, trailing data, a
  // missing colon, invalid UTF-8 inside a string and too deep a nesting must each fail with a
  // non-empty error. The first character is checked against '[' so that an error starting with a
  // bracketed exception id, as the library's exception texts do, is not accepted.
  for (const std::string text :
       {"", "{", "[1,]", "NaN", "[Infinity]", "1 2", "{\"a\" 1}", "\"\xff\"", too_deep.c_str()}) {
    std::string error;
    EXPECT_FALSE(parse(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_NE(error.front(), '[') << error;
  }
  EXPECT_FALSE(parse("{").has_value());  // no error text asked for
  // An error never quotes what it read: the input may be a secret file's first line.
  std::string error;
  EXPECT_FALSE(parse("root:x:0:0:secret-line\n", &error).has_value());
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  EXPECT_EQ(error.find("root"), std::string::npos) << error;
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}

TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("title \ud83d")", "title \xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, not an escape
      {R"({"k\udc00": "v"})", ""},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // The object case carries no value and checks the repaired key instead.
    if (v->is_object()) {
      EXPECT_EQ(v->begin().key(), "k\xef\xbf\xbd");
    } else {
      EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
    }
  }
}

// The events read the text as parse() reads it: the same errors, the same repaired texts.
TEST(JsonParseEvents, ReadsAsParseDoesWithoutBuilding) {
  // Writes each event down, so the test sees what the handler was given.
  class Events final : public SaxHandler {
   public:
    // Each event is appended with a trailing space; stop_at_key makes key() return false after
    // recording the key, which stops the read there.
    std::string seen;
    bool stop_at_key = false;
    bool null() override { return add("null"); }
    bool boolean(bool val) override { return add(val ? "true" : "false"); }
    bool number_integer(number_integer_t val) override { return add(std::to_string(val)); }
    bool number_unsigned(number_unsigned_t val) override { return add(std::to_string(val)); }
    // The float event also gets the number's text as read, which is what gets recorded, so "2.5"
    // appears as written.
    bool number_float(number_float_t /*val*/, const string_t& s) override { return add(s); }
    bool string(string_t& val) override { return add('"' + val + '"'); }
    bool binary(binary_t& /*val*/) override { return add("binary"); }
    bool start_object(std::size_t /*elements*/) override { return add("{"); }
    bool key(string_t& val) override { return add(val + ":") && !stop_at_key; }
    bool end_object() override { return add("}"); }
    bool start_array(std::size_t /*elements*/) override { return add("["); }
    bool end_array() override { return add("]"); }

   private:
    bool add(const std::string& event) {
      seen += event + " ";
      return true;
    }
  };
  Events events;
  EXPECT_TRUE(parse_events(R"([1, -2, 2.5, "t\ud83d", {"k": null}, true])", events));
  // The lone surrogate is repaired in the events as parse() repairs it, and the key event shows as
  // "k:".
  EXPECT_EQ(events.seen, "[ 1 -2 2.5 \"t\xef\xbf\xbd\" { k: null } true ] ");

  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // For each bad text the error from parse_events() must equal parse()'s error exactly.
  for (const std::string text : {"[1,]", "{\"a\" 1}", "\"\xff\"", too_deep.c_str()}) {
    std::string expected;
    std::string error;
    Events some;
    EXPECT_FALSE(parse(text, &expected).has_value()) << text;
    EXPECT_FALSE(parse_events(text, some, &error)) << text;
    EXPECT_EQ(error, expected) << text;
  }
  // A handler that stops the read is no syntax error.
  Events stopping;
  stopping.stop_at_key = true;
  // Starting from "unchanged" shows that parse_events() overwrites `error` with an empty text when
  // the handler stops the read.
  std::string error = "unchanged";
  EXPECT_FALSE(parse_events(R"({"a": 1})", stopping, &error));
  EXPECT_EQ(stopping.seen, "{ a: ");
  EXPECT_EQ(error, "");
}

// A list's elements as the text they are, whatever the brackets, commas and escapes inside
// their strings; text that is no list gives parse()'s error, or none for JSON of another shape.
TEST(JsonListElementTexts, ElementsAsWrittenOrWhyThereAreNone) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;
  };
  const Case lists[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {R"([1,"a",null])", {"1", R"("a")", "null"}},
      {"[ {\"id\":\"a\",\"x\":[1,{\"y\":\"]\\\",\"}]} ,\n\"odd\" ]",
       {"{\"id\":\"a\",\"x\":[1,{\"y\":\"]\\\",\"}]}", "\"odd\""}},
      {R"([["[", "{"], {"k": "}"}, "\\", "\ud800,"])",
       {R"(["[", "{"])", R"({"k": "}"})", R"("\\")", R"("\ud800,")"}},
  };
  for (const Case& c : lists) {
    std::string error = "unchanged";
    const auto elements = list_element_texts(c.text, &error);
    ASSERT_TRUE(elements.has_value()) << c.text << ": " << error;
    // The element texts are copied to strings so they can be compared with the expected vector.
    EXPECT_EQ(std::vector<std::string>(elements->begin(), elements->end()), c.elements) << c.text;
  }
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // A trailing comma, a cut-off text, trailing data and too deep a nesting must give parse()'s own
  // non-empty error.
  for (const std::string text : {"[1,]", "[{\"id\": ", "[1] [2]", too_deep.c_str()}) {
    std::string expected;
    std::string error;
    EXPECT_FALSE(parse(text, &expected).has_value()) << text;
    EXPECT_FALSE(list_element_texts(text, &error).has_value()) << text;
    EXPECT_EQ(error, expected) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Valid JSON of another shape, even an object holding a list or a string that looks like one,
  // gives nullopt with `error` cleared to empty.
  for (const std::string text : {"{\"a\": [1, 2]}", "\"[1, 2]\"", "5", "null"}) {
    std::string error = "unchanged";
    EXPECT_FALSE(list_element_texts(text, &error).has_value()) << text;
    EXPECT_EQ(error, "") << text;
  }
}

// The depth is that of the containers open at once; brackets inside strings, escaped quotes
// included, are text.
TEST(JsonNestedDeeperThan, CountsOpenContainersOutsideStrings) {
  struct Case {
    std::string text;
    int max_depth;
    bool deeper;
  };
  // Sibling lists do not add depth; brackets inside strings, after an escaped quote too, do not
  // count. In ["\\"[[[]]] the escaped backslash lets the quote close the string, so the three
  // brackets reach depth 4 although the text is not valid JSON. An unclosed "[" still counts as
  // depth 1.
  const Case cases[] = {
      {"[[1], {\"a\": [2]}]", 3, false},
      {"[[1], {\"a\": [2]}]", 2, true},
      {"[[], [], [], []]", 2, false},
      {R"(["[[[", "\"[[[", {"{{": "\\"}])", 2, false},
      {R"(["\\"[[[]]])", 2, true},
      {"", 0, false},
      {"1", 0, false},
      {"[", 0, true},
      {std::string(kMaxDepth + 1, '['), kMaxDepth, true},
      {std::string(kMaxDepth, '['), kMaxDepth, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nested_deeper_than(c.text, c.max_depth), c.deeper) << c.text << " " << c.max_depth;
  }
}

TEST(JsonTruthiness, EmptyAndZeroValuesAreFalse) {
  // 0.0 is falsy like 0, while the string "0", the list [0], an object with a null member and the
  // uint64 maximum are all truthy.
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(is_truthy(Value::parse(text))) << text;
  }
  for (const char* text :
       {"true", "-1", "0.5", "\"0\"", "[0]", "{\"a\": null}", "18446744073709551615"}) {
    EXPECT_TRUE(is_truthy(Value::parse(text))) << text;
  }
}

}  // namespace
}  // namespace base::json
