// Sending a Claude sign-in to another machine through the real tool: this computer again on a
// loopback sshd, the other machine a second data folder whose usage checks go to the provider
// stand-in. The wrapper there logs its arguments and, on request, drops the save's answer; it
// answers a surrender itself with the sign-in as that machine renewed it.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "async/async_runtime.h"
#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/handlers/account_send.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = R"({"five_hour":{"utilization":5,"resets_at":"2030-01-01T00:00:00Z"}})";

class AccountSend : public Tool {
 protected:
  void SetUp() override {
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<FakeProvider>(*runtime_);
    fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(200, kUsage));
    sshd_ = std::make_unique<SshdFixture>();
    extra_env_["PATH"] = sshd_->path_env();
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    fs::create_directories(there());
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    ASSERT_EQ(there_tool({"vault", "use", "file"}).exit_code, 0);
    // The other machine's tool: its arguments logged; with "drop" present the save runs, an
    // account of another label is added there meanwhile, and the answer never comes back.
    const fs::path wrapper = sshd_->folder() / "lw-there";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << asked().string() << "'\n"
                           // Through the restricted entry: with "keep-copy" present a removal fails.
                           << "case \"$SSH_ORIGINAL_COMMAND\" in *accounts*remove*) [ -e '" << keep_copy().string()
                           << "' ] && exit 1;; esac\n"
                           << "export LANTERNWICK_LOG_DIR='" << (dir_ / "there-log").string() << "'\n"
                           << "export LANTERNWICK_CLAUDE_BASE='" << fake_->base_url() << "'\n"
                           << "export HOME='" << (dir_ / "there-home").string() << "'\n"
                           << "case \"$*\" in *' accounts add '*) if [ -e '" << drop().string() << "' ]; then\n"
                           << "  '" << kToolPath << "' \"$@\" > /dev/null\n"
                           << "  echo '" << claude_sign_in("meanwhile") << "' | '" << kToolPath << "' --data-dir '"
                           << there().string()
                           << "' accounts add --provider claude --kind oauth --label other --pool default "
                              "--secret-stdin > /dev/null\n"
                           << "  exit 0; fi;;\n"
                           // The surrender there: the sign-in as that machine renewed it, or nothing at all.
                           << "*' accounts surrender '*' --undo'*) echo '{\"undone\":true}'; exit 0;;\n"
                           << "*' accounts surrender '*) [ -e '" << unreachable().string() << "' ] && exit 255\n"
                           << "  [ -e '" << given_back().string() << "' ] && exec cat '" << given_back().string()
                           << "'\n"
                           << "  echo '{\"credential\":" << claude_sign_in("renewed") << "}'; exit 0;; esac\n"
                           << "exec '" << kToolPath << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    program_ = wrapper.string();
    ASSERT_EQ(tool({"claude-model", "set", "opus"}).exit_code, 0);
    a1_ = text(added(add_operation("work", claude_sign_in("one"))).find("id"));
    added(add_operation("spare", claude_sign_in("two")));
  }
  json::Value added(const std::string& operation) { return answer(tool({"op", "-"}, operation)); }
  fs::path there() const { return dir_ / "there"; }
  fs::path asked() const { return dir_ / "asked"; }
  fs::path drop() const { return dir_ / "drop"; }
  fs::path unreachable() const { return dir_ / "unreachable"; }
  fs::path keep_copy() const { return dir_ / "keep-copy"; }
  // When present, what the other machine answers a surrender with.
  fs::path given_back() const { return dir_ / "given-back"; }
  ChildResult there_tool(std::vector<std::string> rest) {
    rest.insert(rest.begin(), {kToolPath, "--data-dir", there().string()});
    return run_child(rest, env());
  }
  json::Value there_snapshot() {
    auto v = json::read_strict(there_tool({"op", R"({"operation":"snapshot"})"}).out);
    return v.ok() ? *v : json::Value();
  }
  std::vector<std::string> labels_there() {
    std::vector<std::string> labels;
    const json::Value snapshot = there_snapshot();
    for (const json::Value& a : snapshot.find("accounts")->items()) labels.push_back(text(a.find("label")));
    return labels;
  }
  std::string send() const {
    return R"({"operation":"send_account","id":")" + a1_ + R"(","to":"peer","program":")" + program_ +
           R"(","remote_data_dir":")" + there().string() + R"("})";
  }
  // The send's refusal as the JSON form gives it.
  std::string refused_send() {
    ChildResult r = tool({"--json", "op", send()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto v = json::read_strict(r.out);
    return v.ok() ? text(v->find("error")) : r.out;
  }
  // The store file's member `key` (an object of account ids), or null.
  json::Value stored(const std::string& key) {
    auto v = json::read_strict(TempDir::read(fs::path(data()) / "accounts.json"));
    const json::Value* snapshot = v.ok() ? v->find("snapshot") : nullptr;
    const json::Value* m = snapshot ? snapshot->find(key) : nullptr;
    return m ? *m : json::Value();
  }
  bool in_use_here() {
    const json::Value snapshot = op(R"({"operation":"snapshot"})");
    const json::Value elsewhere = stored("elsewhere");
    for (const json::Value& a : snapshot.find("accounts")->items()) {
      if (text(a.find("id")) != a1_) continue;
      return a.find("enabled")->as_bool() && !(elsewhere.is_object() && elsewhere.find(a1_));
    }
    return false;
  }
  std::string pool_here() {
    const json::Value snapshot = op(R"({"operation":"snapshot"})");
    for (const json::Value& a : snapshot.find("accounts")->items()) {
      if (text(a.find("id")) == a1_) return text(a.find("pool"));
    }
    return "";
  }
  static std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

  std::string delegate_to_team();
  std::string delegated_send() const;

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> fake_;
  std::unique_ptr<SshdFixture> sshd_;
  std::string program_, a1_;
};

TEST_F(AccountSend, TheSignInMovesAndOnlyTheVaultsHoldIt) {
  const json::Value sent = op(send());
  ASSERT_TRUE(sent.is_object()) << TempDir::read(asked());
  EXPECT_EQ(json::write_value(*sent.find("move")), "true");
  const std::string remote_id = text(sent.find("remote_id"));
  ASSERT_FALSE(remote_id.empty()) << json::write_value(sent);
  const std::string fingerprint = sha256_hex("sk-ant-ort01-one").substr(0, 16);
  EXPECT_EQ(text(sent.find("sent")), fingerprint);
  EXPECT_EQ(json::write_value(*sent.find("model")), R"({"carried":true,"model":"opus","there":"opus"})");
  ASSERT_NE(sent.find("machine_group"), nullptr) << json::write_value(sent);
  // The answer lists its keys in ascending order, the ones added after the send included.
  const auto sorted = [](const json::Value& object) {
    return std::is_sorted(object.members().begin(), object.members().end(),
                          [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  };
  EXPECT_TRUE(sorted(sent) && sorted(*sent.find("machine_group"))) << json::write_value(sent);

  // Off here, noted as living on "peer"; the other machine holds it as its own.
  EXPECT_FALSE(in_use_here());
  EXPECT_EQ(text(stored("locations").find(a1_)), "peer");
  EXPECT_EQ(labels_there(), std::vector<std::string>{"work"});
  EXPECT_NE(all_files(there() / "vault-files").find("sk-ant-ort01-one"), std::string::npos);

  const std::string seats = TempDir::read(fs::path(data()) / "seats.jsonl");
  EXPECT_NE(seats.find(R"("event":"granted")"), std::string::npos) << seats;
  EXPECT_NE(seats.find(R"("remote_account":")" + remote_id + "\""), std::string::npos) << seats;
  EXPECT_NE(seats.find(R"("sent":")" + fingerprint + "\""), std::string::npos) << seats;
  EXPECT_NE(TempDir::read(fs::path(data()) / "seat-transfers.jsonl").find(R"("outcome":"done")"), std::string::npos);

  // The sign-in travelled on standard input only, and no file outside the vaults holds it.
  EXPECT_EQ(TempDir::read(asked()).find("sk-ant"), std::string::npos);
  EXPECT_NE(TempDir::read(asked()).find("accounts add --provider claude --kind oauth --label work"), std::string::npos);
  for (const fs::path& folder : {fs::path(data()), there(), dir_ / "log", dir_ / "there-log"}) {
    if (fs::exists(folder)) {
      EXPECT_EQ(all_files(folder, "vault-files").find("sk-ant-ort01-one"), std::string::npos) << folder;
    }
  }

  // A change of its organizations made through the service reaches its copy there, the
  // organization made there first.
  {
    auto owner = serve();
    op(R"({"operation":"organization_add","name":"Acme","domains":["acme.io"]})");
    const json::Value assigned = answer(tool({"--json", "org", "assign", a1_, "Acme"}));
    const json::Value* there = assigned.find("there");
    ASSERT_TRUE(there != nullptr && there->find("organizations") != nullptr) << json::write_value(assigned);
    EXPECT_EQ(json::write_value(*there->find("organizations")), R"({"carried":true,"contexts":["Acme"]})")
        << json::write_value(assigned);
    EXPECT_NE(TempDir::read(asked()).find("org assign " + remote_id + " Acme"), std::string::npos);
    auto orgs_there = json::read_strict(there_tool({"--json", "org", "list"}).out);
    ASSERT_TRUE(orgs_there.ok());
    EXPECT_NE(json::write_value(*orgs_there).find(R"("name":"Acme")"), std::string::npos);
  }

  // Using it here again, or giving it to an agent, needs the person's force.
  const std::string moved =
      "This account's sign-in was moved to another machine. Call it back to use it here, so only one machine renews "
      "it.\n";
  const std::string update = R"({"operation":"update","id":")" + a1_ + R"(","elsewhere":false)";
  const std::string assign = R"({"operation":"assign","id":")" + a1_ + R"(","to":"reviewer")";
  EXPECT_EQ(refusal(update + "}"), moved);
  EXPECT_EQ(refusal(assign + "}"), moved);
  EXPECT_EQ(tool({"op", update + R"(,"force":true})"}).exit_code, 0);
  EXPECT_TRUE(in_use_here());
  EXPECT_EQ(tool({"op", assign + R"(,"force":true})"}).exit_code, 0);
}

// A send that names no tool goes to the tool there as the known machines place it: here a run
// sent to that machine named its tool and data folder, and no grant names any.
TEST_F(AccountSend, ASendWithoutAToolFindsItWhereTheKnownMachinesPlaceIt) {
  fs::create_directories(fs::path(data()) / "remote-dispatch" / "r1");
  json::Value home = json::Value::object(
      {{"launched_at", json::Value::unsigned_integer(5)},
       {"dispatch", json::Value::object({{"target", json::Value::string("peer")},
                                         {"program", json::Value::string(program_)},
                                         {"data_dir", json::Value::string(there().string())}})}});
  std::ofstream(fs::path(data()) / "remote-dispatch" / "r1" / ".session.json") << json::write_value(home);
  const ChildResult r = tool({"op", R"({"operation":"send_account","id":")" + a1_ + R"(","to":"peer"})"});
  const json::Value sent = answer(r);
  ASSERT_TRUE(sent.is_object() && sent.find("remote_id") != nullptr) << r.err;
  EXPECT_EQ(labels_there(), std::vector<std::string>{"work"});
  const std::string seats = TempDir::read(fs::path(data()) / "seats.jsonl");
  EXPECT_NE(seats.find(json::write_value(json::Value::string(program_))), std::string::npos) << seats;
}

TEST_F(AccountSend, ACopyTheProviderRefusesThereIsRemovedAndTheAccountStays) {
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  EXPECT_EQ(refused_send(),
            "The other machine saved the sign-in but the provider did not answer it there. It was removed there and "
            "stays here.");
  EXPECT_TRUE(in_use_here());
  EXPECT_TRUE(labels_there().empty());
  EXPECT_NE(TempDir::read(fs::path(data()) / "seat-transfers.jsonl").find(R"("outcome":"failed")"), std::string::npos);
}

// A lost answer with two new accounts there, the copy and one added meanwhile: neither is
// removed, and the account stays marked as used there for the person to look.
TEST_F(AccountSend, ALostAnswerWithAnotherNewAccountThereRemovesNothingAndKeepsTheMark) {
  std::ofstream(drop()) << "drop";
  EXPECT_EQ(refused_send(),
            "The other machine's answer was lost. This machine no longer uses the account; look at the other "
            "machine's accounts and call it back or remove its copy there.");
  EXPECT_FALSE(in_use_here());
  EXPECT_EQ(labels_there(), (std::vector<std::string>{"work", "other"}));
}

TEST_F(AccountSend, RefusalsBeforeAnythingRuns) {
  const std::string api = text(added(R"({"operation":"add","label":"key","provider":"claude","kind":"api_key",)"
                                  R"("pool":"default","secret":"sk-ant-api03-x"})").find("id"));
  const struct {
    std::string operation;
    std::string message;
  } cases[] = {
      {R"({"operation":"send_account","id":")" + a1_ + R"(","to":"-peer"})",
       "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only."},
      {R"({"operation":"send_account","id":")" + api + R"(","to":"peer"})",
       "Only a Claude or Codex subscription sign-in moves this way. Give an API key through your vault."},
      {R"({"operation":"send_account","id":")" + a1_ + R"(","to":"peer","delegate":true,"pool":"default"})",
       "A delegated seat joins one of the other machine's groups. Name that group; the default group takes none."},
      {R"({"operation":"send_account","id":")" + a1_ + R"(","to":"peer","delegate":true,"pool":"team","lease_hours":721})",
       "Give the lease in whole hours, from 1 to 720."},
      {R"({"operation":"send_account","id":")" + a1_ + R"(","to":"peer","lease_hours":24})",
       "A lease belongs to a delegated seat. Add --delegate, or leave the lease out."},
  };
  for (const auto& c : cases) {
    ChildResult r = tool({"--json", "op", c.operation});
    auto v = json::read_strict(r.out);
    EXPECT_EQ(v.ok() ? text(v->find("error")) : r.out, c.message) << c.operation;
  }
  EXPECT_FALSE(fs::exists(asked()));
}

TEST_F(AccountSend, ACallBackBringsTheSignInThereBackAndRemovesTheCopy) {
  const std::string remote_id = text(op(send()).find("remote_id"));
  ASSERT_FALSE(remote_id.empty());
  // The group named here is gone, so the account joins the default group.
  const json::Value back = answer(tool({"--json", "accounts", "recall", a1_, "--pool", "gone"}));
  EXPECT_EQ(text(back.find("group_gone")), "gone");
  EXPECT_EQ(text(back.find("pool")), "default");
  EXPECT_EQ(text(back.find("kept")), "brought_back") << json::write_value(back);
  EXPECT_EQ(json::write_value(*back.find("removed_there")), "true");
  EXPECT_EQ(json::write_value(*back.find("proved")), "true");
  EXPECT_TRUE(in_use_here());
  EXPECT_TRUE(labels_there().empty());
  // The sign-in kept here is the one the other machine gave back.
  EXPECT_NE(all_files(fs::path(data()) / "vault-files").find("sk-ant-ort01-renewed"), std::string::npos);
  EXPECT_NE(TempDir::read(fs::path(data()) / "seats.jsonl").find(R"("event":"recalled")"), std::string::npos);
}

TEST_F(AccountSend, ACallBackThatFailsLeavesTheAccountThere) {
  const std::string remote_id = text(op(send()).find("remote_id"));
  ASSERT_FALSE(remote_id.empty());
  const std::string recall = R"({"operation":"recall_account","id":")" + a1_ + R"("})";
  std::ofstream(unreachable()) << "x";
  ChildResult unreached = tool({"--json", "op", recall});
  EXPECT_NE(unreached.out.find("The other machine did not give the sign-in back. Nothing changed; check ssh and its "
                               "Lanternwick."),
            std::string::npos)
      << unreached.out;
  // The record names the account there too.
  const std::string seats = TempDir::read(fs::path(data()) / "seats.jsonl");
  const std::string last = seats.substr(seats.rfind('\n', seats.size() - 2) + 1);
  EXPECT_NE(last.find(R"("event":"recall_unreachable")"), std::string::npos) << seats;
  EXPECT_NE(last.find(R"("remote_account":")" + remote_id + "\""), std::string::npos) << last;
  EXPECT_FALSE(in_use_here());

  // The sign-in that came back does not answer here, and the one held here is the one lent,
  // which the other machine may have renewed since: it is not tried again, the seat goes back.
  fs::remove(unreachable());
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  const size_t asked_before = fake_->requests().size();
  ChildResult refused = tool({"--json", "op", recall});
  const std::vector<ReceivedRequest> requests = fake_->requests();
  for (size_t i = asked_before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].headers.first("authorization").value_or(""), "Bearer sk-ant-oat01-one") << requests[i].target;
  }
  EXPECT_NE(refused.out.find("The sign-in came back but the provider did not answer it here. It went back to the other "
                             "machine."),
            std::string::npos)
      << refused.out;
  EXPECT_NE(TempDir::read(asked()).find("--undo"), std::string::npos);
  EXPECT_FALSE(in_use_here());
  EXPECT_EQ(text(stored("locations").find(a1_)), "peer");
  EXPECT_EQ(labels_there(), std::vector<std::string>{"work"});
}

