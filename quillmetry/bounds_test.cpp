/*
 * Checks the bounded copy, the printed form, exception messages, tracebacks, the per-thread
 * suppression guard and the event encoder against exact expected values. Table-driven cases
 * compare bounded_value and safe_repr output with literal results, so any change to a bound (1000
 * characters, 50 items, 4096 bits, 6 levels, a node budget of 256) fails under a named case. Small
 * helpers build inputs too large to write out: decimal powers of two near the 4096-bit edge, deep
 * list nests and repeated multi-byte text. The encoder cases check the compact ASCII output, the
 * exact byte budget, and that decoding gives back exactly the bounded copy.
 */
#include "quillmetry/bounds.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quillmetry/encoding.h"

namespace quillmetry {
namespace {

// The decimal text of 2^n.
std::string power_of_two(int n) {
  // Digits are kept least significant first, so a final carry can simply be appended; for n = 4
  // the text goes "1", "2", "4", "8", "61" and is reversed to "16".
  std::string digits = "1";  // little-endian
  for (int k = 0; k < n; ++k) {
    int carry = 0;
    for (char& d : digits) {
      // Each digit is doubled and the incoming carry added; v is at most 2 * 9 + 1 = 19, so the
      // carry is 0 or 1.
      const int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits += static_cast<char>('0' + carry);
  }
  // Reversed back to the usual most-significant-first order.
  return std::string(digits.rbegin(), digits.rend());
}

// Subtracts one from a non-negative decimal text by borrowing from the right: trailing zeros
// become 9 until a non-zero digit is lowered, so "1000" becomes "0999" and a leading zero is not
// removed. Used to build 2^4095 - 1, the largest value that still has 4095 bits.
std::string minus_one(std::string decimal) {
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
    if (*it != '0') {
      --*it;
      break;
    }
    *it = '9';
  }
  return decimal;
}

// Each pass wraps the previous value in a one-item list, so `levels` passes give levels + 1 lists
// with an empty list innermost.
Value nested_lists(int levels) {
  Value v = Value::list({});
  for (int k = 0; k < levels; ++k) v = Value::list({v});
  return v;
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += unit;
  return out;
}

TEST(BoundedValue, Scalars) {
  struct Case {
    const char* name;
    Value in;
    Value out;
  };
  const std::string x1500(1500, 'x');
  // Every result is for the default max_length of 1000. The bytes case keeps 1000 / 4 = 250 of 300
  // bytes. The integer cases straddle the edge: 2^4095 - 1 has 4095 bits and is kept, while 2^4095
  // has 4096 and becomes the placeholder, whatever its sign.
  const Case cases[] = {
      {"long text", Value(x1500), Value(std::string(1000, 'x') + "...")},
      {"text at the limit", Value(std::string(1000, 'x')), Value(std::string(1000, 'x'))},
      // Characters are code points: 1001 two-byte characters keep 1000 of them.
      {"code points", Value(repeat("\xc3\xa9", 1001)), Value(repeat("\xc3\xa9", 1000) + "...")},
      {"invalid utf-8 repaired", Value(std::string("a\xff")), Value(std::string("a\xef\xbf\xbd"))},
      {"bytes", Value(Bytes{std::string(300, 'b')}), Value("b'" + std::string(250, 'b') + "'...")},
      {"bytes escaped", Value(Bytes{std::string("a'\x01", 3)}), Value(std::string("b'a\\'\\x01'"))},
      {"2^4000", Value(BigInt{power_of_two(4000)}), Value(BigInt{power_of_two(4000)})},
      {"2^5000", Value(BigInt{power_of_two(5000)}), Value("<large integer>")},
      {"4095 bits", Value(BigInt{minus_one(power_of_two(4095))}),
       Value(BigInt{minus_one(power_of_two(4095))})},
      {"4096 bits", Value(BigInt{power_of_two(4095)}), Value("<large integer>")},
      {"negative 4096 bits", Value(BigInt{"-" + power_of_two(4095)}), Value("<large integer>")},
      {"opaque", Value(Opaque{"Widget"}), Value("<Widget object>")},
      {"float", Value(0.5), Value(0.5)},
      {"null", Value(), Value()},
  };
  // EXPECT rather than ASSERT, so every failing case is reported, each tagged with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_value(c.in), c.out) << c.name;
  }
}

TEST(BoundedValue, ContainersKeepFiftyItemsAndSetsBecomeLists) {
  List sixty;
  // Items 0 to 59; only the first 50 survive, so the last one kept is 49.
  for (int i = 0; i < 60; ++i) sixty.items.emplace_back(i);
  const Value out = bounded_value(Value(sixty));
  ASSERT_TRUE(out.is<List>());
  ASSERT_EQ(out.as<List>().items.size(), 50u);
  EXPECT_EQ(out.as<List>().items.back(), Value(49));

  // The set's two items come out as a list in the order they were given.
  const Value set = bounded_value(Value(Set{{Value(1), Value("a")}}));
  EXPECT_EQ(set, Value::list({1, "a"}));
}

TEST(BoundedValue, DepthEndsInTruncatedAtLevelSeven) {
  // Eight nested lists around an empty one: levels 0..6 stay lists, level 7 is cut.
  Value v = bounded_value(nested_lists(8));
  // Walks down seven levels, checking at each that exactly one list item survived.
  for (int depth = 0; depth < 7; ++depth) {
    ASSERT_TRUE(v.is<List>()) << "depth " << depth;
    ASSERT_EQ(v.as<List>().items.size(), 1u) << "depth " << depth;
    v = v.as<List>().items.front();
  }
  EXPECT_EQ(v, Value("<truncated>"));
}

TEST(BoundedValue, NodeBudgetIsSharedAcrossTheWholeCopy) {
  // 10 lists of 30 numbers: 311 nodes against the default budget of 256.
  List outer;
  for (int i = 0; i < 10; ++i) {
    List inner;
    for (int j = 0; j < 30; ++j) inner.items.emplace_back(j);
    outer.items.emplace_back(inner);
  }
  const Value out = bounded_value(Value(outer));
  const auto& lists = out.as<List>().items;
  ASSERT_EQ(lists.size(), 10u);
  // Lists 0 to 7 each use 31 units of the budget (the list plus its 30 numbers) and keep every
  // item.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lists[i].as<List>().items.size(), 30u) << i;
  // 255 - 8 * 31 = 7 units left: the ninth list takes one and keeps six items.
  EXPECT_EQ(lists[8].as<List>().items.size(), 6u);
  EXPECT_EQ(lists[9], Value("<truncated>"));

  // A container reached with nothing left comes out empty.
  EXPECT_EQ(bounded_value(Value::list({Value::list({1}), Value::list({2})}), 1000, 2),
            Value::list({Value::list({})}));
}

TEST(BoundedValue, MapKeysAndExceptions) {
  Map map;
  map.entries.emplace_back(Value(7), Value("seven"));
  map.entries.emplace_back(Value(std::string(1200, 'k')), Value(1));
  map.entries.emplace_back(Value("b"), Value(2));
  map.entries.emplace_back(Value(8), Value("eight"));  // the same placeholder as 7
  const Value out = bounded_value(Value(map));
  const auto& entries = out.as<Map>().entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, Value("<int key>"));
  EXPECT_EQ(entries[0].second, Value("eight")) << "first position, last value";
  // A key longer than max_length is cut to exactly 1000 characters with no "..." appended, unlike
  // a text value.
  EXPECT_EQ(entries[1].first, Value(std::string(1000, 'k')));
  EXPECT_EQ(entries[2].first, Value("b"));

