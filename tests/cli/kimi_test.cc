// Kimi Code accounts through `lanternwick serve`: the sign-in run by the stand-in `kimi` in a tmux
// terminal, finished with Kimi's identity from the provider stand-in; the account list with its
// usage and what the sweep writes; launches with their environment, record and one-session rule;
// removal; and the sign-in leftovers a start clears.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "async/async_runtime.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/kimi/kimi_transfer.h"
#include "core/remote/seat_journal.h"
#include "runtime/control/owner_version.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/never_alive.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUsages[] = R"({"usages":{"limit_5h":{"used_ratio":0.5,"reset_time":"2030-01-01T00:00:00Z"}}})";

class Kimi : public Tool {
 protected:
  Kimi() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<FakeProvider>(*runtime_);
    fake_->set_fallback("GET", "/coding/v1/me", FakeAnswer::json(200, R"({"nickname":"neo","user_level_name":"pro"})"));
    fake_->set_fallback("GET", "/coding/v1/usages", FakeAnswer::json(200, kUsages));
    server_ = "lw-" + dir_.path().filename().string();
    extra_env_ = {{"PATH", std::string(kStandInsDir) + ":/usr/bin:/bin"},
                  {"SHELL", "/bin/sh"},
                  {"KIMI_CODE_HOME", (dir_ / "own-kimi").string()},
                  {"LANTERNWICK_KIMI_BASE", fake_->base_url() + "/coding/v1"},
                  {"LANTERNWICK_TERMINAL", "tmux -L " + server_ + " new-session -d"},
                  {"TMUX", ""}};
  }
  void SetUp() override { ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0); }
  void TearDown() override { run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {}); }

  static std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }
  void mode(const std::string& word) { std::ofstream(fs::path(data()) / "kimi-mode", std::ios::trunc) << word; }
  fs::path home_of(const std::string& id) const { return fs::path(data()) / "kimi" / id; }
  fs::path sessions_of(const std::string& id) const { return fs::path(data()) / "kimi" / "sessions" / id; }
  std::string sessions_log() const { return TempDir::read(fs::path(data()) / "kimi-sessions.log"); }
  // Polls `ready` every 20 ms; false when `owner` ended without it.
  template <class F>
  bool eventually(ChildProcess& owner, F ready) {
    while (!ready()) {
      if (owner.wait(0ms)) return ready();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string with_id(const std::string& operation, const std::string& id) {
    return R"({"operation":")" + operation + R"(","id":")" + id + R"("})";
  }
  std::string state_of(const std::string& id) { return text(op(with_id("kimi_login_status", id)).find("state")); }
  size_t kimi_requests() const {
    size_t n = 0;
    for (const auto& request : fake_->requests()) n += request.target.rfind("/coding/v1/", 0) == 0 ? 1 : 0;
    return n;
  }
  // Signs in "work" through the terminal and gives the new account's id.
  std::string signed_in_account(ChildProcess& owner) {
    const std::string id = text(op(R"({"operation":"kimi_login_begin","label":"work","region":"global"})").find("login_id"));
    EXPECT_TRUE(eventually(owner, [&] { return state_of(id) == "complete"; })) << state_of(id);
    op(with_id("kimi_login_finish", id));
    return id;
  }
  // Ends the session's process and waits until the launch folder is free again. Its marker then
  // names an id no process has: the reaped one may go to another process before the next launch
  // looks (within the marker's minute of slack, that would read as the session still running).
  void end_session(const std::string& id) {
    const fs::path marker = sessions_of(id) / ".session-pid";
    const std::string pid = TempDir::read(marker);
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);
    wait_until_ended(std::stoi(pid));
    if (fs::exists(marker)) {
      ASSERT_TRUE(write_private_file(marker.string(), std::to_string(kPidNeverAlive)).ok());
    }
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> fake_;
  std::string server_;
};

TEST_F(Kimi, SignInInATerminalIsFinishedAndAFailedOneEnds) {
  auto owner = serve();
  json::Value begun = op(R"({"operation":"kimi_login_begin","label":"work","region":"global"})");
  const std::string id = text(begun.find("login_id"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(text(begun.find("state")), "pending");
  ASSERT_TRUE(eventually(*owner, [&] { return state_of(id) == "complete"; })) << state_of(id);
  EXPECT_NE(TempDir::read(home_of(id) / "launch.command").find("'login' '--region' 'global'"), std::string::npos);

  json::Value finished = op(with_id("kimi_login_finish", id));
  const json::Value* account = finished.find("account");
  ASSERT_NE(account, nullptr) << json::write_value(finished);
  EXPECT_EQ(text(account->find("label")), "work");
  EXPECT_EQ(text(account->find("nickname")), "neo");
  EXPECT_EQ(text(account->find("tier")), "pro");
  EXPECT_TRUE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));
  for (const char* marker : {".kimi-login", ".completed", ".session-pid"}) {
    EXPECT_FALSE(fs::exists(home_of(id) / marker)) << marker;
  }

  mode("fail");
  const std::string failed = text(op(R"({"operation":"kimi_login_begin","label":"","region":"global"})").find("login_id"));
  ASSERT_TRUE(eventually(*owner, [&] { return state_of(failed) == "ended"; })) << state_of(failed);
  EXPECT_EQ(refusal(with_id("kimi_login_finish", failed)), "This Kimi Code sign-in is no longer waiting. Start it again.\n");
}

TEST_F(Kimi, AccountListShowsUsageAndWritesOnlyWhatChanged) {
  auto owner = serve();
  const std::string id = signed_in_account(*owner);
  // The sign-in already learned the identity; the sweep learns a new tier once.
  fake_->set_fallback("GET", "/coding/v1/me", FakeAnswer::json(200, R"({"nickname":"neo","user_level_name":"max"})"));
  json::Value listed = op(R"(["kimi_accounts"])");
  const json::Value& entry = listed.find("accounts")->items().at(0);
  EXPECT_EQ(text(entry.find("account")->find("tier")), "max");
  const json::Value& window = entry.find("status")->find("windows")->items().at(0);
  EXPECT_EQ(json::write_value(window), R"({"name":"5h","resets_at":1893456000,"used_percent":50.0})");
  EXPECT_EQ(json::write_value(*entry.find("status")).rfind(R"({"checked_at":)", 0), 0u);
  for (const auto& request : fake_->requests()) {
    if (request.target.rfind("/coding/v1/", 0) == 0) {
      EXPECT_EQ(request.headers.first("user-agent"), std::string("OrvaneLanternwick/") + kLanternwickVersion) << request.target;
    }
  }
  EXPECT_TRUE(listed.find("current")->is_null());
  EXPECT_EQ(json::write_value(*listed.find("installed")), "true");

  const fs::path store = fs::path(data()) / "accounts.json";
  struct stat before {};
  ASSERT_EQ(::stat(store.c_str(), &before), 0);
  const std::string kept = TempDir::read(store);
  op(R"(["kimi_accounts"])");
  struct stat after {};
  ASSERT_EQ(::stat(store.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(TempDir::read(store), kept);

  // A token about to expire is never sent.
  const fs::path credentials = home_of(id) / "credentials" / "kimi-code-env-1.json";
  std::ofstream(credentials, std::ios::trunc)
      << R"({"access_token":"kimi-token-1","expires_at":)" << (std::time(nullptr) + 30) << "}";
  const size_t asked = kimi_requests();
  json::Value renewing = op(R"(["kimi_accounts"])");
  EXPECT_EQ(text(renewing.find("accounts")->items().at(0).find("status")->find("error")),
            "Kimi renews this sign-in the next time it runs. Launch the account once, then refresh.");
  EXPECT_EQ(kimi_requests(), asked);
}

TEST_F(Kimi, LaunchRunsOneSessionPerAccountAndRemovalWaitsForIt) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  auto owner = serve();
  const std::string id = signed_in_account(*owner);
  const fs::path project = dir_ / "project";
  fs::create_directories(project);
  const std::string launch = R"({"operation":"kimi_launch","id":")" + id + R"(","working_directory":")" +
                             project.string() + R"("})";
  json::Value launched = op(launch);
  // A launch through the service carries the id the launch was recorded under, as every launch does.
  ASSERT_TRUE(launched.is_object() && launched.find("launch_id")) << json::write_value(launched);
  EXPECT_EQ(json::write_value(launched), R"({"account":"work","launch_id":")" +
                                             launched.find("launch_id")->as_string() + R"(","launched":true})");
  ASSERT_TRUE(eventually(*owner, [&] { return sessions_log().find("end\n") != std::string::npos; }));
  const std::string first = sessions_log();
  EXPECT_NE(first.find("argv: [--auto]\n"), std::string::npos) << first;
  EXPECT_NE(first.find("cwd: " + fs::canonical(project).string() + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("KIMI_CODE_HOME=" + home_of(id).string() + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("LANTERNWICK_CONTEXT=personal\n"), std::string::npos) << first;
  EXPECT_NE(first.find("LANTERNWICK_LAUNCH_ID="), std::string::npos) << first;
  auto record = json::read_strict(TempDir::read(sessions_of(id) / ".session.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(text(record->find("provider")), "kimi");
  EXPECT_TRUE(record->find("continues")->is_null());

  const std::string busy = "A Kimi Code session still runs on this account. Close it in Terminal first.\n";
  EXPECT_EQ(refusal(launch), busy);
  EXPECT_EQ(refusal(with_id("kimi_remove", id)), busy);
  EXPECT_TRUE(fs::exists(home_of(id)));

  end_session(id);
  op(R"({"operation":"agent_permissions","mode":"ask"})");
  op(launch);
  ASSERT_TRUE(eventually(*owner, [&] {
    return sessions_log().size() > first.size() + 4 && sessions_log().ends_with("end\n");
  }));
  const std::string second = sessions_log().substr(first.size());
  EXPECT_NE(second.find("argv:\n"), std::string::npos) << second;
  EXPECT_NE(second.substr(second.find("LANTERNWICK_LAUNCH_ID=")), first.substr(first.find("LANTERNWICK_LAUNCH_ID=")));

  end_session(id);
  const std::string events_before = log();
  EXPECT_EQ(json::write_value(op(with_id("kimi_remove", id))), R"({"removed":true})");
  EXPECT_FALSE(fs::exists(home_of(id)));
  EXPECT_FALSE(fs::exists(sessions_of(id)));
  json::Value snapshot = op(R"(["snapshot"])");
  size_t removed_events = 0;
  for (const auto& event : snapshot.find("events")->items()) {
    removed_events += text(event.find("action")) == "kimi_account" && text(event.find("detail")) == "removed";
  }
  EXPECT_EQ(removed_events, 1u);
}

TEST_F(Kimi, AStartClearsEndedSignInsOlderThanAMinute) {
  const fs::path kimi = fs::path(data()) / "kimi";
  const std::string old_id = "00000000-0000-4000-8000-000000000001";
  const std::string young_id = "00000000-0000-4000-8000-000000000002";
  for (const auto& id : {old_id, young_id}) {
    fs::create_directories(kimi / id);
    std::ofstream(kimi / id / ".kimi-login") << R"({"label":"","region":"global"})";
    std::ofstream(kimi / id / ".session-pid") << "999999999";
  }
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(kimi / old_id, now - 90s);
  fs::last_write_time(kimi / young_id, now - 30s);
  auto owner = serve();
  ASSERT_TRUE(logged("kimi_login_leftovers", *owner));
  EXPECT_FALSE(fs::exists(kimi / old_id));
  EXPECT_TRUE(fs::exists(kimi / young_id));
  EXPECT_NE(log().find(R"("removed":1)"), std::string::npos) << log();
}


// The other machine is this one again, reached over ssh on loopback with a data folder of its
// own; its tool is a wrapper that sets Kimi's base, since sshd clears the environment.
class KimiMoves : public Kimi {
 protected:
  void SetUp() override {
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    Kimi::SetUp();
    sshd_ = std::make_unique<SshdFixture>();
    extra_env_["PATH"] = sshd_->bin_dir().string() + ":" + kStandInsDir + ":/usr/bin:/bin";
    fs::create_directories(there());
    ASSERT_EQ(run_child({kToolPath, "--data-dir", there().string(), "vault", "use", "file"}, env()).exit_code, 0);
  }
  fs::path there() const { return dir_ / "there"; }
  // The other machine's tool; `receive_then` replaces what follows a receive there.
  fs::path remote_tool(const std::string& receive_then = "") const {
    const fs::path wrapper = sshd_->folder() / "lw-there";
    std::string script = "#!/bin/sh\nexport LANTERNWICK_KIMI_BASE='" + fake_->base_url() +
                         "/coding/v1'\nexport LANTERNWICK_LOG_DIR='" + (dir_ / "there-log").string() + "'\n" +
                         "[ -e '" + (sshd_->folder() / "down").string() + "' ] && exit 1\n";
    if (!receive_then.empty()) {
      script += "case \" $* \" in *' receive '*) '" + std::string(kToolPath) + "' \"$@\"; " + receive_then + ";; esac\n";
    }
    script += "exec '" + std::string(kToolPath) + "' \"$@\"\n";
    std::ofstream(wrapper, std::ios::trunc) << script;
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }
  std::string send(const std::string& id, const fs::path& tool) {
    return R"({"operation":"send_account","id":")" + id + R"(","to":")" + sshd_->machine() + R"(","program":")" +
           tool.string() + R"(","remote_data_dir":")" + there().string() + R"("})";
  }
  json::Value there_op(const std::string& operation) {
    return answer(run_child({kToolPath, "--data-dir", there().string(), "op", operation}, env()));
  }
  json::Value kimi_record(const std::string& id) {
    const json::Value snapshot = op(R"(["snapshot"])");
    for (const auto& k : snapshot.find("kimi_accounts")->items()) {
      if (text(k.find("id")) == id) return k;
    }
    return json::Value();
  }

  std::unique_ptr<SshdFixture> sshd_;
};

