#include "core/agents/agent_catalog.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

struct RunnerName {
  std::string_view catalog_id;
  std::string_view runner_kind;
};
constexpr std::array<RunnerName, 2> kRunnerNames = {{{"cursor-cli", "cursor-agent"}, {"kiro-cli", "kiro"}}};

FullAccess full_access_of(const json::Value& entry) {
  FullAccess access;
  if (!entry.is_object()) return access;
  access.args = catalog_string_list(entry.find("args"));
  access.named = catalog_string_list(entry.find("named"));
  access.env = catalog_string_map(entry.find("env"));
  return access;
}

}  // namespace

std::vector<std::string> catalog_string_list(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->items()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> catalog_string_map(const json::Value* object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& member : object->members()) {
    if (member.value.is_string()) out.emplace_back(member.key, member.value.as_string());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

json::Value parse_agent_catalog(std::string_view text) {
  auto parsed = json::read_strict(text);
  if (parsed.ok()) return std::move(*parsed);
  return json::Value::object({{"agents", json::Value::array()}});
}

json::Value parse_agent_catalog() { return parse_agent_catalog(agent_catalog_text()); }

std::optional<json::Value> find_catalog_agent(const json::Value& catalog, std::string_view id) {
  const json::Value* agents = catalog.is_object() ? catalog.find("agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) return std::nullopt;
  for (const auto& agent : agents->items()) {
    if (!agent.is_object()) continue;
    const json::Value* agent_id = agent.find("id");
    if (agent_id != nullptr && agent_id->is_string() && agent_id->as_string() == id) return agent;
  }
  return std::nullopt;
}

std::optional<json::Value> find_catalog_agent(std::string_view id) {
  return find_catalog_agent(parse_agent_catalog(), id);
}

FullAccessTable build_full_access_table(const json::Value& catalog) {
  FullAccessTable table;
  const json::Value* agents = catalog.is_object() ? catalog.find("agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) return table;
  for (const auto& agent : agents->items()) {
    if (!agent.is_object()) continue;
    const json::Value* id = agent.find("id");
    const json::Value* entry = agent.find("full_access");
    if (id == nullptr || !id->is_string() || entry == nullptr) continue;
    table.emplace_back(id->as_string(), full_access_of(*entry));
  }
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of equal ids the last, in document order, stays.
  FullAccessTable kept;
  for (auto& entry : table) {
    if (!kept.empty() && kept.back().first == entry.first) {
      kept.back() = std::move(entry);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  return kept;
}

const FullAccess* find_full_access(std::string_view agent_id) {
  // Built by the first caller while any other waits; read without a lock afterwards.
  static const FullAccessTable table = build_full_access_table(parse_agent_catalog());
  auto at = std::lower_bound(table.begin(), table.end(), agent_id,
                             [](const auto& entry, std::string_view id) { return entry.first < id; });
  if (at == table.end() || at->first != agent_id) return nullptr;
  return &at->second;
}

std::string_view runner_kind_of(std::string_view catalog_id) {
  for (const auto& pair : kRunnerNames) {
    if (pair.catalog_id == catalog_id) return pair.runner_kind;
  }
  return catalog_id;
}

std::string_view catalog_id_of_runner(std::string_view runner_kind) {
  for (const auto& pair : kRunnerNames) {
    if (pair.runner_kind == runner_kind) return pair.catalog_id;
  }
  return runner_kind;
}

}  // namespace lanternwick
