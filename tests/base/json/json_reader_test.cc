#include "base/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_writer.h"

namespace lanternwick::json {
namespace {

TEST(JsonReader, KeepsMemberOrderAndRepeatedKeys) {
  auto v = read_strict(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok()) << v.message();
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[1].key, "a");
  EXPECT_EQ(v->members()[2].key, "b");
  EXPECT_EQ(v->count("b"), 2u);
  EXPECT_EQ(*v->find("b"), Value::unsigned_integer(1));
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonReader, KeepsNumberKindsAndFloatText) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"-1", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      // Read as signed zero: callers that accept only non-negative integers rely on get_u64.
      {"-0", Kind::signed_integer},
      {"32.0", Kind::floating},
      {"1e2", Kind::floating},
      {"18446744073709551616", Kind::floating},  // too large for any integer
      {"-9223372036854775809", Kind::floating},
  };
  for (const Case& c : cases) {
    auto v = read_strict(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.message();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    if (c.kind == Kind::floating) {
      EXPECT_EQ(v->as_float().raw, c.text);
    }
  }
}

TEST(JsonReader, MinusZeroIsSignedIntegerZero) {
  auto v = read_strict("-0");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Value::signed_integer(0));
  int64_t i = 1;
  uint64_t u = 1;
  EXPECT_TRUE(v->get_i64(i));
  EXPECT_TRUE(v->get_u64(u));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(u, 0u);
}

TEST(JsonReader, IntegerViewsRefuseOutOfRange) {
  int64_t i = 0;
  uint64_t u = 0;
  EXPECT_FALSE(read_strict("9223372036854775808")->get_i64(i));
  EXPECT_TRUE(read_strict("9223372036854775807")->get_i64(i));
  EXPECT_FALSE(read_strict("-1")->get_u64(u));
  EXPECT_FALSE(read_strict("1.0")->get_i64(i));
  EXPECT_FALSE(read_strict("\"1\"")->get_u64(u));
  double d = 0;
  EXPECT_TRUE(read_strict("-3")->get_double(d));
  EXPECT_EQ(d, -3.0);
}

TEST(JsonReader, ReadsNestedValuesAndStrings) {
  auto v = read_strict(" {\"a\" : [ null, true, false, \"x\\u00e9\\n\\ud83d\\ude00\", {}, [] ] } \n");
  ASSERT_TRUE(v.ok()) << v.message();
  const Value::Items& items = v->find("a")->items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_TRUE(items[0].is_null());
  EXPECT_EQ(items[1], Value::boolean(true));
  EXPECT_EQ(items[2], Value::boolean(false));
  EXPECT_EQ(items[3].as_string(), "x\xC3\xA9\n\xF0\x9F\x98\x80");
  EXPECT_EQ(items[4], Value::object());
  EXPECT_EQ(items[5], Value::array());
}

TEST(JsonReader, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",          // byte-order mark
      "\xEF\xBB\xBF",
      "{} x",                    // trailing characters
      "{}{}",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "1e400",                   // overflows a double
      "/* c */ 1",               // comments
      "\"\xC3\"",                // truncated UTF-8 sequence
      "\"\xFF\"",                // invalid UTF-8 byte
      "\"\xC0\xAF\"",            // overlong encoding
      "\"\xED\xA0\x80\"",        // encoded surrogate
      "\"\\ud800\"",             // lone surrogate escape
      "\"a\nb\"",                // raw control character in a string
      std::string("\"a\0b\"", 5),
      "\"\\x\"",
      "[",
      "{\"a\"}",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_strict(text).ok()) << "accepted: " << text;
    EXPECT_FALSE(accepts_strict(text)) << "accepted: " << text;
  }
}

TEST(JsonReader, ErrorsNeverQuoteTheText) {
  auto v = read_strict(R"({"token":"sk-secret-1" x})");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message().find("secret"), std::string::npos) << v.message();
}

TEST(JsonReader, EnforcesNestingLimit) {
  ReadLimits limits{.max_depth = 3};
  for (const char* text : {"[[{}]]", "[1,[2],{\"a\":[]}]", " {\"a\":[\"\\u00e9\",-0.5e3,true,null]} "}) {
    EXPECT_TRUE(read_strict(text, limits).ok()) << text;
    EXPECT_TRUE(accepts_strict(text, limits)) << text;
  }
  for (const char* text : {"[[[[]]]]", "{\"a\":{\"b\":{\"c\":{}}}}"}) {
    EXPECT_FALSE(read_strict(text, limits).ok()) << text;
    EXPECT_FALSE(accepts_strict(text, limits)) << text;
  }
}

TEST(JsonReader, RefusesVeryDeepInputWithoutRecursing) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto v = read_strict(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.message().find("nesting"), std::string::npos) << v.message();
}

TEST(JsonReader, ReadBackWritesSameCompactText) {
  const std::string text =
      R"({"id":"a","n":-5,"u":7,"f":12.5,"w":32.0,"e":1e21,"l":[null,true,{"k":"\u0001\"\\"}],"o":{}})";
  auto v = read_strict(text);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(write_value(*v), text);
}

}  // namespace
}  // namespace lanternwick::json
