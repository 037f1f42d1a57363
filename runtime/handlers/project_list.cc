#include "runtime/handlers/project_list.h"

#include <algorithm>
#include <string>

#include "base/git_remote.h"
#include "base/json/json_members.h"
#include "core/programs/repository_folders.h"

namespace lanternwick {
namespace {

const json::Value::Items& items_at(const json::Value& object, std::string_view key) {
  static const json::Value::Items kNone;
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_array() ? v->items() : kNone;
}

json::Value copied(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : json::Value::null();
}

}  // namespace

json::Value project_list_answer(const json::Value& snapshot) {
  json::Value::Items projects;
  for (const json::Value& project : items_at(snapshot, "projects")) {
    if (!project.is_object()) continue;
    const std::string* pool = json::text_of(project, "pool");
    json::Value::Items roots;
    for (const json::Value& folder : items_at(project, "folders")) {
      if (!folder.is_string()) continue;
      const std::optional<GitLocation> git = resolve_git_dir(folder.as_string());
      const std::optional<std::string> key = git && git->origin_url ? repository_origin_key(*git->origin_url) : std::nullopt;
      if (!key) continue;
      roots.push_back(json::Value::object(
          {{"folder", json::Value::string(folder.as_string())}, {"remote", json::Value::string(*key)}}));
    }
    json::Value::Items accounts;
    for (const json::Value& account : items_at(snapshot, "accounts")) {
      const std::string* in = json::text_of(account, "pool");
      if (pool == nullptr || in == nullptr || *in != *pool) continue;
      accounts.push_back(json::Value::object({{"enabled", copied(account, "enabled")},
                                              {"id", copied(account, "id")},
                                              {"provider", copied(account, "provider")}}));
    }
    json::Value entry = project;
    json::put_member(entry, "roots", json::Value::array(std::move(roots)));
    json::put_member(entry, "accounts", json::Value::array(std::move(accounts)));
    if (entry.find("shared_accounts") == nullptr) json::put_member(entry, "shared_accounts", json::Value::array());
    json::Value::Members members = std::move(entry.members());
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    projects.push_back(json::Value::object(std::move(members)));
  }
  return json::Value::object({{"projects", json::Value::array(std::move(projects))}});
}

}  // namespace lanternwick
