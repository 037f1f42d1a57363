#include "runtime/handlers/sign_in_handlers.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/store_accounts.h"
#include "core/external/claude_activation.h"
#include "core/files/account_homes.h"
#include "core/sessions/launch_folder.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/state/renewed_sign_ins.h"
#include "runtime/state/usage_mode.h"

namespace lanternwick {
namespace {

constexpr char kGivenToAgent[] =
    "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.";
constexpr char kDelegatedHere[] =
    "This seat was delegated to this computer by another machine. It serves its group's sessions only and never "
    "becomes the ordinary Claude Code or Codex sign-in.";
constexpr char kProjectAccount[] =
    "This account belongs to a project. The ordinary Claude Code serves every folder, so a project's accounts are "
    "used only by sessions launched from the project's folders.";
constexpr char kCaptureIntoProject[] =
    "This account is signed in to the ordinary Claude Code or Codex, which every folder uses. Switch the CLI to "
    "another account first, then add this one to the project.";
constexpr char kUnsavedCurrent[] =
    "Claude Code is signed in to an account Lanternwick has not saved; switching would sign it out. Add it first (In "
    "use now \u2192 Add to Lanternwick, or lanternwick accounts capture --provider claude).";

constexpr char kLabelOrPoolInvalid[] = "Label or pool is invalid";

constexpr char kRenewing[] = "Lanternwick is renewing this account's sign-in. Retry in a moment.";
constexpr char kSwapUpdating[] = "Claude Swap is updating this account. Retry in a moment.";
constexpr char kRenewalNotStored[] =
    "Lanternwick has not stored this account's renewed sign-in yet. Retry in a minute.";

bool is_absence(const std::string& message) { return message.size() >= 11 && message.compare(0, 11, "No current ") == 0; }

bool is_project_pool(const Snapshot& s, const std::string& pool) {
  return std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.pool == pool; });
}

