// Continuing a workflow through the executor against a real data folder: the running proxy, a
// stored account in a group holding the work folder, the Project Brindlepost stand-in as the key
// vault, the Claude Code and Hermes stand-ins, and sessions opened in a tmux server of the test's
// own.
#include "runtime/executor/continue_arm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/kimi_accounts.h"
#include "core/sessions/handover_records.h"
#include "core/sessions/launch_records.h"
#include "proxy/proxy_server.h"
#include "runtime/executor/console_handover.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/build_paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_runs.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

class ContinueArm : public testing::ProviderStoreTest {
 protected:
  ContinueArm()
      : outside_path_(fs::canonical(outside_.path())),
        vault_(outside_path_),
        home_("HOME", (outside_path_ / "home").string()),
        path_("PATH", (outside_path_ / "bin").string() + ":" + testing::kStandInsDir + ":/usr/bin:/bin"),
        vault_bin_("LANTERNWICK_BRINDLEPOST_BIN", vault_.program()),
        terminal_("LANTERNWICK_TERMINAL", "tmux -L " + socket() + " new-session -d"),
        openrouter_("LANTERNWICK_OPENROUTER_BASE", fake_->base_url() + "/api/v1") {
    work_ = outside_path_ / "work";
    fs::create_directories(work_);
    fs::create_directories(outside_path_ / "bin");
    fs::create_directories(vault_.home() / "mcp");
    vault_.set("mcp/server.py", "");
    const fs::path binding = outside_path_ / "home/.local/share/project-brindlepost-full/config/agent-bindings";
    fs::create_directories(binding);
    vault_.set("../home/.local/share/project-brindlepost-full/config/agent-bindings/orvane-console.token", "t");
    // The tool stand-in runs the session a terminal's attach script names.
    install("lanternwick",
            "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --program ] && exec /bin/sh \"$2\"; shift; done\nexit 0\n");
    write_workflow("");
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", work_.string())); }).ok());
    auto account = add("A", "sk-ant-oat01-a", "g");
    EXPECT_TRUE(account.ok()) << account.message();
    account_ = account->id;

    ProxyConfig config;
    config.claude_base = config.openai_base = config.chatgpt_base = fake_->base_url();
    config.store = store_;
    config.bind_retry_wait = 1ms;
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    EXPECT_TRUE(started.ok()) << started.message();
    proxy_ = std::make_shared<ProxyHandle>(std::move(*started));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path(), nullptr, proxy_);
  }
  ~ContinueArm() override {
    // The tmux server this test started, and the sessions in it.
    std::system(("tmux -L " + socket() + " kill-server 2>/dev/null").c_str());
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, 2s));
  }

  std::string socket() const { return "lw-continue-" + outside_.path().filename().string(); }
  void install(const std::string& name, const std::string& text) {
    fs::permissions(outside_.write("bin/" + name, text), fs::perms::owner_all);
  }
  // An open workflow on Claude whose record carries `extra` members.
  void write_workflow(const std::string& extra) {
    vault_.set("workflow.json", std::string(R"({"workflowId":")") + kWorkflow + R"(","status":"open",)" + extra +
                                    R"("checkpoint":{"executor":{"provider":"claude","accountRef":"someone"},)"
                                    R"("body":{"artifacts":[{"kind":"git","path":")" +
                                    work_.string() + R"("}]}}})");
  }
  std::string request(const std::string& id, const std::string& mode, bool in_place = false,
                      const std::string& folder = "") const {
    return std::string(R"({"operation":"continue","workflow_id":")") + kWorkflow + R"(","id":")" + id +
           R"(","mode":")" + mode + R"(","working_directory":")" + (folder.empty() ? work_.string() : folder) +
           R"(","in_place":)" + (in_place ? "true" : "false") + "}";
  }
  Result<json::Value> run(const std::string& text, const std::optional<fs::path>& data = std::nullopt) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return parsed.error();
    op::Continue next = *parsed->get<op::Continue>();
    return runtime_->block_on(continue_arm(store_, data.value_or(dir_.path()), state_, ExternalSignInServices{},
                                           std::move(next), TaskContext{}));
  }
  std::string message(const std::string& text, const std::optional<fs::path>& data = std::nullopt) {
    Result<json::Value> got = run(text, data);
    return got.ok() ? json::write_value(*got) : got.message();
  }
  std::string member(const json::Value& value, const char* key) {
    const json::Value* found = value.find(key);
    return found ? json::write_value(*found) : "absent";
  }
  std::string handoffs() const {
    const std::string log = testing::TempDir::read(vault_.home() / "argv-log");
    std::string out;
    for (size_t at = log.find("full workflow handoff"); at != std::string::npos;
         at = log.find("full workflow handoff", at + 1)) {
      out += log.substr(at, log.find('\n', at) - at) + "\n";
    }
    return out;
  }
  void save_openrouter_key(const std::optional<std::string>& model) {
    ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", model).ok());
  }

  testing::TempDir outside_;
  fs::path outside_path_;
  testing::BrindlepostStandIn vault_;
  testing::ScopedEnv home_;
  testing::ScopedEnv path_;
  testing::ScopedEnv vault_bin_;
  testing::ScopedEnv terminal_;
  testing::ScopedEnv openrouter_;
  fs::path work_;
  std::string account_;
  std::shared_ptr<ProxyHandle> proxy_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(ContinueArm, ManagedOnTheSelectedAccountOffersAndOpensTheSessionWithTheVaultsServer) {
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "g", account_, std::nullopt, std::nullopt, true).ok());
  Result<json::Value> answer = run(request(account_, "managed"));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(handoffs(), std::string("full workflow handoff ") + kWorkflow + " --to-provider claude --to-account " +
                            account_ + " --reason limit\n");
  EXPECT_EQ(member(*answer, "message"),
            R"("Terminal launch requested; the session accepts the handoff itself. Provider response is not yet verified.")");
  EXPECT_EQ(member(*answer, "script"), "null");
  EXPECT_EQ(member(*answer, "handoff"), R"("handoff:0123456789abcdef")");
  EXPECT_EQ(member(*answer, "offeredUntil"), R"("2099-01-01T00:00:00Z")");
  EXPECT_EQ(member(*answer, "account"), "\"" + account_ + "\"");

  // The session tmux started was given the vault's MCP server.
  // The session's Claude home lies in the data folder, where the stand-in records its run.
  const testing::StandInRun agent = testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  std::string config;
  for (const json::Value& arg : agent.run.find("argv")->items()) {
    if (arg.as_string().starts_with("--mcp-config=")) config = arg.as_string().substr(13);
  }
  ASSERT_FALSE(config.empty()) << json::write_value(agent.run);
  const json::Value servers = json::read_strict(testing::TempDir::read(config)).value();
  const json::Value* server = servers.find("mcpServers")->find("brindlepost");
  ASSERT_NE(server, nullptr) << json::write_value(servers);
  EXPECT_EQ(member(*server, "command"), R"("/bin/sh")");
  EXPECT_EQ(member(*server, "args"),
            "[\"" + (vault_.home() / "mcp/server.py").string() + R"(","--agent","orvane-console"])");
}

