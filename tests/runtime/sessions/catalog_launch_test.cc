// A catalog agent's launch on the OpenRouter key, called directly so that the key the spend gate
// decided on can be given: programs are stand-ins on a private PATH and no terminal opens.
#include "runtime/sessions/catalog_launch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "core/accounts/agent_keys.h"
#include "core/limits/spend_records.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kModelText[] = "A model is an OpenRouter id such as moonshotai/kimi-k2 (letters, digits and / . _ : -).";

class OpenRouterLaunch : public testing::StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(std::time(nullptr));
    data_ = dir_.path() / "data";
    folder_ = data_;
    fs::create_directories(data_);
    open();
    base_ = fs::canonical(base_dir_.path());
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "bin");
    for (const char* name : {"goose", "lanternwick"}) {
      fs::permissions(base_dir_.write(std::string("bin/") + name, "#!/bin/sh\nexit 0\n"), fs::perms::owner_all);
    }
    ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  }

  CatalogLaunch launch(std::optional<std::string> model, std::optional<FolderKey> decided) {
    CatalogLaunch l{data_, store_.get(), "goose", std::move(model), (base_ / "work").string(), nullptr, nullptr};
    l.env = testing::env_with({{"HOME", (base_ / "home").string()},
                               {"PATH", (base_ / "bin").string()},
                               {"LANTERNWICK_TERMINAL", "/bin/true"}});
    l.decided_key = std::move(decided);
    return l;
  }

  testing::TempDir base_dir_;
  fs::path data_;
  fs::path base_;
};

// The check that the folder's key group did not move since the spend gate comes after the
// launch's own checks, so a launch that breaks both hears about its model first.
TEST_F(OpenRouterLaunch, MovedFolderIsRefusedAfterTheModelCheck) {
  const FolderKey team{FolderKey::Kind::group, "team"};
  struct Case {
    const char* what;
    std::optional<std::string> model;
    std::optional<FolderKey> decided;
    std::string refusal;
  };
  const Case cases[] = {
      {"bad model, moved", "kimi-k2", team, kModelText},
      {"good model, moved", "moonshotai/kimi-k2", team, kFolderMoved},
      {"good model, unknown group at the gate", "moonshotai/kimi-k2", FolderKey{}, kFolderMoved},
  };
  for (const Case& c : cases) {
    Result<json::Value> answer = launch_agent_on_openrouter(launch(c.model, c.decided));
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.message(), c.refusal) << c.what;
  }
  Result<json::Value> fits =
      launch_agent_on_openrouter(launch("moonshotai/kimi-k2", FolderKey{FolderKey::Kind::machine, {}}));
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(fits->find("key_slot")->as_string(), "machine");
}

}  // namespace
}  // namespace lanternwick
