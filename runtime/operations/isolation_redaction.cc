#include "runtime/operations/isolation_redaction.h"

#include <algorithm>
#include <filesystem>

#include "base/utf8.h"
#include "base/text.h"

namespace lanternwick {
namespace {

constexpr std::string_view kFolder = "[isolated folder]";
constexpr std::string_view kRepository = "[isolated repository]";

void add_redaction(IsolationRedactions& out, std::string_view text, std::string_view placeholder) {
  std::string_view trimmed = trim_unicode_white_space(text);
  auto decoded = decode_utf8(trimmed);
  if (!decoded || decoded->size() < 4) return;
  for (const auto& [existing, ignored] : out.replacements) {
    if (existing == trimmed) return;
  }
  out.replacements.emplace_back(std::string(trimmed), std::string(placeholder));
}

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
  for (auto& member : members) {
    std::string key = replace_texts(member.key, redactions);
    auto taken = [&](const std::string& k) {
      return std::any_of(out.begin(), out.end(), [&](const json::Member& m) { return m.key == k; });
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
    out.push_back({std::move(key), std::move(v)});
  }
  value = json::Value::object(std::move(out));
}

}  // namespace

IsolationRedactions build_isolation_redactions(const Snapshot& snapshot) {
  IsolationRedactions out;
  const auto& isolated = snapshot.isolated_organizations;
  auto is_isolated = [&](const std::string& id) { return std::find(isolated.begin(), isolated.end(), id) != isolated.end(); };
  for (const auto& organization : snapshot.organizations) {
    if (!is_isolated(organization.id)) continue;
    add_redaction(out, organization.name, "[isolated org]");
    for (const auto& domain : organization.domains) add_redaction(out, domain, "[isolated domain]");
  }
  for (const auto& group : snapshot.projects) {
    bool isolated_group = std::any_of(group.organizations.begin(), group.organizations.end(), [&](const std::string& id) {
      return is_isolated(id) && std::any_of(snapshot.organizations.begin(), snapshot.organizations.end(),
                                            [&](const Organization& o) { return o.id == id; });
    });
    if (!isolated_group) continue;
    add_redaction(out, group.name, "[isolated group]");
    for (const auto& folder : group.folders) {
      add_redaction(out, folder, kFolder);
      std::string_view path = folder;
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
      if (!last.empty() && last != "." && last != ".." && is_valid_utf8(last)) add_redaction(out, last, kRepository);
    }
    out.isolated_pools.push_back(group.pool);
  }
  std::stable_sort(out.replacements.begin(), out.replacements.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  return out;
}

std::string replace_texts(std::string text, const IsolationRedactions& redactions) {
  for (const auto& [find, put] : redactions.replacements) {
    if (text.find(find) != std::string::npos) text = replace_all_text(text, find, put);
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
