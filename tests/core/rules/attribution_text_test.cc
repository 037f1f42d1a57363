// The gate a git remote passes before it enters an attribution's evidence: credentials, queries
// and fragments leave a remote; a text with any sign of a secret gives nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/rules/attribution_text.h"

namespace lanternwick {
namespace {

const std::string kNothing = "(nothing)";

std::string gate(const std::optional<std::string>& origin) {
  return classify_text_for_attribution(origin).value_or(kNothing);
}

TEST(AttributionText, CleansRemotesAndDropsSecrets) {
  const std::string tok40 = "abcdefghij0123456789abcdefghij0123456789";
  const std::string mixed40 = "aB3dEfGhIj0123456789AbCdEfGhIj0123456789";
  const struct {
    std::optional<std::string> origin;
    std::string expected;
  } cases[] = {
      {std::nullopt, kNothing},
      {"", kNothing},
      {"  https://github.com/acme/app.git\n", "https://github.com/acme/app.git"},
      {"https://me:hunter2@github.com/acme/app.git?ref=x#top", "https://github.com/acme/app.git"},
      {"HTTPS://me@GitHub.com/acme/app", "HTTPS://GitHub.com/acme/app"},
      {"ssh://git:hunter2@github.com/acme/app.git", "ssh://git@github.com/acme/app.git"},
      {"https://github.com", kNothing},
      {"git@github.com:acme/app.git", "git@github.com:acme/app.git"},
      {"git@github.com:acme/app.git?x=1#y", "git@github.com:acme/app.git"},
      {"/srv/git/app.git", "/srv/git/app.git"},
      {"./vendor/app", "./vendor/app"},
      {"C:\\repos\\app", "C:\\repos\\app"},
      {"/srv/" + mixed40 + "/app", kNothing},
      {"/srv/" + mixed40.substr(0, 20) + "/" + mixed40.substr(20), "/srv/" + mixed40.substr(0, 20) + "/" + mixed40.substr(20)},
      {"ssh://" + tok40 + "@github.com/acme/app", kNothing},
      {"ssh://" + tok40.substr(1) + "@github.com/acme/app", "ssh://" + tok40.substr(1) + "@github.com/acme/app"},
      {"ssh://" + std::string(40, 'k') + "@github.com/acme/app", "ssh://" + std::string(40, 'k') + "@github.com/acme/app"},
      {"ssh://%41" + tok40.substr(1) + "@github.com/acme/app", kNothing},
      {"https://github.com/acme/eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", kNothing},
      {"https://github.com/acme/AKIAABCDEFGHIJKLMNOP", kNothing},
      {"https://github.com/acme/ghp_abcdefghij0123456789", kNothing},
      {"https://github.com/acme/" + mixed40, kNothing},
      {"/srv/x bearer abcdefghij12", kNothing},
      {"/srv/x bearer abcdefghi12", "/srv/x bearer abcdefghi12"},
      {"/srv/x Bearer abcdefghijkl", "/srv/x Bearer abcdefghijkl"},
      {"/srv/sk-abcdefghij123456", "/srv/sk-abcdefghij123456"},
      {"/srv/sk-abcdefghij12345A", kNothing},
      {"/srv/sk-abcdefghij0123456789abcdefghij01", kNothing},
      {"/srv/sk-abcdefghij12345", "/srv/sk-abcdefghij12345"},
      {"/srv/xsk-abcdefghij12345A", "/srv/xsk-abcdefghij12345A"},
      {"/srv/_sk-abcdefghij12345A", kNothing},
      {"/srv/a%2Csk-abcdefghij12345A", kNothing},
      {"/srv/a\\nsk-abcdefghij12345A", kNothing},
      {"/srv/a\x1b[31msk-abcdefghij12345A", kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.origin), c.expected) << c.origin.value_or("(absent)");
}

TEST(AttributionText, TokenAndRunTests) {
  EXPECT_TRUE(looks_like_token("abcdefghij0123456789abcdefghij0123456789"));
  EXPECT_FALSE(looks_like_token("abcdefghij0123456789abcdefghij012345678"));
  EXPECT_FALSE(looks_like_token(std::string(40, 'a')));
  EXPECT_FALSE(looks_like_token("abcdefghij0123456789abcdefghij012345678."));
  // A run broken by a character outside base64 counts as two runs.
  EXPECT_FALSE(has_mixed_long_run("aB3dEfGhIj0123456789.AbCdEfGhIj0123456789"));
  EXPECT_TRUE(has_mixed_long_run("x.aB3dEfGhIj0123456789AbCdEfGhIj0123456789"));
  // The white space of a word split is Unicode's: a no-break space ends a word.
  EXPECT_EQ(gate("/srv/x bearer\u00A0abcdefghij12"), kNothing);
}

// The word bearer counts only at a word boundary, and the word characters are Unicode's:
// letters and other alphabetic characters, marks, decimal digits, connectors and joiners.
TEST(AttributionText, TheWordBearerStandsAfterANonWordCharacter) {
  const struct {
    std::string before;
    bool boundary;
  } cases[] = {
      {"x-", true},           {"x", false},
      {"\u00E9", false},       // a letter
      {"\u00B2", true},        // superscript two: a number, but no decimal digit
      {"\u0663", false},       // Arabic-Indic three: a decimal digit
      {"\u24B6", false},       // circled A: alphabetic, though no letter
      {"\u0301", false},       // a combining mark
      {"\u200D", false},       // zero-width joiner
      {"\u00A7", true},        // section sign
  };
  for (const auto& c : cases) {
    const std::string origin = "/srv/" + c.before + "bearer abcdefghij12";
    EXPECT_EQ(gate(origin), c.boundary ? kNothing : origin) << c.before;
  }
}

}  // namespace
}  // namespace lanternwick
