#include "core/limits/usage_windows.h"

#include <algorithm>

#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

constexpr int64_t kTurnSeconds = 60;
constexpr int64_t kReadableFor = 180;
constexpr int64_t kReadableAhead = 60;

bool is_weekly_kind(const json::Value* limit_type) {
  return limit_type && limit_type->is_string() && limit_type->as_string().size() >= 10 &&
         limit_type->as_string().starts_with("seven_day_");
}

// Enabled, signed in through OAuth and neither elsewhere, assigned away nor delegated.
bool may_take_work_here(const Snapshot& s, const Account& a) {
  return a.provider == Provider::claude && a.kind == AccountKind::oauth && a.enabled && !s.elsewhere.count(a.id) &&
         !s.assigned_to.count(a.id) && !s.delegated.count(a.id);
}

AccountWindow window_of(const Account& account, const std::vector<json::Value>& limits,
                        const std::set<std::string>& ended, int64_t now) {
  std::vector<const json::Value*> active;
  for (const json::Value& limit : limits) {
    if (!limit.is_object()) continue;
    const json::Value* id = limit.find("account_id");
    const json::Value* until = limit.find("until");
    int64_t end = 0;
    if (id && id->is_string() && id->as_string() == account.id && until && until->get_i64(end) && end > now) {
      active.push_back(&limit);
    }
  }
  const bool weekly_only = std::all_of(active.begin(), active.end(), [](const json::Value* l) {
    return is_weekly_kind(l->find("limit_type"));
  });
  const bool no_weekly = std::none_of(active.begin(), active.end(), [](const json::Value* l) {
    return is_weekly_kind(l->find("limit_type"));
  });

  bool blocked = true;
  std::optional<int64_t> reset;
  if (account.usage) {
    const Usage& usage = *account.usage;
    std::vector<const UsageWindow*> main;
    for (const UsageWindow& w : usage.windows) {
      if (w.name == "five_hour" || w.name == "seven_day") main.push_back(&w);
    }
    if (!main.empty()) {
      blocked = false;
      for (const UsageWindow* w : main) {
        if (w->used_percent < 100) continue;
        if (!w->resets_at || *w->resets_at > now) blocked = true;
        if (w->resets_at) reset = std::max(reset.value_or(*w->resets_at), *w->resets_at);
      }
    } else {
      const bool full = usage.used_percent >= 100;
      blocked = full && !(usage.resets_at && *usage.resets_at <= now);
      if (full) reset = usage.resets_at;
    }
  }

  AccountWindow out;
  out.pool = account.pool;
  out.usable = !blocked && !ended.count(account.id) && weekly_only;
  out.clear = out.usable && no_weekly;
  const bool limited_now = reset && *reset > now;
  if (!active.empty()) {
    int64_t latest = 0;
    bool first = true;
    for (const json::Value* l : active) {
      int64_t until = 0;
      l->find("until")->get_i64(until);
      latest = first ? until : std::max(latest, until);
      first = false;
    }
    out.free_at = limited_now ? std::max(latest, *reset) : latest;
  } else if (limited_now) {
    out.free_at = *reset;
  }
  return out;
}

}  // namespace

UsageWindowsState usage_windows_of(const Snapshot& snapshot, const std::vector<json::Value>& limits,
                                   const std::set<std::string>& ended, int64_t now) {
  UsageWindowsState state;
  state.computed_at = now;
  for (const Account& account : snapshot.accounts) {
    if (may_take_work_here(snapshot, account)) state.accounts[account.id] = window_of(account, limits, ended, now);
  }
  std::vector<std::string> groups = {"default"};
  for (const Project& project : snapshot.projects) {
    if (!project.tokens && !project.off) groups.push_back(project.pool);
  }
  for (const std::string& group : groups) {
    std::vector<std::string> serving;
    for (const Account* a : group_accounts(snapshot, group)) {
      if (state.accounts.count(a->id)) serving.push_back(a->id);
    }
    state.groups[group] = std::move(serving);
  }
  return state;
}

bool UsageWindows::claim_turn(int64_t now) {
  int64_t last = last_run_.load();
  if (last != 0 && last <= now && now - last < kTurnSeconds) return false;
  return last_run_.compare_exchange_strong(last, now);
}

void UsageWindows::publish(UsageWindowsState state) {
  state_.with([&](std::optional<UsageWindowsState>& slot) { slot = std::move(state); });
}

std::optional<UsageWindowsState> UsageWindows::read(int64_t now) const {
  auto state = state_.copy();
  if (!state || state->computed_at < now - kReadableFor || state->computed_at > now + kReadableAhead) {
    return std::nullopt;
  }
  return state;
}

}  // namespace lanternwick
