// The rules that read a sign-in folder: the sign-in address in the program's log, the code check,
// the label and group check, the record and the folder's state.
#include "core/logins/sign_in_folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kGood =
    "https://claude.ai/oauth/authorize?code=true&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2F"
    "callback&state=1";
const std::string kOtherHost =
    "https://claude.ai.example.net/oauth/authorize?redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2F"
    "callback";
const std::string kNoCallback = "https://claude.ai/oauth/authorize?redirect_uri=https%3A%2F%2Flocalhost%2Fcallback";
// Claude Code 2.1: the code page is on platform.claude.com, and what it prints under "If the
// browser didn't open, visit:" is the short address, while the browser it would open gets the
// address of its loopback listener.
const std::string kPlatform =
    "https://claude.ai/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&response_type=code"
    "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&scope=user%3Ainference&state=s1";
const std::string kShort = "https://claude.ai/oauth/authorize?z-6sfE5gEoMRVZClSZIbnPimdMU9QhqbR3czoT9q6hiFY";
const std::string kLoopback =
    "https://claude.com/cai/oauth/authorize?code=true&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A40397%2F"
    "callback&state=s1";

TEST(SignInAddress, FindsTheFirstAuthorizeAddressOfTheSignInSite) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"plain text", "Visit: " + kGood + "\n", kGood},
      {"hyperlink only", "\x1b]8;;" + kGood + "\x07Sign in\x1b]8;;\x07\n", kGood},
      {"plain text ends at a control character", "Visit " + kGood + "\r\nnext", kGood},
      {"another host", "Visit " + kOtherHost + "\n", std::nullopt},
      {"no code callback", "Visit " + kNoCallback + "\n", std::nullopt},
      {"a later address passes", kOtherHost + "\n" + kNoCallback + "\n" + kGood + "\n", kGood},
      {"hyperlink target to the end of the text", "\x1b]8;;" + kGood, kGood},
      {"nothing", "Opening the sign-in page...\n", std::nullopt},
      {"platform callback", "Visit: " + kPlatform + "\n", kPlatform},
      {"Claude Code 2.1 as it prints, its hyperlink first",
       "Opening browser to sign in\xe2\x80\xa6\r\nIf the browser didn't open, visit:\r\n\x1b]8;;" + kShort +
           "\x07\x1b[94m" + kShort + "\x1b[39m\x1b]8;;\x07\r\nPaste code here if prompted > ",
       kShort},
      {"Claude Code 2.1 into a file", "If the browser didn't open, visit:\n" + kShort + "\nPaste code here if prompted > ",
       kShort},
      {"the loopback listener's address", "Visit " + kLoopback + "\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_sign_in_address(c.log), c.address) << c.name;
}

TEST(SignInCode, KeepsPrintableCodesTrimmedAndRefusesTheRest) {
  EXPECT_EQ(check_sign_in_code("  abc#DEF-123 \n").value(), "abc#DEF-123");
  EXPECT_EQ(check_sign_in_code(std::string(512, 'x')).value(), std::string(512, 'x'));
  for (const std::string& bad : {std::string(), std::string("  \n"), std::string(513, 'x'), std::string("ab cd"),
                                 std::string("caf\xc3\xa9")}) {
    auto checked = check_sign_in_code(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().message, login_message::kNotACode);
  }
}

TEST(SignInLabelAndPool, RefusesLongLabelsAndPoolsOutsideTheirAlphabet) {
  std::string three_byte;
  for (int i = 0; i < 27; ++i) three_byte += "\xe2\x82\xac";  // 81 bytes
  struct Case {
    std::string label;
    std::string pool;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"", "default", std::nullopt},
      {std::string(80, 'a'), "team_a-1", std::nullopt},
      {std::string(81, 'a'), "default", login_message::kLabel},
      {three_byte, "default", login_message::kLabel},
      {"tab\there", "default", login_message::kLabel},
      {"Work", "Default", login_message::kPool},
      {"Work", std::string(33, 'a'), login_message::kPool},
      {"Work", "", login_message::kPool},
  };
  for (const Case& c : cases) EXPECT_EQ(check_login_label_and_pool(c.label, c.pool), c.message) << c.label;
}

class SignInFolder : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path(); }
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_private_file((folder() / name).string(), text).ok());
  }
  TempDir dir_;
};

TEST_F(SignInFolder, StateFollowsTheMarkers) {
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::pending);  // the terminal has not run yet
  put(".headless", "claude");
  EXPECT_EQ(sign_in_folder_state(folder(), true, system_clock()), SignInState::pending);
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::ended);
  put(".completed", "complete\n");
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::ended);
  put(".completed", "complete");
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::complete);
}

TEST_F(SignInFolder, TerminalSessionIsLiveWhileItsProcessRuns) {
  put(".session-pid", "2147483647\n");  // no such process
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::ended);
  put(".session-pid", " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::pending);
  put(".session-pid", "-5");
  EXPECT_EQ(sign_in_folder_state(folder(), false, system_clock()), SignInState::ended);  // a malformed marker names no session
}

TEST_F(SignInFolder, RecordReadsBackAndRefusesWhatFailsItsChecks) {
  EXPECT_EQ(login_record_text({Provider::codex, "Work", "team", 1700000000}),
            R"({"label":"Work","pool":"team","provider":"codex","started_at":1700000000})");
  put(".login.json", login_record_text({Provider::codex, "Work", "team", 1700000000}));
  auto record = read_login_record(folder());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provider, Provider::codex);
  EXPECT_EQ(record->label, "Work");
  EXPECT_EQ(record->started_at, 1700000000);

  put(".login.json", R"({"provider":"claude","label":"","pool":"default","started_at":1.5})");
  ASSERT_TRUE(read_login_record(folder()));
  EXPECT_EQ(read_login_record(folder())->started_at, 0);
  for (const char* bad : {R"({"provider":"gemini","label":"","pool":"default"})",
                          R"({"provider":"claude","label":"","pool":"Default"})", R"(["claude"])", "{"}) {
    put(".login.json", bad);
    EXPECT_FALSE(read_login_record(folder())) << bad;
  }
}

}  // namespace
}  // namespace lanternwick
