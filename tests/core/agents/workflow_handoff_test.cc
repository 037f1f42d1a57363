// The checks of a workflow hand-off on records written here, and the hand-off itself against the
// stand-in vault program.
#include "core/agents/workflow_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::BrindlepostStandIn;
using testing::TempDir;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

// An open record whose executor is `executor`, with `extra` members and `artifacts`.
json::Value record(const std::string& extra = "", const std::string& executor = R"({"provider":"claude"})",
                   const std::string& artifacts = "[]") {
  return json::read_strict(std::string(R"({"workflowId":")") + kWorkflow + R"(","status":"open",)" + extra +
                           R"("checkpoint":{"executor":)" + executor + R"(,"body":{"artifacts":)" + artifacts + "}}}")
      .value();
}

std::string outcome(const Result<WorkflowHandoffCheck>& r) {
  if (!r.ok()) return r.message();
  return r->to_provider + "|" + r->from_provider.value_or("-");
}

TEST(WorkflowHandoffCheck, RefusesInTheirOrder) {
  const std::string later_checks = std::string(R"("pendingHandoff":{},)");
  const struct {
    std::string name;
    json::Value record;
    std::string target;
    bool enabled;
    std::string want;
  } cases[] = {
      {"other workflow", json::read_strict(R"({"workflowId":"wf_1111111111111111","status":"open"})").value(), "a",
       true, workflow_message::kUnreadable},
      {"status of another case",
       json::read_strict(std::string(R"({"workflowId":")") + kWorkflow + R"(","status":"Open","checkpoint":{}})")
           .value(),
       "a", true, handoff_message::kClosed},
      {"no checkpoint", json::read_strict(std::string(R"({"workflowId":")") + kWorkflow + R"(","status":"open"})").value(),
       "a", true, handoff_message::kNoCheckpoint},
      {"empty pending object", record(later_checks), "a", true, handoff_message::kPending},
      {"pending false", record(R"("pendingHandoff":false,)"), "a", true, handoff_message::kPending},
      {"pending null passes", record(R"("pendingHandoff":null,)"), "a", true, "claude|-"},
      {"missing keys",
       record(R"("credentials":[{"state":"vault"},{"project":"web","env":"prod","name":"STRIPE","state":"missing"},"bare"],)"),
       "a", true,
       "Every key the workflow declares must be in the Brindlepost vault first: web/prod/STRIPE (missing), ?/?/? (?)."},
      {"disabled before unnameable", record(), "-bad", false, handoff_message::kDisabled},
      {"starts with an underscore", record(), "_a", true, handoff_message::kUnnameable},
      {"65 bytes", record(), std::string(65, 'a'), true, handoff_message::kUnnameable},
      {"every allowed character", record(), "a1.b:c-d_e", true, "claude|-"},
      {"blank provider", record("", R"({"provider":"  "})"), "a", true, handoff_message::kNoExecutor},
      {"same account", record("", R"({"provider":"claude","accountRef":"a"})"), "a", true,
       handoff_message::kSameAccount},
      {"same account by reference", record("", R"({"provider":"claude","accountRef":")" + account_reference("opencode") + "\"}"),
       "opencode", true, handoff_message::kSameAccount},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_workflow_handoff(c.record, kWorkflow, "claude-code", c.target, c.enabled, "/w")), c.want)
        << c.name;
  }
}

TEST(WorkflowHandoffCheck, TellsTheProvidersByFamily) {
  EXPECT_EQ(outcome(check_workflow_handoff(record("", R"({"provider":"anthropic"})"), kWorkflow, "claude-code", "a",
                                           true, "/w")),
            "anthropic|-");
  EXPECT_EQ(outcome(check_workflow_handoff(record("", R"({"provider":"codex"})"), kWorkflow, "hermes", "hermes", true,
                                           "/w")),
            "hermes|codex");
  // A lease executor without a provider is passed over for the checkpoint's.
  EXPECT_EQ(outcome(check_workflow_handoff(record(R"("lease":{"executor":{"accountRef":"x"}},)", R"({"provider":"openai"})"),
                                           kWorkflow, "codex", "a", true, "/w")),
            "openai|-");
  Account account;
  account.id = "acc-1";
  account.provider = Provider::codex;
  account.enabled = true;
  EXPECT_EQ(outcome(check_workflow_handoff_for(record(), kWorkflow, account, "/w")), "codex|claude");
}