TEST_F(ContinueArm, RefusesBeforeAnyOffer) {
  save_openrouter_key("x/y");
  install("opencode", "#!/bin/sh\nexit 0\n");
  const fs::path other = outside_path_ / "other";
  fs::create_directories(other);
  auto second = add("B", "sk-ant-oat01-b", "g");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "g", account_, std::nullopt, std::nullopt, true).ok());
  const struct {
    std::string name;
    std::function<void()> setup;
    std::string request;
    std::string want;
  } cases[] = {
      {"closed", [&] { vault_.set("workflow.json", std::string(R"({"workflowId":")") + kWorkflow + R"(","status":"closed"})"); },
       request(account_, "isolated"), "The workflow is closed; there is nothing to continue."},
      {"pending", [&] { write_workflow(R"("pendingHandoff":{"handoffId":"handoff:1111111111111111"},)"); },
       request(account_, "isolated"), "A handoff is already waiting for this workflow; let it be accepted or lapse first."},
      {"missing keys",
       [&] { write_workflow(R"("credentials":[{"project":"web","env":"prod","name":"STRIPE","state":"missing"},7],)"); },
       request(account_, "isolated"),
       "Every key the workflow declares must be in the Brindlepost vault first: web/prod/STRIPE (missing), ?/?/? (?)."},
      {"outside the checkouts", [&] { write_workflow(""); }, request(account_, "isolated", false, other.string()),
       "This folder is not one of the workflow's checkouts; choose the repository the workflow works in."},
      {"opencode managed", [] {}, request("opencode", "managed"),
       "Hermes and Kimi Code continue in their own sessions; --mode managed is for Claude Code and Codex."},
      {"not selected for managed", [] {}, request(second->id, "managed"), "Select this account before launching managed mode."},
      {"unknown target", [] {}, request("nobody", "isolated"), "Account not found."},
      {"vault refuses the read", [&] { vault_.set("workflow-mode", "exit1"); }, request(account_, "isolated"),
       "Project Brindlepost refused the read: wf_0123456789abcdef is closed"},
      {"vault answers too much", [&] { vault_.set("workflow-mode", "over"); }, request(account_, "isolated"),
       "Project Brindlepost gave an answer Lanternwick cannot read."},
  };
  for (const auto& c : cases) {
    c.setup();
    EXPECT_EQ(message(c.request), c.want) << c.name;
    vault_.set("workflow-mode", "");
  }
  // A missing vault program is told before the mode.
  {
    testing::ScopedEnv gone("LANTERNWICK_BRINDLEPOST_BIN", (outside_path_ / "nowhere").string());
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(message(request("opencode", "managed")),
              "Project Brindlepost is not installed. Install it, or set LANTERNWICK_BRINDLEPOST_BIN.");
  }
  EXPECT_EQ(handoffs(), "");
}

