#include "core/logins/sign_ins.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/identifiers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/store_accounts.h"
#include "core/files/private_storage.h"
#include "core/logins/headless_programs.h"
#include "core/sessions/launch_environment.h"
#include "core/sessions/launch_folder.h"
#include "core/sessions/launch_script.h"
#include "core/programs/processes.h"
#include "core/programs/program_lookup.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/secret_service.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

bool exists_here(const fs::path& path) { return platform::link_status(path.string()).ok(); }

std::string config_variable(Provider provider) { return provider == Provider::claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME"; }

std::vector<std::string> program_arguments(Provider provider, const std::string& program) {
  if (provider == Provider::claude) return {program, "auth", "login"};
  return {program, "login"};
}

// This process's environment without the variables no agent inherits, with `set` added.
std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (std::string& entry : platform::current_environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = is_scrubbed_launch_variable(name);
    drop = drop || std::any_of(set.begin(), set.end(), [&](const auto& pair) { return pair.first == name; });
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// Removes the folder with its content; a folder already gone counts as removed.
bool remove_folder_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  return !ec && !exists_here(folder);
}

// Deletes the Claude program's Secret Service item of the folder. A missing item, or no Secret
// Service on this computer at all (where the program cannot have made one), counts as deleted.
std::optional<std::string> delete_claude_item(const SignInContext& context, const fs::path& folder,
                                              const char* failure) {
  Result<std::string> user = current_user_name(context.env);
  if (!user.ok()) return std::string(login_message::kNoLoginUser);
  const std::string service = claude_credentials_service(folder.string());
  switch (platform::secret_delete(service, *user)) {
    case platform::SecretOutcome::done:
    case platform::SecretOutcome::absent:
    case platform::SecretOutcome::unavailable:
      return std::nullopt;
    default:
      return std::string(failure);
  }
}

// The folder's cleanup after a finished sign-in; nothing, or the message.
std::optional<std::string> clean_sign_in_folder(const SignInContext& context, const PendingSignIn& sign_in) {
  // The program's item outlives a folder removed by someone else, so it is deleted either way.
  if (sign_in.provider == Provider::claude) {
    if (auto problem = delete_claude_item(context, sign_in.folder, login_message::kCleanupAttention)) return problem;
  }
  if (!remove_folder_tree(sign_in.folder)) return std::string(login_message::kCleanupAttention);
  return std::nullopt;
}

void clean_leftovers(const SignInContext& context, const std::optional<std::string>& login_id) {
  auto leftover = context.tables->leftover.lock();
  if (leftover.poisoned()) return;
  std::erase_if(*leftover, [&](const PendingSignIn& sign_in) {
    if (login_id && sign_in.login_id != *login_id) return false;
    return !clean_sign_in_folder(context, sign_in).has_value();
  });
}

// Opens the sign-in script in a terminal window: the provider's program, run in the folder that
// is its agent home.
Status start_in_terminal(const SignInContext& context, const fs::path& folder, Provider provider,
                         const std::string& program, const std::optional<std::vector<std::string>>& login_path) {
  LaunchScript script;
  script.folder = folder;
  script.work_folder = folder;
  script.program = program;
  script.args = program_arguments(provider, program);
  script.args.erase(script.args.begin());
  script.env.set(config_variable(provider), folder.string());
  script.sign_in = true;
  script.login_path = login_path;
  const platform::EnvLookup env = [&](const char* name) { return context.env(name); };
  return open_launch_script(folder, render_launch_script(script, env), env);
}

Status start_headless(const fs::path& folder, const std::string& program, const std::string& path) {
  const fs::path browser = folder / "browser.sh";
  LW_RETURN_IF_ERROR(write_private_script(browser.string(), browser_script(folder)));
  LW_RETURN_IF_ERROR(write_private_file((folder / ".headless").string(), "claude"));
  Result<UniqueFd> log = open_private_new((folder / "login.log").string());
  if (!log.ok()) return Error{login_message::kCouldNotStart};
  HeadlessProgram headless;
  headless.folder = folder;
  headless.argv = program_arguments(Provider::claude, program);
  headless.env = program_environment({{"CLAUDE_CONFIG_DIR", folder.string()},
                                      {"BROWSER", browser.string()},
                                      {"PATH", path}});
  headless.log_fd = log->get();
  return start_headless_program(headless);
}

// The sign-in the provider's program left in its folder.
Result<ExternalSignIn> capture_folder_sign_in(const SignInContext& context, const PendingSignIn& sign_in) {
  std::optional<fs::path> home = platform::home_folder([&](const char* name) { return context.env(name); });
  if (!home) return Error{location_message::kNoHome};
  LW_ASSIGN_OR_RETURN(std::string user, current_user_name(context.env));
  LW_ASSIGN_OR_RETURN(SourceLocation location,
                      resolve_source_location(sign_in.provider, sign_in.folder.string(), context.env, home->string(), user));
  return read_tool_sign_in(sign_in.provider, location);
}

// Saves the captured sign-in: the accounts of the provider that already hold the identity get the
// new credential, else a new account joins the sign-in's group.
Result<PendingSignIn> save_sign_in(const SignInContext& context, PendingSignIn sign_in, ExternalSignIn captured) {
  AccountStore& store = *context.store;
  LW_ASSIGN_OR_RETURN(std::vector<Account> holding, current_accounts_state(store, sign_in.provider, captured.identity));
  std::erase_if(holding, [](const Account& a) { return a.kind != AccountKind::oauth; });
  const std::string label(trim_unicode_white_space(sign_in.label));
  const auto add_new = [&]() -> Result<Account> {
    SaveAccountRequest request;
    request.label = label.empty() ? captured.label : label;
    request.provider = sign_in.provider;
    request.kind = AccountKind::oauth;
    request.pool = sign_in.pool;
    request.credential = captured.credential;
    request.identity = captured.identity;
    // A sign-in the group already holds is that account signed in again.
    request.reuse = true;
    return save_account(store, request);
  };
  if (holding.empty()) {
    LW_ASSIGN_OR_RETURN(Account added, add_new());
    sign_in.outcome = std::move(added);
    return sign_in;
  }
  const auto target = std::find_if(holding.begin(), holding.end(), [&](const Account& a) { return a.pool == sign_in.pool; });
  std::vector<SignInTarget> targets;
  for (const Account& a : holding) {
    SignInTarget t{a.id, std::nullopt};
    if (target != holding.end() && a.id == target->id && !label.empty()) t.label = label;
    targets.push_back(std::move(t));
  }
  LW_ASSIGN_OR_RETURN(std::vector<Account> updated,
                      save_headless_sign_in(store, sign_in.provider, targets, captured.credential, captured.identity));
  if (target == holding.end() && !label.empty()) {
    LW_ASSIGN_OR_RETURN(Account added, add_new());
    sign_in.outcome = std::move(added);
  } else {
    const std::string wanted = target != holding.end() ? target->id : holding.front().id;
    const auto found = std::find_if(updated.begin(), updated.end(), [&](const Account& a) { return a.id == wanted; });
    if (found == updated.end()) return Error{"Account not found"};
    sign_in.outcome = *found;
  }
  sign_in.signed_in_again = true;
  return sign_in;
}

void remember_finished(const SignInContext& context, FinishedSignIn entry) {
  auto finished = context.tables->finished.lock();
  if (finished.poisoned()) return;
  std::erase_if(*finished, [&](const FinishedSignIn& f) { return f.login_id == entry.login_id; });
  finished->push_back(std::move(entry));
  while (finished->size() > kFinishedSignInsKept) finished->pop_front();
}

bool wait_until_launch_ends(const fs::path& folder, const Clock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    if (!live_launch_of_folder(folder, clock)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Signals the process and the processes it started. The process is named by its handle, so a
// process that took over its id after the check is never reached.
void signal_process_tree(const UniqueFd& handle, int32_t pid, platform::ProcessSignal signal) {
  if (platform::leads_own_group(pid)) {
    // While the leader lives no other group can take its id; the group's signal reaches it too.
    if (platform::process_handle_alive(handle)) (void)platform::signal_group(pid, signal);
    return;
  }
  const std::vector<int32_t> children = platform::child_process_ids(pid);
  std::vector<UniqueFd> child_handles;
  for (int32_t child : children) {
    if (auto opened = platform::open_process_handle(child)) child_handles.push_back(std::move(*opened));
  }
  (void)platform::signal_process_handle(handle, signal);
  for (const UniqueFd& child : child_handles) (void)platform::signal_process_handle(child, signal);
}

}  // namespace

Result<BegunSignIn> begin_login(const SignInContext& context, Provider provider, const std::string& label,
                                const std::string& pool, bool headless) {
  clean_leftovers(context, std::nullopt);
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return Error{login_message::kStateUnavailable};
  if (pending->size() >= kMostPendingSignIns) return Error{login_message::kTooMany};
  if (auto problem = check_login_label_and_pool(label, pool)) return Error{*problem};
  if (provider == Provider::codex && headless) return Error{login_message::kCodexHeadless};
  const char* name = provider == Provider::claude ? "claude" : "codex";
  std::optional<fs::path> program = find_program(name, [&](const char* variable) { return context.env(variable); });
  if (!program) return Error{login_message::kNoProgram};

  // A folder or file that cannot be made private answers the private storage's own message.
  const fs::path logins = context.data_dir / kLoginsFolder;
  LW_RETURN_IF_ERROR(ensure_private_dir(logins.string()));
  LW_ASSIGN_OR_RETURN(const std::string id, new_uuid_v4(context.random ? *context.random : system_random()));
  const fs::path folder = logins / id;
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  // A sign-in that could not start gives up its reservation; the files it wrote stay.
  const auto abandon = [&](const Error& error) -> Result<BegunSignIn> {
    (void)stop_headless_program(folder);
    return error;
  };
  Result<LaunchReservation> reservation = reserve_launch(folder, context.store->clock());
  if (!reservation.ok()) return abandon(reservation.error());
  if (provider == Provider::codex) {
    if (Status written = write_private_file((folder / "config.toml").string(), "cli_auth_credentials_store = \"file\"\n");
        !written.ok()) {
      return abandon(written.error());
    }
  }
  const LoginRecord record{provider, label, pool, context.store->clock().unix_now_secs()};
  if (Status written = write_private_file((folder / ".login.json").string(), login_record_text(record)); !written.ok()) {
    return abandon(written.error());
  }
  const std::optional<std::vector<std::string>> captured =
      context.login_path ? context.login_path() : std::optional<std::vector<std::string>>();
  const platform::EnvLookup env = [&](const char* v) { return context.env(v); };
  Status started = headless ? start_headless(folder, program->string(), launch_path_entries(program->string(), captured, env))
                            : start_in_terminal(context, folder, provider, program->string(), captured);
  if (!started.ok()) return abandon(started.error());
  // A headless program already runs, so its reservation is released; a terminal's script gives
  // up the marker once it runs.
  if (!headless) reservation->hand_over(false);

  (*pending)[id] = PendingSignIn{id, label, pool, folder, provider, false, std::nullopt};
  return BegunSignIn{id, headless, headless ? login_message::kHeadlessStarted : login_message::kTerminalStarted};
}

Result<SignInStatus> login_status(const SignInContext& context, const std::string& login_id) {
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return Error{login_message::kStateUnavailable};
  auto found = pending->find(login_id);
  if (found == pending->end()) {
    auto finished = context.tables->finished.lock();
    if (finished.poisoned()) return Error{login_message::kStateUnavailable};
    const bool known = std::any_of(finished->begin(), finished->end(),
                                   [&](const FinishedSignIn& f) { return f.login_id == login_id; });
    if (!known) return Error{login_message::kNotFound};
    return SignInStatus{SignInState::complete, std::nullopt};
  }
  const fs::path& folder = found->second.folder;
  SignInStatus status{sign_in_folder_state(folder, headless_process_running(folder), context.store->clock()), std::nullopt};
  if (status.state == SignInState::pending) {
    Result<std::string> log = read_private_file((folder / "login.log").string(), kSignInFileLimit);
    if (log.ok()) status.manual_url = find_sign_in_address(utf8_lossy(*log), context.site);
  }
  return status;
}

Status submit_login_code(const SignInContext& context, const std::string& login_id, const std::string& code) {
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return Error{login_message::kStateUnavailable};
  auto found = pending->find(login_id);
  if (found == pending->end()) return Error{login_message::kNotFound};
  const fs::path& folder = found->second.folder;
  if (!exists_here(folder / ".headless")) return Error{login_message::kNotWaiting};
  LW_ASSIGN_OR_RETURN(std::string checked, check_sign_in_code(code));
  if (!write_headless_code(folder, checked)) return Error{login_message::kNotWaiting};
  return {};
}

namespace {

// A sign-in finished before: its leftover folder is cleaned once more, then its answer is given
// again. The pending table is not held, so a slow cleanup keeps no other sign-in waiting.
Result<FinishedOutcome> answer_finished_again(const SignInContext& context, const std::string& login_id) {
  std::optional<FinishedSignIn> entry;
  {
    auto finished = context.tables->finished.lock();
    if (finished.poisoned()) return Error{login_message::kStateUnavailable};
    for (const FinishedSignIn& f : *finished) {
      if (f.login_id == login_id) entry = f;
    }
  }
  if (!entry) return Error{login_message::kNotFound};
  clean_leftovers(context, login_id);
  const bool left = context.tables->leftover.with([&](const std::vector<PendingSignIn>& leftover) {
    return std::any_of(leftover.begin(), leftover.end(), [&](const PendingSignIn& p) { return p.login_id == login_id; });
  });
  return FinishedOutcome{entry->account, !left, entry->signed_in_again};
}

// Saves a pending sign-in and removes its folder; the caller holds the pending table throughout,
// until the sign-in is among the finished ones, so that a status asked meanwhile never misses it.
Result<FinishedOutcome> finish_pending(const SignInContext& context, std::map<std::string, PendingSignIn>& pending,
                                       std::map<std::string, PendingSignIn>::iterator found) {
  const std::string login_id = found->first;
  PendingSignIn& sign_in = found->second;
  if (!sign_in.outcome) {
    LW_ASSIGN_OR_RETURN(std::string completed, check_sign_in_file(sign_in.folder / ".completed"));
    if (completed != "complete") return Error{login_message::kNotComplete};
    LW_ASSIGN_OR_RETURN(ExternalSignIn captured, capture_folder_sign_in(context, sign_in));
    {
      auto handed = context.tables->handed_over.lock();
      if (handed.poisoned()) return Error{login_message::kStateUnavailable};
      if (auto expected = handed->find(login_id);
          expected != handed->end() && identity_differs(captured.identity, expected->second)) {
        return Error{login_message::kNotHandedOver};
      }
    }
    LW_ASSIGN_OR_RETURN(PendingSignIn saved, save_sign_in(context, sign_in, std::move(captured)));
    sign_in = std::move(saved);
  }

  (void)platform::remove_file((sign_in.folder / ".login.json").string());
  const bool cleaned = !clean_sign_in_folder(context, sign_in).has_value();
  FinishedOutcome outcome{*sign_in.outcome, cleaned, sign_in.signed_in_again};
  if (!cleaned) {
    context.tables->leftover.with([&](std::vector<PendingSignIn>& leftover) { leftover.push_back(sign_in); });
  }
  pending.erase(found);
  context.tables->handed_over.with([&](std::map<std::string, ExternalIdentity>& handed) { handed.erase(login_id); });
  remember_finished(context, FinishedSignIn{login_id, outcome.account, outcome.signed_in_again});
  return outcome;
}

}  // namespace

Result<FinishedOutcome> finish_login(const SignInContext& context, const std::string& login_id) {
  {
    auto pending = context.tables->pending.lock();
    if (pending.poisoned()) return Error{login_message::kStateUnavailable};
    if (auto found = pending->find(login_id); found != pending->end()) return finish_pending(context, *pending, found);
  }
  return answer_finished_again(context, login_id);
}

Status cancel_login(const SignInContext& context, const std::string& login_id) {
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return Error{login_message::kStateUnavailable};
  auto found = pending->find(login_id);
  if (found == pending->end()) return Error{login_message::kNotFound};
  const PendingSignIn& sign_in = found->second;
  (void)stop_headless_program(sign_in.folder);
  if (auto problem = end_terminal_sign_in(sign_in.folder, context.store->clock())) return Error{*problem};
  if (sign_in.provider == Provider::claude) {
    if (auto problem = delete_claude_item(context, sign_in.folder, login_message::kKeychainCleanup)) {
      return Error{*problem};
    }
  }
  if (!remove_folder_tree(sign_in.folder)) return Error{login_message::kCleanupFailed};
  pending->erase(found);
  context.tables->handed_over.with([&](std::map<std::string, ExternalIdentity>& handed) { handed.erase(login_id); });
  return {};
}

std::vector<PendingListing> pending_logins(const SignInContext& context) {
  std::vector<PendingListing> listing;
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return listing;
  std::vector<std::pair<int64_t, PendingListing>> rows;
  for (const auto& [id, sign_in] : *pending) {
    std::optional<LoginRecord> record = read_login_record(sign_in.folder);
    rows.push_back({record ? record->started_at : 0,
                    PendingListing{id, sign_in.provider, sign_in.label, sign_in.pool,
                                   sign_in_folder_state(sign_in.folder, headless_process_running(sign_in.folder), context.store->clock())}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& row : rows) listing.push_back(std::move(row.second));
  return listing;
}

size_t adopt_sign_ins(const SignInContext& context) {
  // Held for the whole adoption: a sign-in started meanwhile counts against the four.
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return 0;
  const fs::path logins = context.data_dir / kLoginsFolder;
  std::error_code ec;
  std::vector<std::pair<LoginRecord, PendingSignIn>> found;
  for (fs::directory_iterator it(logins, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_canonical_uuid(name) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::optional<LoginRecord> record = read_login_record(it->path());
    if (!record) continue;
    const bool live = login_completed_marker(it->path()) || exists_here(it->path() / ".launch-pending") ||
                      live_launch_of_folder(it->path(), context.store->clock());
    if (!live) continue;
    found.push_back({*record, PendingSignIn{name, record->label, record->pool, it->path(), record->provider, false,
                                            std::nullopt}});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first.started_at > b.first.started_at; });
  size_t adopted = 0;
  for (auto& entry : found) {
    if (pending->size() >= kMostPendingSignIns) break;
    if (entry.first.expected) {
      context.tables->handed_over.with([&](std::map<std::string, ExternalIdentity>& handed) {
        handed[entry.second.login_id] = *entry.first.expected;
      });
    }
    (*pending)[entry.second.login_id] = std::move(entry.second);
    ++adopted;
  }
  return adopted;
}

bool remember_handover_expectation(const SignInContext& context, const std::string& login_id,
                                   const ExternalIdentity& identity) {
  auto pending = context.tables->pending.lock();
  if (pending.poisoned()) return false;
  auto found = pending->find(login_id);
  if (found == pending->end()) return false;
  // The record first: an expectation only in memory would not survive a restart.
  std::optional<LoginRecord> record = read_login_record(found->second.folder);
  bool kept = false;
  if (record) {
    record->expected = identity;
    kept = write_private_file((found->second.folder / ".login.json").string(), login_record_text(*record)).ok();
  }
  auto handed = context.tables->handed_over.lock();
  if (handed.poisoned()) return kept;
  (*handed)[login_id] = identity;
  return true;
}

bool identity_differs(const ExternalIdentity& captured, const ExternalIdentity& expected) {
  if (captured.account_id && expected.account_id) {
    if (*captured.account_id != *expected.account_id) return true;
    return captured.organization_id && expected.organization_id &&
           *captured.organization_id != *expected.organization_id;
  }
  if (captured.email && expected.email) {
    return !eq_ignore_ascii_case(trim_unicode_white_space(*captured.email), trim_unicode_white_space(*expected.email));
  }
  // Nothing the two could be told apart by: a record without an identity takes any sign-in.
  return false;
}

std::optional<std::string> end_terminal_sign_in(const fs::path& folder, const Clock& clock) {
  if (!live_launch_of_folder(folder, clock)) return std::nullopt;
  if (!exists_here(folder / ".session-pid")) {
    if (exists_here(folder / ".launch-pending")) return std::string(login_message::kStillOpening);
    return std::string(login_message::kCouldNotEnd);
  }
  Result<std::optional<int32_t>> pid = read_session_pid(folder, clock);
  if (!pid.ok() || !pid.value()) return std::string(login_message::kCouldNotEnd);
  const std::string script = (folder / "launch.command").string();
  const platform::ProcessSignal rounds[] = {platform::ProcessSignal::hangup, platform::ProcessSignal::terminate};
  for (size_t round = 0; round < 2; ++round) {
    // The handle first, then the check, then the signal through the handle.
    std::optional<UniqueFd> handle = platform::open_process_handle(*pid.value());
    std::optional<std::string> command = handle ? platform::process_command_line(*pid.value()) : std::nullopt;
    const bool ours = command && command->find(script) != std::string::npos;
    if (ours) {
      signal_process_tree(*handle, *pid.value(), rounds[round]);
      if (wait_until_launch_ends(folder, clock)) return std::nullopt;
      if (round == 1) return std::string(login_message::kCouldNotEnd);
    } else {
      if (round == 0) return std::string(login_message::kCouldNotEnd);
      if (wait_until_launch_ends(folder, clock)) return std::nullopt;
      return std::string(login_message::kCouldNotEnd);
    }
  }
  return std::string(login_message::kCouldNotEnd);
}

}  // namespace lanternwick