// A call back whose sign-in does not answer here puts back the sign-in held here before (not the
// one lent, which changed here since), and when that one does not answer either the seat goes
// back with this computer holding that same sign-in again.
TEST_F(AccountSend, ACallBackThatGoesBackLeavesTheSignInHeldHereBefore) {
  ASSERT_FALSE(text(op(send()).find("remote_id")).empty());
  // The grant says the sign-in lent was another one than this computer holds now.
  const fs::path journal = fs::path(data()) / "seats.jsonl";
  std::string seats = TempDir::read(journal);
  const std::string lent = R"("sent":")" + sha256_hex("sk-ant-ort01-one").substr(0, 16) + "\"";
  ASSERT_NE(seats.find(lent), std::string::npos) << seats;
  seats.replace(seats.find(lent), lent.size(), R"("sent":")" + sha256_hex("sk-ant-ort01-lent").substr(0, 16) + "\"");
  std::ofstream(journal, std::ios::trunc) << seats;

  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  const size_t asked_before = fake_->requests().size();
  ChildResult refused = tool({"--json", "op", R"({"operation":"recall_account","id":")" + a1_ + R"("})"});
  EXPECT_NE(refused.out.find("It went back to the other machine."), std::string::npos) << refused.out;
  // Both were tried: the one that came back, then the one held before.
  const std::vector<ReceivedRequest> requests = fake_->requests();
  std::vector<std::string> bearers;
  for (size_t i = asked_before; i < requests.size(); ++i) {
    bearers.emplace_back(requests[i].headers.first("authorization").value_or(""));
  }
  EXPECT_NE(std::find(bearers.begin(), bearers.end(), "Bearer sk-ant-oat01-renewed"), bearers.end());
  EXPECT_NE(std::find(bearers.begin(), bearers.end(), "Bearer sk-ant-oat01-one"), bearers.end());
  const std::string vault = all_files(fs::path(data()) / "vault-files");
  EXPECT_NE(vault.find("sk-ant-ort01-one"), std::string::npos);
  EXPECT_EQ(vault.find("sk-ant-ort01-renewed"), std::string::npos);
  EXPECT_FALSE(in_use_here());
}

