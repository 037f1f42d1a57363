#include "runtime/handlers/route_handlers.h"

#include <fstream>
#include <set>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/anthropic_keys.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/external/codex_route.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "proxy/proxy_server.h"
#include "proxy/request_admission.h"
#include "runtime/handlers/route_tables.h"
#include "runtime/handlers/unwritten_capability.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

std::string text_of(const json::Value& v) { return json::write_value(v); }

class RouteHandlersTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    root_ = fs::canonical(work_.path());
  }
  fs::path pin(const std::string& name, const char* file, const std::string& url) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder / ".claude");
    std::ofstream(folder / ".claude" / file)
        << R"({"env":{"ANTHROPIC_BASE_URL":")" + url + R"(","ANTHROPIC_CUSTOM_HEADERS":"X-Lanternwick-Capability: abc"}})";
    return folder;
  }
  Result<json::Value> migrate(const op::RouteMigrate& request, RuntimeState* service = nullptr, int64_t now = 500) {
    LW_ASSIGN_OR_RETURN(RouteMigratePlan plan, plan_route_migrate(*store_, dir_.path(), request, now));
    return apply_route_migrate(dir_.path(), service, request, plan, now);
  }
  Result<json::Value> unpin(const op::RoutePin& request) {
    LW_ASSIGN_OR_RETURN(std::vector<std::string> named, check_route_pin(request));
    return apply_route_pin(dir_.path(), nullptr, named, request.all);
  }
  TempDir work_;
  fs::path root_;
};

TEST_F(RouteHandlersTest, ScanAnswersPinsCountsAndTheChoice) {
  pin("ours", "settings.local.json", "http://127.0.0.1:4100/claude/team");
  pin("theirs", "settings.json", "https://user:pw@example.com/x");
  pin("node_modules/dep", "settings.local.json", "http://127.0.0.1:4100/claude/team");
  json::Value answer = route_scan_answer(dir_.path(), op::RouteScan{root_.string(), 4});
  EXPECT_EQ(text_of(*answer.find("choice")), R"({"all":false,"folders":[]})");
  EXPECT_EQ(text_of(*answer.find("lanternwick")), "1");
  EXPECT_EQ(text_of(*answer.find("other")), "1");
  EXPECT_EQ(text_of(*answer.find("pinned_folders")), "2");
  EXPECT_EQ(text_of(*answer.find("scanned")), "3");
  EXPECT_EQ(answer.find("pins")->items().at(1).find("route")->as_string(), "https://example.com");
  std::vector<std::string> keys;
  for (const json::Member& m : answer.members()) keys.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(RouteHandlersTest, DryRunUnderARootNamesTheProxyPinsAndWritesNothing) {
  const fs::path ours = pin("ours", "settings.local.json", "http://127.0.0.1:4100/claude/team");
  const fs::path theirs = pin("theirs", "settings.local.json", "https://example.com/x");
  const std::string before = TempDir::read(ours / ".claude" / "settings.local.json");
  auto answer = migrate(op::RouteMigrate{{}, false, root_.string(), true});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text_of(*answer->find("folders")),
            "[{\"folder\":\"" + ours.string() +
                "\",\"keys\":[\"ANTHROPIC_BASE_URL\",\"ANTHROPIC_CUSTOM_HEADERS\"],\"state\":\"removed\"}]");
  EXPECT_EQ(answer->find("remaining"), nullptr) << "a dry run leaves nothing behind to list";
  EXPECT_EQ(text_of(*answer->find("dry_run")), "true");
  EXPECT_EQ(TempDir::read(ours / ".claude" / "settings.local.json"), before);
  EXPECT_FALSE(fs::exists(dir_ / "launch-route.json"));
}

