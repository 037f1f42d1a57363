// The monitor's agent-home upkeep over a real data folder, a real git repository with a worktree
// and the person's own agent folders: what the first pass makes, that an unchanged pass does
// nothing, which changes make the next pass work again, and the proxy tables it fills.
#include "runtime/monitor/agent_home_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/handlers/route_tables.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::id;
using testing::TempDir;

constexpr char kTool[] = "/opt/lanternwick/bin/lanternwick";

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

json::Value read_json(const fs::path& file) {
  auto parsed = json::read_strict(TempDir::read(file));
  EXPECT_TRUE(parsed.ok()) << file;
  return parsed.ok() ? *parsed : json::Value();
}

class AgentHomeUpkeep : public testing::StoreTest {
 protected:
  void SetUp() override {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    ASSERT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());

    person_claude_ = work_ / "home/.claude";
    person_codex_ = work_ / "home/.codex";
    fs::create_directories(person_claude_ / "skills/one");
    fs::create_directories(person_codex_);
    work_.write("home/.claude/settings.json",
                R"({"apiKeyHelper":"/bin/key","myTokenValue":"t","theme":"dark","env":{"A":"b"}})");
    work_.write("home/.claude/CLAUDE.md", "be brief");
    work_.write("home/.claude/skills/one/SKILL.md", "skill");
    work_.write("home/.codex/AGENTS.md", "agents");
    sources_ = {person_claude_, person_codex_, McpCommand{kTool, {"mcp"}}};

    fs::create_directories(work_ / "repo");
    repo_ = *platform::real_path((work_ / "repo").string());
    run("git -C '" + repo_ + "' init -q && git -C '" + repo_ +
        "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m first && git -C '" + repo_ +
        "' worktree add -q '" + repo_ + "/trees/one' 2>/dev/null");

