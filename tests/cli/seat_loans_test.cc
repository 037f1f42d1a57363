// Another machine's seat commands and loans through this computer's restricted entry, end to end:
// `lanternwick serve` owns the store, and every command arrives as `lanternwick ssh-serve` with
// the sending machine's serve line and proof, as its authorized_keys line forces it. The
// provider's usage readings come from a loopback stand-in.
#include <gtest/gtest.h>

#include <ctime>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/balancing/balancing_settings.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace lanternwick::testing {
namespace {

class SeatLoans : public Tool {
 protected:
  SeatLoans() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<FakeProvider>(*runtime_);
    fake_->set_fallback("GET", "/api/oauth/usage",
                        FakeAnswer::json(200, R"({"five_hour":{"utilization":25},"seven_day":{"utilization":10}})"));
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CONSOLE_BASE"] = fake_->base_url();
  }
  // The command the machine with `seed` runs here: its serve line with a fresh proof.
  ChildResult entry(const std::string& seed, const std::vector<std::string>& words, const std::string& input = "") {
    const std::string key = key_of(seed);
    const RemoteTool there{"/opt/lw", std::nullopt};
    const std::string inner = remote_command_line(there, words);
    auto proof = make_serve_proof(seed, key, "seats", static_cast<int64_t>(std::time(nullptr)), inner, input);
    extra_env_["SSH_ORIGINAL_COMMAND"] = build_ssh_serve_line(inner, there, key, "seats", *proof);
    ChildResult r = tool({"ssh-serve", "--sender-key", key, "--pool", "seats"}, input);
    extra_env_.erase("SSH_ORIGINAL_COMMAND");
    return r;
  }
  static std::string key_of(const std::string& seed) { return base64_encode(*ed25519_public_key(seed)); }
  // The refusal line of a command the entry turned down.
  static std::string error_of(const ChildResult& r) {
    auto v = json::read_strict(r.out);
    const json::Value* e = v.ok() && v->is_object() ? v->find("error") : nullptr;
    return e && e->is_string() ? e->as_string() : "no refusal in: " + r.out + r.err;
  }
  static std::string text(const json::Value& v, const char* key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f && f->is_string() ? f->as_string() : "";
  }
  std::string add(const std::string& label, const std::string& name) {
    return text(answer(tool({"op", "-"}, add_operation(label, claude_sign_in(name)))), "id");
  }
  std::string file(const char* name) const { return TempDir::read(std::filesystem::path(data()) / name); }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> fake_;
};

TEST_F(SeatLoans, LoansToBorrowersAndTheirReturn) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string borrower(32, 'b'), stranger(32, 's');
  std::vector<std::string> ids;
  for (int n = 1; n <= 4; ++n) ids.push_back(add("Spare " + std::to_string(n), "spare" + std::to_string(n)));
  BalancingSettings settings;
  settings.machine_feed.borrowers = {key_of(borrower)};
  dir_.write("data/balancing.json", balancing_settings_text(settings));
  auto owner = serve();
  for (const std::string& id : ids) op(R"({"operation":"usage","id":")" + id + R"("})");
  const std::vector<std::string> lend{"--json", "accounts", "lend", "--provider", "claude", "--lease-hours", "24"};

  EXPECT_EQ(error_of(entry(stranger, lend)),
            "This machine lends accounts only to the machines on its borrowers list (lanternwick feed set "
            "--borrower-add).");
  EXPECT_EQ(error_of(entry(borrower, {"--json", "accounts", "lend", "--provider", "claude", "--lease-hours", "73"})),
            "Give the lease in hours, from 1 to 72.");
  std::vector<std::string> lent;
  for (int n = 0; n < 3; ++n) {
    const int64_t asked = static_cast<int64_t>(std::time(nullptr));
    const ChildResult r = entry(borrower, lend);
    const json::Value loan = answer(r);
    ASSERT_TRUE(loan.is_object() && loan.find("lease_until") && loan.find("credential")) << r.out << r.err;
    lent.push_back(text(loan, "id"));
    int64_t until = 0;
    ASSERT_TRUE(loan.find("lease_until")->get_i64(until));
    EXPECT_GE(until, asked + 86'400);
    EXPECT_NE(json::write_value(*loan.find("credential")).find("sk-ant-ort01-spare"), std::string::npos);
  }
  EXPECT_EQ(std::set<std::string>(lent.begin(), lent.end()).size(), 3u);
  EXPECT_EQ(error_of(entry(borrower, lend)),
            "That machine already holds the most loans one machine may (3). Give one back first.");
  // Each loan is kept with its borrower and logged; the refusals are logged as refused.
  auto kept = load_balancing_settings(data());
  ASSERT_TRUE(kept.ok()) << kept.message();
  ASSERT_EQ(kept->machine_feed.lent_to.size(), 3u);
  EXPECT_EQ(kept->machine_feed.lent_to[0].account, lent[0]);
  EXPECT_EQ(kept->machine_feed.lent_to[0].borrower, key_of(borrower));
  EXPECT_EQ(kept->machine_feed.lent_to[0].from, "default");
  const std::string journal = file("balancing.jsonl");
  EXPECT_NE(journal.find(R"("account":")" + lent[2] + R"(","act":"lend","borrower":")" +
                         key_of(borrower).substr(0, 8) + R"(","from":"default")"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find(R"("outcome":"That machine already holds the most loans)"), std::string::npos);
  const json::Value snapshot = op(R"(["snapshot"])");
  EXPECT_NE(json::write_value(*snapshot.find("locations")).find("lent to " + key_of(borrower).substr(0, 40)),
            std::string::npos);

  // The borrower gives the first loan back renewed: the renewal is kept. Another machine cannot.
  const std::vector<std::string> give_back{"--json", "accounts", "lend-return", lent[0], "--secret-stdin"};
  EXPECT_EQ(error_of(entry(stranger, give_back, claude_sign_in("renewed"))),
            "This machine did not lend that account, or it was already given back.");
  const json::Value returned = answer(entry(borrower, give_back, claude_sign_in("renewed")));
  EXPECT_EQ(json::write_value(returned), R"({"renewed_there":true,"returned":true})");
  EXPECT_NE(all_files(data()).find("sk-ant-ort01-renewed"), std::string::npos);
  EXPECT_EQ(error_of(entry(borrower, give_back, claude_sign_in("renewed"))),
            "This machine did not lend that account, or it was already given back.");
  kept = load_balancing_settings(data());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->machine_feed.lent_to.size(), 2u);
  // Without the entry's proof a loan is not even read.
  EXPECT_EQ(tool({"op", R"({"operation":"lend_account","provider":"claude","sender_key":")" + key_of(borrower) +
                            R"(","lease_hours":24,"served":true})"})
                .exit_code,
            1);
  EXPECT_EQ(log().find("sk-ant-ort01-spare"), std::string::npos) << "no sign-in in the log";
}

