#include "core/records/record_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_test_support.h"

namespace lanternwick::records {
namespace {

using lanternwick::testing::read_text_with;

// A small record: two required fields around an optional one with a default.
struct Sample {
  std::string name;
  int64_t count = 7;
  bool on = false;
};

constexpr RecordField kSampleFields[] = {{"name", true}, {"count", false}, {"on", true}};

Result<Sample> read_sample(const json::Value& value, const RecordShape& shape) {
  Sample s;
  LW_RETURN_IF_ERROR(read_record(value, shape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return read_text(v, s.name);
      case 1: return read_i64(v, s.count);
      default: return read_bool(v, s.on);
    }
  }));
  return s;
}

struct Case {
  const char* text;
  const char* error;  // nullptr: reads
};

void expect_cases(const RecordShape& shape, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = read_text_with([&](const json::Value& v) { return read_sample(v, shape); }, c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
}

TEST(RecordReader, StrictRecordRefusesUnknownRepeatedAndMissingKeys) {
  constexpr RecordShape shape{.name = "Sample", .fields = kSampleFields};
  expect_cases(shape, {
      {R"({"on":true,"name":"a"})", nullptr},
      {R"({"name":"a","on":true,"extra":1})", "unknown field `extra`, expected one of `name`, `count`, `on`"},
      {R"({"name":"a","name":"a","on":true})", "duplicate field `name`"},
      {R"({"name":"a"})", "missing field `on`"},
      {R"({"name":"a","on":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","count":1.0,"on":true})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"name":"a","count":9223372036854775808,"on":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
  });
}

TEST(RecordReader, ArrayFormTakesValuesInDeclarationOrder) {
  constexpr RecordShape shape{.name = "Sample", .fields = kSampleFields};
  auto full = read_text_with([&](const json::Value& v) { return read_sample(v, shape); }, R"(["a",-3,true])");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, -3);
  EXPECT_TRUE(full->on);
  expect_cases(shape, {
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"(["a",1,true,4])", "invalid length 4, expected 3 elements in sequence"},
  });
}

TEST(RecordReader, ArrayFormMayEndAfterTheLastRequiredField) {
  static constexpr RecordField fields[] = {{"name", true}, {"count", false}};
  constexpr RecordShape shape{.name = "Short", .fields = fields};
  Sample s;
  auto tree = json::read_strict(R"(["a"])");
  ASSERT_TRUE(tree.ok());
  Status st = read_record(*tree, shape, [&](size_t field, const json::Value& v) -> Status {
    return field == 0 ? read_text(v, s.name) : read_i64(v, s.count);
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.count, 7);  // the default stays
}

TEST(RecordReader, LenientShapesSkipUnknownKeysOrTakeTheLaterValue) {
  constexpr RecordShape skipping{.name = "Sample", .fields = kSampleFields, .unknown = UnknownKeys::skip};
  expect_cases(skipping, {
      {R"({"name":"a","on":true,"extra":{"deep":[1]}})", nullptr},
      // Only a known key given twice is refused: an unknown one is passed over each time.
      {R"({"name":"a","on":true,"extra":1,"extra":2})", nullptr},
      {R"({"name":"a","name":"b","on":true})", "duplicate field `name`"},
  });

  constexpr RecordShape later{.name = "Sample", .fields = kSampleFields, .repeated = RepeatedKeys::last_wins};
  // The earlier value is never read, so its wrong type does not matter.
  auto r = read_text_with([&](const json::Value& v) { return read_sample(v, later); },
                          R"({"name":5,"on":true,"name":"second"})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->name, "second");
}

TEST(RecordReader, ValueReadersCheckKindAndRange) {
  auto tree = json::read_strict(R"([4294967295,4294967296,-1,12,"x"])");
  ASSERT_TRUE(tree.ok());
  const auto& items = tree->items();
  uint32_t u = 0;
  EXPECT_TRUE(read_u32(items[0], u).ok());
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(read_u32(items[1], u).message(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32(items[2], u).message(), "invalid value: integer `-1`, expected u32");
  double d = 0;
  EXPECT_TRUE(read_f64(items[3], d).ok());
  EXPECT_EQ(d, 12.0);
  EXPECT_EQ(read_f64(items[4], d).message(), "invalid type: string \"x\", expected f64");
}

TEST(RecordReader, MapsKeepTheLaterValueOfARepeatedKey) {
  auto tree = json::read_strict(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(tree.ok());
  std::map<std::string, std::string> map;
  ASSERT_TRUE(read_text_map(*tree, map).ok());
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(RecordReader, Fnv1aMatchesKnownValues) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace lanternwick::records