    claude_ = testing::account(1, "team");
    codex_ = testing::account(2, "team", Provider::codex);
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 1}};
                  Project g = testing::group("team", repo_);
                  g.organizations = {id(80)};
                  s.projects.push_back(g);
                  s.accounts.push_back(codex_);
                }).ok());
    ASSERT_TRUE(add("Claude", "tok", "team").ok());
  }

  void pass() { runtime_->block_on(keep_agent_homes(*state_, proxy_, sources_, &log_)); }
  std::string log_text() {
    std::ifstream in(dir_.path() / "logs/lanternwick.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t count_of(const std::string& event) {
    const std::string text = log_text(), needle = "\"event\":\"" + event + "\"";
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  fs::path shell(const std::string& name) { return dir_.path() / "shell" / name; }
  json::Value map_rows() { return *read_json(shell("map.json")).find("rows"); }
  void touch_later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  EventLog log_{clock_};
  std::shared_ptr<RuntimeState> state_;
  TempDir work_;
  fs::path person_claude_, person_codex_;
  std::string repo_;
  Account claude_, codex_;
  ShellHomeSources sources_;
  AgentHomeProxy proxy_{"127.0.0.1:4100", "proxy-token", ProxyCells{}};
};

TEST_F(AgentHomeUpkeep, TheFirstPassMakesTheHomesAndTheMapAndTheNextWritesNothing) {
  fs::create_directories(shell("claude-team"));
  std::ofstream(shell("claude-team/.claude.json")) << R"({ "numStartups": 4, "hasCompletedOnboarding": false })";
  pass();

  const json::Value state = read_json(shell("claude-team/.claude.json"));
  EXPECT_EQ(json::write_value(state),
            std::string(R"({"hasCompletedOnboarding":true,"mcpServers":{"orvane":{"args":["mcp"],"command":")") +
                kTool + R"(","type":"stdio"}},"numStartups":4})");
  const json::Value settings = read_json(shell("claude-team/settings.json"));
  EXPECT_EQ(json::write_value(*settings.find("env")), R"({"ANTHROPIC_AUTH_TOKEN":"lanternwick-shell"})");
  EXPECT_EQ(settings.find("apiKeyHelper"), nullptr);
  EXPECT_EQ(settings.find("myTokenValue"), nullptr);
  ASSERT_NE(settings.find("theme"), nullptr);
  EXPECT_EQ(fs::read_symlink(shell("claude-team/CLAUDE.md")), person_claude_ / "CLAUDE.md");
  EXPECT_EQ(fs::read_symlink(shell("claude-team/skills")), person_claude_ / "skills");
  EXPECT_EQ(fs::read_symlink(shell("codex-team/AGENTS.md")), person_codex_ / "AGENTS.md");
  const std::string config = TempDir::read(shell("codex-team/config.toml"));
  EXPECT_NE(config.find("http://127.0.0.1:4100/codex/_auto/v1"), std::string::npos) << config;
  EXPECT_NE(config.find("lanternwick-auto"), std::string::npos);

  EXPECT_EQ(json::write_value(map_rows()),
            R"([{"folder":")" + repo_ + R"(","pool":"team","context":"org:)" + id(80) +
                R"(","claude":true,"codex":true},{"folder":")" + repo_ + R"(/trees/one","pool":"team","context":"org:)" +
                id(80) + R"(","claude":true,"codex":true}])");
  EXPECT_NE(log_text().find(R"("event":"shell_homes","failed":0,"homes_written":2,"map":"written","rows":2)"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find(R"("bound":2,"event":"claude_binding","removed":0,"skipped":0,"user_values":0})"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(state_->shell_hook_wanted(), true) << "a usable row wants the hook";
  // The proxy's tables.
  auto groups = proxy_.cells.codex_folder_groups->load();
  ASSERT_TRUE(groups->has_value());
  ASSERT_EQ((*groups)->size(), 1u);
  EXPECT_EQ((**groups)[0].folder, repo_);
  auto bindings = proxy_.cells.folder_bindings->load();
  EXPECT_EQ(bindings->folders.size(), 2u);
  EXPECT_EQ(proxy_.cells.pool_capabilities->load()->at("team").size(), 2u);

  const std::string before = log_text();
  const std::string map_before = TempDir::read(shell("map.json"));
  pass();
  EXPECT_EQ(log_text(), before) << "an unchanged pass logs nothing";
  EXPECT_EQ(TempDir::read(shell("map.json")), map_before);
}

// A bound folder's Claude Code keeps its own sign-in while own sign-in is on; it presents the
// placeholder token only while own sign-in is off, by the service's flag or by the file.
TEST_F(AgentHomeUpkeep, TheFolderCarriesThePlaceholderOnlyWhileOwnSignInIsOff) {
  const fs::path settings = fs::path(repo_) / ".claude" / "settings.local.json";
  auto token = [&]() -> std::string {
    const json::Value read = read_json(settings);
    const json::Value* env = read.find("env");
    if (env == nullptr) return "(no env)";
    const json::Value* found = env->find("ANTHROPIC_AUTH_TOKEN");
    return found ? found->as_string() : "";
  };
  pass();
  EXPECT_EQ(token(), "") << TempDir::read(settings);
  ASSERT_TRUE(write_private_file((dir_.path() / "own-sign-in").string(), "off\n").ok());
  pass();
  EXPECT_EQ(token(), "lanternwick-shell");
  fs::remove(dir_.path() / "own-sign-in");
  pass();
  EXPECT_EQ(token(), "") << "turned on again, the placeholder goes";
  state_->set_own_sign_in_off(true);
  pass();
  EXPECT_EQ(token(), "lanternwick-shell");
}

TEST_F(AgentHomeUpkeep, AWorktreeTheInstructionsOrADisabledCodexAccountMakeTheNextPassWork) {
  pass();
  // A home file taken away comes back only on a pass that does its work.
  fs::remove(shell("claude-team/settings.json"));
  pass();
  EXPECT_FALSE(fs::exists(shell("claude-team/settings.json"))) << "nothing changed, nothing done";
  touch_later(person_claude_ / "CLAUDE.md");
  pass();
  EXPECT_TRUE(fs::exists(shell("claude-team/settings.json"))) << "touching CLAUDE.md runs the upkeep";

  run("git -C '" + repo_ + "' worktree add -q '" + repo_ + "/trees/two' 2>/dev/null");
  pass();
  EXPECT_EQ(map_rows().items().size(), 3u);

  ASSERT_TRUE(change([&](Snapshot& s) {
                for (Account& a : s.accounts) {
                  if (a.id == codex_.id) a.enabled = false;
                }
              }).ok());
  pass();
  const json::Value rows = map_rows();
  for (const json::Value& row : rows.items()) EXPECT_FALSE(row.find("codex")->as_bool());
  // The first pass, the restored settings, the worktree's row and the Codex flag.
  EXPECT_EQ(count_of("shell_homes"), 4u);
}

// Which accounts serve a group decides its routes, so a change of sharing alone makes the next
// pass publish the proxy's capability table again.
TEST_F(AgentHomeUpkeep, ASharingChangeAloneRepublishesTheCapabilities) {
  fs::create_directories(work_ / "solo");
  const std::string solo = *platform::real_path((work_ / "solo").string());
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = testing::group("solo", solo);
                g.shared_accounts = {codex_.id};  // served only by team's Codex account
                s.projects.push_back(g);
              }).ok());
  auto held = [&](const std::string& pool) {
    auto table = proxy_.cells.pool_capabilities->load();
    auto it = table->find(pool);
    return it == table->end() ? std::vector<std::string>{} : it->second;
  };
  pass();
  ASSERT_EQ(held("solo"),
            std::vector<std::string>{folder_capability(proxy_.token, "solo", read_pool_salts(dir_.path()), solo)});
  ASSERT_FALSE(held("team").empty());

  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.back().shared_accounts.clear(); }).ok());
  pass();
  EXPECT_TRUE(held("solo").empty()) << "the sharing is gone";
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.back().shared_accounts = {codex_.id}; }).ok());
  pass();
  EXPECT_FALSE(held("solo").empty()) << "the sharing is back";

}

