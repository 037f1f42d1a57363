// claude-swap beside a running service: its backup imported into a group, and its automatic
// switching (a stand-in `cswap auto`, a real process the service finds in the process table)
// seen by the monitor's first pass after a restart, which then leaves Claude Code's rotation to it
// and counts the backup's Claude accounts in the monitor status.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/json/json_writer.h"
#include "platform/process_facts.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/swap_backup.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

constexpr int64_t kExpiry = 4102444800000;

class ClaudeSwap : public testing::Tool {
 protected:
  ClaudeSwap() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fake_->set_fallback("GET", "/api/oauth/usage", FakeAnswer::json(200, R"({"five_hour":{"utilization":25}})"));
    extra_env_["PATH"] = testing::kStandInsDir;
    extra_env_["LANTERNWICK_CLAUDE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CONSOLE_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_CHATGPT_BASE"] = fake_->base_url();
    extra_env_["LANTERNWICK_MONITOR_INTERVAL_SECONDS"] = "1";
    const std::filesystem::path home = dir_.path() / "home";
    std::filesystem::create_directories(home / ".claude");
    // The backup of the "team": an API key, and a Claude Code account whose live profile holds a
    // later sign-in than the backup.
    testing::SwapBackup backup(home);
    backup.index(R"({"1":{"email":"key@example.com","kind":"api_key","alias":"Team key"},)"
                 R"("2":{"email":"ann@example.com","organizationUuid":"org-team"}})");
    backup.credential("1", "key@example.com", "sk-ant-api03-team");
    backup.credential("2", "ann@example.com", testing::claude_credential("backup", kExpiry));
    backup.config("2", "ann@example.com", testing::claude_settings("uuid-ann", "ann@example.com", "org-team"));
    backup.profile("2-ann", testing::claude_settings("uuid-ann", "ann@example.com", "org-team"),
                   testing::claude_credential("live", kExpiry + 60000));
  }
  // `cswap auto`, once the process table shows it so.
  std::unique_ptr<testing::ChildProcess> start_cswap() {
    auto cswap = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(testing::kStandInsDir) + "/cswap", "auto"}, env());
    const auto shown = [] {
      for (const std::string& line : platform::own_process_command_lines(4096, 65536)) {
        if (line.find("/cswap auto") != std::string::npos) return true;
      }
      return false;
    };
    while (!shown() && !cswap->wait(0ms)) std::this_thread::sleep_for(10ms);
    return cswap;
  }
  void stop(std::unique_ptr<testing::ChildProcess>& owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
};

TEST_F(ClaudeSwap, ImportedAccountsAndAutomaticSwitchingSeenAfterARestart) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto cswap = start_cswap();
  auto owner = serve();
  const json::Value imported = op(R"({"operation":"import_claude_swap","pool":"team"})");
  ASSERT_TRUE(imported.is_object()) << json::write_value(imported);
  EXPECT_EQ(json::write_value(*imported.find("failed")), "0");
  EXPECT_EQ(json::write_value(*imported.find("skipped")), "0");
  EXPECT_TRUE(imported.find("claude_swap_running")->as_bool());
  ASSERT_EQ(imported.find("imported")->items().size(), 2u);
  std::vector<std::string> labels;
  for (const json::Value& account : imported.find("imported")->items()) labels.push_back(account.find("label")->as_string());
  EXPECT_EQ(labels, (std::vector<std::string>{"Team key", "ann@example.com"}));
  EXPECT_TRUE(op(R"({"operation":"set_policy","policy":{"provider":"claude","pool":"team","target":"claude_cli",)"
                 R"("enabled":true,"threshold_percent":90,"hysteresis_percent":5,"cooldown_seconds":60,"max_age_seconds":600}})")
                  .is_null());
  stop(owner);

  owner = serve();
  json::Value status;
  const auto skipped_for_swap = [&] {
    status = op(R"(["monitor_status"])");
    const json::Value* decisions = status.is_object() ? status.find("decisions") : nullptr;
    if (!decisions || !decisions->is_array()) return false;
    for (const json::Value& decision : decisions->items()) {
      const json::Value* reason = decision.find("reason");
      if (reason && reason->is_string() && reason->as_string() == "claude_swap_switching") return true;
    }
    return false;
  };
  while (!skipped_for_swap() && !owner->wait(0ms)) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(status.find("claude_swap_switching")->as_bool()) << json::write_value(status);
  // The pass read the backup while claude-swap ran: ann's profile, the one with an account id.
  EXPECT_EQ(json::write_value(*status.find("claude_swap_accounts")), "1") << json::write_value(status);
  stop(owner);
}

}  // namespace
}  // namespace lanternwick
