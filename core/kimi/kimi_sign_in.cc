#include "core/kimi/kimi_sign_in.h"

#include <system_error>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/saturating.h"
#include "core/accounts/kimi_accounts.h"
#include "core/files/private_storage.h"
#include "core/kimi/kimi_usage.h"
#include "core/log/event_log.h"
#include "core/logins/sign_in_folders.h"
#include "core/logins/sign_ins.h"
#include "core/programs/program_lookup.h"
#include "core/rules/record_validators.h"
#include "core/sessions/launch_folder.h"
#include "core/sessions/launch_script.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMostUnfinished = 4;
constexpr int64_t kLeftoverAgeNs = int64_t{60} * 1'000'000'000;

bool regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether the path names something, through any links: a link to nothing names nothing.
bool reachable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string region_message() {
  return "Region is mainland-cn (" + std::string(kKimiMainlandSite) + ") or global (" + std::string(kKimiGlobalSite) +
         ").";
}

bool clean_label(std::string_view label) { return label.size() <= 80 && is_clean_text(label); }

Status open_login_script(const KimiSignInContext& context, const fs::path& folder, const fs::path& home,
                         const std::string& program, const std::string& region) {
  LaunchScript script;
  script.folder = folder;
  script.work_folder = folder;
  script.program = program;
  script.args = {"login", "--region", region};
  script.env.set("KIMI_CODE_HOME", home.string());
  script.sign_in = true;
  script.login_path = context.login_path ? context.login_path() : std::nullopt;
  return open_launch_script(folder, render_launch_script(script, context.env), context.env);
}

}  // namespace

Result<std::string> kimi_login_begin(const KimiSignInContext& context, const std::string& label,
                                     const std::string& region) {
  const auto program = find_program("kimi", context.env);
  if (!program) return Error{kimi_not_installed_message(context.settings), "not_installed"};
  if (region != "global" && region != "mainland-cn") return Error{region_message(), "bad_region"};
  if (!clean_label(label)) return Error{kimi_message::kBadLabel, "bad_label"};
  const Clock& clock = context.store->clock();
  size_t unfinished = 0;
  for (const auto& [id, folder] : list_pending_kimi_logins(context.data_folder)) {
    if (run_kimi_login_status(context.data_folder, id, clock) != "ended") ++unfinished;
  }
  if (unfinished >= kMostUnfinished) return Error{kimi_message::kTooMany, "too_many"};

  LW_RETURN_IF_ERROR(ensure_private_dir(kimi_folder(context.data_folder).string()));
  LW_ASSIGN_OR_RETURN(std::string id, new_uuid_v4());
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_home_path(context.data_folder, id));
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  json::Writer w;
  w.begin_object();
  w.key("label").string(trim_unicode_whitespace(label));
  w.key("region").string(region);
  w.end_object();
  LW_RETURN_IF_ERROR(write_private_file((folder / ".kimi-login").string(), std::move(w).take()));
  if (Status opened = open_login_script(context, folder, folder, program->string(), region); !opened.ok()) {
    remove_tree(folder);
    return opened.error();
  }
  return id;
}

std::string run_kimi_login_status(const fs::path& data_folder, const std::string& id, const Clock& clock) {
  auto folder = kimi_home_path(data_folder, id);
  if (!folder.ok()) return "ended";
  if (!regular(*folder / ".kimi-login")) return "ended";
  if (regular(*folder / ".completed")) return "complete";
  if (!reachable(*folder / ".session-pid")) return "pending";
  return live_launch_of_folder(*folder, clock) ? "pending" : "ended";
}

std::vector<std::pair<std::string, fs::path>> list_pending_kimi_logins(const fs::path& data_folder) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator entries(kimi_folder(data_folder), ec);
  if (ec) return found;
  for (const auto& entry : entries) {
    std::error_code type_error;
    if (!entry.is_directory(type_error)) continue;
    const std::string name = entry.path().filename().string();
    auto home = kimi_home_path(data_folder, name);
    if (!home.ok() || !regular(*home / ".kimi-login")) continue;
    found.emplace_back(name, *home);
  }
  return found;
}