// Only the account's own grant names the tool there: once a later call back hides that grant,
// a call back without a program asks the installed application's tool, never the one granted.
TEST_F(AccountSend, ACallBackWhoseGrantIsHiddenAsksTheInstalledTool) {
  const std::string remote_id = text(op(send()).find("remote_id"));
  ASSERT_FALSE(remote_id.empty());
  const fs::path journal = fs::path(data()) / "seats.jsonl";
  const std::string seats = TempDir::read(journal);
  std::string recalled = seats.substr(seats.rfind('\n', seats.size() - 2) + 1);
  const size_t event = recalled.find(R"("event":"granted")");
  ASSERT_NE(event, std::string::npos) << recalled;
  recalled.replace(event, 17, R"("event":"recalled")");
  std::ofstream(journal, std::ios::app) << recalled;
  const std::string asked_before = TempDir::read(asked());

  ChildResult r = tool({"--json", "op", R"({"operation":"recall_account","id":")" + a1_ + R"(","remote_id":")" +
                                            remote_id + R"("})"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(TempDir::read(asked()), asked_before);
  EXPECT_FALSE(in_use_here());
}

// When no provider answers the returned sign-in and it is the one this computer held before, it
// stays; when the other machine says the seat's lease ended there, only the sign-in kept here was
// checked and nothing is put back.
TEST_F(AccountSend, ACallBackThatNoProviderAnswersKeepsOnlyWhatWasHeldBefore) {
  ASSERT_FALSE(text(op(send()).find("remote_id")).empty());
  const std::string recall = R"({"operation":"recall_account","id":")" + a1_ + R"("})";
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  std::ofstream(given_back()) << R"({"credential":)" << claude_sign_in("one") << "}";
  const json::Value back = op(recall);
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(text(back.find("kept")), "brought_back") << json::write_value(back);
  EXPECT_TRUE(in_use_here());

  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(200, kUsage));
  ASSERT_FALSE(text(op(send()).find("remote_id")).empty());
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  std::ofstream(given_back(), std::ios::trunc) << R"({"lease_ended":true})";
  ChildResult ended = tool({"--json", "op", recall});
  EXPECT_NE(ended.out.find("The other machine removed the seat's sign-in 30 days after its lease ran out. The sign-in "
                           "kept here did not answer; sign in to this account again."),
            std::string::npos)
      << ended.out;
  EXPECT_NE(all_files(fs::path(data()) / "vault-files").find("sk-ant-ort01-one"), std::string::npos);
}