TEST_F(RouteHandlersTest, MigrateRecordsTheFolderAndReleasesItsBlockThenPinTakesItBack) {
  const fs::path folder = root_ / "app";
  fs::create_directories(folder);
  const ClaudeRouteProxy proxy{"127.0.0.1:4100", "token", {}, false};
  ASSERT_TRUE(write_folder_claude_route(dir_.path(), {{folder.string(), "team"}}, proxy, 100).ok());
  ASSERT_EQ(text_of(project_bindings_answer(dir_.path()).value()),
            "{\"bindings\":[{\"base_url\":\"http://127.0.0.1:4100/claude/team\",\"folder\":\"" + folder.string() +
                "\",\"pool\":\"team\"}]}");

  auto answer = migrate(op::RouteMigrate{{folder.string()}, false, std::nullopt, false});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text_of(*answer->find("removed")), "1");
  EXPECT_EQ(text_of(*answer->find("remaining")), "[]");
  EXPECT_EQ(text_of(*answer->find("choice")),
            "{\"all\":false,\"folders\":[{\"at\":500,\"folder\":\"" + folder.string() + "\"}]}");
  EXPECT_NE(TempDir::read(dir_ / "launch-route.json").find(folder.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / ".claude" / "settings.local.json")) << "the program created it";
  EXPECT_EQ(text_of(project_bindings_answer(dir_.path()).value()), R"({"bindings":[]})");

  auto pinned = unpin(op::RoutePin{{}, true});
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(text_of(*pinned), R"({"choice":{"all":false,"folders":[]}})");
  EXPECT_FALSE(fs::exists(dir_ / "launch-route.json"));
}

// A migration is logged whoever runs it, the tool on its own or the running service; a dry run is not.
TEST_F(RouteHandlersTest, EveryMigrationButADryRunIsLogged) {
  const fs::path folder = root_ / "app";
  fs::create_directories(folder);
  const op::RouteMigrate request{{folder.string()}, false, std::nullopt, false};
  process_log_folder();
  const size_t before = logged_count({R"("launch_route_migrate")"});
  ASSERT_TRUE(migrate(op::RouteMigrate{{folder.string()}, false, std::nullopt, true}).ok());
  EXPECT_EQ(logged_count({R"("launch_route_migrate")"}), before);
  ASSERT_TRUE(migrate(request).ok());
  EXPECT_EQ(logged_count({R"("launch_route_migrate")", R"("folders":1)"}), before + 1);
  RuntimeState service(store_, dir_.path());
  ASSERT_TRUE(migrate(request, &service, 600).ok());
  EXPECT_EQ(logged_count({R"("launch_route_migrate")", R"("folders":1)"}), before + 2);
}

// The folders a migration rewrites: the named ones under their canonical paths, each once, the
// groups' folders the choice covers, in path order component by component.
TEST_F(RouteHandlersTest, MigrationTargetsAreCanonicalDistinctAndInPathOrder) {
  for (const char* name : {"app/sub", "app-2", "outside"}) fs::create_directories(root_ / name);
  fs::create_directory_symlink(root_ / "app", root_ / "link");
  const std::string app = (root_ / "app").string(), sub = (root_ / "app/sub").string(),
                    app2 = (root_ / "app-2").string(), outside = (root_ / "outside").string();
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = group("team", sub);
                g.folders.push_back(outside);
                s.projects.push_back(g);
                s.accounts.push_back(account(1, "team"));
              }).ok());

  op::RouteMigrate request{{(root_ / "link").string(), app2, app}, false, std::nullopt, true};
  auto plan = plan_route_migrate(*store_, dir_.path(), request, 500);
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan->named, (std::vector<std::string>{app, app2, app}));
  EXPECT_EQ(plan->targets, (std::vector<std::string>{app, sub, app2}));

  request.all = true;
  plan = plan_route_migrate(*store_, dir_.path(), request, 500);
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan->targets, (std::vector<std::string>{app, sub, app2, outside}));
  EXPECT_FALSE(fs::exists(dir_ / "launch-route.json"));
}

TEST_F(RouteHandlersTest, RefusalsComeBeforeAnythingIsWritten) {
  const struct {
    op::RouteMigrate request;
    const char* message;
  } cases[] = {
      {{{"relative/app"}, false, std::nullopt, false}, "Give the folder as an absolute path."},
      {{{""}, false, std::nullopt, false}, "Give the folder as an absolute path."},
      {{{"/no/such/folder/here"}, false, std::nullopt, false}, "Folder not found."},
      {{{}, false, std::nullopt, false}, "Name a folder, --under a folder, or --all."},
  };
  for (const auto& c : cases) {
    auto answer = migrate(c.request);
    EXPECT_EQ(answer.ok() ? "ok" : answer.message(), c.message);
  }
  EXPECT_EQ(unpin(op::RoutePin{{}, false}).message(), "Name a folder, or --all.");
  EXPECT_FALSE(fs::exists(dir_ / "launch-route.json"));
}

