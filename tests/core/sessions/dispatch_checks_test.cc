// The dispatch's small decisions over hand-written workflow documents, store copies and real
// folders.
#include "core/sessions/dispatch_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

json::Value doc(const std::string& text) { return json::read_strict(text).value(); }

constexpr char kWorkflow[] = "wf_0123456789abcdef";
constexpr char kHandoff[] = "handoff:0123456789abcdef";

TEST(DispatchChecks, TheHandoverMustWaitForTheAgentsFamily) {
  const std::string head = R"({"workflowId":"wf_0123456789abcdef","status":"open","pendingHandoff":{"handoffId":"handoff:0123456789abcdef")";
  const struct {
    std::string document;
    bool claude;
    bool codex;
  } cases[] = {
      {head + "}}", true, true},                                  // no provider named
      {head + R"(,"toProvider":"codex"}})", false, true},
      {head + R"(,"toProvider":"anthropic"}})", true, false},
      {head + R"(,"toProvider":"gemini"}})", false, false},
      {head + R"(,"to":{"provider":7},"toProvider":"codex"}})", true, true},  // the pointer exists: no provider
      {head + R"(,"to":{"provider":"openai"}}})", false, true},
      {R"({"workflowId":"wf_0123456789abcdef","status":"closed","pendingHandoff":{"handoffId":"handoff:0123456789abcdef"}})",
       false, false},
      {R"({"workflowId":"wf_0123456789abcdef","status":"open","pendingHandoff":{"handoffId":"handoff:1111111111111111"}})",
       false, false},
      {R"({"workflowId":"wf_1111111111111111","status":"open","pendingHandoff":{"handoffId":"handoff:0123456789abcdef"}})",
       false, false},
      {R"({"workflowId":"wf_0123456789abcdef","status":"open","pendingHandoff":null})", false, false},
      {"[1]", false, false},
  };
  for (const auto& c : cases) {
    const json::Value d = doc(c.document);
    EXPECT_EQ(handoff_waits_for_agent(d, kWorkflow, kHandoff, DispatchFamily::claude_code), c.claude) << c.document;
    EXPECT_EQ(handoff_waits_for_agent(d, kWorkflow, kHandoff, DispatchFamily::codex), c.codex) << c.document;
  }
}

TEST(DispatchChecks, TheFirstRefOfEachPrefixDecides) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto refs = [](const std::string& artifacts) {
    return board_refs_from_checkpoint(doc(R"({"checkpoint":{"body":{"artifacts":)" + artifacts + "}}}"));
  };
  EXPECT_EQ(refs(R"([{"kind":"other","ref":"board-request:)" + uuid +
                 R"("},{"kind":"other","ref":"board-thread:t-1"},{"kind":"git","ref":"orvane-project:p"},)"
                 R"({"kind":"other","ref":"orvane-project:proj-2"}])"),
            (BoardRefs{uuid, "t-1", "proj-2"}));
  // 36 characters that are no UUID: none, even with a valid one after it.
  EXPECT_EQ(refs(R"([{"kind":"other","ref":"board-request:zf8fad5b-d9cb-469f-a165-70867728950e"},)"
                 R"({"kind":"other","ref":"board-request:)" + uuid + R"("}])"),
            BoardRefs{});
  EXPECT_EQ(refs(R"([{"kind":"other","ref":"board-thread:a_b"},{"kind":"other","ref":"board-thread:)" +
                 std::string(65, 'x') + R"("}])"),
            BoardRefs{});
  EXPECT_EQ(refs("null"), BoardRefs{});

  EXPECT_EQ(dispatch_request_text(uuid, DispatchReason::resume), uuid);
  EXPECT_EQ(dispatch_request_text(std::nullopt, DispatchReason::inbox), "inbox");
  EXPECT_EQ(dispatch_request_text(std::nullopt, DispatchReason::request), std::nullopt);
}

TEST(DispatchChecks, TheFolderIsAnExistingFolderOutsideTheDataFolder) {
  TempDir dir;
  fs::create_directories(dir / "data" / "inner");
  fs::create_directories(dir / "work");
  fs::create_symlink(dir / "work", dir / "link");
  dir.write("file", "");
  const std::string work = fs::canonical(dir / "work").string();
  EXPECT_EQ(resolve_dispatch_folder(dir / "data", (dir / "link").string()), fs::path(work));
  for (const std::string& bad : {std::string(), std::string("relative/w"), (dir / "data" / "inner").string(),
                                 (dir / "file").string(), (dir / "absent").string()}) {
    EXPECT_EQ(resolve_dispatch_folder(dir / "data", bad), std::nullopt) << bad;
  }
}

TEST(DispatchChecks, AnOrganizationGroupNeedsAnAccountOfItsOwn) {
  Snapshot s;
  Project org;
  org.pool = "org";
  org.folders = {"/w/org"};
  org.organizations = {"o1"};
  Project plain;
  plain.pool = "plain";
  plain.folders = {"/w"};
  s.projects = {org, plain};
  EXPECT_TRUE(group_lacks_own_account(s, "/w/org/repo", DispatchFamily::claude_code));  // no accounts at all
  EXPECT_FALSE(group_lacks_own_account(s, "/w/other", DispatchFamily::claude_code));    // no organization group
  EXPECT_FALSE(group_lacks_own_account(s, "/w/organic", DispatchFamily::claude_code));  // not inside /w/org

  Account a;
  a.id = "a";
  a.pool = "plain";
  a.enabled = true;
  a.provider = Provider::codex;
  s.accounts = {a};
  EXPECT_TRUE(group_lacks_own_account(s, "/w/org/repo", DispatchFamily::claude_code));
  EXPECT_FALSE(group_lacks_own_account(s, "/w/org/repo", DispatchFamily::codex));  // the ordinary group's account
  s.accounts[0].enabled = false;
  EXPECT_TRUE(group_lacks_own_account(s, "/w/org/repo", DispatchFamily::codex));
}

TEST(DispatchChecks, HowAnAccountPays) {
  Account key;
  key.id = "k";
  key.kind = AccountKind::api_key;
  Account sub;
  sub.id = "s";
  const std::vector<Account> accounts = {key, sub};
  EXPECT_EQ(paid_account_kind(accounts, "opencode"), 0);
  EXPECT_EQ(paid_account_kind(accounts, "hermes"), 0);
  EXPECT_EQ(paid_account_kind(accounts, "k"), 1);
  EXPECT_EQ(paid_account_kind(accounts, "s"), 2);
  EXPECT_EQ(paid_account_kind(accounts, "none"), 2);
  EXPECT_TRUE(is_disk_low_refusal(doc(R"({"reason":"disk_low"})")));
  EXPECT_FALSE(is_disk_low_refusal(doc(R"({"reason":"at_capacity"})")));
}

}  // namespace
}  // namespace lanternwick
