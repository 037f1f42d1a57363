// The dispatched session's texts, held to their exact sizes and pieces: a changed word shows as a
// changed byte count, and the ids stand where the agent looks for them.
#include "core/sessions/dispatch_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace lanternwick {
namespace {

constexpr char kHandoff[] = "handoff:0123456789abcdef";  // 24 bytes

TEST(DispatchPrompt, InstructionsAndPromptHaveTheirExactSizes) {
  const struct {
    DispatchReason reason;
    size_t instruction;
    size_t phrase;
  } cases[] = {
      {DispatchReason::request, 757, 17},
      {DispatchReason::inbox, 635, 36},
      {DispatchReason::resume, 835, 41},
  };
  // The fixed pieces: 32 + 83 + 24 + 48 + 94 + 18 + 400 + 269 (the lease instruction) + 98.
  constexpr size_t kFixed = 32 + 83 + 24 + 48 + 94 + 18 + 400 + 269 + 98;
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch_instruction(c.reason).size(), c.instruction);
    for (const auto family : {DispatchFamily::claude_code, DispatchFamily::codex}) {
      const size_t agent = family == DispatchFamily::codex ? 5 : 11;
      const std::string prompt = dispatch_session_prompt(c.reason, family, kHandoff, "acct");
      EXPECT_EQ(prompt.size(), kFixed + c.phrase + 2 * agent + 2 * 24 + 4) << prompt;
    }
  }
}

TEST(DispatchPrompt, NamesTheHandoverTheAgentAndTheAccountReference) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string reference = "lw-" + sha256_hex(uuid).substr(0, 12);
  EXPECT_EQ(dispatch_account_reference(uuid), reference);
  EXPECT_EQ(dispatch_account_reference("key-account"), "key-account");

  const std::string prompt = dispatch_session_prompt(DispatchReason::request, DispatchFamily::codex, kHandoff, uuid);
  EXPECT_EQ(prompt.find(uuid), std::string::npos);
  EXPECT_NE(prompt.find("owner agent:codex, idempotencyKey accept-handoff:0123456789abcdef (the same"),
            std::string::npos);
  EXPECT_NE(prompt.find("handoffId handoff:0123456789abcdef, this session's"), std::string::npos);
  EXPECT_NE(prompt.find("executor {\"provider\": \"codex\", \"accountRef\": \"" + reference + "\"}. The checkpoint"),
            std::string::npos);
  EXPECT_EQ(prompt.rfind("Orvane started this session for one board request; no person", 0), 0u);

  EXPECT_EQ(dispatch_header_line("wf_0123456789abcdef", kHandoff, "inbox"),
            "orvane-dispatch/1 workflow=wf_0123456789abcdef handoff=handoff:0123456789abcdef request=inbox");
}

}  // namespace
}  // namespace lanternwick