TEST_F(RouteHandlersTest, CodexRouteReportsStateConflictAndTheGroupsNames) {
  ASSERT_TRUE(add("codex", "t-1", "team", Provider::codex).ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = group("team", root_.string());
                g.name = "Team app";
                s.projects.push_back(g);
              }).ok());
  const fs::path config = root_ / "codex" / "config.toml";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "model_provider = \"elsewhere\"\n";
  ExternalSignInServices external;
  external.codex_config_path = [&]() -> std::optional<std::string> { return config.string(); };
  auto answer = codex_route_answer(*store_, dir_.path(), nullptr, external, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text_of(*answer->find("projects")), R"(["Team app"])");
  EXPECT_EQ(answer->find("conflict")->as_string(), codex_route_message::kForeignProvider);
  EXPECT_EQ(text_of(*answer->find("on")), "false");
  EXPECT_EQ(text_of(*answer->find("applied")), "false");
  // Switching needs the running service's proxy.
  EXPECT_EQ(codex_route_answer(*store_, dir_.path(), nullptr, external, true).message(),
            "Start the desktop app or 'lanternwick serve' before login or launch.");
  EXPECT_FALSE(fs::exists(dir_ / "codex-route"));
}

TEST(CodexConfigState, AppliedAndConflictFollowTheMarkedBlocks) {
  const std::string begin = "# >>> Orvane Lanternwick: provider (LW-143) >>>";
  const std::string end = "# <<< Orvane Lanternwick <<<";
  const struct {
    std::string text;
    bool applied, conflict;
  } cases[] = {
      {begin + "  \nmodel_provider = \"x\"\n" + end + "\n", true, false},
      {"model_provider = \"other\"\n" + begin + "\n" + end + "\n", true, true},
      {"  " + begin + "\n", false, false},
      {"model_provider = \"lanternwick-auto\"\n", false, false},
      {"model_provider = 3\n", false, false},
      {"not = [toml\n", false, false},
  };
  for (const auto& c : cases) {
    const CodexConfigState state = codex_config_state(c.text);
    EXPECT_EQ(state.applied, c.applied) << c.text;
    EXPECT_EQ(state.conflict, c.conflict) << c.text;
  }
}

