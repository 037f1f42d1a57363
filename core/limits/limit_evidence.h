// The service's limit evidence: which accounts a provider limit holds back, until when and on what
// grounds (`Limit`), and which accounts each agent session's rate-limit hits were tied to
// (`Binding`). `LimitEvidence` keeps them in memory beside the transcript scan, the own sign-in
// start and the own transcript list the monitor's limit evidence step uses; the file
// "limit-evidence.json" in the data folder keeps the two maps across restarts.
//
//   LimitEvidence evidence;
//   install_limit_evidence(evidence, data_dir, now);            // once, at service start
//   if (record_limit(evidence, account_id, limit)) save_limit_evidence(evidence);
//   json::Value::Items in_force = snapshot_limit_evidence(evidence, now);
//
// The file is compact JSON, members in a fixed order, written whole through the private file
// write on every save; reading is strict and a file that breaks a rule counts as absent, as do
// stale or implausible records (dropped one by one). Nothing here reports an error.
// Thread-safety: any thread. Each member of `LimitEvidence` is a `Guarded` of its own; code that
// holds `limited` and `sessions` together takes `limited` first (only the save does). The file
// functions block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json/json_value.h"
#include "core/limits/transcript_scan.h"
#include "core/records/account_records.h"

namespace lanternwick {

inline constexpr char kLimitEvidenceFile[] = "limit-evidence.json";
inline constexpr uint64_t kLimitEvidenceReadLimit = 524'288;
inline constexpr size_t kMaxLimits = 256;
inline constexpr size_t kMaxBindings = 256;

enum class LimitKind { quota, unknown };
enum class LimitConfidence { attributed, inferred };

// One recorded limit of one account (the account is the key it is stored under).
struct Limit {
  std::string event_id;
  std::string source;  // "managed" or "claude_code"
  std::optional<std::string> session;
  int64_t observed_at = 0;
  LimitKind kind = LimitKind::unknown;
  std::optional<std::string> limit_type;
  std::optional<int64_t> resets_at;
  int64_t until = 0;
  LimitConfidence confidence = LimitConfidence::attributed;
  std::optional<std::string> reason;
  bool hidden = false;
  friend bool operator==(const Limit&, const Limit&) = default;
};

// The accounts one agent session's hits were tied to, and its latest hit.
struct Binding {
  std::vector<std::string> accounts;
  int64_t seen = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

using LimitMap = std::map<std::string, Limit>;      // account id -> limit
using BindingMap = std::map<std::string, Binding>;  // agent session id -> binding

struct EvidenceMaps {
  LimitMap limited;
  BindingMap sessions;
};

// The person's own Claude Code sign-in as the step last saw it, and since when it counts.
struct OwnSignInStart {
  std::string account_id;  // the provider's account id
  int64_t since = 0;
};

// The own transcript list, fetched at most every 20 seconds.
struct OwnTranscriptList {
  int64_t cached_at = 0;
  std::optional<std::vector<std::string>> paths;
};

struct LimitEvidence {
  Guarded<LimitMap> limited;
  Guarded<BindingMap> sessions;
  Guarded<std::optional<OwnSignInStart>> own_sign_in;
  Guarded<TranscriptScan> scan;
  Guarded<OwnTranscriptList> transcripts;
  // Transcript limits withdrawn because the agent answered since: account id and event id to
  // the observation time. The scan reports a hit again while it stays in its window; a withdrawn
  // one is not recorded again. Memory only.
  Guarded<std::map<std::pair<std::string, std::string>, int64_t>> withdrawn;
  // The evidence file's path; none until the service start records it.
  Guarded<std::optional<std::filesystem::path>> path;
};

// --- The file -----------------------------------------------------------------------------------

// The file's maps by the strict reading rules; none when any rule is broken or the version is not 1.
std::optional<EvidenceMaps> parse_limit_evidence(std::string_view bytes);
// The compact form of the two maps: "version" 1, "limited", "sessions".
std::string write_limit_evidence(const LimitMap& limited, const BindingMap& sessions);
// Keeps the plausible records of a parsed file at `now`: limits ending at most 300 s ago and at
// most 7 days ahead, observed at most 60 s ahead, with sane texts, the 256 ending last; bindings
// seen within the last day and at most 60 s ahead.
EvidenceMaps plausible_evidence(EvidenceMaps parsed, int64_t now);
// Reads "limit-evidence.json" of `data_dir` privately (524288 bytes at most); every problem gives
// empty maps.
EvidenceMaps load_limit_evidence(const std::filesystem::path& data_dir, int64_t now);
// The service start's load: installs the loaded maps and records the file's path whatever the
// outcome, so the first save replaces a file that failed to load.
void install_limit_evidence(LimitEvidence& evidence, const std::filesystem::path& data_dir, int64_t now);
// Writes both maps to the recorded path unless no path is recorded or a member is poisoned. The
// maps are copied under their locks and written with none held. A failed write is ignored; the
// next save writes it all.
void save_limit_evidence(LimitEvidence& evidence);

// The limits in force at `now` (until > now) as JSON objects ordered by account id, without the
// session and with "scope" "unknown"; empty when `limited` is poisoned.
std::vector<json::Value> snapshot_limit_evidence(const LimitEvidence& evidence, int64_t now);

// --- Recording ----------------------------------------------------------------------------------

// Records `limit` unless the account's recorded limit ends at the same time or later; with 256
// limits and none for this account, the one ending first makes room. True when the map changed.
bool record_limit(LimitEvidence& evidence, const std::string& account_id, Limit limit);
// Removes and gives the account's limit. The caller holds `limited`.
std::optional<Limit> remove_limit(LimitMap& limited, const std::string& account_id);

// Whether the account's usage reading is at most 600 s old and shows room: in the window named
// `window` (a window missing from the reading counts as room), or without a name in every window
// (feature windows aside), or in the reading's overall percentage when it has no window.
bool fresh_usage_has_room(const std::vector<Account>& accounts, const std::string& account_id,
                          const std::optional<std::string>& window, int64_t now);
// How long evidence from an account's failing requests holds it: 900 s while its usage shows no
// room or when it comes within 15 minutes after a short managed limit of unknown kind ended; else
// 120 s.
int64_t managed_limit_hold_seconds(const LimitEvidence& evidence, const std::vector<Account>& accounts,
                                   const std::string& account_id, int64_t observed_at, int64_t now);
// A rotation switch or a completed activation of one of `account_ids`.
bool is_switch_or_activation_event(const std::vector<std::string>& account_ids, const Event& event);
// The "claude_code" limits of accounts not among `excluded`, as (account id, until).
std::vector<std::pair<std::string, int64_t>> claude_code_limits(const LimitMap& limited,
                                                                const std::vector<std::string>& excluded);

}  // namespace lanternwick
