// The TOML reader refuses, as text that is not TOML, what the TOML library cannot judge without
// failing one of its own checks or reaching a point it holds unreachable, and reads the rest.
#include "base/toml_text.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(TomlText, RefusesTextTheParserCannotJudge) {
  for (const std::string text : {
           // Table headers whose key starts with a character no key starts with.
           "[=]\n", "model = \"gpt-5\"\n[.profiles]\n", "[,a]\n", "[[=]]\n", "[\x05model]\n",
           // Code points the library's white-space test has no answer for, where it asks: outside
           // strings (never TOML there) and after a backslash in a multi-line string.
           "caf\xc3\xa9 = 1\n", "a = [\xc6\x99]\n", "a = \"x\"\t\xc6\x99\n", "a = \"\"\"\\\xc6\x99\"\"\"\n",
           "a = \"\"\"x \\\n  \xc3\xa9t\xc3\xa9\"\"\"\n",
           // Not UTF-8, with such a code point before the first bad byte.
           "a = 1 \xc6\x99\nb = \"\xbf\"\n",
           // A malformed value, which the parser reads on to its end, into a string.
           "a = 5\"x\xc3\xb6\"\n"}) {
    EXPECT_FALSE(parse_toml(text)) << text;
  }
}

TEST(TomlText, ReadsSuchCodePointsInsideStringsAndComments) {
  const std::optional<toml::table> table =
      parse_toml("# caf\xc3\xa9\na = \"caf\xc3\xa9\"\nb = 'caf\xc3\xa9'\nc = '''\ncaf\xc3\xa9'''\n"
                 "d = \"\"\"x\ncaf\xc3\xa9\"\"\"\ne = \"\"\"x \\\n  \xe4\xb8\xad\"\"\"\n\"caf\xc3\xa9\" = 1\n");
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["a"].value_or(std::string()), "caf\xc3\xa9");
  EXPECT_EQ((*table)["b"].value_or(std::string()), "caf\xc3\xa9");
  EXPECT_EQ((*table)["c"].value_or(std::string()), "caf\xc3\xa9");
  EXPECT_EQ((*table)["d"].value_or(std::string()), "x\ncaf\xc3\xa9");
  EXPECT_EQ((*table)["e"].value_or(std::string()), "x \xe4\xb8\xad");
  EXPECT_EQ((*table)["caf\xc3\xa9"].value_or(int64_t{0}), 1);
}

}  // namespace
}  // namespace lanternwick