TEST_F(SeatLoans, TheDelegatingMachineTakesItsSeatsBack) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  std::filesystem::create_directories(dir_.path() / "seats");
  auto owner = serve();
  op(R"({"operation":"save_project","name":"Seats","folders":[")" +
     std::filesystem::canonical(dir_.path() / "seats").string() + R"("],"account_ids":[]})");
  const std::string sender(32, 'd');
  auto delegate = [&](const std::string& name) {
    const std::vector<std::string> words{"--json", "accounts", "add", "--provider", "claude", "--kind", "oauth",
                                         "--label", name, "--pool", "seats", "--secret-stdin", "--delegated",
                                         "--sender-key", key_of(sender), "--lease-hours", "24"};
    return text(answer(entry(sender, words, claude_sign_in(name))), "id");
  };
  // A seat a group here still selects stays until the call back has let the selection go.
  const std::string selected = delegate("selected");
  ASSERT_FALSE(selected.empty());
  op(R"({"operation":"select","provider":"claude","pool":"seats","id":")" + selected + R"("})");
  EXPECT_EQ(error_of(entry(std::string(32, 'x'), {"--json", "accounts", "remove", selected, "--sender-key",
                                                  key_of(std::string(32, 'x'))})),
            "This computer holds no seat with that id that the calling machine delegated.");
  const std::vector<std::string> removal{"--json", "accounts", "remove", selected, "--sender-key", key_of(sender)};
  EXPECT_EQ(error_of(entry(sender, removal)), "Select another account before removing this one.");
  EXPECT_NE(json::write_value(*op(R"(["snapshot"])").find("accounts")).find(selected), std::string::npos);
  EXPECT_NE(answer(entry(sender, {"--json", "accounts", "surrender", selected, "--sender-key", key_of(sender)}))
                .find("credential"),
            nullptr);
  EXPECT_EQ(json::write_value(answer(entry(sender, removal))), R"({"removed":true})");
  const json::Value after = op(R"(["snapshot"])");
  EXPECT_EQ(json::write_value(*after.find("accounts")), "[]");
  EXPECT_EQ(json::write_value(*after.find("routes")), "{}");

  // A seat called back hands its sign-in over and goes off; the undo takes it up again.
  const std::string seat = delegate("kept");
  const std::vector<std::string> surrender{"--json", "accounts", "surrender", seat, "--sender-key", key_of(sender)};
  const json::Value handed = answer(entry(sender, surrender));
  EXPECT_NE(json::write_value(handed).find("sk-ant-ort01-kept"), std::string::npos);
  EXPECT_EQ(text(handed, "provider"), "claude");
  std::vector<std::string> undo = surrender;
  undo.push_back("--undo");
  EXPECT_EQ(json::write_value(answer(entry(sender, undo))), R"({"restored":true})");
  // The entry gives up no own account of this computer, and the plain tool no seat.
  EXPECT_EQ(error_of(entry(sender, {"--json", "accounts", "surrender", seat})),
            "This computer answers this machine only for delegated seats; nothing else is served here.");
  EXPECT_EQ(tool({"accounts", "surrender", seat, "--sender-key", key_of(sender)}).exit_code, 1);
  EXPECT_EQ(log().find("sk-ant-ort01-kept"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick::testing