// Called back into a group named here, the account leaves the machine's group before the other
// machine is asked: a sign-in that goes back takes it into the machine's group again, a failed
// give-back leaves it in the named group.
TEST_F(AccountSend, ACallBackIntoANamedGroupMovesTheAccountBeforeTheGiveBack) {
  ASSERT_FALSE(text(op(send()).find("remote_id")).empty());
  const std::string machine_group = pool_here();
  ASSERT_EQ(machine_group.rfind("machine_", 0), 0u) << machine_group;
  // The group named here serves another organization than the account's.
  op(R"({"operation":"organization_add","name":"Acme","domains":["acme.io"]})");
  const std::string other = text(op(R"({"operation":"organization_add","name":"Other"})").find("organization")->find("id"));
  ASSERT_EQ(tool({"org", "assign", a1_, "Acme"}).exit_code, 0);
  fs::create_directories(dir_ / "team-here");
  ASSERT_EQ(tool({"op", R"({"operation":"save_project","name":"Team","folders":[")" +
                            fs::canonical(dir_ / "team-here").string() + R"("],"account_ids":[],"organizations":[")" +
                            other + R"("]})"})
                .exit_code,
            0);
  const std::string recall = R"({"operation":"recall_account","id":")" + a1_ + R"(","pool":"team"})";

  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  EXPECT_NE(tool({"--json", "op", recall}).out.find("It went back to the other machine."), std::string::npos);
  EXPECT_EQ(pool_here(), machine_group);
  EXPECT_FALSE(in_use_here());

  std::ofstream(unreachable()) << "x";
  EXPECT_NE(tool({"--json", "op", recall}).out.find("The other machine did not give the sign-in back."),
            std::string::npos);
  EXPECT_EQ(pool_here(), "team");
  EXPECT_FALSE(in_use_here());

  fs::remove(unreachable());
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(200, kUsage));
  const json::Value back = op(recall);
  EXPECT_EQ(text(back.find("pool")), "team") << json::write_value(back);
  EXPECT_EQ(back.find("placed_error"), nullptr) << json::write_value(back);
  // No move ran, so the answer says that the account's organization does not fit the group.
  const json::Value* warnings = back.find("warnings");
  ASSERT_TRUE(warnings && warnings->is_array() && !warnings->items().empty()) << json::write_value(back);
  EXPECT_EQ(pool_here(), "team");
  EXPECT_TRUE(in_use_here());
}