// The store's clock, which runs `during` the first time it is read while the upkeep holds its
// lock: after the upkeep's copy of the store was taken and before its tables are published, as an
// operation answering meanwhile would.
class ClockInTheUpkeep : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    if (upkeep_ != nullptr && upkeep_->locked() && !fired_.exchange(true)) during_();
    return base_.wall_now();
  }
  std::chrono::steady_clock::time_point steady_now() const override { return base_.steady_now(); }
  void arm(const AsyncMutex& upkeep, std::function<void()> during) {
    during_ = std::move(during);
    upkeep_ = &upkeep;
  }
  bool fired() const { return fired_.load(); }

 private:
  ManualClock base_;
  const AsyncMutex* upkeep_ = nullptr;
  std::function<void()> during_;
  mutable std::atomic<bool> fired_{false};
};

class AgentHomeUpkeepMeanwhile : public AgentHomeUpkeep {
 protected:
  void SetUp() override {
    AgentHomeUpkeep::SetUp();
    state_.reset();
    store_.reset();
    auto opened = open_account_store(dir_.path(), vault_, upkeep_clock_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = *opened;
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  void TearDown() override {
    state_.reset();
    store_.reset();  // before the clock it reads goes
  }
  ClockInTheUpkeep upkeep_clock_;
};

// A folder added and published while the upkeep works is still admitted after it: the upkeep
// publishes the store as it is then, not its own older copy.
TEST_F(AgentHomeUpkeepMeanwhile, AChangePublishedWhileTheUpkeepWorksStaysInForce) {
  fs::create_directories(work_ / "late");
  const std::string late = *platform::real_path((work_ / "late").string());
  upkeep_clock_.arm(state_->agent_homes().upkeep_lock, [&] {
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects[0].folders.push_back(late); }).ok());
    publish_route_tables(*state_, proxy_.cells, proxy_.token);
  });
  pass();
  ASSERT_TRUE(upkeep_clock_.fired());
  const auto table = proxy_.cells.pool_capabilities->load();
  const std::vector<std::string>& team = table->at("team");
  EXPECT_NE(std::find(team.begin(), team.end(),
                      folder_capability(proxy_.token, "team", read_pool_salts(dir_.path()), late)),
            team.end());
}

// A rotation of the group's capability that comes while the upkeep works waits for it (or the
// upkeep for the rotation): the folder ends with the new salt's capability, never the old one.
TEST_F(AgentHomeUpkeepMeanwhile, ARotationWhileTheUpkeepWorksLeavesTheFolderOnTheNewSalt) {
  bool waited = false;
  const auto rotate = [&] {
    PoolSalts salts = read_pool_salts(dir_.path());
    salts["team"] = *new_pool_salt();
    ASSERT_TRUE(write_pool_salts(dir_.path(), salts).ok());
    auto snapshot = snapshot_copy(*store_);
    ASSERT_TRUE(snapshot.ok());
    ASSERT_TRUE(write_folder_claude_route(dir_.path(), scan_folder_route(*snapshot),
                                          ClaudeRouteProxy{proxy_.address, proxy_.token, salts, false}, 1)
                    .ok());
  };
  upkeep_clock_.arm(state_->agent_homes().upkeep_lock, [&] {
    if (auto rotations = state_->capability_lock().try_lock()) {
      rotate();
    } else {
      waited = true;  // the rotation comes once the upkeep has let go
    }
  });
  pass();
  ASSERT_TRUE(upkeep_clock_.fired());
  if (waited) rotate();
  const std::string settings = TempDir::read(fs::path(repo_) / ".claude" / "settings.local.json");
  EXPECT_NE(settings.find("X-Lanternwick-Capability: " +
                          folder_capability(proxy_.token, "team", read_pool_salts(dir_.path()), repo_)),
            std::string::npos)
      << settings;
}