const Account* find_by_id(const Snapshot& s, const std::string& id) {
  for (const Account& a : s.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Same provider account and organization (both absent counts as equal); the email is not compared.
bool same_account_identity(const ExternalIdentity& a, const ExternalIdentity& b) {
  return a.account_id && b.account_id && *a.account_id == *b.account_id && a.organization_id == b.organization_id;
}

json::Value provider_entry(AccountStore& store, const ExternalSignInServices& services, Provider provider) {
  const auto unread = [](const std::string& message) {
    return sorted_object({{"status", json::Value::string(is_absence(message) ? "missing" : "unavailable")},
                          {"identity", json::Value()},
                          {"account_id", json::Value()},
                          {"account_ids", json::Value::array()}});
  };
  SignInReading reading = services.read_current_sign_in(provider);
  if (!reading.ok()) return unread(reading.error().message);
  Result<std::vector<Account>> saved = current_accounts_state(store, provider, reading->identity);
  if (!saved.ok()) return unread(saved.error().message);
  json::Value::Items ids;
  for (const Account& a : *saved) ids.push_back(json::Value::string(a.id));
  json::Value first = ids.empty() ? json::Value() : ids.front();
  return sorted_object({{"status", json::Value::string("available")},
                        {"identity", external_identity_value(reading->identity)},
                        {"account_id", std::move(first)},
                        {"account_ids", json::Value::array(std::move(ids))}});
}

int64_t now_secs(const AccountStore& store) { return store.clock().unix_now_secs(); }

// The identity the renewal's known-identity table holds for a refresh token; none without a
// renewal or while the table's lock is poisoned.
KnownIdentity known_identity_for_token(RenewalContext* renewal) {
  return [renewal](const std::string& refresh_token) -> std::optional<ExternalIdentity> {
    if (renewal == nullptr) return std::nullopt;
    auto cache = renewal->identity_cache.lock();
    if (cache.poisoned()) return std::nullopt;
    auto it = cache->find(token_fingerprint(refresh_token));
    if (it == cache->end()) return std::nullopt;
    return it->second;
  };
}

// Claude Code's sign-in against the account its settings name: nothing, or the problem.
std::optional<std::string> check_claude_code_sign_in(AccountStore& store, const KnownIdentity& known,
                                                     const ExternalSignIn& sign_in) {
  switch (confirm_sign_in_identity(store, known, sign_in.identity, sign_in).outcome) {
    case SignInConfirmation::confirmed:
      return std::nullopt;
    case SignInConfirmation::undecided:
      return std::string(activation_message::kUnconfirmed);
    default:
      return std::string(activation_message::kSignInMismatch);
  }
}

Status switch_native_sign_in(AccountStore& store, const Account& account, const ExternalIdentity& target_identity,
                             const std::optional<std::string>& expected_current, const ExternalSignInServices& services,
                             RenewalContext* renewal) {
  if (!account.enabled) return Error{"Account is disabled"};
  services.clear_native_sign_in_cache();
  if (renewal) {
    // A renewal that spent the stored refresh token is stored first, so the sign-in put in place
    // is the renewed one and not one whose refresh token is already spent.
    switch (check_renewed_sign_in(store, *renewal, account.id)) {
      case RenewedSignIn::ended:
        return Error{kSignInEnded};
      case RenewedSignIn::not_stored:
        return Error{kRenewalNotStored};
      default:
        break;
    }
  }
  LW_ASSIGN_OR_RETURN(Credential credential, read_account_credential(store, account.id));
  if (!credential.refresh_token && credential.expires_at && *credential.expires_at <= now_secs(store)) {
    return Error{"Credential expired; reauthenticate this account"};
  }
  std::optional<ExternalSignIn> current;
  if (SignInReading reading = services.read_current_sign_in(Provider::claude); reading.ok()) {
    current = std::move(*reading);
  } else if (!is_absence(reading.error().message)) {
    return reading.error();
  }
  std::optional<Account> saved_current;
  if (current) {
    LW_ASSIGN_OR_RETURN(saved_current, find_account_by_identity(store, Provider::claude, account.pool, current->identity));
  }
  if (expected_current && (!saved_current || saved_current->id != *expected_current)) {
    return Error{"Current CLI account changed. Refresh before switching."};
  }

  // Claude Code's present sign-in is handed over to the accounts that share it before it goes.
  SaveOutgoing save_outgoing = [](const std::string&, const std::string&) -> Status {
    return Error{activation_message::kChangedDuring};
  };
  if (current) {
    // Claude Code was seen on its present sign-in, which the renewal then leaves to it for a
    // while, as when the monitor sees it there.
    if (renewal) renewal->note_current_sign_in(current->identity, std::max<int64_t>(now_secs(store), 0));
    const KnownIdentity known = known_identity_for_token(renewal);
    const ConfirmedIdentity confirmed = confirm_sign_in_identity(store, known, current->identity, *current);
    if (same_account_identity(current->identity, target_identity) &&
        confirmed.outcome != SignInConfirmation::another_identity) {
      return {};
    }
    // A sign-in that the settings' identity may own must be saved under it; one refuted by its
    // holder is left to the identity check, which names the problem.
    if (confirmed.outcome == SignInConfirmation::confirmed || confirmed.outcome == SignInConfirmation::undecided) {
      LW_ASSIGN_OR_RETURN(std::vector<Account> named, current_accounts_state(store, Provider::claude, current->identity));
      if (named.empty()) return Error{kUnsavedCurrent};
    }
    LW_ASSIGN_OR_RETURN(ExternalIdentity checked, check_claude_identity(store, known, current->identity, *current));
    LW_ASSIGN_OR_RETURN(std::vector<Account> sharing, current_accounts_state(store, Provider::claude, checked));
    if (sharing.empty()) return Error{kUnsavedCurrent};
    if (same_account_identity(checked, target_identity) && current->credential.refresh_token &&
        current->credential.expires_at.value_or(0) >= credential.expires_at.value_or(0)) {
      credential = current->credential;
    }
    std::vector<std::string> ids;
    for (const Account& a : sharing) ids.push_back(a.id);
    save_outgoing = make_save_outgoing(store, known, current->identity,
                                       sharing.front().external_identity.value_or(checked), std::move(ids));
  }
  const std::optional<ExternalIdentity> expected = current ? std::optional(current->identity) : std::nullopt;
  LW_RETURN_IF_ERROR(services.activate_claude_profile(credential, target_identity, expected, save_outgoing));
  if (auto snapshot = snapshot_copy(store); snapshot.ok()) {
    const bool cli_policy = std::any_of(snapshot->policies.begin(), snapshot->policies.end(), [&](const auto& p) {
      return p.provider == Provider::claude && p.pool == account.pool && p.target == "claude_cli";
    });
    if (cli_policy) (void)record_claude_cli_switch(store, account.pool, now_secs(store));
  }
  return {};
}

// The one group that works for the account's organization (none: its e-mail domain's), when the
// account is not in it yet and the group holds no account of the same sign-in.
const Project* group_offer_of(const Snapshot& s, const Account& account) {
  std::optional<std::string> organization = account_organizations(s, account).primary;
  if (!organization) {
    if (const Organization* by_domain = organization_by_domain(s, account)) organization = by_domain->id;
  }
  if (!organization) return nullptr;
  const std::vector<const Project*> groups = groups_of_organization(s.projects, *organization);
  if (groups.size() != 1 || account_serves_group(s, account, groups.front()->pool)) return nullptr;
  for (const Account& other : s.accounts) {
    if (other.id != account.id && other.provider == account.provider && other.pool == groups.front()->pool &&
        other.external_identity && account.external_identity &&
        same_account_identity(*other.external_identity, *account.external_identity)) {
      return nullptr;
    }
  }
  return groups.front();
}

Status write_setting(const std::filesystem::path& data_dir, const char* name, std::string_view bytes,
                     const char* failure) {
  if (!write_private_file((data_dir / name).string(), bytes).ok()) return Error{failure};
  return {};
}

std::string_view usage_mode_name(UsageMode mode) {
  switch (mode) {
    case UsageMode::timer:
      return "timer";
    case UsageMode::on_demand:
      return "on_demand";
    default:
      return "smart";
  }
}


}  // namespace

json::Value current_accounts_reply(AccountStore& store, const ExternalSignInServices& services) {
  return sorted_object({{"claude", provider_entry(store, services, Provider::claude)},
                        {"codex", provider_entry(store, services, Provider::codex)}});
}

Result<json::Value> cached_current_accounts(RuntimeState& runtime, const ExternalSignInServices& services) {
  const Error unavailable{"Current account unavailable."};
  AccountStore& store = *runtime.store();
  const int64_t now = now_secs(store);
  uint64_t generation = 0;
  {
    auto cache = runtime.current_accounts_cache().lock();
    if (cache.poisoned()) return unavailable;
    if (cache->answer && cache->cached_at <= now && now - cache->cached_at <= 29) return *cache->answer;
    generation = cache->generation;
  }
  json::Value answer = current_accounts_reply(store, services);
  auto cache = runtime.current_accounts_cache().lock();
  if (cache.poisoned()) return unavailable;
  if (cache->generation == generation) {
    cache->answer = answer;
    cache->cached_at = now;
  }
  return answer;
}

Status begin_capture_current(AccountStore& store, const ExternalSignInServices& services,
                             const op::CaptureCurrent& request) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  if (is_project_pool(snapshot, request.pool)) return Error{kCaptureIntoProject};
  services.clear_native_sign_in_cache();
  return {};
}