TEST_F(RouteHandlersTest, LaunchKeysListTheServingKeyFirstAndSayWhyNotForTheRest) {
  const fs::path folder = root_ / "app";
  fs::create_directories(folder);
  Status changed = change([&](Snapshot& s) {
                s.projects.push_back(group("team", folder.string()));
                Project tokens = group("paid", (root_ / "paid").string());
                tokens.tokens = true;
                s.projects.push_back(tokens);
                s.agent_keys.push_back(AgentKey{"openrouter", id(8), 1, std::nullopt, std::nullopt});
                s.agent_keys.push_back(AgentKey{"openrouter", id(9), 2, "team", std::nullopt});
                const struct {
                  int n;
                  bool enabled;
                } keys[] = {{1, false}, {2, true}, {3, true}};
                for (const auto& k : keys) {
                  Account a = account(k.n, "paid");
                  a.kind = AccountKind::api_key;
                  a.enabled = k.enabled;
                  s.accounts.push_back(a);
                }
                s.routes["claude:paid"] = id(3);
              });
  ASSERT_TRUE(changed.ok()) << changed.message();
  ASSERT_TRUE(write_anthropic_keys(dir_.path().string(), {AnthropicKey{"work", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", 5, std::nullopt}}).ok());

  auto answer = launch_keys_answer(*store_, dir_.path(), "hermes", folder.string());
  ASSERT_TRUE(answer.ok()) << answer.message();
  std::vector<std::string> seen;
  for (const json::Value& k : answer->find("keys")->items()) {
    const json::Value* why = k.find("why_not");
    seen.push_back(k.find("kind")->as_string() + "|" + k.find("name")->as_string() + "|" +
                   (why->is_null() ? "usable" : why->as_string()));
  }
  const std::string ceiling =
      "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the "
      "ceiling is what stops them.";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "openrouter|Group team|usable",
                      "openrouter|This computer|This folder's group has an OpenRouter key of its own.",
                      "anthropic|work|usable",
                      "group|" + account(1, "paid").label + "|This key is disabled. Enable it to launch on it.",
                      "group|" + account(2, "paid").label + "|" + ceiling,
                      "group|" + account(3, "paid").label + "|" + ceiling,
                  }));
  EXPECT_EQ(text_of(*answer->find("none_usable")), "false");

  // With a ceiling: the folder outside the group, then the selection decide.
  ASSERT_TRUE(write_private_file((dir_ / "spend.json").string(),
                                 R"({"version":1,"ceilings":[{"scope":{"kind":"project","pool":"paid"},"cents":500,"set_at":1}]})")
                  .ok());
  auto outside = launch_keys_answer(*store_, dir_.path(), "hermes", folder.string());
  EXPECT_EQ(outside->find("keys")->items().at(5).find("why_not")->as_string(),
            "This folder is not in the pay-per-token group. Add it to the group first, then launch on its key.");
  auto anywhere = launch_keys_answer(*store_, dir_.path(), "hermes", std::nullopt);
  EXPECT_EQ(anywhere->find("keys")->items().at(4).find("why_not")->as_string(),
            "The group's selected key serves its launches. Select this key in the group to launch on it.");
  EXPECT_TRUE(anywhere->find("keys")->items().at(5).find("usable")->as_bool());
}

// The capabilities the proxy admits for a group: those of its own folders only, on the Claude and
// the Codex routes alike, gone once a folder leaves its group and once the group's capability is
// rotated. Group "alpha" has a Codex account only, so its folder's capability comes from Codex's
// route; group "beta" has a Claude account, so its folder's comes from Claude Code's route.
class FolderCapabilityGate : public RouteHandlersTest {
 protected:
  void SetUp() override {
    RouteHandlersTest::SetUp();
    alpha_ = (root_ / "alpha").string();
    beta_ = (root_ / "beta").string();
    fs::create_directories(alpha_);
    fs::create_directories(beta_);
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.projects = {group("alpha", alpha_), group("beta", beta_)};
                  s.accounts = {account(1, "alpha", Provider::codex), account(2, "beta")};
                }).ok());
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    ProxyConfig proxy_config;
    proxy_config.store = store_;
    auto started = runtime_->block_on(start_proxy_server(std::move(proxy_config)));
    ASSERT_TRUE(started.ok()) << started.message();
    proxy_ = std::make_shared<ProxyHandle>(std::move(*started));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path(), nullptr, proxy_);
  }
  void TearDown() override {
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, std::chrono::seconds(2)));
  }

  void seed() {
    fill_route_tables(proxy_->cells(), *store_, dir_.path(), proxy_->token());
  }
  std::string capability(const std::string& pool, const std::string& folder) {
    return folder_capability(proxy_->token(), pool, read_pool_salts(dir_.path()), folder);
  }
  // The status the proxy's admission gives the capability on a group's route: 200 when admitted.
  int admitted(std::string_view provider, std::string_view pool, const std::string& capability) {
    HttpHeaders headers;
    headers.add("x-lanternwick-capability", capability);
    AdmissionInputs in;
    in.token = proxy_->token();
    in.agents_name = proxy_->agents_name();
    in.cells = &proxy_->cells();
    in.provider = provider;
    in.pool = pool;
    in.operation = provider == "claude" ? "messages" : "responses";
    in.headers = &headers;
    auto result = admit_request(in);
    const Refusal* refusal = std::get_if<Refusal>(&result);
    return refusal ? refusal->status : 200;
  }

  std::string alpha_, beta_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<ProxyHandle> proxy_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(FolderCapabilityGate, AGroupsCapabilityServesOnlyItsOwnRoutes) {
  seed();
  EXPECT_EQ(group_route_folder(current(), "alpha"), alpha_) << "from Codex's route";
  EXPECT_EQ(group_route_folder(current(), "beta"), beta_) << "from Claude Code's route";
  const std::string alpha = capability("alpha", alpha_), beta = capability("beta", beta_);
  const struct {
    const char* provider;
    const char* pool;
    std::string capability;
    int status;
  } cases[] = {
      {"codex", "alpha", alpha, 200},
      {"claude", "alpha", alpha, 200},
      {"claude", "beta", beta, 200},
      {"codex", "beta", beta, 200},
      // One group's capability on another group's route.
      {"claude", "beta", alpha, 401},
      {"codex", "beta", alpha, 401},
      {"claude", "alpha", beta, 401},
      {"codex", "alpha", beta, 401},
      // A folder's capability made for a group it is not in.
      {"codex", "beta", capability("beta", alpha_), 401},
      {"codex", "alpha", capability("alpha", beta_), 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(c.provider, c.pool, c.capability), c.status) << c.provider << " " << c.pool;
  }
}