// Called back into a group that refuses the move, the account still comes back: the refusal is
// answered beside the call back and the account stays in the group it sat in. Here the account
// was only marked as working on the other machine, so it sits in no machine's group.
TEST_F(AccountSend, ACallBackWhoseMoveIsRefusedStillBringsTheAccountBack) {
  ChildResult copied = run_child({kToolPath, "--data-dir", there().string(), "accounts", "add", "--provider", "claude",
                                  "--kind", "oauth", "--label", "work", "--pool", "default", "--secret-stdin"},
                                 env(), claude_sign_in("one"));
  ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
  const json::Value there_accounts = there_snapshot();
  ASSERT_EQ(there_accounts.find("accounts")->items().size(), 1u);
  const std::string remote_id = text(there_accounts.find("accounts")->items().front().find("id"));
  op(R"({"operation":"update","id":")" + a1_ + R"(","elsewhere":true,"location":"peer"})");
  ASSERT_EQ(pool_here(), "default");
  // A group whose folder has since become a file: every save of it is refused.
  const fs::path folder = dir_ / "team-folder";
  fs::create_directories(folder);
  ASSERT_EQ(tool({"op", R"({"operation":"save_project","name":"Team","folders":[")" + fs::canonical(folder).string() +
                            R"("],"account_ids":[]})"})
                .exit_code,
            0);
  fs::remove(folder);
  std::ofstream(folder) << "x";

  const json::Value back =
      op(R"({"operation":"recall_account","id":")" + a1_ + R"(","from":"peer","remote_id":")" + remote_id +
         R"(","program":")" + program_ + R"(","remote_data_dir":")" + there().string() + R"(","pool":"team"})");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(text(back.find("placed_error")), "Choose an existing project folder.") << json::write_value(back);
  EXPECT_EQ(text(back.find("pool")), "default");
  EXPECT_EQ(text(back.find("kept")), "brought_back");
  EXPECT_EQ(back.find("group_gone"), nullptr);
  EXPECT_EQ(pool_here(), "default");
  EXPECT_TRUE(in_use_here());
  EXPECT_TRUE(labels_there().empty());
  EXPECT_NE(TempDir::read(fs::path(data()) / "seats.jsonl").find(R"("event":"recalled")"), std::string::npos);
}

