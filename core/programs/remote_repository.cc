#include "core/programs/remote_repository.h"

#include <algorithm>
#include <vector>

#include "base/json/json_members.h"

namespace lanternwick {
namespace {

const json::Value::Items& items_at(const json::Value& object, std::string_view key) {
  static const json::Value::Items kNone;
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_array() ? v->items() : kNone;
}

bool text_is(const json::Value& object, std::string_view key, std::string_view text) {
  const std::string* v = json::text_of(object, key);
  return v != nullptr && *v == text;
}

bool matches(const json::Value& project, std::string_view remote) {
  const json::Value::Items& roots = items_at(project, "roots");
  return std::any_of(roots.begin(), roots.end(), [&](const json::Value& root) { return text_is(root, "remote", remote); });
}

// Whether member `key` is exactly the boolean `flag`.
bool flag_is(const json::Value& object, std::string_view key, bool flag) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool() == flag;
}

}  // namespace

std::optional<std::string> remote_repository_folder(const json::Value& project_list, std::string_view remote) {
  for (const json::Value& project : items_at(project_list, "projects")) {
    for (const json::Value& root : items_at(project, "roots")) {
      if (!text_is(root, "remote", remote)) continue;
      const std::string* folder = json::text_of(root, "folder");
      if (folder == nullptr) return std::nullopt;
      return *folder;
    }
  }
  return std::nullopt;
}

bool remote_machine_summary(const json::Value& project_list, const json::Value& account_list, std::string_view remote,
                            std::string_view provider) {
  std::vector<std::string> group;
  for (const json::Value& project : items_at(project_list, "projects")) {
    if (!matches(project, remote)) continue;
    for (const json::Value& account : items_at(project, "accounts")) {
      const std::string* id = json::text_of(account, "id");
      if (id != nullptr && text_is(account, "provider", provider) && !flag_is(account, "enabled", false)) {
        group.push_back(*id);
      }
    }
    for (const json::Value& id : items_at(project, "shared_accounts")) {
      if (id.is_string()) group.push_back(id.as_string());
    }
  }
  const json::Value::Items* accounts = nullptr;
  if (account_list.is_array()) {
    accounts = &account_list.items();
  } else if (const json::Value* inner = account_list.is_object() ? account_list.find("accounts") : nullptr;
             inner != nullptr && inner->is_array()) {
    accounts = &inner->items();
  }
  if (accounts == nullptr || accounts->empty()) return true;
  bool seen = false;
  for (const json::Value& account : *accounts) {
    const std::string* id = json::text_of(account, "id");
    if (id == nullptr || !text_is(account, "provider", provider)) continue;
    if (std::find(group.begin(), group.end(), *id) == group.end()) continue;
    seen = true;
    if (!flag_is(account, "enabled", true) || flag_is(account, "elsewhere", true)) continue;
    const json::Value* usage = account.find("usage");
    const json::Value* used = usage != nullptr && usage->is_object() ? usage->find("used_percent") : nullptr;
    double percent = 0;
    if (used == nullptr || !used->get_double(percent)) return true;
    if (percent < 100) return true;
  }
  return !seen;
}

}  // namespace lanternwick