TEST_F(FolderCapabilityGate, AFolderThatLeavesItsGroupLosesItsCapability) {
  seed();
  const std::string alpha = capability("alpha", alpha_);
  ASSERT_EQ(admitted("codex", "alpha", alpha), 200);
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects[0].folders = {(root_ / "elsewhere").string()}; }).ok());
  seed();
  EXPECT_EQ(group_route_folder(current(), "alpha"), std::optional<std::string>((root_ / "elsewhere").string()));
  EXPECT_EQ(admitted("codex", "alpha", alpha), 401);
  EXPECT_EQ(admitted("claude", "alpha", alpha), 401);
}

TEST_F(FolderCapabilityGate, ARotationRefusesTheOldCapabilityAndAdmitsTheNewOne) {
  seed();
  const std::string old_alpha = capability("alpha", alpha_), beta = capability("beta", beta_);
  ASSERT_EQ(admitted("codex", "alpha", old_alpha), 200);
  ASSERT_TRUE(check_rotation(*store_, state_.get(), "alpha").ok());
  auto rotated = rotate_pool_capability_answer(*store_, *state_, "alpha", 200);
  ASSERT_TRUE(rotated.ok()) << rotated.message();
  const std::string new_alpha = capability("alpha", alpha_);
  ASSERT_NE(new_alpha, old_alpha);
  EXPECT_EQ(admitted("codex", "alpha", old_alpha), 401);
  EXPECT_EQ(admitted("claude", "alpha", old_alpha), 401);
  EXPECT_EQ(admitted("codex", "alpha", new_alpha), 200);
  EXPECT_EQ(admitted("claude", "beta", beta), 200) << "another group's capability stays";
}

// After a rotation the proxy finds a rewritten folder by its new capability at once, without
// waiting for the monitor's next upkeep.
TEST_F(FolderCapabilityGate, ARotationBindsTheFoldersToTheirNewCapability) {
  seed();
  const std::string old_beta = capability("beta", beta_);
  proxy_->cells().folder_bindings->store(FolderBindings{{{old_beta, beta_}}, {beta_}, {{beta_, {"beta"}}}});
  auto rotated = rotate_pool_capability_answer(*store_, *state_, "beta", 200);
  ASSERT_TRUE(rotated.ok()) << rotated.message();
  const FolderBindings bindings = proxy_->cells().folder_bindings->copy();
  const auto found = bindings.folder_of.find(capability("beta", beta_));
  ASSERT_NE(found, bindings.folder_of.end());
  EXPECT_EQ(found->second, beta_);
  EXPECT_FALSE(bindings.folder_of.contains(old_beta));
  EXPECT_EQ(bindings.groups_of.at(beta_), (std::set<std::string>{"beta"}));
}

// A rotation whose salts cannot be written answers the write's own refusal and changes nothing:
// the proxy still admits the old capability.
TEST_F(FolderCapabilityGate, ARotationWhoseSaltsCannotBeWrittenSaysWhyAndKeepsTheOldCapability) {
  seed();
  const std::string old_alpha = capability("alpha", alpha_);
  const fs::path salts = dir_.path() / "pool-salts.json";
  fs::remove(salts);
  fs::create_directory(salts);
  auto refused = rotate_pool_capability_answer(*store_, *state_, "alpha", 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), storage_message::kUnsafeFile);
  EXPECT_EQ(admitted("codex", "alpha", old_alpha), 200);
}

