#include "base/text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace lanternwick {
namespace {

TEST(Text, ShellQuote) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("$HOME `x` \"y\" \\"), "'$HOME `x` \"y\" \\'");
}

TEST(Text, ShellQuoteLeavesAPlainWordWhenAsked) {
  const struct {
    std::string text;
    std::string when_needed;
    std::string always;
  } cases[] = {
      {"/usr/bin/lanternwick", "/usr/bin/lanternwick", "'/usr/bin/lanternwick'"},
      {"a-b_c.d+e:f@g", "a-b_c.d+e:f@g", "'a-b_c.d+e:f@g'"},
      {"/my tools/x", "'/my tools/x'", "'/my tools/x'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"", "''", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.text, ShellQuote::when_needed), c.when_needed) << c.text;
    EXPECT_EQ(shell_quote(c.text), c.always) << c.text;
  }
}

TEST(Text, ShellQuoteSurvivesARealShell) {
  std::string nasty = "a'b \"c\" $(echo no) `x` \\ \n'";
  std::string command = "printf %s " + shell_quote(nasty);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, nasty);
}

TEST(Text, SshCommandArgs) {
  Result<std::array<std::string, 3>> args = ssh_command_args("me@box", "echo 'hi'");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ((*args)[0], "me@box");
  EXPECT_EQ((*args)[1], "--");
  EXPECT_EQ((*args)[2], "exec /bin/sh -c 'echo '\\''hi'\\'''");
}

TEST(Text, SshCommandArgsRefusesTargetThatReadsAsOption) {
  for (std::string target : {"-oProxyCommand=touch x", "-", "--"}) {
    EXPECT_FALSE(ssh_command_args(target, "true").ok()) << target;
  }
}

TEST(Text, StringOrDefault) {
  EXPECT_EQ(string_or_default(std::nullopt), "default");
  EXPECT_EQ(string_or_default(std::string("team")), "team");
  EXPECT_EQ(string_or_default(std::string()), "");
}

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split_text("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_text("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(split_text(":a:", ':'), (std::vector<std::string>{"", "a", ""}));
}

TEST(Text, LinesDropTheirCarriageReturnAndNoneFollowsTheLastBreak) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(text_lines("a\r\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(text_lines("a\n"), (Lines{"a"}));
  EXPECT_EQ(text_lines("\r\r\n"), (Lines{"\r"}));
  EXPECT_TRUE(text_lines("").empty());
}

TEST(Text, ReplaceAllNeverRescansInsertedText) {
  EXPECT_EQ(replace_all_text("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replace_all_text("{x}{x}-{y}", "{x}", "{y}"), "{y}{y}-{y}");
  EXPECT_EQ(replace_all_text("abab", "aba", "X"), "Xb");
  EXPECT_EQ(replace_all_text("abc", "", "X"), "abc");
}

TEST(Text, CompareAndSearch) {
  EXPECT_TRUE(eq_ignore_ascii_case("Claude", "cLAUDE"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII letters
  EXPECT_FALSE(eq_ignore_ascii_case("ab", "abc"));
  EXPECT_TRUE(list_contains_text({"a", "b"}, "b"));
  EXPECT_FALSE(list_contains_text({"a", "b"}, "B"));
  EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(trim_blanks("\na\r"), "\na\r");  // only spaces and tabs
  EXPECT_EQ(trim_blanks(" \t"), "");
}

TEST(Utf8, LossyDecodingAndWhiteSpace) {
  EXPECT_EQ(utf8_lossy("ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));        // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));            // overlong
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 off\n\xC2\xA0"), "off");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  auto words = split_unicode_white_space(" a\xE1\x9A\x80 b  c\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "b");
}

TEST(Text, Base64DigitsOfBothAlphabets) {
  EXPECT_EQ(base64_digit_value('A', false), 0);
  EXPECT_EQ(base64_digit_value('9', true), 61);
  EXPECT_EQ(base64_digit_value('+', false), 62);
  EXPECT_EQ(base64_digit_value('/', false), 63);
  EXPECT_EQ(base64_digit_value('-', true), 62);
  EXPECT_EQ(base64_digit_value('_', true), 63);
  EXPECT_EQ(base64_digit_value('-', false), -1);
  EXPECT_EQ(base64_digit_value('+', true), -1);
  EXPECT_EQ(base64_digit_value('=', false), -1);
}

TEST(Text, FormPairsKeepTheirOrderAndEncodeEveryReservedByte) {
  EXPECT_EQ(percent_encode("a-Z_0.~ +/=&\xC3\xA9"), "a-Z_0.~%20%2B%2F%3D%26%C3%A9");
  EXPECT_EQ(form_urlencoded({{"grant_type", "refresh_token"}, {"refresh_token", "r+/="}, {"client_id", "x"}}),
            "grant_type=refresh_token&refresh_token=r%2B%2F%3D&client_id=x");
  EXPECT_EQ(form_urlencoded({}), "");
}

}  // namespace
// A bad byte is found wherever it lies in a long text, which the check reads many bytes at a time.
TEST(Text, VisibleAsciiIsPrintableBytesAndTabs) {
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_TRUE(is_visible_ascii(" ~\tBearer sk-ant"));
  const std::string long_text(100, 'a');
  for (char bad : {'\x1f', '\x7f', '\x80', '\xff', '\n', '\0'}) {
    for (size_t at : {size_t{0}, size_t{49}, size_t{99}}) {
      std::string text = long_text;
      text[at] = bad;
      EXPECT_FALSE(is_visible_ascii(text)) << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

}  // namespace lanternwick