Result<json::Value> finish_capture_current(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, const op::CaptureCurrent& request) {
  SignInReading reading = services.read_current_sign_in_fresh ? services.read_current_sign_in_fresh(request.provider)
                                                              : services.read_current_sign_in(request.provider);
  if (!reading.ok()) return reading.error();
  ExternalSignIn& sign_in = *reading;
  if (sign_in.provider == Provider::claude && sign_in.kind == AccountKind::oauth) {
    const KnownIdentity known = known_identity_for_token(runtime ? runtime->renewal().get() : nullptr);
    if (std::optional<std::string> problem = check_claude_code_sign_in(store, known, sign_in)) {
      LW_ASSIGN_OR_RETURN(std::vector<Account> saved, current_accounts_state(store, Provider::claude, sign_in.identity));
      if (*problem == activation_message::kSignInMismatch || !saved.empty()) return Error{*problem};
    }
  }
  SaveAccountRequest save;
  save.label = request.label.value_or(sign_in.label);
  save.provider = sign_in.provider;
  save.kind = sign_in.kind;
  save.pool = request.pool;
  save.credential = std::move(sign_in.credential);
  save.identity = sign_in.identity;
  save.reuse = true;
  LW_ASSIGN_OR_RETURN(Account account, save_account(store, save));
  if (runtime) {
    // The own sign-ins changed: the cached reads and the kept current_accounts answer go. The
    // renewal schedule follows every credential write, so the monitor's next pass looks at the
    // saved account by itself.
    services.clear_native_sign_in_cache();
    runtime->forget_current_accounts();
  }
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(json::Value answer, account_value(account));
  if (const Project* group = group_offer_of(after, account)) {
    json::Value::Members members = std::move(answer.members());
    members.push_back({"organization_group", sorted_object({{"in_cli", json::Value::boolean(true)},
                                                            {"name", json::Value::string(group->name)},
                                                            {"pool", json::Value::string(group->pool)}})});
    answer = sorted_object(std::move(members));
  }
  return answer;
}

namespace {

// An account that claude-swap also keeps is activated only while claude-swap's backup can be read
// and holds its profile readable, so that the switch neither races claude-swap nor writes a sign-in
// that claude-swap has since renewed: the newer sign-ins of the read are stored first.
Status check_claude_swap_profile(AccountStore& store, const std::string& account_id,
                                 const ExternalSignInServices& services, RenewalContext& renewal) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const Account* account = find_by_id(snapshot, account_id);
  if (!account || !account->external_identity || !account->external_identity->account_id) return {};
  const std::string& uuid = *account->external_identity->account_id;
  {
    auto table = renewal.claude_swap_accounts.lock();
    if (table.poisoned() || !table->contains(uuid)) return {};
  }
  Result<SwapBackupReading> reading =
      services.read_claude_swap_backup ? services.read_claude_swap_backup() : Error{external_message::kSwapProfilesNotFound};
  if (!reading.ok()) return Error{kSwapUpdating};
  const bool listed = std::any_of(reading->sign_ins.begin(), reading->sign_ins.end(),
                                  [&](const ExternalSignIn& p) { return p.identity.account_id == uuid; });
  if (!listed && account->external_identity->email) {
    const std::string email = ascii_lower(*account->external_identity->email);
    for (const std::string& unreadable : reading->failed_emails) {
      if (ascii_lower(unreadable) == email) return Error{kSwapUpdating};
    }
  }
  if (renewal.store_swap_sign_ins) renewal.store_swap_sign_ins(reading->sign_ins);
  if (renewal.claude_swap_merge.load()) {
    renewal.update_claude_swap_cache(
        {SwapCacheUpdate::Form::rebuild, std::move(reading->sign_ins), std::move(reading->failed_emails)});
  } else {
    renewal.update_claude_swap_cache({SwapCacheUpdate::Form::clear, {}, {}});
  }
  return {};
}

}  // namespace

Status activate_account(AccountStore& store, const std::string& account_id,
                        const std::optional<std::string>& expected_current, const ExternalSignInServices& services,
                        RenewalContext* renewal, bool use_anyway) {
  {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    if (snapshot.delegated.count(account_id)) return Error{kDelegatedHere};
    if (!use_anyway && snapshot.assigned_to.count(account_id)) return Error{kGivenToAgent};
    if (const Account* a = find_by_id(snapshot, account_id); a && is_project_pool(snapshot, a->pool)) {
      return Error{kProjectAccount};
    }
  }
  if (renewal) {
    // A sign-in whose refresh token is being spent right now would be dead once the refresh
    // answers.
    if (sign_in_being_renewed(store, *renewal, account_id)) return Error{kRenewing};
    LW_RETURN_IF_ERROR(check_claude_swap_profile(store, account_id, services, *renewal));
    if (renewal->credential_known_dead(store, account_id)) return Error{kSignInEnded};
  }
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const Account* found = find_by_id(snapshot, account_id);
  if (!found) return Error{"Account not found"};
  if (found->provider != Provider::claude || found->kind != AccountKind::oauth) {
    return Error{"Native activation requires a Claude OAuth profile."};
  }
  if (!found->external_identity) return Error{"Capture or import this profile before native activation."};
  const Account account = *found;
  Status switched =
      switch_native_sign_in(store, account, *account.external_identity, expected_current, services, renewal);
  (void)append_store_event(store, "activation", account_id, switched.ok() ? "completed" : "failed");
  return switched;
}

Result<bool> begin_activate_native(AccountStore& store, const ExternalSignInServices& services,
                                   const op::ActivateNative& request) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const bool given = snapshot.assigned_to.count(request.id) > 0;
  if (given && !request.force) return Error{kGivenToAgent};
  services.clear_native_sign_in_cache();
  return given;
}

