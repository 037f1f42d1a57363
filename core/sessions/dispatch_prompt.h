// The three texts a dispatched session is started with, word for word: the header line naming
// the workflow, hand-over and request; the prompt that makes the agent take the workflow over
// from the key vault; and the instruction for the kind of run. Nothing in them is quoted or
// escaped: the ids stand as received (the operation's checks keep them to their shapes).
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lanternwick {

enum class DispatchReason { request, inbox, resume };
enum class DispatchFamily { claude_code, codex };

// "orvane-dispatch/1 workflow=W handoff=H request=R", without a line end.
std::string dispatch_header_line(std::string_view workflow_id, std::string_view handoff_id, std::string_view request);

// An account id that is a UUID as "lw-" and the first 12 hex digits of its SHA-256; any other id
// as it is.
std::string dispatch_account_reference(std::string_view account_id);

std::string dispatch_session_prompt(DispatchReason reason, DispatchFamily family, std::string_view handoff_id,
                                    std::string_view account_id);

std::string_view dispatch_instruction(DispatchReason reason);

}  // namespace lanternwick
