// The sign-in program's own error line, found in its log and cleaned of what must not be shown.
// The logs are what Claude Code 2.1 writes when its standard output is a file: its address lines,
// then its code prompt with no line feed, then its error line after it.
#include "core/logins/sign_in_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

const std::string kOpening =
    "Opening browser to sign in\xE2\x80\xA6\nIf the browser didn't open, visit:\n"
    "https://claude.ai/oauth/authorize?z-6sfE5gEoMRVZClSZIbnPimdMU9QhqbR3czoT9q6hiFY\n";
const std::string kPrompt = "Paste code here if prompted > ";
// A code as the sign-in page shows it: the code, "#", and the sign-in's state.
const std::string kCode = "k3P9xQ2mZr7LwT5vB8nC1dF4gH6jK0sA#Yt7Rq2Wm5Np8Lx3Vz6Bc9Df1Gh4Jk";
const std::string kToken = "sk-ant-oat01-Zq4Wx7Ec2Rv5Tb8Yn1Um3Ik6Ol9Pa0Sd";

TEST(SignInFailure, GivesTheProgramsErrorLineWithoutAddressesCodesOrTokens) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"no network, after the prompt", kOpening + kPrompt + "Couldn't log in: getaddrinfo EAI_AGAIN platform.claude.com\n",
       "Couldn't log in: getaddrinfo EAI_AGAIN platform.claude.com"},
      {"a code the console refused",
       kOpening + kPrompt +
           "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already used, or from an earlier "
           "sign-in attempt. Sign in again to get a new code.\n",
       "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already used, or from an earlier "
       "sign-in attempt. Sign in again to get a new code."},
      {"coloured, on a line of its own, ended by CR LF",
       kOpening + "\x1b[31mCouldn't log in: \x1b[1mRequest failed with status code 500\x1b[0m\r\n",
       "Couldn't log in: Request failed with status code 500"},
      {"secrets and addresses",
       kPrompt + "Couldn't log in: code " + kCode + " of \"" + kToken +
           "\" refused by https://platform.claude.com/v1/oauth/token (connect ECONNREFUSED 127.0.0.1:443, [::1]:443, "
           "localhost:1455), ask a@example.com, see /tmp/x.log, state=Yt7Rq2, ey" + std::string(20, 'J') + "9 or " +
           "Ab12Cd34Ef56Gh78\n",
       "Couldn't log in: code [hidden] of \"[hidden]\" refused by [hidden] (connect ECONNREFUSED [hidden], [hidden], "
       "[hidden]), ask [hidden], see [hidden], [hidden], [hidden] or [hidden]"},
      {"an unsigned web token, its last part empty", "Couldn't log in: token eyJhbGci.eyJzdWIi. refused\n",
       "Couldn't log in: token [hidden]. refused"},
      {"a short code with its state", "Couldn't log in: code ab12#cd34 refused\n", "Couldn't log in: code [hidden] refused"},
      {"control characters inside", "Couldn't log in: socket\x07 hang\t\tup\x7f now\n",
       "Couldn't log in: socket hang up now"},
      {"the last of two", "Couldn't log in: first\n" + kPrompt + "Couldn't log in: second\n", "Couldn't log in: second"},
      {"another program's words before it", "Error: Couldn't log in: x\n", std::nullopt},
      {"another case", "couldn't log in: x\n", std::nullopt},
      {"no reason left", kPrompt + "Couldn't log in: \x1b[0m  \n", std::nullopt},
      {"a log without one", kOpening + kPrompt + "Login successful.\n", std::nullopt},
      {"an empty log", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in_failure_line(c.log), c.line) << c.name;
}

TEST(SignInFailure, ALongLineEndsAtTwoHundredCharacters) {
  std::string words;
  for (int i = 0; i < 100; ++i) words += "d\xC3\xA9j\xC3\xA0 ";  // "déjà ", five characters of seven bytes
  const std::optional<std::string> line = sign_in_failure_line("Couldn't log in: " + words + "\n");
  ASSERT_TRUE(line.has_value());
  const std::string full = "Couldn't log in: " + words;
  size_t characters = 0;
  for (char c : *line) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(characters, kSignInFailureLimit);
  EXPECT_TRUE(line->ends_with("…")) << *line;
  EXPECT_EQ(full.rfind(line->substr(0, line->size() - std::string("…").size()), 0), 0u) << *line;

  std::string exact = "Couldn't log in: abc";
  while (exact.size() < kSignInFailureLimit) exact += " ab";
  EXPECT_EQ(sign_in_failure_line(exact), exact);
}

}  // namespace
}  // namespace lanternwick
