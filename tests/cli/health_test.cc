// The attention list and the health summary through `serve` and without it: each source file as
// its writer leaves it, a refused renewal at a loopback token endpoint, a `claude` stand-in that
// still runs on the proxy's old token.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_writer.h"
#include "core/files/data_folder.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "runtime/control/owner_version.h"
#include "tests/cli/page_host_client.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/lock_holder.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kAttention[] = R"({"operation":"attention"})";
constexpr char kHealth[] = R"({"operation":"health"})";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.is_object() ? v.find(key) : nullptr;
  return found ? json::write_value(*found) : "absent";
}

std::vector<std::string> reasons(const json::Value& list) {
  std::vector<std::string> out;
  const json::Value* items = list.is_object() ? list.find("items") : nullptr;
  if (items == nullptr) return out;
  for (const json::Value& item : items->items()) out.push_back(item.find("reason")->as_string());
  return out;
}

class Health : public testing::Tool {
 protected:
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(data());
    dir_.write("data/" + name, text);
  }
  // What a sending machine runs through the entry: a command with a proof that holds.
  testing::ChildResult send_with_proof() {
    const std::string seed(32, 'q');
    const std::string key = base64_encode(*ed25519_public_key(seed));
    const RemoteTool there{"/opt/lw", std::nullopt};
    const std::string inner = remote_command_line(there, {"--json", "accounts", "list"});
    auto proof = make_serve_proof(seed, key, "seats", now(), inner, "");
    extra_env_["SSH_ORIGINAL_COMMAND"] = build_ssh_serve_line(inner, there, key, "seats", *proof);
    testing::ChildResult served = tool({"ssh-serve", "--sender-key", key, "--pool", "seats"});
    extra_env_.erase("SSH_ORIGINAL_COMMAND");
    return served;
  }
  void stop(std::unique_ptr<testing::ChildProcess>& owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }
};

TEST_F(Health, AnEmptyStoreNeedsNothingAndTheSummaryHasTenChecks) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  EXPECT_EQ(json::write_value(op(kAttention)), R"({"count":0,"items":[]})");
  const json::Value alone = op(kHealth);
  std::string owner;
  for (const json::Value& c : alone.find("checks")->items()) {
    if (c.find("id")->as_string() == "owner") owner = json::write_value(c);
  }
  EXPECT_EQ(owner, R"({"area":"lifecycle","count":1,"fix":{"tool":"lanternwick_app"},"id":"owner","state":"warn"})");

  auto service = serve();
  EXPECT_EQ(json::write_value(op(kAttention)), R"({"count":0,"items":[]})");
  const json::Value health = op(kHealth);
  EXPECT_EQ(member(health, "schema"), R"("agent-health/1")");
  EXPECT_EQ(member(health, "product"), R"("orvane-lanternwick")");
  EXPECT_EQ(member(health, "version"), std::string("\"") + kLanternwickVersion + "\"");
  // No session limit here; the figures come once the session watch has listed the sessions.
  const std::string pool = member(health, "pool");
  EXPECT_TRUE(pool == "null" || pool.starts_with(R"({"cap":null,"used":)")) << pool;
  EXPECT_EQ(member(health, "state"), R"("unknown")");  // no errors are counted yet
  std::string ids;
  for (const json::Value& c : health.find("checks")->items()) ids += c.find("id")->as_string() + ":" +
                                                                     c.find("state")->as_string() + " ";
  EXPECT_EQ(ids, "owner:ok sign_in:ok accounts:ok sessions_stuck:ok sessions_duplicate:ok sessions_gone:ok "
                 "machines:ok coverage:ok crashes:ok errors_today:unknown ");

  put("session-watch.json", R"({"findings":[{"kind":"duplicate","session_id":"d1","pids":[4,5]}]})");
  const json::Value warned = op(kHealth);
  for (const json::Value& c : warned.find("checks")->items()) {
    if (c.find("id")->as_string() != "sessions_duplicate") continue;
    EXPECT_EQ(json::write_value(c), R"({"area":"sessions","count":1,"fix":{"tool":"lanternwick_session_close_copy"},)"
                                    R"("id":"sessions_duplicate","state":"warn"})");
  }
  EXPECT_EQ(member(warned, "state"), R"("warn")");
  stop(service);
}

