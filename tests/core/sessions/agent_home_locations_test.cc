#include "core/sessions/agent_home_locations.h"

#include <gtest/gtest.h>

#include "core/files/data_folder.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Folder = std::optional<fs::path>;

TEST(AgentHomeLocations, PersonsFoldersIgnoreThisProgramsOwnHomes) {
  TempDir home;
  const platform::EnvLookup bare = testing::env_with({{"HOME", home.path().string()}});
  const std::string inside_data = (*default_data_dir(bare) / "homes" / "acct-1").string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    Folder claude;
    Folder codex;
    Folder codex_env;
  };
  const Case cases[] = {
      {"nothing set", {}, home / ".claude", home / ".codex", std::nullopt},
      {"empty variables",
       {{"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", ""}},
       home / ".claude",
       home / ".codex",
       std::nullopt},
      {"relative folders stay as given",
       {{"CLAUDE_CONFIG_DIR", "rel/claude"}, {"CODEX_HOME", "rel/codex"}},
       fs::path("rel/claude"),
       fs::path("rel/codex"),
       fs::path("rel/codex")},
      {"a home inside the data folder",
       {{"CLAUDE_CONFIG_DIR", inside_data}, {"CODEX_HOME", inside_data}},
       home / ".claude",
       home / ".codex",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = c.vars;
    vars["HOME"] = home.path().string();
    const platform::EnvLookup env = testing::env_with(vars);
    EXPECT_EQ(person_claude_home(env), c.claude) << c.what;
    EXPECT_EQ(person_codex_home(env), c.codex) << c.what;
    EXPECT_EQ(person_codex_home_env(env), c.codex_env) << c.what;
  }

  // The sign-in home names the configured folder even inside the data folder.
  TempDir data;
  const platform::EnvLookup configured =
      testing::env_with({{"HOME", home.path().string()}, {"CLAUDE_CONFIG_DIR", inside_data}});
  std::optional<ClaudeHome> sign_in = person_claude_sign_in_home(data.path().string(), configured);
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->path, inside_data);
  EXPECT_EQ(sign_in->kind, "ordinary");
  EXPECT_EQ(person_claude_sign_in_home(data.path().string(), bare)->path, (home / ".claude").string());
  data.write("own-sign-in", "off\n");
  EXPECT_FALSE(person_claude_sign_in_home(data.path().string(), configured));
}

TEST(AgentHomeLocations, ListsRealHomeFoldersByKindThenId) {
  TempDir data;
  for (const char* folder : {"homes/b-acct", "homes/a-acct", "runtimes/claude-g2", "runtimes/claude-g1",
                             "runtimes/claude-", "runtimes/other", "shell/claude-s1", "elsewhere"}) {
    fs::create_directories(data / folder);
  }
  data.write("runtimes/claude-file", "not a folder");
  fs::create_directory_symlink(data / "elsewhere", data / "runtimes" / "claude-link");
  fs::create_directory_symlink(data / "elsewhere", data / "homes" / "c-acct");

  const ClaudeHome person{"/home/p/.claude", std::nullopt, "ordinary"};
  const auto listed = [&](const std::optional<ClaudeHome>& own, const std::optional<std::vector<std::string>>& ids) {
    std::vector<std::string> lines;
    for (const ClaudeHome& h : list_claude_homes(data.path().string(), own, ids)) {
      std::string path = h.path;
      if (path.starts_with(data.path().string())) path = path.substr(data.path().string().size() + 1);
      lines.push_back(h.kind + " " + h.id.value_or("-") + " " + path);
    }
    return lines;
  };
  EXPECT_EQ(
      listed(person, std::nullopt),
      (std::vector<std::string>{"ordinary - /home/p/.claude", "account a-acct homes/a-acct",
                                "account b-acct homes/b-acct", "group  runtimes/claude-", "group g1 runtimes/claude-g1",
                                "group g2 runtimes/claude-g2", "shell s1 shell/claude-s1"}));
  EXPECT_EQ(
      listed(std::nullopt, std::vector<std::string>{"b-acct", "c-acct"}),
      (std::vector<std::string>{"account b-acct homes/b-acct", "group  runtimes/claude-", "group g1 runtimes/claude-g1",
                                "group g2 runtimes/claude-g2", "shell s1 shell/claude-s1"}));
  EXPECT_EQ(listed(std::nullopt, std::vector<std::string>{}).front(), "group  runtimes/claude-");
}

}  // namespace
}  // namespace lanternwick
