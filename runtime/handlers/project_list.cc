#include "runtime/handlers/project_list.h"

#include <algorithm>
#include <string>
#include <vector>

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

// A group's organization ids: the stored form keeps one under "organization" and two or more
// under "organizations".
std::vector<std::string> organization_ids(const json::Value& project) {
  std::vector<std::string> ids;
  for (const json::Value& id : items_at(project, "organizations")) {
    if (id.is_string()) ids.push_back(id.as_string());
  }
  if (ids.empty()) {
    if (const std::string* one = json::text_of(project, "organization")) ids.push_back(*one);
  }
  return ids;
}

bool lists_text(const json::Value::Items& items, const std::string& text) {
  return std::any_of(items.begin(), items.end(),
                     [&](const json::Value& v) { return v.is_string() && v.as_string() == text; });
}

}  // namespace

void put_group_organizations(json::Value& group, const json::Value& snapshot) {
  if (!group.is_object()) return;
  const std::vector<std::string> ids = organization_ids(group);
  json::Value::Items id_items;
  json::Value::Items names;
  bool named = true;
  bool isolated = false;
  for (const std::string& id : ids) {
    id_items.push_back(json::Value::string(id));
    const std::string* name = nullptr;
    for (const json::Value& o : items_at(snapshot, "organizations")) {
      const std::string* oid = o.is_object() ? json::text_of(o, "id") : nullptr;
      if (oid && *oid == id) name = json::text_of(o, "name");
    }
    if (name) {
      names.push_back(json::Value::string(*name));
    } else {
      named = false;
    }
    if (lists_text(items_at(snapshot, "isolated_organizations"), id)) isolated = true;
  }
  if (!named) names.clear();
  json::put_member(group, "organizations", json::Value::array(std::move(id_items)));
  json::put_member(group, "organization_names", json::Value::array(std::move(names)));
  json::put_member(group, "isolated", json::Value::boolean(isolated));
  json::Value::Members& members = group.members();
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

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
    put_group_organizations(entry, snapshot);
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
