// The small tables that make sign-in renewals safe to run from the monitor, the usage checks and
// the operations at once: renewed sign-ins waiting to be stored (under the refresh token that
// was spent), refresh tokens in flight, the back-off after failed refreshes, the last rejection
// of the OAuth client, what was seen of Claude Code's own sign-in, the identities learned for live
// refresh tokens, claude-swap's profiles, and the endpoints and switch of the renewal. Refused
// refresh tokens are kept by the service's refused-credential tables
// (`SeenCredentials::set_renewal_ended`) and mirrored in "renewal-state.json" (account id to the
// SHA-256 of the refused token, never the token).
// Every table is a leaf lock of its own: taken for one lookup or update, never two at once, never
// across a wait, a network request or a file read of another module. A poisoned table counts as
// empty and is not written.
// Thread-safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/async_sync.h"
#include "async/http/endpoints.h"
#include "core/records/account_records.h"
#include "core/external/sign_in_documents.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {

inline constexpr char kRenewalStateFile[] = "renewal-state.json";
inline constexpr uint64_t kRenewalStateLimit = 262144;
inline constexpr char kDefaultConsoleBase[] = "https://console.anthropic.com";
inline constexpr char kDefaultProfileBase[] = "https://api.anthropic.com";
inline constexpr char kClaudeCodeClientId[] = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";

// What a renewal of one account gave.
enum class RenewalResult { no_change = 0, left_to_agent = 1, renewed = 2, sign_in_ended = 3, failed = 4 };

// A sign-in renewed by one refresh, with the provider account id the answer named.
struct RefreshedSignIn {
  Credential credential;
  std::optional<std::string> provider_account_id;
};

struct Backoff {
  int64_t not_before = 0;
  int64_t seconds = 0;
};

struct LastOwnSignIn {
  std::optional<ExternalIdentity> identity;
  std::optional<std::string> fingerprint;  // SHA-256 of its refresh token
};

// The lowercase hex SHA-256 of a token's text.
std::string token_fingerprint(std::string_view token);

// A change of the table of claude-swap's profiles: empty it, or rebuild it from a read of the
// backup (its profiles and the e-mails of the entries it could not read).
struct SwapCacheUpdate {
  enum class Form { clear, rebuild };
  Form form = Form::clear;
  std::vector<ExternalSignIn> profiles;
  std::vector<std::string> unreadable_emails;
};

class RenewalContext {
 public:
  // The endpoints from `environment` (loopback stand-ins only, see async/http/endpoints).
  explicit RenewalContext(std::shared_ptr<SeenCredentials> seen,
                          const EnvLookup& environment = process_environment);

