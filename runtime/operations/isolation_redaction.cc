#include "runtime/operations/isolation_redaction.h"

#include <algorithm>
#include <filesystem>

#include "base/utf8.h"
#include "base/text.h"

namespace lanternwick {
namespace {

constexpr std::string_view kFolder = "[isolated folder]";
constexpr std::string_view kRepository = "[isolated repository]";

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void hide_all_texts(json::Value& value, std::string_view put) {
  if (value.is_string()) {
    value = json::Value::string(std::string(put));
  } else if (value.is_array()) {
    for (auto& item : value.items()) hide_all_texts(item, put);
  } else if (value.is_object()) {
    for (auto& member : value.members()) hide_all_texts(member.value, put);
  }
}

bool isolated_pool(const json::Value& object, const IsolationRedactions& redactions) {
  const json::Value* pool = object.find("pool");
  if (!pool || !pool->is_string()) return false;
  const auto& pools = redactions.isolated_pools;
  return std::find(pools.begin(), pools.end(), pool->as_string()) != pools.end();
}

void redact_value(json::Value& value, const IsolationRedactions& redactions, bool inside) {
  if (value.is_string()) {
    value = json::Value::string(replace_texts(value.as_string(), redactions));
    return;
  }
  if (value.is_array()) {
    for (auto& item : value.items()) redact_value(item, redactions, inside);
    return;
  }
  if (!value.is_object()) return;
  const bool in = inside || isolated_pool(value, redactions);
  json::Value::Members members = std::move(value.members());
  json::Value::Members out;
  json::Value::Members renamed;  // put in their sorted places once every member is back
  for (auto& member : members) {
    std::string key = replace_texts(member.key, redactions);
    auto taken = [&](const std::string& k) {
      auto same = [&](const json::Member& m) { return m.key == k; };
      return std::any_of(out.begin(), out.end(), same) || std::any_of(renamed.begin(), renamed.end(), same);
    };
    if (taken(key)) {
      for (int n = 2;; ++n) {
        std::string candidate = key + " " + std::to_string(n);
        if (!taken(candidate)) {
          key = std::move(candidate);
          break;
        }
      }
    }
    json::Value& v = member.value;
    const std::string& original = member.key;
    const bool renamed_key = key != original;
    if (one_of(original, {"id", "pool", "pools", "pool_id", "home_pool"})) {
      if (!v.is_string() && !v.is_array()) redact_value(v, redactions, in);
    } else if (in && one_of(original, {"folder", "folders", "removed", "added", "root", "path", "cwd",
                                       "working_directory"})) {
      hide_all_texts(v, kFolder);
    } else if (in && one_of(original, {"repository", "repo", "remote"})) {
      if (v.is_string()) {
        v = json::Value::string(std::string(kRepository));
      } else {
        redact_value(v, redactions, true);
      }
    } else if (in && original == "name" && v.is_string()) {
      std::string replaced = replace_texts(v.as_string(), redactions);
      if (replaced.rfind("[isolated ", 0) != 0) replaced = std::string(kRepository);
      v = json::Value::string(std::move(replaced));
    } else {
      redact_value(v, redactions, in);
    }
    (renamed_key ? renamed : out).push_back({std::move(key), std::move(v)});
  }
  // Answer objects keep their keys in ascending byte order: a renamed member goes before the
  // first key above its new one.
  for (auto& member : renamed) {
    auto above = [&](const json::Member& m) { return member.key < m.key; };
    out.insert(std::find_if(out.begin(), out.end(), above), std::move(member));
  }
  value = json::Value::object(std::move(out));
}

}  // namespace

IsolationRedactions build_isolation_redactions(const Snapshot& snapshot) {
  IsolationRedactions out;
  for (const auto& organization : snapshot.organizations) {
    if (!is_isolated_organization(snapshot, organization.id)) continue;
    add_redaction_entry(out.replacements, organization.name, "[isolated org]");
    for (const auto& domain : organization.domains) add_redaction_entry(out.replacements, domain, "[isolated domain]");
  }
  for (const Project* group : next_isolated_group(snapshot)) {
    add_redaction_entry(out.replacements, group->name, "[isolated group]");
    for (const auto& folder : group->folders) {
      add_redaction_entry(out.replacements, folder, std::string(kFolder));
      std::string_view path = folder;
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
      if (!last.empty() && last != "." && last != ".." && is_valid_utf8(last)) {
        add_redaction_entry(out.replacements, last, std::string(kRepository));
      }
    }
    out.isolated_pools.push_back(group->pool);
  }
  sort_redaction_entries(out.replacements);
  return out;
}

std::string replace_texts(std::string text, const IsolationRedactions& redactions) {
  for (const RedactionEntry& entry : redactions.replacements) {
    if (text.find(entry.text) != std::string::npos) text = replace_all_text(text, entry.text, entry.label);
  }
  return text;
}

Result<json::Value> finish_operation_context(Result<json::Value> answer, const IsolationRedactions& redactions) {
  if (redactions.empty()) return answer;
  if (!answer.ok()) return Error{replace_texts(answer.message(), redactions)};
  json::Value value = std::move(answer).value();
  redact_value(value, redactions, false);
  return value;
}

}  // namespace lanternwick
