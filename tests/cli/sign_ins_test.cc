// The agents' own sign-ins end to end: fixture files of Claude Code and Codex under a temporary
// home, captured, listed, selected and activated through `lanternwick op`, with and without
// `lanternwick serve`.
#include <sys/stat.h>

#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

struct Person {
  std::string uuid;
  std::string email;
};

const Person kA{"aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa", "a@example.com"};
const Person kB{"bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb", "b@example.com"};

class SignIns : public Tool {
 protected:
  void SetUp() override {
    // The tools' own variables of the machine running the tests must not leak in, and the
    // profile look-ups and renewals around a capture or an activation reach a stand-in that
    // knows no one.
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    provider_ = std::make_unique<FakeProvider>(*runtime_);
    extra_env_ = {{"CLAUDE_CONFIG_DIR", ""},
                  {"CODEX_HOME", ""},
                  {"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""},
                  {"LANTERNWICK_CLAUDE_BASE", provider_->base_url()},
                  {"LANTERNWICK_CONSOLE_BASE", provider_->base_url()}};
    fs::create_directories(claude_dir());
    fs::create_directories(home() / ".codex");
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path claude_dir() const { return home() / ".claude"; }
  fs::path credentials() const { return claude_dir() / ".credentials.json"; }
  fs::path settings() const { return home() / ".claude.json"; }

  static void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  void sign_in(const Person& who, const std::string& tokens, const std::string& extra = "") {
    put(credentials(), R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + tokens +
                           R"(","expiresAt":4102444800000,"refreshToken":"sk-ant-ort01-)" + tokens +
                           R"(","scopes":["user:inference"]})" + extra + "}");
    put(settings(), R"({"numStartups": 7, "oauthAccount": {"accountUuid": ")" + who.uuid + R"(", "emailAddress": ")" +
                        who.email + R"("}, "theme": "dark"})");
  }
  static std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }
  std::string capture() {
    json::Value saved = op(R"({"operation":"capture_current","provider":"claude","pool":"default"})");
    return saved.is_object() ? text(saved.find("id")) : "";
  }
  // What a refused activation or removal must leave alone: Claude Code's two files byte for byte,
  // and the store's accounts with their sign-in events. The monitor's passes may save usage,
  // policies and renewed sign-ins meanwhile, so the rest of the store is not compared.
  std::string bytes_a_refusal_keeps() const {
    std::string kept = TempDir::read(credentials()) + "|" + TempDir::read(settings());
    auto store = json::read_strict(TempDir::read(fs::path(data()) / "accounts.json"));
    const json::Value* snapshot = store.ok() ? store->find("snapshot") : nullptr;
    if (!snapshot) return kept + "|unreadable store";
    for (const json::Value& account : snapshot->find("accounts")->items()) kept += "|" + text(account.find("id"));
    for (const json::Value& event : snapshot->find("events")->items()) {
      const std::string action = text(event.find("action"));
      if (action == "activation" || action == "account_removed") kept += "|" + action + " " + text(event.find("account_id"));
    }
    return kept;
  }
  // Files this program leaves beside the tool's files: temporary files and lock directories.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const fs::path& folder : {home(), claude_dir()}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".lanternwick-", 0) == 0 || name.find(".lock") != std::string::npos) found.push_back(name);
      }
    }
    return found;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> provider_;
};