// A salts file that is there but cannot be read is refused and kept: a rotation never rewrites
// it from nothing, which would drop the salts of every other group.
TEST_F(FolderCapabilityGate, ARotationKeepsASaltsFileItCannotRead) {
  seed();
  const fs::path salts = dir_.path() / "pool-salts.json";
  for (const std::string& damaged : {std::string(R"({"beta":)"), std::string(R"({"beta":5})"),
                                     "{\"beta\":\"" + std::string(70'000, 'a') + "\"}"}) {
    ASSERT_TRUE(write_private_file(salts.string(), damaged).ok());
    auto refused = rotate_pool_capability_answer(*store_, *state_, "alpha", 200);
    ASSERT_FALSE(refused.ok()) << damaged.substr(0, 12);
    EXPECT_EQ(refused.message(), kPoolSaltsUnreadable);
    EXPECT_EQ(TempDir::read(salts), damaged) << damaged.substr(0, 12);
  }
  fs::remove(salts);
  EXPECT_TRUE(rotate_pool_capability_answer(*store_, *state_, "alpha", 200).ok()) << "a missing file holds no salt";
}

// The folders a rotation leaves on the old capability are answered with why, the unreadable
// ones first, then those that hold the person's own values, whatever the group's folder order.
TEST_F(FolderCapabilityGate, ARotationAnswersEachFolderItDidNotRewriteWithItsReason) {
  const fs::path own = pin("own", "settings.local.json", "https://example.com/mine");
  const fs::path damaged = root_ / "damaged";
  fs::create_directories(damaged / ".claude");
  std::ofstream(damaged / ".claude" / "settings.local.json") << "[damaged";
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects[1].folders = {own.string(), damaged.string(), beta_}; }).ok());
  seed();
  auto rotated = rotate_pool_capability_answer(*store_, *state_, "beta", 200);
  ASSERT_TRUE(rotated.ok()) << rotated.message();
  EXPECT_EQ(text_of(*rotated->find("not_rewritten")), R"([{"folder":")" + damaged.string() +
                                                          R"(","reason":"unreadable"},{"folder":")" + own.string() +
                                                          R"(","reason":"persons_values"}])");
  EXPECT_EQ(text_of(*rotated->find("skipped")), "2");
  EXPECT_EQ(text_of(*rotated->find("folders_rewritten")), "1");
}

// A rotation whose bindings cannot be read still ends the old capability, and says so beside the
// bindings' own message: the folder that still carries the old one, the file to mend, the command
// that runs it again. The attention list keeps saying it until the folder carries the new one.
TEST_F(FolderCapabilityGate, ARotationLeftOnTheOldCapabilitySaysWhereAndHowToMend) {
  seed();
  ASSERT_TRUE(rotate_pool_capability_answer(*store_, *state_, "beta", 200).ok());
  const std::string old_beta = capability("beta", beta_);
  auto notices = [&] {
    return unwritten_capability_notices(dir_.path(), current(), proxy_->token(), proxy_->cells().pool_salts->copy());
  };
  ASSERT_TRUE(notices().empty()) << "the folder carries the capability in force";
  const fs::path bindings = dir_.path() / "claude-bindings.json";
  const std::string kept = TempDir::read(bindings);
  ASSERT_TRUE(write_private_file(bindings.string(), "[damaged").ok());

  auto refused = rotate_pool_capability_answer(*store_, *state_, "beta", 300);
  ASSERT_FALSE(refused.ok());
  const std::string& message = refused.message();
  const size_t line = message.find('\n');
  ASSERT_NE(line, std::string::npos) << message;
  EXPECT_EQ(message.substr(0, line), kBindingsUnreadable);
  const std::string own = message.substr(line + 1);
  EXPECT_EQ(own.find('\n'), std::string::npos) << own;
  EXPECT_NE(own.find("new capability is in force already, so Claude Code is refused in the folders that still carry "
                     "the old one: " + beta_ + ". Mend " + bindings.string() + " ("),
            std::string::npos)
      << own;
  EXPECT_NE(own.find(R"( --data-dir )" + dir_.path().string() + R"( op '{"operation":"rotate_pool_capability","pool":"beta"}')"),
            std::string::npos)
      << own;
  // The order holds: the new salt took force before the bindings were read.
  EXPECT_EQ(admitted("claude", "beta", old_beta), 401);
  EXPECT_EQ(admitted("claude", "beta", capability("beta", beta_)), 200);

  const std::vector<json::Value> items = notices();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text_of(items[0]),
            R"({"account_id":null,"label":"Group beta","provider":"claude","pool":"beta","reason":"capability_unwritten","detail":")" +
                std::string(kCapabilityUnwritten) + R"(","since":null,"folders":[")" + beta_ +
                R"("],"action":{"tool":"lanternwick_status","window":"none"}})");

  // Mended, the next rotation rewrites the folder and the item goes.
  ASSERT_TRUE(write_private_file(bindings.string(), kept).ok());
  ASSERT_TRUE(rotate_pool_capability_answer(*store_, *state_, "beta", 400).ok());
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace lanternwick::testing