// A nonce memory of the ssh entry that cannot be read refuses every other machine's proof: the
// summary fails on it, names the file, says why and gives the command that sets it aside, as a
// list and in the person's form. That command, pasted while the service runs, sets the file aside
// whole; the fresh memory then refuses the next proof through the entry, and health says for how
// long.
TEST_F(Health, ADamagedNonceMemoryFailsWithTheCommandThatSetsItAside) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto service = serve();
  const std::string damaged = "{\"cut";
  put("serve-nonces.json", damaged);
  const std::string file = (std::filesystem::path(data()) / "serve-nonces.json").string();
  auto serve_proofs = [&](const json::Value& health) {
    for (const json::Value& c : health.find("checks")->items()) {
      if (c.find("id")->as_string() == "serve_proofs") return c;
    }
    return json::Value();
  };
  const json::Value health = op(kHealth);
  const json::Value check = serve_proofs(health);
  const std::string command =
      tool_command_words(std::filesystem::canonical(testing::kToolPath).string(), data()) + " machines reset-proofs";
  EXPECT_EQ(json::write_value(check),
            R"({"area":"connection","count":1,"fix":{"command":)" + json::write_value(json::Value::string(command)) +
                R"(,"tool":"lanternwick_machines"},"id":"serve_proofs","reason":"The memory of the other machines' )"
                R"(proofs cannot be read, so every proof is refused. Its fix sets the file aside and starts a fresh )"
                R"(memory, which refuses every proof for ten minutes so that none the old one took can be replayed.",)"
                R"("state":"fail"})");
  EXPECT_EQ(member(health, "state"), R"("fail")");
  EXPECT_EQ(member(health, "damaged_file"), json::write_value(json::Value::string(file)));
  const auto shown = tool({"health"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("damaged: " + file + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("fix serve_proofs: " + command + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("cannot be read, so every proof is refused"), std::string::npos) << shown.out;

  const auto reset = testing::run_child({"/bin/sh", "-c", command}, env());
  ASSERT_EQ(reset.exit_code, 0) << reset.out << reset.err;
  const std::string aside = file + ".damaged-";
  ASSERT_EQ(reset.out.rfind("Set the damaged memory aside as " + aside, 0), 0u) << reset.out;
  const std::string aside_file = reset.out.substr(32, reset.out.find(". ") - 32);
  EXPECT_EQ(testing::TempDir::read(aside_file), damaged);
  EXPECT_NE(reset.out.find("refuses every proof of the other machines for ten minutes"), std::string::npos);
  const json::Value fresh = serve_proofs(op(kHealth));
  EXPECT_EQ(member(fresh, "state"), R"("warn")");
  EXPECT_EQ(member(fresh, "reason"), R"("A fresh memory of the other machines' proofs refuses every proof for 10 more )"
                                     R"(minutes, so that none the memory set aside took can be replayed.")");
  const auto again = testing::run_child({"/bin/sh", "-c", command}, env());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "The memory of the other machines' proofs reads well: there is nothing to set aside.\n");

  // What a sending machine runs through the entry: a proof that would hold is refused for now, and
  // its sender told why.
  const auto served = send_with_proof();
  EXPECT_NE(served.out.find("This computer refuses every proof for 10 more minutes, as its memory of the other "
                            "machines' proofs began afresh"),
            std::string::npos)
      << served.out << served.err;
  stop(service);

  put("serve-nonces.json", "{}");
  const std::string fine = json::write_value(op(kHealth));
  EXPECT_EQ(fine.find("serve_proofs"), std::string::npos);
  EXPECT_EQ(fine.find("damaged_file"), std::string::npos);
}

// A lock of the nonce memory that cannot be taken (a folder stands at its path) refuses every
// other machine's proof: the summary fails on it, names the lock and says what to do, and the
// reset names the way forward too.
TEST_F(Health, ANonceLockThatCannotBeTakenFailsAndSaysWhatToDo) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string lock = (std::filesystem::path(data()) / "serve-nonces.lock").string();
  std::filesystem::create_directories(lock);
  const json::Value health = op(kHealth);
  EXPECT_EQ(member(health, "state"), R"("fail")");
  EXPECT_EQ(member(health, "lock_file"), json::write_value(json::Value::string(lock)));
  const std::string reason = "The memory of the other machines' proofs cannot be locked: " + lock +
                             " cannot be opened and locked (Is a directory), so every proof is refused. Move aside "
                             "what stands there (it must be a file this user may open, not a folder); the next proof "
                             "makes it anew.";
  std::string check;
  for (const json::Value& c : health.find("checks")->items()) {
    if (c.find("id")->as_string() == "serve_proofs") check = json::write_value(c);
  }
  EXPECT_EQ(check, R"({"area":"connection","count":1,"fix":null,"id":"serve_proofs","reason":)" +
                       json::write_value(json::Value::string(reason)) + R"(,"state":"fail"})");
  const auto shown = tool({"health"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\nlock:    " + lock + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(reason), std::string::npos) << shown.out;

  const auto reset = tool({"machines", "reset-proofs"});
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_EQ(reset.err, "The memory of the other machines' proofs could not be locked: " + lock +
                           " cannot be opened and locked (Is a directory). Nothing changed. Move aside what stands "
                           "there (it must be a file this user may open, not a folder), then run this again.\n");
}

// A lock of the nonce memory that another process keeps (as "flock serve-nonces.lock sleep 400"
// would): health, the reset and a sending machine's proof each wait a bounded time, then say that
// it is held and by which process, and the proof's sender is told so rather than that its proof
// does not hold.
TEST_F(Health, ANonceLockHeldElsewhereFailsAndNamesItsHolder) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  std::filesystem::create_directories(data());
  const std::string lock = (std::filesystem::path(data()) / "serve-nonces.lock").string();
  testing::LockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  const std::string cause =
      lock + " has been locked by process " + std::to_string(holder.pid()) + " (lock-holder) for more than 5 seconds";

  const json::Value health = op(kHealth);
  EXPECT_EQ(member(health, "state"), R"("fail")");
  EXPECT_EQ(member(health, "lock_file"), json::write_value(json::Value::string(lock)));
  std::string reason;
  for (const json::Value& c : health.find("checks")->items()) {
    if (c.find("id")->as_string() == "serve_proofs") reason = member(c, "reason");
  }
  EXPECT_EQ(reason, json::write_value(json::Value::string("The memory of the other machines' proofs cannot be locked: " +
                                                           cause + ", so every proof is refused. End that process.")));

  const auto reset = tool({"machines", "reset-proofs"});
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_EQ(reset.err, "The memory of the other machines' proofs could not be locked: " + cause +
                           ". Nothing changed. End that process, then run this again.\n");

  const auto served = send_with_proof();
  EXPECT_NE(served.out.find("This computer could not check the sender's proof, as its memory of the other machines' "
                            "proofs cannot be locked: " + cause + ". Nothing changed. End that process, then send the "
                            "command again."),
            std::string::npos)
      << served.out << served.err;
  EXPECT_EQ(served.out.find(kServeProofRefused), std::string::npos) << served.out;
  const std::string logged = log();
  const size_t line = logged.find(R"("event":"serve_nonces_lock_held")");
  ASSERT_NE(line, std::string::npos) << logged;
  const std::string said = logged.substr(logged.rfind('\n', line) + 1, logged.find('\n', line) - logged.rfind('\n', line));
  EXPECT_NE(said.find(R"("holder":"process )" + std::to_string(holder.pid()) + " (lock-holder)\""), std::string::npos)
      << said;
}