TEST_F(ContinueArm, ALaunchThatFailsAfterTheOfferSaysTheOfferLapses) {
  testing::ScopedEnv terminal("LANTERNWICK_TERMINAL", (outside_path_ / "no-terminal").string());
  const std::string got = message(request(account_, "isolated"));
  EXPECT_TRUE(got.starts_with("Offered handoff:0123456789abcdef until 2099-01-01T00:00:00Z, but the session did not "
                              "start: "))
      << got;
  EXPECT_TRUE(got.ends_with(". Nothing was retried; the offer lapses on its own.")) << got;
  EXPECT_NE(handoffs(), "");
}

TEST_F(ContinueArm, InPlaceOpenCodeAndHermesAnswerTheirScripts) {
  install("opencode", "#!/bin/sh\nexit 0\n");
  save_openrouter_key("x/y");
  Result<json::Value> opencode = run(request("opencode", "isolated", true));
  ASSERT_TRUE(opencode.ok()) << opencode.error().message;
  EXPECT_NE(member(*opencode, "script"), "null");
  EXPECT_EQ(member(*opencode, "model"), R"("x/y")");
  EXPECT_EQ(member(*opencode, "modelFrom"), R"("key")");
  EXPECT_EQ(member(*opencode, "keySlot"), R"("machine")");
  EXPECT_NE(handoffs().find("--to-provider opencode --to-account lw-"), std::string::npos) << handoffs();

  // Hermes on a key without a default model: its own OpenRouter model is used, another provider's
  // is not.
  ASSERT_TRUE(remove_agent_key(*store_, "openrouter", std::nullopt).ok());
  save_openrouter_key(std::nullopt);
  fs::create_directories(outside_path_ / "hermes/bin");
  fs::copy_file(fs::path(testing::kStandInsDir) / "hermes", outside_path_ / "hermes/bin/hermes");
  testing::ScopedEnv path("PATH", (outside_path_ / "hermes/bin").string() + ":" + (outside_path_ / "bin").string() +
                                      ":" + testing::kStandInsDir + ":/usr/bin:/bin");
  outside_.write("hermes/hermes-answer", R"({"provider":"openrouter","model":"x/y"})");
  Result<json::Value> hermes = run(request("hermes", "isolated", true));
  ASSERT_TRUE(hermes.ok()) << hermes.message();
  EXPECT_EQ(member(*hermes, "model"), R"("x/y")");
  EXPECT_NE(member(*hermes, "script"), "null");
  const std::string script = testing::TempDir::read(member(*hermes, "script").substr(1, member(*hermes, "script").size() - 2));
  EXPECT_NE(script.find("x/y"), std::string::npos) << script;
  outside_.write("hermes/hermes-answer", R"({"provider":"nous","model":"hermes-4"})");
  EXPECT_EQ(message(request("hermes", "isolated", true)),
            "Choose a model for this launch, or set the key's default model on the API keys page or with lanternwick "
            "agents openrouter model.");
}

// Without the computer's OpenRouter key Hermes is refused before it is run to tell its model, and
// nothing is offered.
TEST_F(ContinueArm, HermesWithoutTheOpenRouterKeyIsRefusedBeforeItIsAsked) {
  fs::create_directories(outside_path_ / "hermes/bin");
  fs::copy_file(fs::path(testing::kStandInsDir) / "hermes", outside_path_ / "hermes/bin/hermes");
  testing::ScopedEnv path("PATH", (outside_path_ / "hermes/bin").string() + ":" + (outside_path_ / "bin").string() +
                                      ":" + testing::kStandInsDir + ":/usr/bin:/bin");
  outside_.write("hermes/hermes-answer", R"({"provider":"openrouter","model":"x/y"})");
  EXPECT_EQ(message(request("hermes", "isolated", true)),
            "No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.");
  EXPECT_FALSE(fs::exists(outside_path_ / "hermes/hermes-argv"))
      << "Hermes was run: " << testing::TempDir::read(outside_path_ / "hermes/hermes-argv");
  EXPECT_EQ(handoffs(), "");
}