TEST_F(SignIns, CaptureSelectActivateUpdateAndRemoveThroughTheOwner) {
  auto owner = serve();

  sign_in(kA, "A1");
  const std::string a = capture();
  ASSERT_FALSE(a.empty());
  json::Value current = op(R"(["current_accounts"])");
  const json::Value* claude = current.find("claude");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(text(claude->find("status")), "available");
  EXPECT_EQ(text(claude->find("account_id")), a);
  EXPECT_EQ(text(claude->find("identity")->find("email")), kA.email);
  EXPECT_EQ(text(current.find("codex")->find("status")), "missing");
  EXPECT_NE(json::write_value(op(R"(["snapshot"])")).find(a), std::string::npos);

  sign_in(kB, "B1");
  const std::string b = capture();
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + b + R"("})");

  // Claude Code renewed B meanwhile, and B is signed in to an MCP server on this computer. No saved
  // account holds the renewed sign-in; the provider tells whose it is when the service asks.
  provider_->set_fallback("GET", "/api/oauth/profile",
                          FakeAnswer::json(200, R"({"account":{"uuid":")" + kB.uuid + R"(","email":")" + kB.email +
                                                    R"("}})"));
  sign_in(kB, "B2", R"(,"mcpOAuth":{"server":{"accessToken":"mcp-secret"}})");
  const std::string refused_before = bytes_a_refusal_keeps();
  EXPECT_EQ(refusal(R"({"operation":"activate_native","id":"no-such-account"})"), "Account not found\n");
  EXPECT_EQ(bytes_a_refusal_keeps(), refused_before);

  EXPECT_TRUE(op(R"({"operation":"activate_native","id":")" + a + R"("})").is_null());
  provider_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(404, ""));
  auto document = json::read_strict(TempDir::read(credentials()));
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(text(document->find("claudeAiOauth")->find("accessToken")), "sk-ant-oat01-A1");
  EXPECT_EQ(text(document->find("claudeAiOauth")->find("refreshToken")), "sk-ant-ort01-A1");
  EXPECT_EQ(json::write_value(*document->find("mcpOAuth")), R"({"server":{"accessToken":"mcp-secret"}})");
  struct stat st {};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto config = json::read_strict(TempDir::read(settings()));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(text(config->find("oauthAccount")->find("accountUuid")), kA.uuid);
  EXPECT_EQ(json::write_value(*config->find("numStartups")), "7");
  EXPECT_EQ(text(config->find("theme")), "dark");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  current = op(R"(["current_accounts"])");
  EXPECT_EQ(text(current.find("claude")->find("account_id")), a) << "the kept answer is forgotten after a switch";

  // B's newer tokens went into B before Claude Code was switched: activating B brings them back.
  EXPECT_TRUE(op(R"({"operation":"activate_native","id":")" + b + R"("})").is_null());
  document = json::read_strict(TempDir::read(credentials()));
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(text(document->find("claudeAiOauth")->find("accessToken")), "sk-ant-oat01-B2");

  op(R"({"operation":"update","id":")" + a + R"(","label":"Work A"})");
  EXPECT_NE(json::write_value(op(R"(["snapshot"])")).find("Work A"), std::string::npos);
  const std::string before_remove = bytes_a_refusal_keeps();
  EXPECT_EQ(refusal(R"({"operation":"remove","id":")" + b + R"("})"), "Select another account before removing this one.\n");
  EXPECT_EQ(bytes_a_refusal_keeps(), before_remove);
  EXPECT_TRUE(op(R"({"operation":"remove","id":")" + a + R"("})").is_null());
  EXPECT_EQ(json::write_value(*op(R"(["snapshot"])").find("accounts")).find(a), std::string::npos);

  // Nothing of a token or a document reaches the event log.
  const std::string logged = log();
  for (const char* secret : {"sk-ant-oat01", "sk-ant-ort01", "mcp-secret", "theme"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// Each monitor pass names the saved accounts the agents' own tools are signed in to ("in_cli"):
// Claude Code's own files signed in to A give [A]; signed out, the next pass gives [].
TEST_F(SignIns, TheMonitorNamesTheAccountsTheAgentsAreSignedInTo) {
  extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
  sign_in(kA, "A1");
  const std::string a = capture();
  ASSERT_FALSE(a.empty());
  auto owner = serve();
  const auto in_cli_becomes = [&](const std::string& expected) {
    std::string seen;
    while (!owner->wait(std::chrono::milliseconds(0))) {
      const json::Value status = op(R"(["monitor_status"])");
      seen = status.is_object() && status.find("in_cli") ? json::write_value(*status.find("in_cli")) : "";
      if (seen == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  };
  EXPECT_EQ(in_cli_becomes("[\"" + a + "\"]"), "[\"" + a + "\"]");
  // Signed out: the agents' own sign-ins are looked at again at the next renewal run, which a
  // service makes on its first pass (and then every few minutes, which the monitor's own tests
  // follow on their clock).
  fs::remove(credentials());
  owner->signal(SIGTERM);
  owner->wait();
  owner = serve();
  EXPECT_EQ(in_cli_becomes("[]"), "[]");
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(SignIns, OwnSignInOffReadsAndChangesNothing) {
  sign_in(kA, "A1");
  auto off = op(R"({"operation":"own_sign_in","on":false})");
  EXPECT_EQ(json::write_value(off), R"({"on":false,"own_sign_in":"off"})");
  EXPECT_EQ(TempDir::read(fs::path(data()) / "own-sign-in"), "off\n");
  EXPECT_EQ(json::write_value(op(R"(["current_accounts"])")),
            R"({"claude":{"account_id":null,"account_ids":[],"identity":null,"status":"unavailable"},)"
            R"("codex":{"account_id":null,"account_ids":[],"identity":null,"status":"unavailable"}})");
  EXPECT_EQ(refusal(R"({"operation":"capture_current","provider":"claude","pool":"default"})"),
            std::string("Lanternwick does not read or change your own Claude Code or Codex sign-in on this computer (own sign-in is off). Turn it on with lanternwick own-sign-in on to use it here.") + "\n");
}

TEST_F(SignIns, UnsavedSignedOutAndUnreadableToolsAnswerTheirOwnStates) {
  // An identity no saved account has: available, with nothing saved. Codex: a bad TOML file.
  sign_in(kA, "A1");
  put(home() / ".codex" / "config.toml", "cli_auth_credentials_store = [");
  json::Value current = op(R"(["current_accounts"])");
  EXPECT_EQ(json::write_value(*current.find("claude")),
            R"({"account_id":null,"account_ids":[],"identity":{"account_id":")" + kA.uuid +
                R"(","email":"a@example.com","organization_id":null},"status":"available"})");
  EXPECT_EQ(text(current.find("codex")->find("status")), "unavailable");
  EXPECT_EQ(refusal(R"({"operation":"capture_current","provider":"codex","pool":"default"})"),
            "Codex config is invalid.\n");
  // Signed out: only machine-bound entries are left.
  put(credentials(), R"({"mcpOAuth":{}})");
  EXPECT_EQ(text(op(R"(["current_accounts"])").find("claude")->find("status")), "missing");
}

// The line a refused switch hands out names no group: the default group takes the account.
TEST_F(SignIns, TheToolCapturesIntoTheDefaultGroupWhenNoneIsNamed) {
  sign_in(kA, "A1");
  const ChildResult captured = tool({"accounts", "capture", "--provider", "claude"});
  ASSERT_EQ(captured.exit_code, 0) << captured.err;
  EXPECT_TRUE(captured.out.starts_with("Added a@example.com (claude, oauth) to the group default; its id is "))
      << captured.out;
}

// Without --provider the capture takes the one agent whose own CLI is signed in.
TEST_F(SignIns, ACaptureWithoutAProviderTakesTheOneSignedIn) {
  const std::string program = std::string(kToolPath) + " --data-dir " + data();
  const ChildResult neither = tool({"accounts", "capture"});
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_EQ(neither.err, "Neither Claude Code nor Codex is signed in on this computer (as seen in the last 30 seconds). "
                         "Sign in with its own CLI and name it with --provider claude or --provider codex, or sign in "
                         "here with " + program + " login begin --provider claude (or codex).\n");
  sign_in(kA, "A1");
  const ChildResult claude = tool({"accounts", "capture"});
  ASSERT_EQ(claude.exit_code, 0) << claude.err;
  EXPECT_TRUE(claude.out.starts_with("Added a@example.com (claude, oauth) to the group default")) << claude.out;
  put(home() / ".codex" / "auth.json",
      R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"codex-access","account_id":"acct-c","id_token":)"
      R"("x.eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20ifQ.y","refresh_token":"codex-refresh"}})");
  const ChildResult both = tool({"accounts", "capture"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err, "Both Claude Code and Codex are signed in on this computer: name the one to add with " + program +
                          " accounts capture --provider claude, or --provider codex.\n");
}

TEST_F(SignIns, CodexFileSignInIsCaptured) {
  const std::string payload = "eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20ifQ";  // {"email":"c@example.com"}
  put(home() / ".codex" / "auth.json",
      R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"codex-access","account_id":"acct-c","id_token":"x.)" + payload +
          R"(.y","refresh_token":"codex-refresh"}})");
  json::Value saved = op(R"({"operation":"capture_current","provider":"codex","pool":"default"})");
  EXPECT_EQ(text(saved.find("label")), "c@example.com");
  json::Value current = op(R"(["current_accounts"])");
  EXPECT_EQ(text(current.find("codex")->find("account_id")), text(saved.find("id")));
}