  std::shared_ptr<Poisonable<std::map<std::string, RefreshedSignIn>>> refreshed_sign_ins =
      std::make_shared<Poisonable<std::map<std::string, RefreshedSignIn>>>();
  std::shared_ptr<Poisonable<std::set<std::string>>> refreshing_tokens =
      std::make_shared<Poisonable<std::set<std::string>>>();
  // The token and profile endpoints (the console's and the API's origin, or their loopback
  // stand-ins from the environment) and the OAuth client the refresh names.
  Poisonable<std::string> token_endpoint;
  Poisonable<std::string> profile_endpoint;
  std::string client_id = kClaudeCodeClientId;
  // Off in a state made to carry out one operation outside the service: no refresh starts.
  std::atomic<bool> renewal_switch{true};
  Poisonable<std::pair<bool, int64_t>> client_rejected_at;
  Poisonable<std::map<std::string, Backoff>> renewal_backoff;
  Poisonable<std::map<std::string, int64_t>> native_seen_at;
  Poisonable<std::optional<LastOwnSignIn>> last_own_sign_in;
  Poisonable<std::optional<std::string>> native_status;
  Poisonable<std::set<std::string>> activating_identities;
  // claude-swap's profiles as the last read of its backup found them: provider account id to
  // e-mail. Activation of one of these accounts reads the backup first, so that it never races
  // claude-swap. `claude_swap_merge` is set while that read was made with claude-swap running:
  // activation then merges its own read into the table instead of emptying it.
  Poisonable<std::map<std::string, std::optional<std::string>>> claude_swap_accounts;
  std::atomic<bool> claude_swap_merge{false};
  // Stores the newer sign-ins of claude-swap's profiles into the saved accounts of their
  // identity, as the monitor's source sync does; the service sets it, elsewhere it is empty.
  std::function<void(const std::vector<ExternalSignIn>&)> store_swap_sign_ins;
  Poisonable<std::map<std::string, ExternalIdentity>> identity_cache;
  Poisonable<std::optional<std::pair<std::string, int64_t>>> identity_attempt;
  // Accounts whose Claude profile is known, and the last attempt to learn a profile: identity
  // learning keys it by the account id, profile learning by "native:" and the id, in one map.
  Poisonable<std::set<std::string>> profile_learned;
  std::shared_ptr<ProfileAttempts> profile_attempts = std::make_shared<ProfileAttempts>();
  // The credential fingerprints of the saved Claude sign-ins, for the store state they were
  // built from: fingerprint to account id, none for one shared by two identities.
  struct FingerprintTable {
    std::string accounts_fingerprint;
    std::map<std::string, std::optional<std::string>> map;
  };
  Poisonable<FingerprintTable> fingerprint_table;

  const std::shared_ptr<SeenCredentials>& seen() const { return seen_; }

  // True when the account's stored credential is one recorded as dead (its refresh token was
  // refused, or the credential was declared ended).
  bool credential_known_dead(AccountStore& store, const std::string& account_id);
  // Records the refused refresh token for the account and mirrors the table in the renewal
  // state file once one was loaded (a failed write is silent).
  void record_refused_refresh(const std::string& account_id, const std::string& refresh_token);
  // Records the refused refresh token as `record_refused_refresh` does; when the account's stored
  // sign-in is that refused one (nobody signed in again meanwhile), its seat has ended: it joins
  // the store's ended seats at once and "seat_ended" is logged with by "renewal". True when it
  // ended.
  bool record_refused_sign_in(AccountStore& store, const std::string& account_id, const std::string& refresh_token);
  // Merges "renewal-state.json" into the refused tokens and makes it the file that is written;
  // a missing or invalid file merges nothing.
  void load_renewal_state(const std::filesystem::path& path);
  // True while the last client rejection is younger than 3600 seconds.
  bool renewal_blocked_recently(int64_t now);
  void mark_client_rejected(bool rejected, int64_t now);
  // How many renewals are in flight (refresh tokens being refreshed).
  size_t refreshes_in_flight();
  // Applies `update` to `claude_swap_accounts`: a rebuild enters every profile with a provider
  // account id and keeps an old entry whose e-mail is among the unreadable ones (in any ASCII
  // case) where the read gave none of its own. A poisoned table is left alone.
  void update_claude_swap_cache(SwapCacheUpdate update);
  // The number of entries of `claude_swap_accounts`; 0 when it is poisoned.
  size_t claude_swap_count();
  // Notes that Claude Code was seen signed in to the identity's provider account at `now`, so
  // that the renewal leaves that account's sign-in to Claude Code for a while. An identity
  // without an account id notes nothing; a poisoned table is left alone.
  void note_current_sign_in(const ExternalIdentity& identity, int64_t now);

 private:
  std::shared_ptr<SeenCredentials> seen_;
  Mutex file_mutex_;
  std::optional<std::filesystem::path> state_path_ GUARDED_BY(file_mutex_);
  Poisonable<std::map<std::string, std::string>> refused_;  // the file's mirror
};

// The renewal state of a process that runs operations without the service: no renewal starts
// from it, and it knows the sign-ins that the service's renewals found ended, from the data
// folder's "renewal-state.json".
std::unique_ptr<RenewalContext> standalone_renewal_state(const std::filesystem::path& data_dir);

}  // namespace lanternwick
