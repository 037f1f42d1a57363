#include "core/limits/ceiling_operations.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/files/spend_file_lock.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr size_t kMostGroupCeilings = 63;
constexpr size_t kMostTaskCeilings = 192;

bool from_outside(std::string_view by) { return by == "cli" || by == "mcp"; }

bool valid_pool_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::vector<std::string> store_pools(const Snapshot& store) {
  std::vector<std::string> pools;
  for (const Project& p : store.projects) pools.push_back(p.pool);
  return pools;
}

const Project* find_group(const Snapshot& store, const std::string& pool) {
  for (const Project& p : store.projects) {
    if (p.pool == pool) return &p;
  }
  return nullptr;
}

bool has_own_openrouter_key(const Snapshot& store, const std::string& pool) {
  return std::any_of(store.agent_keys.begin(), store.agent_keys.end(),
                     [&](const AgentKey& k) { return k.service == "openrouter" && k.pool && *k.pool == pool; });
}

bool tokens_group(const Snapshot& store, const std::string& pool) {
  const Project* group = find_group(store, pool);
  return group && group->tokens;
}

// Read under the lock, pruned with the store's groups.
struct LockedCopy {
  SpendFile read;
  SpendFile copy;
};

Result<LockedCopy> read_pruned(const std::filesystem::path& data_dir, const Snapshot& store, int64_t now) {
  LW_ASSIGN_OR_RETURN(SpendFile read, load_spend_file(data_dir));
  SpendFile copy = read;
  const std::vector<std::string> pools = store_pools(store);
  prune_spend_file(copy, &pools, now);
  return LockedCopy{std::move(read), std::move(copy)};
}

Value dollars(uint64_t cents) { return Value::floating(static_cast<double>(cents) / 100.0); }

Value finite_or_null(double d) { return std::isfinite(d) ? Value::floating(d) : Value::null(); }

// An answer object with its members in ascending byte order of their keys.
Value answer_object(Value::Members members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return Value::object(std::move(members));
}

}  // namespace

std::optional<uint32_t> ceiling_cents(double usd) {
  if (!std::isfinite(usd) || !(usd > 0)) return std::nullopt;
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, usd, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.size() > 7) return std::nullopt;
  uint64_t cents = 0;
  for (char c : whole) cents = cents * 10 + static_cast<uint64_t>(c - '0');
  for (size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);
  if (fraction.size() > 2 && fraction[2] >= '5') ++cents;
  if (cents < 1 || cents > kMostCeilingCents) return std::nullopt;
  return static_cast<uint32_t>(cents);
}

Value ceiling_scope_value(const ChainScope& scope) {
  switch (scope.kind) {
    case ChainScope::Kind::machine: return Value::object({{"kind", Value::string("machine")}});
    case ChainScope::Kind::project:
      return Value::object({{"kind", Value::string("project")}, {"pool", Value::string(scope.name)}});
    case ChainScope::Kind::workflow:
      return Value::object({{"id", Value::string(scope.name)}, {"kind", Value::string("workflow")}});
  }
  return Value::null();
}

Value ceiling_file_value(const Ceiling& ceiling) {
  Value::Members members = {{"cents", Value::unsigned_integer(ceiling.cents)}};
  if (ceiling.doubled_from) members.push_back({"doubled_from", Value::unsigned_integer(*ceiling.doubled_from)});
  members.push_back({"scope", ceiling_scope_value(ceiling.scope)});
  members.push_back({"set_at", Value::signed_integer(ceiling.set_at)});
  return Value::object(std::move(members));
}

