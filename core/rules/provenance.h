// The provenance of an agent session or of a group's route: which account serves it, since when,
// why it was chosen and which account it replaced, with that account's limit evidence. Accounts
// appear only as references (`uuid_from_text` of the id) and their provider-side identity only as
// a short digest: the answer holds no stored account id, label or e-mail address.
// Thread-safety: a pure function of the copies it is given; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

namespace provenance_message {
inline constexpr char kNameProvider[] = "Name a provider (claude or codex) or a launch id.";
}  // namespace provenance_message

// `launch` is the launch record when the request named a launch (JSON null counts as one);
// `limit_evidence` the running service's records in force (empty without the service). The
// answer's keys are in ascending order: "account_ref", "cause", "changed_at",
// "identity_revision", "mode", "pool", "provider", "replaced", "session".
Result<json::Value> run_provenance(const Snapshot& snapshot, std::optional<Provider> provider,
                                   const std::optional<std::string>& pool, const std::optional<json::Value>& launch,
                                   const std::vector<json::Value>& limit_evidence);

// The first 8 bytes of the SHA-256 of the identity's compact JSON ("account_id",
// "organization_id", "email" in that order, each a string or null), as 16 lower-case hex digits.
std::string identity_revision(const ExternalIdentity& identity);

}  // namespace lanternwick