TEST_F(ContinueArm, InPlaceKimiCodeGainsTheWorkflowsServer) {
  clock_.set_unix_secs(std::time(nullptr));  // launch markers are judged by their file times
  const std::string kimi = testing::id(7);
  ASSERT_TRUE(add_kimi_account(*store_, kimi, "work", "global", std::nullopt, std::nullopt).ok());
  const fs::path home = dir_.path() / "kimi" / kimi;
  fs::create_directories(home / "credentials");
  std::ofstream(home / "credentials" / "kimi-code-env-1.json") << R"({"access_token":"t","expires_at":1})";
  EXPECT_EQ(message(request(kimi, "managed", true)),
            "Hermes and Kimi Code continue in their own sessions; --mode managed is for Claude Code and Codex.");
  Result<json::Value> answer = run(request(kimi, "isolated", true));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_NE(member(*answer, "script"), "null");
  EXPECT_EQ(member(*answer, "account"), "\"" + kimi + "\"");
  EXPECT_EQ(member(*answer, "model"), "absent");
  const json::Value mcp = json::read_strict(testing::TempDir::read(home / "mcp.json")).value();
  EXPECT_EQ(member(*mcp.find("mcpServers")->find("brindlepost"), "command"), R"("/bin/sh")");
  EXPECT_NE(handoffs().find("--to-provider kimi --to-account " + kimi), std::string::npos) << handoffs();
}

// A data folder whose name is not UTF-8 gives a script whose path no answer can name: a launch in
// place fails after the offer as any failed launch does, and no answer carries a mangled path. A
// launch in a terminal answers no script and starts.
TEST_F(ContinueArm, AScriptPathThatIsNotUtf8FailsTheLaunch) {
  clock_.set_unix_secs(std::time(nullptr));
  install("opencode", "#!/bin/sh\nexit 0\n");
  save_openrouter_key("x/y");
  const fs::path data = dir_.path() / "d\xFF";
  const std::string kimi = testing::id(7);
  ASSERT_TRUE(add_kimi_account(*store_, kimi, "work", "global", std::nullopt, std::nullopt).ok());
  fs::create_directories(data / "kimi" / kimi / "credentials");
  std::ofstream(data / "kimi" / kimi / "credentials" / "kimi-code-env-1.json") << R"({"access_token":"t","expires_at":1})";
  for (const std::string& target : {std::string("opencode"), kimi, account_}) {
    vault_.set("argv-log", "");
    EXPECT_EQ(message(request(target, "isolated", true), data),
              "Offered handoff:0123456789abcdef until 2099-01-01T00:00:00Z, but the session did not start: path "
              "contains invalid UTF-8 characters Nothing was retried; the offer lapses on its own.")
        << target;
    EXPECT_NE(handoffs(), "") << target;
  }
  Result<json::Value> terminal = run(request("opencode", "isolated"), data);
  ASSERT_TRUE(terminal.ok()) << terminal.message();
  EXPECT_EQ(member(*terminal, "script"), "null");
}

TEST_F(ContinueArm, ToConsoleWaitsForHandOversAndThenOffersTheSession) {
  op::ContinueToConsole console;
  console.workflow_id = kWorkflow;
  console.id = account_;
  console.working_directory = work_.string();
  Result<json::Value> off = runtime_->block_on(run_operation(Operation(console), state_, TaskContext{}));
  EXPECT_EQ(off.ok() ? "ran" : off.message(), kHandoversOff);
  EXPECT_EQ(handoffs(), "");

  dir_.write("orvane-handovers", "");
  Result<json::Value> on = runtime_->block_on(run_operation(Operation(console), state_, TaskContext{}));
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_EQ(member(*on, "queued"), "true");
  EXPECT_EQ(member(*on, "agent"), R"("claude-code")");
  EXPECT_EQ(member(*on, "offeredUntil"), R"("2099-01-01T00:00:00Z")");
  const std::string id = on->find("handover")->as_string();
  EXPECT_TRUE(is_handover_id(id)) << id;
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "handovers" / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<HandoverOffer> waiting = list_handovers(dir_.path());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].account, account_);
  // The launch of the continued session names the offer.
  const json::Value* launch = on->find("launch_id");
  ASSERT_NE(launch, nullptr) << json::write_value(*on);
  std::optional<json::Value> record = read_launch_record(dir_.path(), launch->as_string());
  ASSERT_TRUE(record);
  EXPECT_EQ(member(*record, "handover"), "\"" + id + "\"");
}

}  // namespace
}  // namespace lanternwick