  // The exception becomes a plain map, its arguments a list holding the original values.
  const Value exc =
      bounded_value(Value(ExceptionValue{"std::runtime_error", {Value("boom"), Value(3)}}));
  EXPECT_EQ(exc,
            Value::object({{"type", "std::runtime_error"}, {"args", Value::list({"boom", 3})}}));
}

TEST(SafeRepr, PrintedFormNeverPassesTheLimit) {
  struct Case {
    Value value;
    std::size_t max_length;
    std::string text;
  };
  // The quoted "abcdefghij" is 12 characters, so at a limit of 8 it keeps 5 and adds "..."; at a
  // limit of 2 only ".." is left; the quoted "abc" is exactly 5 characters and stays whole.
  const Case cases[] = {
      {Value::object({{"a", Value::list({1, "x", nullptr, true})}}), 1000,
       R"({"a": [1, "x", null, true]})"},
      {Value(0.1), 1000, "0.1"},
      {Value("abcdefghij"), 8, R"("abcd...)"},
      {Value("abcdefghij"), 2, ".."},
      {Value("abc"), 5, R"("abc")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_repr(c.value, c.max_length), c.text);
  }
}

TEST(ExceptionMessage, OneTextArgumentOrTheArgumentList) {
  // A single text argument is returned cut to 1000 characters, without quotes and without "...".
  EXPECT_EQ(exception_message(ExceptionValue{"E", {Value(std::string(1200, 'm'))}}),
            std::string(1000, 'm'));
  // Two arguments, or no arguments at all, give the printed form of the list instead.
  EXPECT_EQ(exception_message(ExceptionValue{"E", {Value("a"), Value(2)}}), R"(["a", 2])");
  EXPECT_EQ(exception_message(ExceptionValue{"E", {}}), "[]");

  // what() becomes the one text argument, so the message is that text itself.
  const ExceptionValue from_std =
      exception_value(std::make_exception_ptr(std::out_of_range("index 3")));
  EXPECT_EQ(from_std.type, "std::out_of_range");
  EXPECT_EQ(exception_message(from_std), "index 3");
}

TEST(SafeTraceback, KeepsTheOutermostThirtyTwoFrames) {
  // 40 frames; file names count from 0, line numbers from 1.
  std::vector<TraceFrame> frames;
  for (int i = 0; i < 40; ++i)
    frames.push_back({"src/f" + std::to_string(i) + ".cpp", i + 1, "fn" + std::to_string(i)});
  frames[1].function = std::string(300, 'g');
  const auto lines = safe_traceback("std::runtime_error",
                                    ExceptionValue{"std::runtime_error", {Value("bad")}}, frames);
  // 32 frame lines and the final type-and-message line; frames 32 to 39 are dropped.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "  File src/f0.cpp, line 1, in fn0\n");
  // The 300-character function name comes out as its first 200 characters, with no "...".
  EXPECT_EQ(lines[1], "  File src/f1.cpp, line 2, in " + std::string(200, 'g') + "\n");
  EXPECT_EQ(lines[31], "  File src/f31.cpp, line 32, in fn31\n");
  EXPECT_EQ(lines[32], "std::runtime_error: bad\n");
}

TEST(SuppressCapture, NestsAndRestores) {
  // Each guard restores the value it found: the inner one leaves suppression on, the outer one
  // turns it off.
  EXPECT_FALSE(capture_suppressed());
  {
    SuppressCapture outer;
    {
      SuppressCapture inner;
      EXPECT_TRUE(capture_suppressed());
    }
    EXPECT_TRUE(capture_suppressed());
  }
  EXPECT_FALSE(capture_suppressed());
}

TEST(EncodeEvent, CompactAsciiJson) {
  const Value event = Value::object({
      {"a", 1},
      {"b", Value::list({true, nullptr, 1.0, 1e-05, -0.0})},
      {"t", std::string("\xc3\xa9\xf0\x9f\x98\x80\"\\\n\x01\x7f/")},
      {"n", Value::list({std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()})},
      {"s", Value(Set{{Value(2)}})},
  });
  EXPECT_EQ(encode_event(event),
            R"({"a":1,"b":[true,null,1.0,1e-05,-0.0],"t":"\u00e9\ud83d\ude00\"\\\n\u0001\u007f/",)"
            R"("n":[NaN,Infinity,-Infinity],"s":[2]})");
}