TEST_F(KimiMoves, SendsAnAccountAndCallsItBack) {
  auto owner = serve();
  const std::string id = signed_in_account(*owner);
  std::ofstream(home_of(id) / "mcp.json") << R"({"mcpServers":{}})";
  const fs::path tool = remote_tool();

  json::Value sent = op(send(id, tool));
  EXPECT_EQ(json::write_value(*sent.find("moved")), "true") << json::write_value(sent);
  EXPECT_EQ(json::write_value(*sent.find("removed_here")), "true");
  const std::string remote_id = text(sent.find("remote_id"));
  json::Value listed_there = there_op(R"(["kimi_accounts"])");
  ASSERT_EQ(listed_there.find("accounts")->items().size(), 1u) << json::write_value(listed_there);
  EXPECT_EQ(text(listed_there.find("accounts")->items().at(0).find("account")->find("id")), remote_id);
  const json::Value record = kimi_record(id);
  EXPECT_EQ(text(record.find("moved")->find("to")), sshd_->machine());
  EXPECT_EQ(text(record.find("moved")->find("remote_id")), remote_id);
  EXPECT_FALSE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));
  EXPECT_TRUE(fs::exists(home_of(id) / "config.toml"));
  EXPECT_TRUE(fs::exists(home_of(id) / "mcp.json"));
  // Here the list tells where the sign-in went, without asking Kimi for it.
  json::Value listed_here = op(R"(["kimi_accounts"])");
  EXPECT_EQ(json::write_value(*listed_here.find("accounts")->items().at(0).find("status")),
            R"({"error":"This Kimi Code account's sign-in is on another machine. Call it back to use it here.",)"
            R"("moved_to":")" + sshd_->machine() + R"(","signed_in":false})");

  json::Value recalled = op(R"({"operation":"recall_account","id":")" + id + R"("})");
  EXPECT_EQ(json::write_value(*recalled.find("recalled")), "true") << json::write_value(recalled);
  EXPECT_EQ(json::write_value(*recalled.find("checked")), "true");
  EXPECT_EQ(json::write_value(*recalled.find("removed_there")), "true");
  EXPECT_EQ(json::write_value(recalled).rfind(R"({"checked":true,"provider":"kimi","recalled":true,"removed_there")", 0), 0u)
      << json::write_value(recalled);
  EXPECT_EQ(kimi_record(id).find("moved"), nullptr);
  EXPECT_TRUE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));
  EXPECT_TRUE(there_op(R"(["kimi_accounts"])").find("accounts")->items().empty());

  // The sign-in travelled on standard input only: no file outside the two machines' Kimi folders
  // holds its token, the logs included.
  EXPECT_EQ(all_files(dir_.path(), "kimi").find("kimi-token-1"), std::string::npos);
}

