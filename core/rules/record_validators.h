// Validators of single records and texts that the commit checks and the operations building
// records share: text rules (clean text, blank, group id, canonical id, names), a usage reading,
// an external identity, a rotation policy and an executor of a fallback chain; plus the order of
// the rotation policies.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/snapshot.h"

namespace lanternwick {

// Valid UTF-8 without a control character (below 32, or 127 to 159).
bool is_clean_text(std::string_view text);
// Empty after trimming Unicode white space at both ends.
bool is_blank(std::string_view text);
// `text` without Unicode white space at both ends, as an owned text.
std::string trim_unicode_whitespace(std::string_view text);
// 1 to 32 of lower-case ASCII letters, digits, underscores and hyphens.
bool is_group_id(std::string_view text);
// The lower-case hyphenated 36-character form of a UUID.
bool is_canonical_id(std::string_view text);
// At most 80 bytes, clean, not blank: the label of an account.
bool is_valid_label(std::string_view text);

Status check_executor(const Snapshot& snapshot, const Executor& executor);
bool is_short_name(std::string_view text);
bool is_agent_text(std::string_view text);
bool is_machine_identity(std::string_view text);
bool valid_agent_model(std::string_view service, std::string_view model);
std::optional<std::string> clean_optional_text(std::string_view text);
void sort_rotation_policies(std::vector<RotationPolicy>& policies);

}  // namespace lanternwick