TEST(EncodeEvent, ExactBudgetPassesOneByteLessFails) {
  const Value event = Value::object({{"message", std::string(500, 'x')}, {"n", 12345}});
  // Encoded once under a 1 MiB budget to learn its exact size.
  const std::string full = encode_event(event, 1u << 20);
  // A budget equal to the encoded size is enough.
  EXPECT_EQ(encode_event(event, full.size()), full);
  try {
    encode_event(event, full.size() - 1);
    FAIL() << "expected OversizedEvent";
  } catch (const OversizedEvent& e) {
    EXPECT_STREQ(e.what(), "Report exceeds byte budget");
  }
  // The bounded copy is what is measured: a 20000-character text counts as 8192 + "...".
  EXPECT_EQ(encode_event(Value(std::string(20000, 'y'))).size(), 8192u + 3 + 2);
}

TEST(DecodeEvent, ReadsBackTheBoundedCopy) {
  const Value event = Value::object({
      {"big", BigInt{power_of_two(200)}},
      {"i", -42},
      {"f", 2.5},
      {"text", std::string("\xf0\x9f\x98\x80 ok")},
      {"set", Value(Set{{Value("x")}})},
      {"exc", Value(ExceptionValue{"E", {Value(1)}})},
  });
  // The decoded value equals the bounded copy made with the encoder's own limits. The 200-bit
  // integer comes back whole, the set as a list and the exception as a map.
  const Value back = decode_event(encode_event(event));
  EXPECT_EQ(back, bounded_value(event, ENCODE_MAX_LENGTH, ENCODE_NODE_BUDGET));
  // Re-encoding the decoded value gives the same bytes again.
  EXPECT_EQ(write_compact(back), encode_event(event));
  // A cut-off document is rejected with std::invalid_argument.
  EXPECT_THROW(decode_event("{\"a\":"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmetry
