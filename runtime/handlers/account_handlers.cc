#include "runtime/handlers/account_handlers.h"

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/balancing/balancing_settings.h"
#include "core/remote/device_labels.h"
#include "core/credentials/credential_storage.h"
#include "core/external/item_size.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/records/snapshot.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/reply_records.h"
#include "runtime/state/renewal_context.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;

json::Value text(const std::string& s) { return json::Value::string(s); }
json::Value optional_text(const std::optional<std::string>& s) { return s ? text(*s) : json::Value(); }

json::Value strings(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const auto& s : list) items.push_back(text(s));
  return json::Value::array(std::move(items));
}

}  // namespace

json::Value sorted_object(Members members) {
  // Ordered by key with a stable sort, the occurrences of a repeated key stay in the given order:
  // the last of each run is the one that stays.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return json::Value::object(std::move(members));
}

json::Value sort_all_objects(json::Value value) {
  if (value.is_array()) {
    for (auto& item : value.items()) item = sort_all_objects(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  Members members = std::move(value.members());
  for (auto& m : members) m.value = sort_all_objects(std::move(m.value));
  return sorted_object(std::move(members));
}

json::Value external_identity_value(const ExternalIdentity& identity) {
  return sorted_object({{"account_id", optional_text(identity.account_id)},
                        {"organization_id", optional_text(identity.organization_id)},
                        {"email", optional_text(identity.email)}});
}

Result<json::Value> account_value(const Account& account) {
  json::Value usage;
  if (account.usage) {
    LW_ASSIGN_OR_RETURN(usage, usage_answer(*account.usage));
  }
  json::Value health;
  if (account.usage_health) {
    health = sorted_object({{"status", text(account.usage_health->status)},
                            {"checked_at", json::Value::signed_integer(account.usage_health->checked_at)},
                            {"next_check_at", json::Value::signed_integer(account.usage_health->next_check_at)}});
  }
  return sorted_object({
      {"id", text(account.id)},
      {"label", text(account.label)},
      {"provider", text(std::string(provider_name(account.provider)))},
      {"kind", text(std::string(account_kind_name(account.kind)))},
      {"pool", text(account.pool)},
      {"enabled", json::Value::boolean(account.enabled)},
      {"created_at", json::Value::signed_integer(account.created_at)},
      {"identity", optional_text(account.identity)},
      {"usage", std::move(usage)},
      {"external_identity", account.external_identity ? external_identity_value(*account.external_identity)
                                                      : json::Value()},
      {"usage_health", std::move(health)},
  });
}

Result<json::Value> account_list_value(const std::vector<Account>& accounts) {
  json::Value::Items items;
  items.reserve(accounts.size());
  for (const Account& account : accounts) {
    LW_ASSIGN_OR_RETURN(json::Value value, account_value(account));
    items.push_back(std::move(value));
  }
  return json::Value::array(std::move(items));
}

Result<json::Value> snapshot_answer(const AccountStore& store, const std::filesystem::path& data_dir) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  json::Writer w;
  write_snapshot(w, snapshot);
  auto read = json::read_strict(w.text());
  if (!read.ok() || !read->is_object()) return Error{"Snapshot unavailable."};
  json::Value answer = sort_all_objects(std::move(*read));
  annotate_machine_devices(data_dir, snapshot.machines, answer);
  return answer;
}

void annotate_machine_devices(const std::filesystem::path& data_dir, const std::vector<Machine>& machines,
                              json::Value& answer) {
  // Each machine row names its device and its user there, found by the row's group.
  const DeviceLabels labels = device_labels(read_device_names(data_dir), machines);
  if (!answer.is_object()) return;
  for (auto& member : answer.members()) {
    if (member.key != "machines" || !member.value.is_array()) continue;
    for (auto& row : member.value.items()) {
      if (!row.is_object()) continue;
      const json::Value* pool = row.find("pool");
      auto label = pool && pool->is_string() ? labels.find(pool->as_string()) : labels.end();
      Members members = std::move(row.members());
      // A "device" or "user" the row had already is replaced: of a repeated key the last stays.
      members.push_back({"device", text(label == labels.end() ? "unknown" : label->second.first)});
      members.push_back({"user", json::Value::signed_integer(label == labels.end() ? 1 : label->second.second)});
      row = sorted_object(std::move(members));
    }
  }
}

Result<Snapshot> snapshot_of_answer(const json::Value& answer) {
  json::Value stored = answer;
  if (json::Value* machines = stored.is_object() ? json::find_member(stored, "machines") : nullptr;
      machines != nullptr && machines->is_array()) {
    for (json::Value& row : machines->items()) {
      if (!row.is_object()) continue;
      std::erase_if(row.members(), [](const json::Member& m) { return m.key == "device" || m.key == "user"; });
    }
  }
  return read_snapshot(stored);
}

namespace {

std::optional<std::string> enclosing_app_bundle(const std::filesystem::path& executable) {
  for (std::filesystem::path at = executable; at.has_relative_path(); at = at.parent_path()) {
    const std::string name = at.filename().string();
    const size_t dot = name.rfind('.');
    if (name != ".." && dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "app") return at.string();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> running_executable_path() {
  auto executable = platform::running_executable();
  if (!executable) return std::nullopt;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(*executable, ec);
  if (ec) path = *executable;
  return path;
}

}  // namespace

std::string app_bundle_of(const std::filesystem::path& executable) {
  if (auto bundle = enclosing_app_bundle(executable)) return std::move(*bundle);
  if (executable.has_parent_path() && executable.parent_path() != executable) return executable.parent_path().string();
  return executable.string();
}

std::string app_copy_of(const std::filesystem::path& executable) {
  return enclosing_app_bundle(executable).value_or(executable.string());
}

std::optional<std::string> running_app_bundle() {
  auto path = running_executable_path();
  if (!path) return std::nullopt;
  return app_bundle_of(*path);
}

std::optional<std::string> running_app_copy() {
  auto path = running_executable_path();
  if (!path) return std::nullopt;
  return app_copy_of(*path);
}

json::Value machine_feed_summary(const MachineFeed& feed, int64_t now) {
  json::Value::Items machines;
  for (const std::string& m : feed.machines) machines.push_back(text(m));
  std::optional<int64_t> next_end;
  for (const Loan& loan : feed.lent) {
    const int64_t minutes = loan.lease_until > now ? (loan.lease_until - now) / 60 : 0;
    next_end = next_end ? std::min(*next_end, minutes) : minutes;
  }
  return sorted_object({{"lent", json::Value::unsigned_integer(feed.lent.size())},
                        {"machines", json::Value::array(std::move(machines))},
                        {"next_lease_end_minutes", next_end ? json::Value::signed_integer(*next_end) : json::Value()},
                        {"on", json::Value::boolean(feed.on)}});
}

json::Value status_answer(RuntimeState* runtime, const std::filesystem::path& data_dir) {
  const bool online = runtime != nullptr;
  // The sign-in store choice as "vault.json" holds it now.
  json::Value vault;
  if (auto choice = read_vault_choice(data_dir); choice.ok()) vault = text(*choice == StoreKind::file ? "file" : "native");
  json::Value owner_copy, owner_kind, owner_updates_copy, owner_version, proxy_address;
  if (online) {
    owner_copy = optional_text(runtime->start_facts().owner_copy);
    const bool app = runtime->app_handle() != nullptr;
    owner_kind = text(app ? "app" : "serve");
    // Without the window, this copy would keep itself up to date only through the updater,
    // which this build does not carry.
    owner_updates_copy = json::Value::boolean(app);
    owner_version = text(kLanternwickVersion);
    proxy_address = optional_text(runtime->proxy_address());
  }
  // Moved in one by one: an initializer list would copy every value.
  Members members;
  members.reserve(11);
  auto add = [&](const char* key, json::Value value) { members.push_back({key, std::move(value)}); };
  add("proxy_address", std::move(proxy_address));
  add("platform", text(platform::platform_word()));
  add("live_mode", text(online ? "Next request \u00b7 HTTP/SSE" : "Offline"));
  add("owner_version", std::move(owner_version));
  add("owner_kind", std::move(owner_kind));
  add("owner_copy", std::move(owner_copy));
  add("owner_updates_copy", std::move(owner_updates_copy));
  add("online", json::Value::boolean(online));
  add("vault", std::move(vault));
  // The refused Keychain writes, as the file records them now.
  json::Value::Items refusals;
  for (const KeychainRefusal& r : read_keychain_too_large(data_dir)) {
    refusals.push_back(
        sorted_object({{"at", json::Value::signed_integer(r.at)}, {"during", text(r.during)}, {"item", text(r.item)}}));
  }
  add("keychain_too_large", json::Value::array(std::move(refusals)));
  // The running service keeps the balancing settings it read; without it the file is read here.
  auto settings = online ? runtime->balancing().read(data_dir) : load_balancing_settings(data_dir);
  const Clock& clock = online ? runtime->store()->clock() : system_clock();
  add("machine_feed", settings.ok() ? machine_feed_summary(settings->machine_feed, std::max<int64_t>(clock.unix_now_secs(), 0))
                                    : json::Value());
  return sorted_object(std::move(members));
}

json::Value monitor_status_answer(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir) {
  json::Value::Items decisions;
  if (runtime && runtime->monitor_running()) {
    if (auto copied = runtime->monitor_decisions()) decisions = std::move(*copied);
  }
  // The accounts whose stored sign-in a provider refused (also across a restart, from the
  // renewal's refused tokens), once each.
  std::vector<std::string> ended;
  bool renewal_blocked = false;
  std::vector<std::string> refused;
  if (runtime) {
    refused = runtime->seen_credentials()->collect_ended_sign_ins(store);
    renewal_blocked = runtime->renewal()->renewal_blocked_recently(store.clock().unix_now_secs());
  } else {
    // Without the service, the refused sign-ins its renewals left in the data folder.
    RenewalContext saved(std::make_shared<SeenCredentials>());
    saved.load_renewal_state(data_dir / kRenewalStateFile);
    refused = saved.seen()->collect_ended_sign_ins(store);
  }
  for (std::string& id : refused) {
    if (std::find(ended.begin(), ended.end(), id) == ended.end()) ended.push_back(std::move(id));
  }
  const std::vector<std::string> in_cli = accounts_in_cli(store);
  // The limit evidence is the monitor's: without its loop nothing keeps it current.
  json::Value::Items limited;
  if (runtime && runtime->monitor_running()) {
    limited = snapshot_limit_evidence(runtime->limit_evidence(), std::max<int64_t>(store.clock().unix_now_secs(), 0));
  }
  return sorted_object({
      {"running", json::Value::boolean(runtime && runtime->monitor_running())},
      {"interval_seconds", json::Value::unsigned_integer(180)},
      {"idle_interval_seconds", json::Value::unsigned_integer(600)},
      {"decisions", json::Value::array(std::move(decisions))},
      {"sign_in_required", strings(ended)},
      {"limited", json::Value::array(std::move(limited))},
      {"claude_swap_accounts", json::Value::unsigned_integer(runtime ? runtime->renewal()->claude_swap_count() : 0)},
      {"renewal_blocked", json::Value::boolean(renewal_blocked)},
      {"claude_swap_switching", json::Value::boolean(runtime && runtime->claude_swap_flag().load())},
      {"in_cli", strings(in_cli)},
  });
}

}  // namespace lanternwick
