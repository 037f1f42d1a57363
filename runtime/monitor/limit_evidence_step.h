// The monitor pass's limit evidence step: keeps the service's `LimitEvidence` current once per
// pass and publishes the accounts that a provider limit holds back.
// - From the store's events: two "request" "rate_limited" failures of one account at most 300 s
//   apart (within the last 900 s) limit it for 120 or 900 s.
// - From the proxy's failovers (the store's side tables): each account the proxy moved away from
//   is limited until its exhausted window resets, or for the hold time when none is known.
// - From the person's own Claude Code transcripts (only with own sign-in data): rate-limit errors
//   are tied to the current own accounts, or to the accounts a session was bound to, or to another
//   account whose transcript limit ends at the same reset; those limits are "inferred".
// - An inferred limit is withdrawn once the account's agent home ("homes/<id>/projects" in the
//   data folder) shows an ordinary answer written after it.
// Limits of accounts that left the store and stale ones go; "limit-evidence.json" is rewritten
// only when the evidence changed; the store's limited-accounts set is replaced by the limits in
// force plus failovers still waiting; the proxy's rotation counters are logged ("proxy_failover")
// and zeroed. Nothing is reported: every failure leaves the evidence as it was.
// Thread-safety: one pass at a time (the monitor). `read_limit_evidence` blocks on files and
// locks; `limit_evidence_step` runs it through the blocking bridge. No lock is held across a call
// to the own sign-in services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/external/external_sign_ins.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// Whether the agent home of `account_id` ("homes/<id>/projects/*/*.jsonl", the 64 files written
// last after `observed_at` + 120, the last 256 KiB of each) holds an ordinary answer of the agent
// dated after `observed_at` + 120 and at most 60 s ahead of `now`.
bool home_shows_answer(const std::filesystem::path& data_dir, const std::string& account_id, int64_t observed_at,
                       int64_t now);

// One pass at `now`. `own`: the services that read the person's own sign-ins and transcripts, or
// none when the pass may not read them (then neither transcripts nor agent homes are looked at).
void read_limit_evidence(RuntimeState& runtime, const ExternalSignInServices* own, int64_t now);

// The pass's step: `read_own` when the pass may read own sign-ins; the services honour the
// person's own-sign-in switch. Runs through the blocking bridge.
void limit_evidence_step(RuntimeState& runtime, bool read_own, int64_t now);

}  // namespace lanternwick