TEST_F(Health, SessionFindingsLimitWaitsAndTheWatchdogBecomeItems) {
  const std::string watch =
      R"({"at":1,"findings":[{"kind":"gone","session_id":"S7","continuable":true,"folder":"/w/old"},)"
      R"({"kind":"stuck","launch_id":"L1","dispatch":true,"folder":"/w/app"},)"
      R"({"kind":"duplicate","session_id":"d1","folder":"/w/dup"}]})";
  put("session-watch.json", watch);
  const std::string old = std::to_string(now() - 700);
  const std::string waits =
      R"({"waits":[{"session":"a","folder":"/w","pool":"p","scope":"model","limit_type":null,"free_at":90,)"
      R"("stop_at":1,"since":)" + old + R"(},{"session":"b","folder":"/w","scope":"account","stop_at":1,"since":)" +
      old + R"(},{"session":"c","folder":"/w","pool":"p","scope":"account","free_at":80,"stop_at":1,"since":)" + old +
      "}]}";
  put("limit-waits.json", waits);
  const std::string findings =
      R"([{"code":"act_unfinished","severity":"fail","first_seen":1,"count":1,"ids":["x"]},)"
      R"({"code":"owner_down","severity":"fail","first_seen":2,"count":1,"ids":[]},)"
      R"({"code":"duplicate_session","severity":"warn","first_seen":3,"count":1,"ids":["d1"]}])";
  auto watchdog = [&](int64_t age) {
    put("watchdog.json", R"({"version":1,"checked_at":)" + std::to_string(now() - age) + R"(,"findings":)" +
                             findings + "}");
  };
  watchdog(880);

  json::Value alone = op(kAttention);
  EXPECT_EQ(reasons(alone), (std::vector<std::string>{"watchdog", "watchdog", "limit_no_room", "limit_no_room",
                                                      "session_duplicate", "session_stuck", "session_continuable"}));
  const auto& items = alone.find("items")->items();
  EXPECT_EQ(member(items[0], "code"), R"("act_unfinished")");
  EXPECT_EQ(member(items[2], "route"), R"("native")");
  EXPECT_EQ(member(items[2], "label"), "null");
  EXPECT_EQ(member(items[3], "route"), R"("group")");
  EXPECT_EQ(member(items[3], "count"), "2");
  EXPECT_EQ(member(items[3], "resets_at"), "80");
  EXPECT_EQ(member(items[3], "scope"), R"(["account","model"])");
  EXPECT_EQ(member(items[3], "session_ids"), R"(["a","c"])");
  // This data folder is not the default one: the commands to paste name it.
  EXPECT_EQ(member(*items[5].find("action"), "command"),
            "\"lanternwick --data-dir " + data() + " dispatch stop --launch-id L1\"");
  EXPECT_EQ(member(*items[6].find("action"), "command"), "\"lanternwick --data-dir " + data() + " sessions continue S7\"");
  // The person's view shows each item's command to paste.
  const testing::ChildResult shown = tool({"attention"});
  EXPECT_NE(shown.out.find("lanternwick --data-dir " + data() + " sessions continue S7\n"), std::string::npos)
      << shown.out;

  auto service = serve();
  // The service's own session watch keeps its files: its first tick finds none of these sessions
  // alive and records so; the next tick is a minute away.
  while (testing::TempDir::read(std::filesystem::path(data()) / "session-watch.json").find("S7") != std::string::npos &&
         !service->wait(std::chrono::milliseconds(0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Its first pass also takes the continuity step for the waiting group, which has no seat to
  // borrow: the group is short of seats from then on.
  const std::filesystem::path continuity = std::filesystem::path(data()) / "continuity.json";
  while (!std::filesystem::exists(continuity) && !service->wait(std::chrono::milliseconds(0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The tick's limit resume, which runs first, let the waits of sessions that no longer run go.
  put("session-watch.json", watch);
  put("limit-waits.json", waits);
  EXPECT_EQ(reasons(op(kAttention)),
            (std::vector<std::string>{"watchdog", "limit_no_room", "limit_no_room", "session_duplicate",
                                      "session_stuck", "session_continuable", "seats_short"}));
  watchdog(1000);
  EXPECT_EQ(reasons(op(kAttention)), (std::vector<std::string>{"limit_no_room", "limit_no_room", "session_duplicate",
                                                               "session_stuck", "session_continuable", "seats_short"}));
  stop(service);
}

TEST_F(Health, KeychainRecordsOfAnotherVersionGoAtTheStart) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  put("keychain-too-large.json", std::string(R"({"items":[{"item":"ordinary","during":"switch","at":5},)") +
                                     R"({"item":"launch","during":"launch_copy","at":6,"version":")" +
                                     kLanternwickVersion + R"("}]})");
  auto service = serve();
  ASSERT_TRUE(logged(R"("dropped":1,"event":"keychain_too_large_reset")", *service)) << log();
  const json::Value list = op(kAttention);
  ASSERT_EQ(reasons(list), std::vector<std::string>{"keychain_too_large"});
  EXPECT_EQ(json::write_value(list.find("items")->items()[0]),
            R"({"account_id":null,"action":{"tool":"lanternwick_status","window":"none"},"detail":"Claude Code's )"
            R"(sign-in is too large to write to the Keychain safely, so Lanternwick could not update it. Sign out of )"
            R"(MCP servers you no longer use in Claude Code.","during":"launch_copy","item":"launch","label":null,)"
            R"("pool":null,"provider":"claude","reason":"keychain_too_large","since":6})");
  EXPECT_EQ(member(op(R"({"operation":"status"})"), "keychain_too_large"), R"([{"at":6,"during":"launch_copy","item":"launch"}])");
  stop(service);
}

