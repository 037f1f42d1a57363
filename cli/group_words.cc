#include "cli/group_words.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "cli/command_table.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"
#include "core/rules/group_table.h"

namespace lanternwick {

std::string group_name_line(const std::filesystem::path& dir, const std::string& word, bool as_option) {
  if (word.empty() || word == "default") return {};
  Result<json::Value> snapshot = owner_or_here(dir, Operation(op::Snapshot{}));
  if (!snapshot.ok()) return {};
  std::vector<std::string> ids;
  for (const json::Value& group : items_of(value_at(*snapshot, "projects"))) {
    const json::Value* pool = value_at(group, "pool");
    const json::Value* name = value_at(group, "name");
    if (pool == nullptr || !pool->is_string()) continue;
    if (pool->as_string() == word) return {};
    if (name != nullptr && name->is_string() && name->as_string() == word) ids.push_back(pool->as_string());
  }
  if (ids.empty()) return {};
  const std::string give = as_option ? "give --pool " : "give ";
  if (ids.size() == 1) return word + " is a group's name; its id is " + ids[0] + ": " + give + ids[0] + ".";
  std::string listed;
  for (size_t i = 0; i < ids.size(); ++i) listed += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + ids[i];
  return word + " is the name of " + std::to_string(ids.size()) + " groups; their ids are " + listed + ": " +
         (as_option ? "give --pool with one of them." : "give one of them.");
}

std::string group_name_line_of(const std::filesystem::path& dir, const CLI::App& command) {
  // The group as --pool, or as the word of a command that takes it either way (project edit).
  for (const char* name : {"--pool", "pool"}) {
    const CLI::Option* pool = command.get_option_no_throw(name);
    if (pool != nullptr && pool->count() > 0 && !pool->results().empty()) {
      return group_name_line(dir, pool->results().front(), command.get_option_no_throw("--pool") != nullptr);
    }
  }
  return {};
}

std::string group_limit_line(const std::filesystem::path& dir, const std::string& why, const std::string& then,
                             bool unless_pay_per_token) {
  Result<json::Value> snapshot = owner_or_here(dir, Operation(op::Snapshot{}));
  if (!snapshot.ok()) return {};
  const json::Value::Items& groups = items_of(value_at(*snapshot, "projects"));
  if (groups.size() < kGroupLimit) return {};
  const auto pay_per_token = [](const json::Value& group) {
    const json::Value* tokens = value_at(group, "tokens");
    return tokens != nullptr && tokens->is_bool() && tokens->as_bool();
  };
  if (unless_pay_per_token && std::any_of(groups.begin(), groups.end(), pay_per_token)) return {};
  const std::string tool = tool_words(dir);
  return "This computer holds " + std::to_string(kGroupLimit) + " groups, the most it keeps" + why +
         ": remove one first with " + tool + " project remove G (G a group's id, as " + tool +
         " projects lists them), then " + then + ".";
}

}  // namespace lanternwick