// The other machine's restricted entry for this computer's seats in its group "team"; gives this
// computer's signer key.
std::string AccountSend::delegate_to_team() {
  auto signer = json::read_strict(tool({"--json", "settings", "signer"}).out);
  EXPECT_TRUE(signer.ok());
  const std::string key = signer.ok() ? text(signer->find("public_key")) : "";
  sshd_->add_forced_host("peer-seat", program_ + " --data-dir " + there().string() + " ssh-serve --sender-key " + key +
                                          " --pool team");
  fs::create_directories(dir_ / "team");
  EXPECT_EQ(there_tool({"op", R"({"operation":"save_project","name":"Team","folders":[")" +
                                  fs::canonical(dir_ / "team").string() + R"("],"account_ids":[]})"})
                .exit_code,
            0);
  const json::Value there_groups = there_snapshot();
  std::string team;
  for (const json::Value& g : there_groups.find("projects")->items()) {
    if (text(g.find("name")) == "Team") team = text(g.find("pool"));
  }
  EXPECT_EQ(team, "team");
  return key;
}

std::string AccountSend::delegated_send() const {
  return R"({"operation":"send_account","id":")" + a1_ +
         R"(","to":"peer-seat","delegate":true,"pool":"team","lease_hours":24,"program":")" + program_ +
         R"(","remote_data_dir":")" + there().string() + R"("})";
}