TEST_F(Health, AProxyRotationLastsWhileAClaudeSessionStartedBeforeItRuns) {
  put("proxy-rotated.json", R"({"at":)" + std::to_string(now() + 3600) + "}");
  EXPECT_EQ(json::write_value(op(kAttention)), R"({"count":0,"items":[]})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "proxy-rotated.json"));

  put("proxy-rotated.json", R"({"at":"soon"})");
  EXPECT_EQ(json::write_value(op(kAttention)), R"({"count":0,"items":[]})");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data()) / "proxy-rotated.json"));

  // A `claude` in a folder bound to the proxy.
  const std::filesystem::path folder = std::filesystem::canonical(dir_.path()) / "bound";
  const std::filesystem::path programs = dir_.path() / "programs";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(programs);
  std::filesystem::copy_file("/bin/sleep", programs / "claude");
  put("claude-bindings.json", R"([{"folder":")" + folder.string() +
                                  R"(","pool":"default","base_url":"http://127.0.0.1:1/claude/default",)"
                                  R"("token_sha256":"00","created":false}])");
  testing::ChildProcess claude({"/bin/sh", "-c", "cd '" + folder.string() + "' && exec '" +
                                                     (programs / "claude").string() + "' 600"},
                               env());
  const std::string at = std::to_string(now() + 3600);
  put("proxy-rotated.json", R"({"at":)" + at + "}");
  json::Value list;
  // The stand-in is the shell until it has replaced itself.
  while (reasons(list).empty()) {
    ASSERT_FALSE(claude.wait(std::chrono::milliseconds(0))) << claude.err_so_far();
    list = op(kAttention);
    if (reasons(list).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put("proxy-rotated.json", R"({"at":)" + at + "}");
  }
  ASSERT_EQ(reasons(list), std::vector<std::string>{"token_rotated"});
  const json::Value& item = list.find("items")->items()[0];
  EXPECT_EQ(member(item, "since"), at);
  EXPECT_EQ(member(item, "count"), "1");
  // This data folder is not the default one: the command to paste names it.
  EXPECT_EQ(member(item, "action"), R"({"command":"lanternwick --data-dir )" + data() + R"( sessions restart plan",)"
                                    R"("tool":"lanternwick_sessions_restart_plan","window":"restart_wave"})");
  EXPECT_EQ(member(item, "sessions"), R"([{"agent":"claude-code","folder":")" + folder.string() +
                                          R"(","launch_id":null,"pid":)" + std::to_string(claude.pid()) + "}]");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data()) / "proxy-rotated.json"));
}