TEST_F(AgentHomeUpkeep, TheApiKeyScrubTakesOnlyTheKeyAndTheNextPassWritesNothing) {
  const Account key = testing::account(5, "team", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(key); }).ok());
  const fs::path file = dir_.path() / "homes" / key.id / "settings.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"theme":"x","env":{"ANTHROPIC_API_KEY":"sk-ant-secret","OTHER":"1"}})";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  pass();
  EXPECT_EQ(TempDir::read(file), R"({"env":{"OTHER":"1"},"theme":"x"})");
  EXPECT_NE(log_text().find(R"("count":1,"event":"key_homes_scrubbed")"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("sk-ant-secret"), std::string::npos);

  touch_later(person_claude_ / "CLAUDE.md");
  pass();
  EXPECT_EQ(count_of("key_homes_scrubbed"), 1u);
}

TEST_F(AgentHomeUpkeep, ACodexHomeNamingAnotherProviderFailsAndIsNeverChanged) {
  fs::create_directories(shell("codex-team"));
  const std::string foreign = "model_provider = \"elsewhere\"\n";
  std::ofstream(shell("codex-team/config.toml")) << foreign;
  pass();
  EXPECT_NE(log_text().find(R"("failed":1)"), std::string::npos) << log_text();
  EXPECT_EQ(TempDir::read(shell("codex-team/config.toml")), foreign);
}

TEST_F(AgentHomeUpkeep, UnreadableBindingsAreLoggedOnEveryPassAndNothingElseIsDone) {
  std::ofstream(dir_.path() / "claude-bindings.json") << "not json";
  fs::permissions(dir_.path() / "claude-bindings.json", fs::perms::owner_read | fs::perms::owner_write);
  pass();
  pass();
  EXPECT_EQ(count_of("claude_binding"), 2u) << log_text();
  EXPECT_NE(log_text().find(R"("event":"claude_binding","result":"unreadable")"), std::string::npos);
  EXPECT_EQ(count_of("shell_homes"), 0u);
  EXPECT_FALSE(fs::exists(shell("map.json")));
  EXPECT_EQ(proxy_.cells.pool_capabilities->load()->at("team").size(), 2u) << "the tables still come from the store";
}

// With the folder settings unreadable the bound folders stay, but the groups each is in follow the
// store: a group that took a bound folder meanwhile counts at once.
TEST_F(AgentHomeUpkeep, AFailedBindingStillTakesTheGroupsOfItsFoldersFromTheStore) {
  pass();
  ASSERT_EQ(proxy_.cells.folder_bindings->load()->groups_of.at(repo_), std::set<std::string>{"team"});
  const std::vector<std::string> bound = proxy_.cells.folder_bindings->load()->folders;
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("crew", repo_)); }).ok());
  std::ofstream(dir_.path() / "claude-bindings.json") << "not json";
  fs::permissions(dir_.path() / "claude-bindings.json", fs::perms::owner_read | fs::perms::owner_write);
  pass();
  ASSERT_NE(log_text().find(R"("event":"claude_binding","result":"unreadable")"), std::string::npos) << log_text();
  const std::shared_ptr<const FolderBindings> bindings = proxy_.cells.folder_bindings->load();
  EXPECT_EQ(bindings->groups_of.at(repo_), (std::set<std::string>{"crew", "team"}));
  EXPECT_EQ(bindings->folders, bound);
}

TEST_F(AgentHomeUpkeep, InAnInstalledCopyTheHookFollowsTheMap) {
  ShellHookContext context;
  context.home = (work_ / "home").string();
  context.shell = "zsh";
  context.cli = kTool;
  context.uid = platform::real_user_id();
  state_->set_shell_hook_context(context);
  state_->set_shell_hook_wanted(false);  // the start found no map
  const fs::path zshrc = work_ / "home/.zshrc";

  pass();
  EXPECT_EQ(state_->shell_hook_wanted(), true) << "a usable row wants the hook";
  ASSERT_TRUE(fs::exists(zshrc));
  EXPECT_NE(TempDir::read(zshrc).find("# >>> Orvane Lanternwick"), std::string::npos);

  ASSERT_TRUE(change([&](Snapshot& s) { s.projects.clear(); }).ok());
  pass();
  EXPECT_EQ(TempDir::read(shell("map.json")), R"({"version":1,"rows":[]})");
  EXPECT_EQ(state_->shell_hook_wanted(), false);
  EXPECT_EQ(TempDir::read(zshrc).find("Orvane Lanternwick"), std::string::npos) << "the hook is taken out";
  EXPECT_TRUE(fs::exists(shell("claude-team/settings.json"))) << "homes are never removed";
}

}  // namespace
}  // namespace lanternwick