Value ceiling_entry(const Snapshot& store, const Ceiling& ceiling, const TokensSpendToday* spend_today) {
  const bool group = ceiling.scope.kind == ChainScope::Kind::project;
  const bool tokens = group && tokens_group(store, ceiling.scope.name);
  const bool active = !group || tokens || has_own_openrouter_key(store, ceiling.scope.name);
  Value::Members members = {
      {"scope", ceiling_scope_value(ceiling.scope)},
      {"cents", Value::unsigned_integer(ceiling.cents)},
      {"usd", dollars(ceiling.cents)},
      {"set_at", Value::signed_integer(ceiling.set_at)},
      {"doubled_from", ceiling.doubled_from ? dollars(*ceiling.doubled_from) : Value::null()},
      {"active", Value::boolean(active)},
      {"inactive_reason", active ? Value::null() : Value::string("no_own_key")},
  };
  if (tokens) {
    members.push_back({"tokens", Value::boolean(true)});
    const auto spent = spend_today ? spend_today->find(ceiling.scope.name) : TokensSpendToday::const_iterator();
    if (spend_today && spent != spend_today->end()) {
      members.push_back({"spent_today_usd", Value::floating(static_cast<double>(spent->second) / 1'000'000.0)});
      members.push_back({"reached", Value::boolean(spent->second >= uint64_t{ceiling.cents} * 10'000)});
    } else {
      members.push_back({"spent_today_usd", Value::null()});
      members.push_back({"reached", Value::null()});
    }
  }
  return answer_object(std::move(members));
}

Result<Value> ceilings_command(const std::filesystem::path& data_dir, const Snapshot& store, int64_t now,
                               const TokensSpendToday& spend_today) {
  LW_ASSIGN_OR_RETURN(const LockedCopy file, read_pruned(data_dir, store, now));
  Value::Items ceilings;
  for (const Ceiling& c : file.copy.ceilings) ceilings.push_back(ceiling_entry(store, c, &spend_today));
  std::vector<const CeilingQuestion*> open;
  for (const CeilingQuestion& q : file.copy.questions) {
    if (!q.answer) open.push_back(&q);
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const CeilingQuestion* a, const CeilingQuestion* b) { return a->reached_at < b->reached_at; });
  Value::Items questions;
  for (const CeilingQuestion* q : open) {
    const uint64_t doubled = uint64_t{q->cents} * 2;
    questions.push_back(answer_object({
        {"id", Value::string(q->id)},
        {"scope", ceiling_scope_value(q->scope)},
        {"cents", Value::unsigned_integer(q->cents)},
        {"usd", dollars(q->cents)},
        {"double_usd", doubled <= kMostCeilingCents ? dollars(doubled) : Value::null()},
        {"spent", finite_or_null(q->spent)},
        {"reached_at", Value::signed_integer(q->reached_at)},
    }));
  }
  return answer_object({
      {"ceilings", Value::array(std::move(ceilings))},
      {"questions", Value::array(std::move(questions))},
      {"last_handover", file.copy.last_handover ? last_handover_value(*file.copy.last_handover) : Value::null()},
      {"limits", answer_object({{"min_usd", Value::floating(0.01)},
                                {"max_usd", Value::unsigned_integer(1000)},
                                {"min_remaining_usd", Value::floating(0.5)}})},
  });
}

Result<std::optional<Ceiling>> set_ceiling_command(const std::filesystem::path& data_dir, const Snapshot& store,
                                                   const ChainScope& scope, std::optional<double> usd,
                                                   std::string_view by, int64_t now) {
  std::optional<uint32_t> cents;
  if (usd) {
    cents = ceiling_cents(*usd);
    if (!cents) return Error{ceiling_message::kAmount};
  }
  switch (scope.kind) {
    case ChainScope::Kind::project:
      if (!valid_pool_text(scope.name)) return Error{ceiling_message::kNoGroup};
      if (cents) {
        if (!find_group(store, scope.name)) return Error{ceiling_message::kNoGroup};
        if (!tokens_group(store, scope.name) && !has_own_openrouter_key(store, scope.name)) {
          return Error{ceiling_message::kOwnKeyFirst, std::string(ceiling_message::kOwnKeyFirstCode)};
        }
      }
      break;
    case ChainScope::Kind::workflow:
      if (!is_workflow_id(scope.name)) return Error{ceiling_message::kNotWorkflowId};
      break;
    case ChainScope::Kind::machine: break;
  }
  std::optional<Ceiling> set;
  {
    MutexLock lock(spend_file_mutex());
    LW_ASSIGN_OR_RETURN(LockedCopy file, read_pruned(data_dir, store, now));
    SpendFile& copy = file.copy;
    if (from_outside(by)) {
      for (const Ceiling& c : copy.ceilings) {
        if (c.scope == scope && (!cents || *cents > c.cents)) return Error{ceiling_message::kWindowOnly};
      }
    }
    std::erase_if(copy.ceilings, [&](const Ceiling& c) { return c.scope == scope; });
    std::erase_if(copy.questions, [&](const CeilingQuestion& q) { return q.scope == scope && !q.answer; });
    if (cents) {
      const auto same_kind = std::count_if(copy.ceilings.begin(), copy.ceilings.end(),
                                           [&](const Ceiling& c) { return c.scope.kind == scope.kind; });
      if (scope.kind == ChainScope::Kind::project && static_cast<size_t>(same_kind) >= kMostGroupCeilings) {
        return Error{ceiling_message::kGroupCeilings};
      }
      if (scope.kind == ChainScope::Kind::workflow && static_cast<size_t>(same_kind) >= kMostTaskCeilings) {
        return Error{ceiling_message::kTaskCeilings};
      }
      set = Ceiling{scope, *cents, now, std::nullopt};
      copy.ceilings.push_back(*set);
    }
    if (!same_spend_file(copy, file.read)) LW_RETURN_IF_ERROR(write_spend_file(data_dir, copy));
  }
  log_event("ceiling", {{"action", set ? "set" : "cleared"}, {"scope", chain_scope_kind_name(scope.kind)}});
  return set;
}

Result<Value> answer_ceiling_command(const std::filesystem::path& data_dir, const Snapshot& store,
                                     const std::string& id, std::string_view answer, std::string_view by,
                                     int64_t now) {
  const bool doubling = answer == "double";
  if (doubling && from_outside(by)) return Error{ceiling_message::kDoubleInWindow};
  Ceiling answered;
  {
    MutexLock lock(spend_file_mutex());
    LW_ASSIGN_OR_RETURN(LockedCopy file, read_pruned(data_dir, store, now));
    SpendFile& copy = file.copy;
    const auto question = std::find_if(copy.questions.begin(), copy.questions.end(),
                                       [&](const CeilingQuestion& q) { return !q.answer && q.id == id; });
    if (question == copy.questions.end()) return Error{ceiling_message::kNoOpenQuestion};
    const auto ceiling = std::find_if(copy.ceilings.begin(), copy.ceilings.end(), [&](const Ceiling& c) {
      return c.scope == question->scope && c.cents == question->cents;
    });
    if (ceiling == copy.ceilings.end()) return Error{ceiling_message::kNoOpenQuestion};
    if (doubling) {
      if (uint64_t{ceiling->cents} * 2 > kMostCeilingCents) return Error{ceiling_message::kDoublePastMost};
      ceiling->doubled_from = ceiling->cents;
      ceiling->cents *= 2;
      ceiling->set_at = now;
    }
    question->answer = std::string(doubling ? "double" : "keep");
    question->answered_at = now;
    question->answered_by = std::string(by);
    answered = *ceiling;
    if (!same_spend_file(copy, file.read)) LW_RETURN_IF_ERROR(write_spend_file(data_dir, copy));
  }
  log_event("ceiling",
            {{"action", doubling ? "doubled" : "kept"}, {"scope", chain_scope_kind_name(answered.scope.kind)}});
  return answer_object({{"answer", Value::string(doubling ? "double" : "keep")},
                        {"ceiling", ceiling_entry(store, answered, nullptr)}});
}

Status record_loosening(const std::filesystem::path& data_dir, const std::string& action,
                        const OperatorDecision& decision, int64_t now) {
  {
    MutexLock lock(spend_file_mutex());
    LW_ASSIGN_OR_RETURN(SpendFile file, load_spend_file(data_dir));
    file.loosened.push_back(Loosened{now, action, decision});
    if (file.loosened.size() > 5) file.loosened.erase(file.loosened.begin(), file.loosened.end() - 5);
    LW_RETURN_IF_ERROR(write_spend_file(data_dir, file));
  }
  constexpr std::string_view kActions[] = {"key_set", "key_removed", "ceiling_set", "group_removed",
                                           "ceiling_answered"};
  const bool known = std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
  log_event("ceiling_loosened", {{"action", known ? action : std::string("other")}});
  return Status();
}

}  // namespace lanternwick