TEST(WorkflowHandoffCheck, KeepsTheFolderInsideACheckout) {
  const std::string redacted = R"([{"kind":"git","path":"/Users/[redacted]/src/app"},{"kind":"file","path":"/"}])";
  const struct {
    std::string folder;
    bool inside;
  } cases[] = {{"/Users/alice/src/app/web", true}, {"/Users/alice/src/app", true}, {"/Users/alice/src", false},
               {"/Users/alice/other/app", false}};
  for (const auto& c : cases) {
    const auto r = check_workflow_handoff(record("", R"({"provider":"claude"})", redacted), kWorkflow, "claude-code",
                                          "a", true, c.folder);
    EXPECT_EQ(r.ok(), c.inside) << c.folder;
    if (!c.inside) {
      EXPECT_EQ(r.message(), handoff_message::kOutsideCheckouts);
    }
  }
  // Artifacts that are only files put no limit on the folder.
  EXPECT_TRUE(check_workflow_handoff(record("", R"({"provider":"claude"})", R"([{"kind":"file","path":"/x"}])"),
                                     kWorkflow, "claude-code", "a", true, "/elsewhere")
                  .ok());
}

TEST(HandoffId, IsExact) {
  EXPECT_TRUE(is_handoff_id("handoff:0123456789abcdef"));
  EXPECT_FALSE(is_handoff_id("handoff:0123456789abcdef "));
  EXPECT_FALSE(is_handoff_id("Handoff:0123456789abcdef"));
  EXPECT_FALSE(is_handoff_id("handoff:0123456789ABCDEF"));
  EXPECT_FALSE(is_handoff_id("handoff:0123456789abcde"));
}

class HandOffWorkflow : public ::testing::Test {
 protected:
  HandOffWorkflow() : vault_(dir_.path()) {}
  Result<WorkflowHandoff> hand_off(const std::string& target) {
    return hand_off_workflow(vault_.program(), WorkflowHandoffCheck{kWorkflow, "claude", std::nullopt}, target,
                             std::chrono::seconds(20));
  }
  TempDir dir_;
  BrindlepostStandIn vault_;
};

TEST_F(HandOffWorkflow, SendsTheTargetAsAnAccountReference) {
  Result<WorkflowHandoff> offer = hand_off("opencode");
  ASSERT_TRUE(offer.ok()) << offer.message();
  EXPECT_EQ(offer->handoff_id, "handoff:0123456789abcdef");
  EXPECT_EQ(offer->offered_until, "2099-01-01T00:00:00Z");
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(hand_off(uuid).ok());
  EXPECT_EQ(TempDir::read(vault_.home() / "argv-log"),
            std::string("full workflow handoff ") + kWorkflow + " --to-provider claude --to-account " +
                account_reference("opencode") + " --reason limit\n" + "full workflow handoff " + kWorkflow +
                " --to-provider claude --to-account " + uuid + " --reason limit\n");
  EXPECT_TRUE(account_reference("opencode").starts_with("lw-"));
}

TEST_F(HandOffWorkflow, ReportsWhatTheVaultAnswered) {
  const struct {
    std::string mode;
    std::string want;
  } cases[] = {
      {"exit1", "Project Brindlepost refused the handoff: wf_0123456789abcdef is locked by another executor"},
      {"vault-gone",
       "Offered handoff:0123456789abcdef until 2099-01-01T00:00:00Z, but a declared key is no longer in the vault; "
       "nothing was launched and the offer lapses."},
      {"bad-id", workflow_message::kUnreadable},
      {"huge", workflow_message::kUnreadable},
  };
  for (const auto& c : cases) {
    vault_.set("handoff-mode", c.mode);
    Result<WorkflowHandoff> offer = hand_off("a");
    EXPECT_EQ(offer.ok() ? "offered" : offer.message(), c.want) << c.mode;
  }
  // A line with CRLF and a note after the time is still read.
  vault_.set("handoff-mode", "");
  vault_.set("handoff-until", "2026-05-01T10:00:00Z\r");
  ASSERT_TRUE(hand_off("a").ok());
  EXPECT_EQ(hand_off("a")->offered_until, "2026-05-01T10:00:00Z");
}

}  // namespace
}  // namespace lanternwick