// A send that names no tool there finds it where the machine's newest grant says it answered,
// as every other exchange with that machine does, and the call back follows the move's record.
TEST_F(KimiMoves, ASendNamingNoToolUsesTheMachinesNewestGrant) {
  auto owner = serve();
  const std::string id = signed_in_account(*owner);
  Seat grant;
  grant.at = 1;
  grant.event = "granted";
  grant.account = "another";
  grant.machine = sshd_->machine();
  grant.pool = "default";
  grant.program = remote_tool().string();
  grant.data_dir = there().string();
  grant.ordered_by = "operator";
  append_seat_record(data(), grant);

  json::Value sent = op(R"({"operation":"send_account","id":")" + id + R"(","to":")" + sshd_->machine() + R"("})");
  EXPECT_EQ(json::write_value(*sent.find("moved")), "true") << json::write_value(sent);
  EXPECT_EQ(there_op(R"(["kimi_accounts"])").find("accounts")->items().size(), 1u);
  EXPECT_EQ(text(kimi_record(id).find("moved")->find("program")), *grant.program);
  json::Value recalled = op(R"({"operation":"recall_account","id":")" + id + R"("})");
  EXPECT_EQ(json::write_value(*recalled.find("recalled")), "true") << json::write_value(recalled);
}

// The machine answering under that name holds another key than the one pinned here: it proves
// nothing, gets no command past the proof, and so never the sign-in.
TEST_F(KimiMoves, AMachineWhoseKeyIsNotThePinnedOneGetsNothing) {
  auto owner = serve();
  const std::string id = signed_in_account(*owner);
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(run_child({kToolPath, "--data-dir", elsewhere.string(), "vault", "use", "file"}, env()).exit_code, 0);
  const json::Value signer =
      answer(run_child({kToolPath, "--data-dir", elsewhere.string(), "--json", "settings", "signer"}, env()));
  ASSERT_NE(signer.find("public_key"), nullptr);
  answer(tool({"--json", "machines", "trust", sshd_->machine(), signer.find("public_key")->as_string()}));

  EXPECT_EQ(refusal(send(id, remote_tool())), std::string(kimi_message::kNoListing) + "\n");
  EXPECT_TRUE(there_op(R"(["kimi_accounts"])").find("accounts")->items().empty());
  EXPECT_EQ(kimi_record(id).find("moved"), nullptr);
  EXPECT_TRUE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));
  EXPECT_EQ(all_files(there()).find("kimi-token-1"), std::string::npos);
  if (fs::exists(dir_ / "there-log")) {
    EXPECT_EQ(all_files(dir_ / "there-log").find("kimi-token-1"), std::string::npos);
  }
}

