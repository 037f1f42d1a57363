#include "base/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/json_reader.h"

namespace lanternwick::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"<script>&'", "\"<script>&'\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, WritesFloatsShortestInPlainNotationWithinTheirRangeAndAnExponentOutside) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {32.0, "32.0"},
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-7.25, "-7.25"},
      {123456789012.0, "123456789012.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {0.0001, "0.0001"},
      {1e6, "1000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1.5e100, "-1.5e100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.floating(c.in);
    EXPECT_EQ(w.text(), c.out) << c.in;
    if (std::isfinite(c.in)) {
      // Every written float reads back as a float of the same value.
      auto back = read_strict(w.text());
      ASSERT_TRUE(back.ok()) << w.text();
      ASSERT_EQ(back->kind(), Kind::floating) << w.text();
      EXPECT_EQ(back->as_float().value, c.in);
    }
  }
}

// The bytes a signature covers put zero, like every magnitude below 1e-5, in exponent form.
TEST(JsonWriter, ZeroTakesAnExponentOnlyWhenAsked) {
  Writer w;
  w.zero_with_exponent().begin_array().floating(0.0).floating(-0.0).floating(80.0).floating(2.5e-7).end_array();
  EXPECT_EQ(w.text(), "[0e0,-0e0,80.0,2.5e-7]");
  auto back = read_strict(w.text());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->items()[0].as_float().value, 0.0);
  EXPECT_TRUE(std::signbit(back->items()[1].as_float().value));
}

TEST(JsonWriter, WritesIntegersInDecimal) {
  Writer w;
  w.begin_array()
      .integer(std::numeric_limits<int64_t>::min())
      .integer(-1)
      .integer(0)
      .unsigned_integer(std::numeric_limits<uint64_t>::max())
      .end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,-1,0,18446744073709551615]");
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedContainers) {
  Writer w;
  w.begin_object()
      .key("a").begin_array().end_array()
      .key("b").begin_object().end_object()
      .key("c").begin_array().null().boolean(true).begin_object().key("x").string("y").end_object()
      .raw(R"({"r":1})").end_array()
      .key("d").boolean(false)
      .end_object();
  EXPECT_EQ(std::move(w).take(),
            R"({"a":[],"b":{},"c":[null,true,{"x":"y"},{"r":1}],"d":false})");
}

TEST(JsonWriter, AppendsToTheBufferItIsGivenAndGivesItBack) {
  std::string buffer = "sent: ";
  buffer.reserve(128);
  Writer w(std::move(buffer));
  w.begin_object().key("a").integer(1).end_object();
  buffer = std::move(w).take();
  EXPECT_EQ(buffer, R"(sent: {"a":1})");
  EXPECT_GE(buffer.capacity(), 128u) << "the caller's room is kept";
}

TEST(JsonWriter, WritesTreeInStoredOrderWithFloatsByValue) {
  Value tree = Value::object({
      {"z", Value::floating(2.50, "2.50")},
      {"a", Value::array({Value::signed_integer(-3), Value::unsigned_integer(4), Value::string("\t")})},
      {"z", Value::null()},
  });
  EXPECT_EQ(write_value(tree), R"({"z":2.5,"a":[-3,4,"\t"],"z":null})");
}

}  // namespace
}  // namespace lanternwick::json