TEST_F(SignIns, AFreshClaudeLockMakesActivationWaitAndGiveUp) {
  sign_in(kA, "A1");
  const std::string a = capture();
  sign_in(kB, "B1");
  ASSERT_FALSE(capture().empty());
  fs::create_directory(home() / ".claude.lock");
  const auto tool_files = [&] { return TempDir::read(credentials()) + "|" + TempDir::read(settings()); };
  const std::string before = tool_files();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(R"({"operation":"activate_native","id":")" + a + R"("})"),
            "Claude is updating its account. Wait for login or refresh to finish, then retry.\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(tool_files(), before);
  EXPECT_TRUE(fs::exists(home() / ".claude.lock")) << "another's lock stays";
  EXPECT_FALSE(fs::exists(claude_dir() / ".oauth_refresh.lock")) << "the lock taken first is given back";
}

TEST_F(SignIns, UsageModeAndWatchdogSettings) {
  EXPECT_EQ(json::write_value(op(R"({"operation":"usage_mode","mode":" on-demand "})")),
            R"({"modes":["smart","timer","on_demand"],"usage_mode":"on_demand"})");
  EXPECT_EQ(TempDir::read(fs::path(data()) / "usage-mode"), "on_demand\n");
  EXPECT_EQ(refusal(R"({"operation":"usage_mode","mode":"Smart"})"), "Choose smart, timer or on_demand.\n");

  json::Value status = op(R"(["watchdog"])");
  EXPECT_EQ(json::write_value(status),
            R"({"current":false,"interval_seconds":300,"job":"unknown","job_change":null,"on":true,"report":null})");
  status = op(R"({"operation":"watchdog","on":false,"run":true})");
  EXPECT_EQ(text(status.find("job_change")), "not_installed_here");
  EXPECT_FALSE(status.find("on")->as_bool());
  EXPECT_EQ(json::write_value(*status.find("run")), R"({"checked":false,"reason":"off"})")
      << "the setting is saved before the check";
}

}  // namespace
}  // namespace lanternwick::testing
