#include "core/limits/spend_verdict.h"

#include <cmath>

namespace lanternwick {
namespace {

using Kind = SpendVerdict::Kind;

std::optional<double> usable(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  return *d == 0 ? 0.0 : *d;  // minus zero counts as zero
}

bool covers(const Ceiling& c, const SpendFacts& f) {
  switch (c.scope.kind) {
    case ChainScope::Kind::machine: return true;
    case ChainScope::Kind::project: {
      if (f.key.kind != FolderKey::Kind::group || f.key.group != c.scope.name) return false;
      for (const Project& group : f.snapshot->projects) {
        if (group.pool == c.scope.name) return true;
      }
      return false;
    }
    case ChainScope::Kind::workflow: return f.workflow && *f.workflow == c.scope.name;
  }
  return false;
}

// The ceiling's spend in dollars, or none when it cannot be known.
std::optional<double> ceiling_spend(const Ceiling& c, const SpendFacts& f) {
  const KeyReading& start = *f.reading;
  switch (c.scope.kind) {
    case ChainScope::Kind::machine: {
      std::optional<double> total = usable(start.usage_daily);
      for (const std::optional<KeyReading>& other : f.others) {
        std::optional<double> daily = other ? usable(other->usage_daily) : std::nullopt;
        if (!total || !daily) return std::nullopt;
        *total += *daily;
      }
      return total;
    }
    case ChainScope::Kind::project: return usable(start.usage_daily);
    case ChainScope::Kind::workflow: {
      const std::optional<double> usage = usable(start.usage);
      if (!usage) return std::nullopt;
      const std::string scope_name = key_scope(f.key).value_or("machine");
      for (const TaskBaseline& b : f.spend->baselines) {
        if (b.workflow != c.scope.name) continue;
        if (b.key != scope_name || !b.usage) return std::nullopt;
        const double spent = *usage - *b.usage;
        if (!(spent >= 0)) return std::nullopt;
        return spent;
      }
      return 0.0;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view spend_verdict_word(SpendVerdict::Kind kind) {
  switch (kind) {
    case Kind::run: return "run";
    case Kind::spend_unread: return "spend_unread";
    case Kind::ceiling_reached: return "ceiling_reached";
    case Kind::key_exhausted: return "key_exhausted";
    case Kind::spend_unknown: return "spend_unknown";
  }
  return "spend_unknown";
}

std::string_view spend_refusal_message(std::string_view word) {
  if (word == "ceilings_unreadable") return kSpendFileUnreadable;
  if (word == "ceiling_reached") {
    return "A spending ceiling is reached, so no paid agent starts. Its question waits in the Lanternwick window.";
  }
  if (word == "key_exhausted") {
    return "This OpenRouter key has less than $0.50 left of its own limit, so no paid agent starts on it.";
  }
  return "A spending ceiling covers this start and its spend could not be read, so no paid agent starts.";
}

std::optional<std::string> key_scope(const FolderKey& key) {
  if (key.kind == FolderKey::Kind::group) return key.group;
  return std::nullopt;
}

std::vector<std::optional<std::string>> other_openrouter_scopes(const Snapshot& snapshot, const FolderKey& start) {
  std::vector<std::optional<std::string>> scopes;
  for (const AgentKey& key : snapshot.agent_keys) {
    if (key.service != "openrouter") continue;
    if (start.kind == FolderKey::Kind::group) {
      if (key.pool != start.group) scopes.push_back(key.pool);
    } else if (start.kind == FolderKey::Kind::machine && key.pool) {
      scopes.push_back(key.pool);
    }
  }
  return scopes;
}

bool has_machine_ceiling(const SpendFile& spend) {
  for (const Ceiling& c : spend.ceilings) {
    if (c.scope.kind == ChainScope::Kind::machine) return true;
  }
  return false;
}

SpendVerdict decide_spend_verdict(const SpendFacts& f) {
  if (f.reading && f.reading->limit_remaining && *f.reading->limit_remaining < 0.5) return {Kind::key_exhausted};
  std::vector<const Ceiling*> covering;
  for (const Ceiling& c : f.spend->ceilings) {
    if (covers(c, f)) covering.push_back(&c);
  }
  if (covering.empty()) return {f.paid == PaidKind::agent && !f.reading ? Kind::spend_unread : Kind::run};
  if (f.paid == PaidKind::key || !f.reading) return {Kind::spend_unknown};
  const Ceiling* chosen = nullptr;
  double chosen_spend = 0;
  bool unknown = false;
  for (const Ceiling* c : covering) {
    const std::optional<double> spent = ceiling_spend(*c, f);
    if (!spent) {
      unknown = true;
      continue;
    }
    if (*spent * 100 >= static_cast<double>(c->cents) - 0.000000001 && (!chosen || c->cents < chosen->cents)) {
      chosen = c;
      chosen_spend = *spent;
    }
  }
  if (chosen) return {Kind::ceiling_reached, chosen->scope, chosen->cents, chosen_spend};
  return {unknown ? Kind::spend_unknown : Kind::run};
}

}  // namespace lanternwick