TEST_F(AccountSend, ADelegatedSeatGoesThroughTheOtherMachinesRestrictedEntry) {
  const std::string key = delegate_to_team();
  ASSERT_FALSE(HasFailure());
  const json::Value sent = op(delegated_send());
  ASSERT_TRUE(sent.is_object()) << TempDir::read(asked());
  EXPECT_EQ(json::write_value(*sent.find("delegated")), R"({"lease_hours":24})");
  const std::string remote_id = text(sent.find("remote_id"));
  // The seat there carries this computer's key as its sender's; here the delegation is kept.
  auto there_store = json::read_strict(TempDir::read(there() / "accounts.json"));
  ASSERT_TRUE(there_store.ok());
  const json::Value* seat = there_store->find("snapshot")->find("delegated")->find(remote_id);
  ASSERT_NE(seat, nullptr) << json::write_value(*there_store);
  EXPECT_EQ(text(seat->find("sender_key")), key);
  const json::Value out = stored("delegated_out");
  ASSERT_TRUE(out.is_object() && out.find(a1_)) << json::write_value(out);
  EXPECT_EQ(text(out.find(a1_)->find("remote_id")), remote_id);
  EXPECT_EQ(TempDir::read(asked()).find("sk-ant"), std::string::npos);
  // The Claude model went through the entry too, and the other machine records it.
  EXPECT_EQ(json::write_value(*sent.find("model")), R"({"carried":true,"model":"opus","there":"opus"})");
  EXPECT_NE(TempDir::read(there() / "claude-model.json").find(R"("model":"opus")"), std::string::npos);
}

// A delegated copy that the provider does not answer there and that cannot be removed stays
// recorded on the account for its call-back, and the seat journal holds it as granted there.
TEST_F(AccountSend, ADelegatedCopyThatCannotBeRemovedIsAGrantedSeat) {
  delegate_to_team();
  ASSERT_FALSE(HasFailure());
  fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(401, R"({"error":"unauthorized"})"));
  std::ofstream(keep_copy()) << "keep";
  ChildResult r = tool({"--json", "op", delegated_send()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  auto refusal = json::read_strict(r.out);
  ASSERT_TRUE(refusal.ok()) << r.out;
  EXPECT_EQ(text(refusal->find("error")), send_message::kDelegatedCopyStays);
  const json::Value out = stored("delegated_out");
  ASSERT_TRUE(out.is_object() && out.find(a1_)) << json::write_value(out);
  const fs::path seats = fs::path(data()) / "seats.jsonl";
  const std::string logged = fs::exists(seats) ? TempDir::read(seats) : "";
  EXPECT_NE(logged.find(R"("event":"granted")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("remote_account":")" + text(out.find(a1_)->find("remote_id")) + "\""), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace lanternwick::testing