Result<json::Value> finish_activate_native(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, RenewalContext* renewal,
                                           const op::ActivateNative& request, bool given) {
  LW_RETURN_IF_ERROR(activate_account(store, request.id, std::nullopt, services, renewal, request.force));
  if (given) (void)append_store_event(store, "assignment", request.id, "override");
  if (runtime) {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    if (const Account* a = find_by_id(snapshot, request.id); a && a->external_identity) {
      runtime->remember_recent_value(a->external_identity->account_id, now_secs(store));
    }
    services.clear_native_sign_in_cache();
    runtime->forget_current_accounts();
  }
  return json::Value();
}

Result<json::Value> run_own_sign_in(const std::filesystem::path& data_dir, RuntimeState* runtime,
                                    std::optional<bool> on) {
  if (on) {
    LW_RETURN_IF_ERROR(write_setting(data_dir, "own-sign-in", *on ? "on\n" : "off\n",
                                     "The own sign-in setting could not be saved. Check Lanternwick's data folder, "
                                     "then retry."));
    log_event("own_sign_in", {{"on", *on}});
  }
  const bool off = own_sign_in_off(data_dir.string());
  if (runtime) {
    runtime->set_own_sign_in_off(off);
    runtime->forget_current_accounts();
  }
  return sorted_object({{"on", json::Value::boolean(!off)}, {"own_sign_in", json::Value::string(off ? "off" : "on")}});
}

Result<json::Value> run_usage_mode(const std::filesystem::path& data_dir, AccountStore& store,
                                   const std::optional<std::string>& mode) {
  if (mode) {
    const std::string_view word = trim_unicode_white_space(*mode);
    std::string_view name;
    if (word == "smart" || word == "timer" || word == "on_demand") name = word;
    else if (word == "on-demand") name = "on_demand";
    else return Error{"Choose smart, timer or on_demand."};
    Status written = write_setting(data_dir, "usage-mode", std::string(name) + "\n",
                                   "The usage check mode could not be saved. Check Lanternwick's data folder, then "
                                   "retry.");
    if (!written.ok()) {
      // The store follows the file the failed write left as it was.
      store.set_usage_mode(load_usage_mode(data_dir));
      return written.error();
    }
    log_event("usage_mode", {{"mode", name}});
  }
  const UsageMode current = load_usage_mode(data_dir);
  store.set_usage_mode(current);
  return sorted_object({{"modes", json::Value::array({json::Value::string("smart"), json::Value::string("timer"),
                                                      json::Value::string("on_demand")})},
                        {"usage_mode", json::Value::string(std::string(usage_mode_name(current)))}});
}

Result<json::Value> change_watchdog_setting(const std::filesystem::path& data_dir, std::optional<bool> on,
                                            const std::optional<WatchdogJob>& kept) {
  if (!on) return json::Value();
  LW_RETURN_IF_ERROR(write_setting(data_dir, kWatchdogSettingFile, *on ? "on\n" : "off\n",
                                   "The watchdog setting could not be saved. Check Lanternwick's data folder, then "
                                   "retry."));
  log_event("watchdog", {{"on", *on}});
  std::string change = "not_installed_here";
  if (kept) {
    change = apply_watchdog_job(*kept, *on);
  } else if (!*on && is_default_data_dir(data_dir.string())) {
    // A job that an earlier installation left for this folder goes with the setting.
    change = remove_watchdog_job_here();
  }
  log_event("watchdog_job", {{"outcome", change}});
  return json::Value::string(std::move(change));
}

json::Value watchdog_answer(const std::filesystem::path& data_dir, int64_t now, const std::optional<WatchdogJob>& kept,
                            json::Value job_change, std::optional<json::Value> run) {
  std::optional<WatchdogJob> job = kept;
  if (!job && is_default_data_dir(data_dir.string())) job = watchdog_job_here();
  std::optional<json::Value> report = read_watchdog_settings(data_dir);
  bool current = false;
  if (report) {
    int64_t at = 0;
    const json::Value* checked = report->find("checked_at");
    current = checked != nullptr && checked->get_i64(at) && at >= now - 900 && at <= now + 60;
  }
  json::Value::Members members{{"on", json::Value::boolean(!watchdog_is_off(data_dir))},
                               {"job", json::Value::string(job ? watchdog_job_word(*job) : "unknown")},
                               {"interval_seconds", json::Value::unsigned_integer(300)},
                               // As every answer has them, whatever order the file gives.
                               {"report", report ? sort_all_objects(std::move(*report)) : json::Value()},
                               {"current", json::Value::boolean(current)},
                               {"job_change", std::move(job_change)}};
  if (run) members.push_back({"run", std::move(*run)});
  return sorted_object(std::move(members));
}

