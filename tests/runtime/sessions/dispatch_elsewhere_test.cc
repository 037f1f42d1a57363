// A board run handed to another machine, against a real repository and data folder with the
// machine's ssh answers scripted: how the request's hold on that machine is kept and reported.
#include "runtime/sessions/dispatch_elsewhere.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/git_remote.h"
#include "base/json/json_writer.h"
#include "core/organizations/launch_group_check.h"
#include "runtime/sessions/remote_refusals.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class DispatchElsewhere : public ::testing::Test {
 protected:
  DispatchElsewhere() : git_(fs::canonical(dir_.path()) / "home") {
    fs::create_directories(data());
    git_.repository(work(), "https://example.com/o/r.git");
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path work() const { return fs::canonical(dir_.path()) / "work"; }
  ElsewhereRun run() const {
    ElsewhereRun r;
    r.machine = "peer";
    r.agent = "claude-code";
    r.folder = work().string();
    r.workflow_id = "wf_0123456789abcdef";
    r.handoff_id = "handoff:0123456789abcdef";
    r.request = "req-1";
    r.timeout_minutes = 10;
    return r;
  }
  std::string member(const json::Value& value, const char* key) const {
    const json::Value* found = value.find(key);
    return found ? json::write_value(*found) : "absent";
  }

  TempDir dir_;
  testing::GitHome git_;
  ManualClock clock_;
};

// The machine answers only after a slow exchange: the hold its refusal starts runs from the
// refusal, not from the moment the dispatch began.
TEST_F(DispatchElsewhere, ARefusalForWantOfAnAccountHoldsTheRequestFromWhenItCame) {
  const std::string remote = parse_git_remote("https://example.com/o/r.git").value();
  const int64_t asked_at = clock_.unix_now_secs();
  std::vector<std::string> sent;
  const SshRunner ssh = [&](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    const std::string& line = args.at(2);
    sent.push_back(line);
    if (line.find("project'\\'' '\\''list") != std::string::npos) {
      return R"({"projects":[{"accounts":[{"id":"b1","provider":"claude"}],"roots":[{"folder":"/b/r","remote":")" +
             remote + R"("}]}]})";
    }
    if (line.find("$running $queued") != std::string::npos) return std::string("0 0");
    if (line.find("accounts'\\'' '\\''list") != std::string::npos) {
      clock_.advance(std::chrono::seconds(90));
      return std::string(R"([{"id":"b1","provider":"claude","enabled":true,"usage":{"used_percent":100}}])");
    }
    return Error{"no such command", "ssh_failed"};
  };
  Result<json::Value> busy = dispatch_elsewhere(data(), run(), ssh, nullptr, clock_);
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_EQ(member(*busy, "why"), R"("no_ready_account")") << json::write_value(*busy);
  const std::vector<RequestHold> holds = remote_request_holds(data());
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].last, asked_at + 90);
  EXPECT_EQ(holds[0].until, asked_at + 90 + 120);

  // Still held a minute after the ssh exchange began plus its hold time.
  clock_.advance(std::chrono::seconds(60));
  sent.clear();
  Result<json::Value> held = dispatch_elsewhere(data(), run(), ssh, nullptr, clock_);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(member(*held, "why"), R"("target_refused")");
  EXPECT_EQ(member(*held, "held_until"), std::to_string(asked_at + 210));
  EXPECT_TRUE(sent.empty());
}

// The held event names the kind of the hold's recorded words; the answer keeps the hold's kind.
TEST_F(DispatchElsewhere, AHeldRequestLogsTheKindOfItsRecordedWords) {
  const int64_t now = clock_.unix_now_secs();
  write_request_holds(data(), {RequestHold{"req-1", work().string(), "peer", 2, now - 10, now + 300, "other",
                                           std::string(launch_group_message::kFolderForeign)}});
  const SshRunner ssh = [](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "a held request reached the machine";
    return Error{"no such command", "ssh_failed"};
  };
  const size_t before = testing::logged_count({"dispatch_request_held", "group_folder_foreign"});
  Result<json::Value> held = dispatch_elsewhere(data(), run(), ssh, nullptr, clock_);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(member(*held, "kind"), R"("other")");
  EXPECT_EQ(member(*held, "reason"), R"("target_busy")");
  EXPECT_EQ(testing::logged_count({"dispatch_request_held", "group_folder_foreign"}), before + 1);
}

// Only a network remote goes to another machine: a folder whose origin is a local bare
// repository's file:// URL, or that lies in no repository, is refused before any ssh call.
TEST_F(DispatchElsewhere, AFolderWithoutANetworkOriginIsNotSent) {
  const SshRunner ssh = [](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "the machine was asked";
    return Error{"no such command", "ssh_failed"};
  };
  const fs::path local = fs::canonical(dir_.path()) / "local";
  git_.repository(local, "file:///srv/x.git");
  for (const fs::path& folder : {local, fs::canonical(dir_.path())}) {
    SCOPED_TRACE(folder.string());
    ElsewhereRun r = run();
    r.folder = folder.string();
    Result<json::Value> refused = dispatch_elsewhere(data(), r, ssh, nullptr, clock_);
    ASSERT_TRUE(refused.ok()) << refused.message();
    EXPECT_EQ(member(*refused, "reason"), R"("not_on_target")");
    EXPECT_EQ(member(*refused, "detail"), "null");
  }
}

}  // namespace
}  // namespace lanternwick