Result<KimiFinishing> prepare_kimi_login_finish(const KimiSignInContext& context, const std::string& id, int64_t now) {
  const std::string state = run_kimi_login_status(context.data_folder, id, context.store->clock());
  if (state == "ended") return Error{kimi_message::kNotWaiting, "not_waiting"};
  if (state == "pending") return Error{kimi_message::kStillPending, "pending"};
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_home_path(context.data_folder, id));
  const auto bytes = read_small_file(folder / ".kimi-login");
  if (!bytes) return Error{kimi_message::kNotWaiting, "not_waiting"};
  auto marker = json::read_strict(*bytes);
  if (!marker.ok()) return Error{kimi_message::kNotWaiting, "not_waiting"};
  KimiFinishing finishing;
  finishing.folder = folder;
  const json::Value* region = marker->is_object() ? marker->find("region") : nullptr;
  finishing.region = region != nullptr && region->is_string() ? region->as_string() : "mainland-cn";
  const json::Value* label = marker->is_object() ? marker->find("label") : nullptr;
  if (label != nullptr && label->is_string() && !is_blank(label->as_string())) finishing.label = label->as_string();
  auto token = read_kimi_access_token(folder, finishing.region, now, context.settings);
  if (!token.ok()) return Error{kimi_message::kNoLogin, "no_login"};
  finishing.token = std::move(*token);
  return finishing;
}

Result<KimiAccount> complete_kimi_login_finish(const KimiSignInContext& context, const std::string& id,
                                               const KimiFinishing& finishing,
                                               const std::optional<std::string>& nickname,
                                               const std::optional<std::string>& tier) {
  const std::string label = finishing.label ? *finishing.label : nickname ? *nickname : std::string("Kimi Code");
  LW_ASSIGN_OR_RETURN(KimiAccount account,
                      add_kimi_account(*context.store, id, label, finishing.region, nickname, tier));
  for (const char* marker : {".kimi-login", ".completed", ".session-pid"}) {
    (void)platform::remove_file((finishing.folder / marker).string());
  }
  return account;
}

Status kimi_login_cancel(const KimiSignInContext& context, const std::string& id) {
  if (find_kimi_account(*context.store, id).ok()) return Error{kimi_message::kAlreadySaved, "saved"};
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_home_path(context.data_folder, id));
  if (!present(folder)) return {};
  const Clock& clock = context.store->clock();
  if (run_kimi_login_status(context.data_folder, id, clock) == "pending") {
    if (auto problem = end_terminal_sign_in(folder, clock)) return Error{*problem};
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec || present(folder)) return Error{kimi_message::kNotRemoved, "not_removed"};
  return {};
}

Status kimi_sign_in_again(const KimiSignInContext& context, const std::string& id) {
  LW_ASSIGN_OR_RETURN(KimiAccount account, kimi_account_here(*context.store, id));
  const auto program = find_program("kimi", context.env);
  if (!program) return Error{kimi_not_installed_message(context.settings), "not_installed"};
  LW_ASSIGN_OR_RETURN(fs::path home, kimi_home_path(context.data_folder, id));
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_session_folder(context.data_folder, id));
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_kimi_session(context.data_folder, id, context.store->clock()));
  LW_ASSIGN_OR_RETURN(account, kimi_account_here(*context.store, id));
  (void)platform::remove_file((folder / ".session.json").string());
  LW_RETURN_IF_ERROR(open_login_script(context, folder, home, program->string(), account.region));
  reservation.hand_over(false);
  return {};
}

size_t remove_kimi_login_leftovers(const fs::path& data_folder, const AccountStore& store) {
  const Clock& clock = store.clock();
  const int64_t now_ns = clock.unix_now_secs() * 1'000'000'000;
  size_t removed = 0;
  for (const auto& [id, folder] : list_pending_kimi_logins(data_folder)) {
    // The folder's own time: a link is aged by itself, not by what it points to.
    const auto status = platform::link_status(folder.string());
    if (!status.ok() || saturating_sub(now_ns, status->modified_ns) < kLeftoverAgeNs) continue;
    if (find_kimi_account(store, id).ok()) continue;
    if (run_kimi_login_status(data_folder, id, clock) != "ended") continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) ++removed;
  }
  if (removed > 0) log_event("kimi_login_leftovers", {{"removed", static_cast<uint64_t>(removed)}});
  return removed;
}

}  // namespace lanternwick
