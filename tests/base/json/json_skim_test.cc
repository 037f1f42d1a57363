// Skimming a JSON object's members without reading its values, and reading counts and plain
// strings from raw value texts.
#include "base/json/json_skim.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick::json {
namespace {

TEST(JsonSkim, FindsTheMembersOfOneClosedObject) {
  struct Case {
    std::string text;
    std::optional<std::string> members;  // "name=value;" for each; none: not skimmed
  };
  const Case cases[] = {
      {R"({})", ""},
      {" {\"a\" :\t1 ,\"b\":[1,{\"c\":\"]}\"}],\"d\":\"x\\\"y\",\"a\":null}\r\n",
       R"(a=1;b=[1,{"c":"]}"}];d="x\"y";a=null;)"},
      {R"({"text":"a \\","n":2})", R"(text="a \\";n=2;)"},
      {R"({"a":1)", std::nullopt},           // not closed
      {R"({"a":"open})", std::nullopt},      // a string runs to the end
      {R"({"a":[1,2})", std::nullopt},       // a bracket left open
      {R"({"a":1} {})", std::nullopt},       // more after the object
      {R"({"a" 1})", std::nullopt},          // no colon
      {R"({"a":1 "b":2})", std::nullopt},    // no comma
      {R"({"\u0061":1})", std::nullopt},     // an escaped name
      // Escapes after strings that hold none, and names after strings that hold some.
      {R"({"a":"plain","b":"x\"},","c":1})", R"(a="plain";b="x\"},";c=1;)"},
      {R"({"t":"a\nb\\","n":"\\","m":2})", R"(t="a\nb\\";n="\\";m=2;)"},
      {R"({"a":"x\\y","b\u0062":1})", std::nullopt},
      {R"({"a":[{"b":"\""}],"c\"":1})", std::nullopt},
      // The same far past the start of a long string.
      {R"({"a":")" + std::string(600, 'x') + R"(\"}","c":1})", "a=\"" + std::string(600, 'x') + R"(\"}";c=1;)"},
      {R"({"a":")" + std::string(600, 'x') + R"(","b\u0062":1})", std::nullopt},
      {R"({")" + std::string(600, 'x') + R"(\n":1})", std::nullopt},
      {R"([{"a":1}])", std::nullopt},        // no object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto members = skim_object(c.text);
    ASSERT_EQ(members.has_value(), c.members.has_value());
    if (!members) continue;
    std::string seen;
    for (const auto& [name, value] : *members) seen += std::string(name) + "=" + std::string(value) + ";";
    EXPECT_EQ(seen, *c.members);
  }
}

TEST(JsonSkim, ReadsCountsAndPlainStringsFromRawValues) {
  EXPECT_EQ(skimmed_count("0"), 0u);
  EXPECT_EQ(skimmed_count("-0"), 0u);
  EXPECT_EQ(skimmed_count("18446744073709551615"), 18446744073709551615u);
  for (const char* not_a_count : {"-1", "1.0", "1e3", "01", "18446744073709551616", "\"7\"", "", "+1", "null"}) {
    EXPECT_FALSE(skimmed_count(not_a_count)) << not_a_count;
  }
  EXPECT_EQ(skimmed_plain_string(R"("fast")"), "fast");
  EXPECT_EQ(skimmed_plain_string(R"("")"), "");
  for (const char* not_plain : {R"("f\u0061st")", "\"a\tb\"", R"(fast)", R"("open)", "1"}) {
    EXPECT_FALSE(skimmed_plain_string(not_plain)) << not_plain;
  }
}

}  // namespace
}  // namespace lanternwick::json
