#include "core/external/external_sign_ins.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "core/files/data_folder.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class OwnSignInCache : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_native_sign_in_cache();
    home_ = fs::canonical(dir_.path());
    fs::create_directories(home_ / ".claude");
    vars_ = {{"HOME", home_.string()}, {"USER", "person"}};
    ExternalSignInSettings settings;
    settings.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    settings.clock = &clock_;
    services_ = working_external_sign_ins(std::move(settings));
    std::ofstream(home_ / ".claude.json") << R"({"oauthAccount":{"accountUuid":"u","emailAddress":"e@x"}})";
  }
  void TearDown() override { clear_native_sign_in_cache(); }
  // Writes the credential in place with an old modification time, so its stamp can be kept.
  void credential(const std::string& token) {
    const fs::path path = home_ / ".claude/.credentials.json";
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::trunc) << R"({"claudeAiOauth":{"accessToken":")" << token
                                                                      << R"("}})";
    struct timespec old[2] = {{clock_.unix_now_secs() - 100, 0}, {clock_.unix_now_secs() - 100, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
  }
  std::string token() {
    SignInReading read = services_.read_current_sign_in(Provider::claude);
    return read.ok() ? read->credential.access_token : read.message();
  }

  TempDir dir_;
  fs::path home_;
  std::map<std::string, std::string> vars_;
  ManualClock clock_{static_cast<int64_t>(std::time(nullptr))};
  ExternalSignInServices services_;
};

TEST_F(OwnSignInCache, AReadingHoldsWhileItsPlacesKeepTheirStamp) {
  credential("tok-1");
  EXPECT_EQ(token(), "tok-1");
  // Same size, same time, same file: the stamp cannot tell, so the reading is kept.
  credential("tok-2");
  EXPECT_EQ(token(), "tok-1");
  // Another size is another stamp.
  credential("tok-333");
  EXPECT_EQ(token(), "tok-333");
  // The fresh read never serves the cache.
  credential("tok-444");
  SignInReading fresh = services_.read_current_sign_in_fresh(Provider::claude);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->credential.access_token, "tok-444");
}

TEST_F(OwnSignInCache, AFailedStampBacksOffBeforeLookingAgain) {
  credential("tok-1");
  vars_["CLAUDE_CONFIG_DIR"] = "relative";
  EXPECT_EQ(token(), external_message::kUnavailable);
  vars_.erase("CLAUDE_CONFIG_DIR");
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(token(), external_message::kUnavailable) << "within the first 60 s the failure stands";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(token(), "tok-1");

  // Doubling back-off: 60, then 120 seconds.
  vars_["CLAUDE_CONFIG_DIR"] = "relative";
  clear_native_sign_in_cache();
  EXPECT_EQ(token(), external_message::kUnavailable);
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(token(), external_message::kUnavailable);
  vars_.erase("CLAUDE_CONFIG_DIR");
  clock_.advance(std::chrono::seconds(119));
  EXPECT_EQ(token(), external_message::kUnavailable);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(token(), "tok-1");
  // Emptying the cache lets the very next read try again.
  vars_["CLAUDE_CONFIG_DIR"] = "relative";
  clear_native_sign_in_cache();
  EXPECT_EQ(token(), external_message::kUnavailable);
  vars_.erase("CLAUDE_CONFIG_DIR");
  clear_native_sign_in_cache();
  EXPECT_EQ(token(), "tok-1");
}

TEST_F(OwnSignInCache, SwitchedOffAndUnavailableFormsTouchNothing) {
  credential("tok-1");
  ExternalSignInServices off = own_sign_in_off_external_sign_ins(services_);
  EXPECT_EQ(off.read_current_sign_in(Provider::claude).message(), kOwnSignInOffRefusal);
  EXPECT_EQ(off.open_claude_credential().message(), kOwnSignInOffRefusal);
  EXPECT_FALSE(off.read_current_sign_in_fresh);
  EXPECT_EQ(off.tool_home_folder(Provider::codex), (home_ / ".codex").string()) << "folders are still known";
  ExternalSignInServices none = unavailable_external_sign_ins();
  const std::string message = none.read_current_sign_in(Provider::claude).message();
  EXPECT_EQ(message, external_message::kUnavailable);
  EXPECT_NE(message.rfind("No current ", 0), 0u) << "never read as signed out";
  EXPECT_EQ(none.read_claude_swap_backup().message(), external_message::kSwapProfilesNotFound);
}

TEST(ToolHomeFolder, OnlyTheDefaultDataFolderHoldsThisProgramsOwnHomes) {
  TempDir dir;
  const fs::path home = dir.path();
  const fs::path service_data = home / "service-data";
  const std::string own_home = (*default_data_dir([&](const char* name) -> std::optional<std::string> {
                                  if (std::string_view(name) == "HOME") return home.string();
                                  return std::nullopt;
                                }) / "homes" / "a1").string();
  const std::string service_home = (service_data / "homes" / "a1").string();
  struct Case {
    std::string configured;
    std::string expected;
  };
  const Case cases[] = {
      {own_home, (home / ".claude").string()},
      {service_home, service_home},
  };
  for (const Case& c : cases) {
    ExternalSignInSettings settings;
    settings.data_dir = service_data.string();
    settings.env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      if (std::string_view(name) == "CLAUDE_CONFIG_DIR") return c.configured;
      return std::nullopt;
    };
    EXPECT_EQ(working_external_sign_ins(std::move(settings)).tool_home_folder(Provider::claude), c.expected)
        << c.configured;
  }
}

}  // namespace
}  // namespace lanternwick
