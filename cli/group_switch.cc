#include "cli/group_switch.h"

#include "cli/command_table.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"

namespace lanternwick {
namespace {

// Whether a daily spending ceiling of its own guards the group `pool`.
bool ceiling_guards_group(const std::filesystem::path& dir, const std::string& pool) {
  Result<json::Value> ceilings = owner_or_here(dir, Operation(op::Ceilings{}));
  if (!ceilings.ok()) return false;
  for (const json::Value& ceiling : items_of(value_at(*ceilings, "ceilings"))) {
    const json::Value* scope = value_at(ceiling, "scope");
    if (scope != nullptr && member_text_at(*scope, "kind") == "project" && member_text_at(*scope, "pool") == pool) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string switched_off_text(const std::filesystem::path& dir, const std::string& pool, bool tokens,
                              std::string_view then) {
  const std::string tool = tool_words(dir);
  const std::string switch_on = tool + " project switch " + pool + " on";
  if (tokens && !ceiling_guards_group(dir, pool)) {
    return "The group " + pool + " is switched off, so it serves no request. Its keys are charged per token, so it "
           "turns on only under a daily spending ceiling: set one in US dollars, such as 10 a day, with " + tool +
           " continue --ceiling 10 --pool " + pool + ", then turn the group on with " + switch_on + std::string(then) +
           ".";
  }
  return "The group " + pool + " is switched off, so it serves no request: turn it on with " + switch_on +
         std::string(then) + ".";
}

std::string switched_off_note(const std::filesystem::path& dir, const std::string& pool) {
  Result<json::Value> snapshot = owner_or_here(dir, Operation(op::Snapshot{}));
  if (!snapshot.ok()) return {};
  auto is_true = [](const json::Value& group, const char* key) {
    const json::Value* value = value_at(group, key);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  for (const json::Value& group : items_of(value_at(*snapshot, "projects"))) {
    if (member_text_at(group, "pool") != pool) continue;
    return is_true(group, "off") ? switched_off_text(dir, pool, is_true(group, "tokens")) : std::string();
  }
  return {};
}

}  // namespace lanternwick
