#include "core/external/claude_activation.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kSettingsA[] = R"({"oauthAccount":{"accountUuid":"uuid-a","emailAddress":"a@x"},"theme":"dark"})";
constexpr char kSettingsB[] = R"({"oauthAccount":{"accountUuid":"uuid-b","emailAddress":"b@x"},"theme":"dark"})";

std::string credential_document(const std::string& token, const std::string& extra = "") {
  return R"({"claudeAiOauth":{"accessToken":"at-)" + token + R"(","refreshToken":"rt-)" + token +
         R"(","expiresAt":4102444800000})" + extra + "}";
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path());
    fs::create_directories(home_ / ".claude");
    context_.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_.string();
      if (std::string_view(name) == "USER") return std::string("person");
      return std::nullopt;
    };
    context_.timing.sleep = [](std::chrono::milliseconds) {};
    auto a = compose_claude_sign_in(credential_document("a", R"(,"mcpOAuth":{"theirs":1})"), kSettingsA, std::nullopt);
    ASSERT_TRUE(a.ok()) << a.message();
    target_ = *a;
  }
  fs::path credentials() const { return home_ / ".claude/.credentials.json"; }
  fs::path settings() const { return home_ / ".claude.json"; }
  void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  Status activate(std::optional<ExternalIdentity> expected) {
    return activate_claude_profile(context_, target_.credential, target_.identity, expected,
                                   [this](const std::string& credential, const std::string& settings) -> Status {
                                     saved_outgoing_ = credential;
                                     return {};
                                   });
  }
  static json::Value read_json(const fs::path& path) {
    auto v = json::read_strict(TempDir::read(path));
    return v.ok() ? *v : json::Value();
  }

  TempDir dir_;
  fs::path home_;
  ActivationContext context_;
  ExternalSignIn target_;
  std::string saved_outgoing_;
};

TEST_F(Activation, KeepsThisComputersMcpSignInsAndCreatesMissingSettings) {
  put(credentials(), credential_document("current", R"(,"mcpOAuth":{"mine":1},"pluginSecrets":{"p":2})"));
  ASSERT_TRUE(activate(std::nullopt).ok());
  const json::Value written = read_json(credentials());
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(json::write_value(*written.find("mcpOAuth")), R"({"mine":1})");
  EXPECT_EQ(json::write_value(*written.find("pluginSecrets")), R"({"p":2})");
  EXPECT_EQ(written.find("claudeAiOauth")->find("accessToken")->as_string(), "at-a");
  const json::Value config = read_json(settings());
  EXPECT_TRUE(config.find("hasCompletedOnboarding")->as_bool());
  EXPECT_EQ(config.find("oauthAccount")->find("accountUuid")->as_string(), "uuid-a");
  EXPECT_TRUE(saved_outgoing_.empty()) << "no settings named an account to hand over";

  // Where this computer has no MCP sign-in, none is written.
  put(credentials(), credential_document("again"));
  ASSERT_TRUE(activate(ExternalIdentity{"uuid-a", std::nullopt, "a@x"}).ok());
  EXPECT_EQ(read_json(credentials()).find("mcpOAuth"), nullptr);
}

TEST_F(Activation, RefusalsLeaveClaudeCodeAsItWas) {
  put(credentials(), credential_document("b"));
  put(settings(), kSettingsB);
  const auto unchanged = [&] { return TempDir::read(credentials()) + TempDir::read(settings()); };
  const std::string before = unchanged();

  // Claude Code moved to another account since the caller looked.
  EXPECT_EQ(activate(ExternalIdentity{"uuid-c", std::nullopt, "c@x"}).message(), activation_message::kCurrentChanged);
  EXPECT_EQ(activate(std::nullopt).message(), activation_message::kCurrentChanged);
  // A stored profile without its settings identity.
  target_.credential.native_context = json::Value::object({{"auth", json::Value::object()}});
  EXPECT_EQ(activate(ExternalIdentity{"uuid-b", std::nullopt, "b@x"}).message(),
            activation_message::kProfileIdentityMissing);
  EXPECT_EQ(unchanged(), before);
  EXPECT_TRUE(saved_outgoing_.empty());
  EXPECT_FALSE(fs::exists(home_ / ".claude.lock"));
}

int fail_settings_once(const char* from, const char* to) {
  static int failures = 0;
  if (std::string_view(to).ends_with(".claude.json") && failures++ == 0) return -1;
  return ::rename(from, to);
}

TEST_F(Activation, AFailedSettingsWritePutsThePreviousSignInBack) {
  put(credentials(), credential_document("b"));
  put(settings(), kSettingsB);
  const std::string credential_before = TempDir::read(credentials());
  const std::string settings_before = TempDir::read(settings());
  RenameHook previous = set_rename_hook_for_testing(&fail_settings_once);
  Status result = activate(ExternalIdentity{"uuid-b", std::nullopt, "b@x"});
  set_rename_hook_for_testing(previous);
  EXPECT_EQ(result.message(), activation_message::kRestored);
  EXPECT_EQ(TempDir::read(credentials()), credential_before);
  EXPECT_EQ(TempDir::read(settings()), settings_before);
  EXPECT_EQ(saved_outgoing_, credential_before) << "the outgoing sign-in was handed over before any write";
}

}  // namespace
}  // namespace lanternwick