Status run_update(AccountStore& store, const op::Update& request) {
  // The guard against an account whose sign-in moved to another machine is the executor's, before
  // this change.
  if (request.label || request.enabled || (!request.elsewhere && !request.location)) {
    LW_RETURN_IF_ERROR(edit_account(store, request.id, request.label, request.enabled));
  }
  if (request.elsewhere || request.location) {
    const bool mark = request.elsewhere.value_or(true);
    LW_RETURN_IF_ERROR(set_account_elsewhere(store, request.id, mark, now_secs(store), request.location));
  }
  return {};
}

namespace {
// Removes the account with `remove`, its agent home set aside until the store let it go.
Status remove_with_home(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id,
                        const std::function<Status()>& remove);

// A removal waits until no group here selects the account, whoever asks for it.
Status refuse_selected(const AccountStore& store, const std::string& account_id) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  for (const auto& [key, id] : snapshot.routes) {
    if (id == account_id) return Error{"Select another account before removing this one."};
  }
  return {};
}
}  // namespace

Status run_remove(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id) {
  {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    if (auto seat = snapshot.delegated.find(account_id); seat != snapshot.delegated.end() && !seat->second.purged_at) {
      return Error{
          "This seat was delegated to this computer by another machine. Ask that machine to call it back; it can be "
          "removed here 30 days after its lease ran out."};
    }
  }
  LW_RETURN_IF_ERROR(refuse_selected(store, account_id));
  return remove_with_home(store, data_dir, account_id, [&] { return remove_account_guarded(store, account_id); });
}

Status run_remove_delegated(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id,
                            const std::string& sender_key) {
  {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    LW_RETURN_IF_ERROR(find_delegated_seat(snapshot.delegated, account_id, sender_key));
  }
  // A seat a group here still selects stays: its call back lets the groups go first.
  LW_RETURN_IF_ERROR(refuse_selected(store, account_id));
  return remove_with_home(store, data_dir, account_id,
                          [&] { return remove_account_checked(store, account_id, sender_key); });
}

namespace {

Status remove_with_home(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account_id,
                        const std::function<Status()>& remove) {
  // The home is only set aside until the store has let the account go, so that a refusal under
  // the store's lock (a selection or a seat made meanwhile) finds it where it was.
  // A home in which a session starts or runs stays, and so does the account. A launch may
  // reserve the home between the first check and the move, so the home is checked again where it
  // was moved to, and put back when it turned busy.
  if (!is_uuid_text(account_id)) return Error{home_message::kInvalidAccount};
  const std::filesystem::path home_path = data_dir / "homes" / account_id;
  std::error_code ec;
  if (std::filesystem::symlink_status(home_path, ec).type() == std::filesystem::file_type::directory) {
    LW_RETURN_IF_ERROR(check_launch_folder_free(home_path, store.clock()));
  }
  LW_ASSIGN_OR_RETURN(std::optional<HomeAside> home, set_account_home_aside(data_dir.string(), account_id));
  if (home) {
    if (Status free = check_launch_folder_free(home->aside, store.clock()); !free.ok()) {
      if (!put_account_home_back(*home).ok()) log_event("account_home_restore_failed", {{"account", account_id}});
      return free;
    }
  }
  if (Status removed = remove(); !removed.ok()) {
    if (home && !put_account_home_back(*home).ok()) {
      log_event("account_home_restore_failed", {{"account", account_id}});
    }
    return removed;
  }
  if (home && !delete_account_home_aside(*home).ok()) {
    log_event("account_home_cleanup_failed", {{"account", account_id}});
  }
  return {};
}

}  // namespace