// The window's command, carried by the page host to the command table and its account service.
TEST_F(Health, TheWindowsAttentionCommandAnswersTheList) {
  extra_env_["PATH"] = std::filesystem::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin";
  testing::PageHostClient host(data(), env());
  EXPECT_EQ(host.call_line("attention", "{}"), "{\"ok\":true,\"value\":{\"count\":0,\"items\":[]}}\n");
  host.close();
}

class HealthAccounts : public Health {
 protected:
  HealthAccounts() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CONSOLE_BASE"] = fake_->base_url();
    std::filesystem::create_directories(dir_.path() / "home" / ".claude");
  }
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(HealthAccounts, ARefusedRenewalAndAKeyOutsideThePayPerTokenGroup) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const int64_t expires_ms = (now() + 300) * 1000;
  auto added = answer(tool({"op", "-"}, R"({"operation":"add","label":"Work","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                  json::write_value(json::Value::string(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-dying",)"
                                                        R"("refreshToken":"sk-ant-ort01-dying","expiresAt":)" +
                                                        std::to_string(expires_ms) + "}}")) +
                  "}"));
  const std::string id = added.find("id")->as_string();
  auto key = answer(tool({"op", "-"}, R"({"operation":"add","label":"Key","provider":"claude","kind":"api_key",)"
                                      R"("pool":"default","secret":"sk-ant-api03-abcdefghijklmnopqrstuvwxyz"})"));
  const std::string key_id = key.find("id")->as_string();
  // A store of an earlier version, where the key sat in another group.
  const std::filesystem::path store = std::filesystem::path(data()) / "accounts.json";
  std::string text = testing::TempDir::read(store);
  const std::string placed = R"("kind":"api_key","pool":"tokens")";
  ASSERT_NE(text.find(placed), std::string::npos) << text;
  text.replace(text.find(placed), placed.size(), R"("kind":"api_key","pool":"default")");
  dir_.write("data/accounts.json", text);

  auto service = serve();
  fake_->set_fallback("GET", "/api/oauth/profile", FakeAnswer::json(200, R"({"account":{"uuid":"acct-1"}})"));
  fake_->set_fallback("POST", "/v1/oauth/token", FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  EXPECT_NE(tool({"op", R"({"operation":"usage","id":")" + id + R"("})"}).err.find("sign-in has ended"),
            std::string::npos);

  const json::Value list = op(kAttention);
  ASSERT_EQ(reasons(list), (std::vector<std::string>{"renewal_refused", "key_outside_tokens"}));
  EXPECT_EQ(json::write_value(list.find("items")->items()[0]),
            R"({"account_id":")" + id + R"(","action":{"tool":"lanternwick_login","window":"sign_in"},)"
            R"("detail":"The provider refused to renew this sign-in. Sign in to it again.","label":"Work",)"
            R"("pool":"default","provider":"claude","reason":"renewal_refused","since":null})");
  const json::Value& outside = list.find("items")->items()[1];
  EXPECT_EQ(member(outside, "account_id"), "\"" + key_id + "\"");
  EXPECT_EQ(member(outside, "action"),
            R"({"pool":"Pay-per-token keys","tool":"lanternwick_account_move","window":"move_tokens"})");
  stop(service);
}

}  // namespace
}  // namespace lanternwick