TEST_F(KimiMoves, ALostAnswerIsSettledByTheSecondListing) {
#ifndef LANTERNWICK_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's shorter ssh limit";
#else
  extra_env_["LANTERNWICK_SSH_LIMIT_SECONDS"] = "5";
  auto owner = serve();
  const std::string id = signed_in_account(*owner);

  // Received there, but the answer never comes: the one new account there is removed again.
  EXPECT_EQ(refusal(send(id, remote_tool("exec sleep 30"))),
            "The other machine did not save the Kimi Code sign-in. Nothing changed here; check ssh and that its "
            "Lanternwick is current.\n");
  EXPECT_TRUE(there_op(R"(["kimi_accounts"])").find("accounts")->items().empty());
  EXPECT_EQ(kimi_record(id).find("moved"), nullptr);
  EXPECT_TRUE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));

  // When the other machine stops answering altogether, the account stays marked here.
  const fs::path down = sshd_->folder() / "down";
  EXPECT_EQ(refusal(send(id, remote_tool("touch '" + down.string() + "'; exec sleep 30"))),
            "The other machine's answer was lost. This machine keeps the Kimi Code sign-in but no longer uses it; call "
            "it back with accounts recall.\n");
  EXPECT_EQ(text(kimi_record(id).find("moved")->find("to")), sshd_->machine());
  EXPECT_TRUE(fs::exists(home_of(id) / "credentials" / "kimi-code-env-1.json"));
#endif
}

}  // namespace
}  // namespace lanternwick::testing