Status run_select(AccountStore& store, const op::Select& request) {
  const int64_t now = now_secs(store);
  if (now <= 0) return Error{"Invalid rotation time"};
  Result<bool> selected = select_pool_account(store, request.provider, request.pool, request.id, now, std::nullopt,
                                              request.force);
  if (!selected.ok()) {
    if (selected.error().message == kSubscriptionsOnlyRefusal) log_event("subscriptions_only", {{"refused", "switch"}});
    return selected.error();
  }
  if (request.force) {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    if (snapshot.assigned_to.count(request.id)) {
      LW_RETURN_IF_ERROR(append_store_event(store, "assignment", request.id, "override"));
    }
  }
  // The person's choice ends the route's failover pin (the protected account that the proxy's
  // failover moved to), so neither the protection of the proxy's sessions nor a later failover
  // holds the route to it, and counts as one more selection of the route; a poisoned table is
  // left alone.
  const std::string key = route_key(request.provider, request.pool);
  auto pins = store.side().protected_routes.lock();
  if (pins.poisoned()) return {};
  auto counts = store.side().selection_counts.lock();
  if (counts.poisoned()) return {};
  pins->erase(key);
  ++(*counts)[key];
  return {};
}

const Project* organization_group_offer(const Snapshot& snapshot, const Account& account) {
  return group_offer_of(snapshot, account);
}

namespace {

int64_t expiry_or_zero(const Credential& credential) { return credential.expires_at.value_or(0); }

// The sign-in to save for an entry: its own, unless a saved account of its identity holds one with
// another refresh token that expires no earlier (the later of such accounts wins a tie).
Credential freshest_sign_in(AccountStore& store, const ExternalSignIn& entry) {
  Credential chosen = entry.credential;
  auto saved = current_accounts_state(store, entry.provider, entry.identity);
  if (!saved.ok()) return chosen;
  for (const Account& account : *saved) {
    auto stored = read_account_credential(store, account.id);
    if (!stored.ok() || stored->refresh_token == entry.credential.refresh_token) continue;
    if (expiry_or_zero(*stored) >= expiry_or_zero(chosen)) chosen = std::move(*stored);
  }
  return chosen;
}

}  // namespace

SwapImport import_swap_accounts(AccountStore& store, const std::string& pool, std::vector<ExternalSignIn> entries,
                                const KnownIdentity& known) {
  SwapImport result;
  for (ExternalSignIn& entry : entries) {
    Credential credential = entry.credential;
    if (entry.kind == AccountKind::oauth && entry.identity.account_id) {
      const SignInConfirmation told = confirm_sign_in_identity(store, known, entry.identity, entry).outcome;
      if (told == SignInConfirmation::another_identity || told == SignInConfirmation::no_identity) {
        ++result.skipped;
        continue;
      }
      credential = freshest_sign_in(store, entry);
    }
    SaveAccountRequest save;
    save.label = entry.label;
    save.provider = entry.provider;
    save.kind = entry.kind;
    save.pool = pool;
    save.credential = std::move(credential);
    if (entry.identity.account_id || entry.identity.organization_id || entry.identity.email) save.identity = entry.identity;
    save.reuse = true;
    auto saved = save_account(store, save);
    if (saved.ok()) {
      result.imported.push_back(std::move(*saved));
    } else {
      ++result.failed;
    }
  }
  return result;
}

Result<json::Value> run_import_claude_swap(AccountStore& store, const ExternalSignInServices& services,
                                           RuntimeState* runtime, const std::string& pool) {
  if (!is_group_id(pool)) return Error{kLabelOrPoolInvalid};
  {
    LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
    if (is_project_pool(snapshot, pool)) return Error{kProjectAccount};
  }
  LW_ASSIGN_OR_RETURN(SwapBackupReading reading, services.read_claude_swap_backup());
  SwapImport import = import_swap_accounts(store, pool, std::move(reading.sign_ins),
                                           known_identity_for_token(runtime ? runtime->renewal().get() : nullptr));
  services.clear_native_sign_in_cache();
  if (runtime) runtime->forget_current_accounts();
  LW_ASSIGN_OR_RETURN(json::Value imported, account_list_value(import.imported));
  return sorted_object({
      {"imported", std::move(imported)},
      {"failed", json::Value::unsigned_integer(reading.failed + import.failed)},
      {"skipped", json::Value::unsigned_integer(import.skipped)},
      {"claude_swap_running", json::Value::boolean(services.claude_swap_status().running)},
  });
}

}  // namespace lanternwick
