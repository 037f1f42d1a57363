#include "core/limits/spend_records.h"

#include <algorithm>
#include <cmath>

#include "core/accounts/agent_keys.h"
#include "core/files/spend_file_lock.h"
#include "core/limits/spend_file.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

bool valid_key_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool usable_dollars(double d) { return std::isfinite(d) && !(d < 0); }

std::string key_text(const std::optional<std::string>& key) { return key ? *key : std::string("machine"); }

// One cycle: read, prune a copy with `now`, change it, write it when it differs.
template <class Change>
auto change_spend_file(const std::filesystem::path& data_dir, int64_t now, Change change)
    -> Result<decltype(change(std::declval<SpendFile&>()))> {
  MutexLock lock(spend_file_mutex());
  LW_ASSIGN_OR_RETURN(const SpendFile read, load_spend_file(data_dir));
  SpendFile copy = read;
  prune_spend_file(copy, nullptr, now);
  auto outcome = change(copy);
  if (!same_spend_file(copy, read)) LW_RETURN_IF_ERROR(write_spend_file(data_dir, copy));
  return outcome;
}

// The index of the first record with the smallest `key`, among those `eligible` takes.
template <class T, class Eligible, class Key>
std::optional<size_t> earliest(const std::vector<T>& items, Eligible eligible, Key key) {
  std::optional<size_t> found;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!eligible(items[i])) continue;
    if (!found || key(items[i]) < key(items[*found])) found = i;
  }
  return found;
}

Result<std::string> new_question_id(RandomSource& random) {
  LW_ASSIGN_OR_RETURN(const std::string uuid, new_uuid_v4(random));
  std::string digits;
  for (char c : uuid) {
    if (c != '-') digits.push_back(c);
  }
  return "q_" + digits.substr(0, 16);
}

}  // namespace

FolderKey folder_openrouter_key(const Snapshot& snapshot, const std::string& folder) {
  const std::optional<AgentKey> key = find_agent_key_for_folder(snapshot, "openrouter", folder);
  if (!key) return {};
  if (!key->pool) return {FolderKey::Kind::machine, {}};
  return {FolderKey::Kind::group, *key->pool};
}

bool key_binding_unchanged(const PaidStartPass& pass, const Snapshot& snapshot) {
  return folder_openrouter_key(snapshot, pass.folder) == pass.key_at_start;
}

Result<bool> record_task_baseline(const std::filesystem::path& data_dir, const std::string& workflow,
                                  const std::optional<std::string>& key, std::optional<double> usage, int64_t now) {
  const std::string text = key_text(key);
  if (!is_workflow_id(workflow) || (usage && !usable_dollars(*usage)) || !valid_key_text(text)) return false;
  return change_spend_file(data_dir, now, [&](SpendFile& file) {
    auto& baselines = file.baselines;
    if (std::any_of(baselines.begin(), baselines.end(), [&](const TaskBaseline& b) { return b.workflow == workflow; })) {
      return false;
    }
    if (baselines.size() >= 256) {
      auto has_task_ceiling = [&](const TaskBaseline& b) {
        return std::any_of(file.ceilings.begin(), file.ceilings.end(), [&](const Ceiling& c) {
          return c.scope.kind == ChainScope::Kind::workflow && c.scope.name == b.workflow;
        });
      };
      const std::optional<size_t> oldest =
          earliest(baselines, [&](const TaskBaseline& b) { return !has_task_ceiling(b); },
                   [](const TaskBaseline& b) { return b.at; });
      if (!oldest) return false;
      baselines.erase(baselines.begin() + static_cast<std::ptrdiff_t>(*oldest));
    }
    baselines.push_back(TaskBaseline{workflow, text, usage, now});
    return true;
  });
}

Result<bool> withdraw_task_baseline(const std::filesystem::path& data_dir, const std::string& workflow,
                                    const std::optional<std::string>& key, int64_t at) {
  const std::string text = key_text(key);
  return change_spend_file(data_dir, at, [&](SpendFile& file) {
    return std::erase_if(file.baselines, [&](const TaskBaseline& b) {
             return b.workflow == workflow && b.key == text && b.at == at;
           }) > 0;
  });
}

void withdraw_pass_baseline(const PaidStartPass& pass, const std::filesystem::path& data_dir) {
  if (!pass.baseline) return;
  const PassBaseline& b = *pass.baseline;
  if (!withdraw_task_baseline(data_dir, b.workflow, b.key, b.at).ok()) {
    log_event("spend_gate", {{"baseline", "unforgotten"}});
  }
}

Result<std::optional<std::string>> open_ceiling_question(const std::filesystem::path& data_dir,
                                                         const ChainScope& scope, uint32_t cents, int64_t now,
                                                         double spent, RandomSource& random) {
  using Kind = ChainScope::Kind;
  if (!usable_dollars(spent)) spent = 0;
  // The id comes first: a random source that fails leaves the file as it was.
  LW_ASSIGN_OR_RETURN(const std::string id, new_question_id(random));
  bool opened = false;
  auto answer = change_spend_file(data_dir, now, [&](SpendFile& file) -> std::optional<std::string> {
    auto& questions = file.questions;
    for (const CeilingQuestion& q : questions) {
      if (!q.answer && q.scope == scope && q.cents == cents) return q.id;
    }
    if (questions.size() >= 64) {
      auto reached = [](const CeilingQuestion& q) { return q.reached_at; };
      std::optional<size_t> out = earliest(
          questions, [](const CeilingQuestion& q) { return q.answer.has_value(); },
          [](const CeilingQuestion& q) { return q.answered_at.value_or(INT64_MIN); });
      if (!out) {
        out = earliest(questions, [](const CeilingQuestion& q) { return q.scope.kind == Kind::workflow; }, reached);
      }
      if (!out) {
        if (scope.kind == Kind::workflow) return std::nullopt;
        out = earliest(questions, [](const CeilingQuestion&) { return true; }, reached);
      }
      questions.erase(questions.begin() + static_cast<std::ptrdiff_t>(*out));
    }
    questions.push_back(CeilingQuestion{id, scope, cents, spent, now, {}, {}, {}});
    opened = true;
    return id;
  });
  if (answer.ok() && opened) log_event("ceiling", {{"action", "reached"}, {"scope", chain_scope_kind_name(scope.kind)}});
  return answer;
}

}  // namespace lanternwick
