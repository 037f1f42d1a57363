#include "runtime/sessions/launch_admission.h"

#include <algorithm>
#include <system_error>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/limits/spend_file.h"
#include "core/organizations/launch_group_check.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
namespace msg = admission_message;

thread_local std::optional<std::string> holder_slot;

Error refusal(std::string_view message) { return Error{std::string(message), "launch_refused"}; }

std::optional<std::string> resolved(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

bool has_group_ceiling(const fs::path& data_dir, std::string_view pool) {
  auto spend = load_spend_file(data_dir);
  if (!spend.ok()) return false;
  return std::any_of(spend->ceilings.begin(), spend->ceilings.end(), [&](const Ceiling& c) {
    return c.scope.kind == ChainScope::Kind::project && c.scope.name == pool;
  });
}

}  // namespace

void set_launch_holder(std::string_view name) { holder_slot = std::string(trim_unicode_white_space(name)); }
void clear_launch_holder() { holder_slot.reset(); }
const std::optional<std::string>& launch_holder() { return holder_slot; }

LaunchHolderName::LaunchHolderName(const std::optional<std::string>& name) : set_(name.has_value()) {
  if (name) set_launch_holder(*name);
}

LaunchHolderName::~LaunchHolderName() {
  if (set_) clear_launch_holder();
}

const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view id) {
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == id; });
  return it == accounts.end() ? nullptr : &*it;
}

Result<HolderCheck> check_launch_holder(const std::map<std::string, std::string>& assigned_to,
                                        std::string_view account_id) {
  const auto& name = launch_holder();
  if (!name) return HolderCheck::none;
  auto entry = assigned_to.find(std::string(account_id));
  if (entry == assigned_to.end()) return refusal(msg::kNotGiven);
  if (name->empty() || trim_unicode_white_space(entry->second) != *name) return refusal(msg::kOtherHolder);
  return HolderCheck::accepted;
}

Status check_launch_group_rules(const fs::path& data_dir, const Snapshot& s, const Account& account,
                                std::string_view mode) {
  if (is_claude_api_key(account)) {
    const Project* paid = pay_per_token_group(s);
    if (paid && paid->pool != account.pool) return refusal(msg::kKeyOutsideGroup);
    if (mode != "managed") return refusal(msg::kKeyIsolated);
  }
  if (s.delegated.contains(account.id) && mode != "managed") return refusal(msg::kSeatIsolated);
  const Project* own = find_group(s, account.pool);
  if (!own) return {};
  if (own->off) return refusal(msg::kGroupOff);
  if (own->tokens && !has_group_ceiling(data_dir, account.pool)) return refusal(msg::kNoCeiling);
  return {};
}

Result<AdmittedLaunch> launch_admission(const fs::path& data_dir, const AccountStore& store,
                                        const std::string& account_id, const std::string& mode,
                                        const std::string& working_folder) {
  if (working_folder.empty() || working_folder.front() != '/') return refusal(msg::kChooseFolder);
  const auto folder = resolved(working_folder);
  if (!folder) return refusal(msg::kChooseFolder);
  const auto data = resolved(data_dir);
  if (!data) return refusal(msg::kHomeUnavailable);
  std::error_code ec;
  if (!fs::is_directory(*folder, ec) || ec) return refusal(msg::kChooseFolder);
  if (path_lies_under(*folder, *data)) return refusal(msg::kChooseFolder);
  if (mode != "managed" && mode != "isolated") return refusal(msg::kChooseMode);

  LW_ASSIGN_OR_RETURN(const Snapshot first, snapshot_copy(store));
  const Account* found = find_account_by_id(first.accounts, account_id);
  if (!found) return refusal(msg::kAccountNotFound);
  if (!found->enabled) return refusal(msg::kDisabled);
  const Account account = *found;

  LW_ASSIGN_OR_RETURN(const Snapshot second, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(const HolderCheck holder, check_launch_holder(second.assigned_to, account.id));
  if (holder == HolderCheck::none && second.assigned_to.contains(account.id)) {
    const std::string key = std::string(provider_name(account.provider)) + ":" + account.pool;
    auto route = second.routes.find(key);
    if (route == second.routes.end() || route->second != account.id) return refusal(msg::kGivenAway);
  }
  LW_RETURN_IF_ERROR(check_launch_group_rules(data_dir, second, account, mode));
  if (auto refused = isolated_organization_check(second, account, *folder)) {
    namespace group = launch_group_message;
    const bool folder_rule = *refused == group::kAccountOutside || *refused == group::kFolderForeign;
    return folder_rule ? Error{*refused, kGroupFolderRule} : refusal(*refused);
  }
  return AdmittedLaunch{*folder, account};
}

}  // namespace lanternwick
