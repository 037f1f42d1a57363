// The provider sign-ins the running service makes for the person: started in a private folder
// under "logins" (the provider's own program, headless or in a terminal), followed, handed the
// code the person copies, finished into the store (a new account, or the renewed sign-in of the
// accounts already holding that identity) or cancelled, and taken back from their folders at
// start. The tables of pending, finished and leftover sign-ins and of handed-over identities are
// `SignInTables`, kept by the runtime state.
// On Linux the terminal is the command in LANTERNWICK_TERMINAL (split on spaces, run without a
// shell; "x-terminal-emulator -e" when unset) followed by the folder's "launch.command"; the
// Claude program's Secret Service item named after the folder is deleted with the folder.
// Thread-safety: any thread; every operation blocks (files, processes, the store, the Secret
// Service) and runs through the blocking bridge. Locks, outermost first: the pending table, then
// the headless programs' table or one of the other tables, never two of those at once. The
// pending table is held for a whole operation, waits of `cancel_login` included, except when
// `finish_login` answers a sign-in finished before: that one cleans its leftover folder without it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "core/external/sign_in_locations.h"
#include "core/logins/sign_in_folders.h"
#include "core/records/account_records.h"
#include "core/store/account_store.h"

namespace lanternwick {

struct PendingSignIn {
  std::string login_id;
  std::string label;
  std::string pool;
  std::filesystem::path folder;
  Provider provider = Provider::claude;
  bool signed_in_again = false;
  std::optional<Account> outcome;  // the saved account, once finished
};

struct FinishedSignIn {
  std::string login_id;
  Account account;
  bool signed_in_again = false;
};

inline constexpr size_t kMostPendingSignIns = 4;
inline constexpr size_t kFinishedSignInsKept = 16;

struct SignInTables {
  Guarded<std::map<std::string, PendingSignIn>> pending;
  Guarded<std::deque<FinishedSignIn>> finished;  // oldest first
  Guarded<std::vector<PendingSignIn>> leftover;
  Guarded<std::map<std::string, ExternalIdentity>> handed_over;
};

// What the operations need beside the tables.
struct SignInContext {
  AccountStore* store = nullptr;
  std::filesystem::path data_dir;
  SignInTables* tables = nullptr;
  EnvReader env = process_env_reader();
  SignInSite site;
  RandomSource* random = nullptr;  // for the sign-in ids; the system's entropy when none
  // The login shell's folders for the started program's PATH.
  std::function<std::optional<std::vector<std::string>>()> login_path;
};

struct BegunSignIn {
  std::string login_id;
  bool headless = false;
  std::string message;
};
Result<BegunSignIn> begin_login(const SignInContext& context, Provider provider, const std::string& label,
                                const std::string& pool, bool headless);

struct SignInStatus {
  SignInState state = SignInState::pending;
  std::optional<std::string> manual_url;
};
Result<SignInStatus> login_status(const SignInContext& context, const std::string& login_id);

Status submit_login_code(const SignInContext& context, const std::string& login_id, const std::string& code);

struct FinishedOutcome {
  Account account;
  bool cleanup_done = false;
  bool signed_in_again = false;
};
Result<FinishedOutcome> finish_login(const SignInContext& context, const std::string& login_id);

Status cancel_login(const SignInContext& context, const std::string& login_id);

struct PendingListing {
  std::string login_id;
  Provider provider = Provider::claude;
  std::string label;
  std::string pool;
  SignInState state = SignInState::pending;
};
// The pending sign-ins, earliest start first; empty when the table is poisoned.
std::vector<PendingListing> pending_logins(const SignInContext& context);

// Takes back the sign-ins whose folders survived a restart: a folder named by a login id whose
// record reads, and that holds "complete", a launch reservation or a running terminal session;
// the newest first, while the pending table holds fewer than four. Answers how many it took back.
size_t adopt_sign_ins(const SignInContext& context);

// Records the identity a started sign-in must finish as: in the table and in the sign-in
// folder's record, from which `adopt_sign_ins` restores it after a restart. False when neither
// could take it (a poisoned table, a sign-in not pending, a record that cannot be rewritten).
bool remember_handover_expectation(const SignInContext& context, const std::string& login_id,
                                   const ExternalIdentity& identity);

// True only when the two identities can be told apart and differ: both name a provider account and
// the accounts (or, where both name one, the organizations) differ, or without account ids on both
// sides both name an email and the emails differ ignoring ASCII case. Nothing to compare is no
// difference.
bool identity_differs(const ExternalIdentity& captured, const ExternalIdentity& expected);

// Ends the terminal session of a sign-in folder; nothing, or the message for the person.
std::optional<std::string> end_terminal_sign_in(const std::filesystem::path& folder, const Clock& clock);

}  // namespace lanternwick
