#include "runtime/handlers/workflow_account.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "base/identifiers.h"
#include "base/saturating.h"
#include "core/kimi/kimi_homes.h"
#include "core/limits/fallback_routes.h"
#include "core/rules/organizations.h"
#include "core/sessions/dispatch_checks.h"
#include "core/sessions/dispatch_prompt.h"
#include "core/usage/rotation.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/state/external_hooks.h"
#include "runtime/state/kimi_usage_book.h"
#include "runtime/state/runtime_sets.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {
namespace {

constexpr int64_t kFreshReading = 300;

bool matches_ref(std::string_view id, std::string_view ref) {
  return id == ref || dispatch_account_reference(id) == ref || account_reference(id) == ref;
}

// The accounts the workflow runs on now, in the order they are passed over.
Result<std::vector<std::string>> workflow_accounts(RuntimeState& runtime, const Snapshot& snapshot,
                                                   const json::Value& executor) {
  std::vector<std::string> found;
  const json::Value* ref = executor.is_object() ? executor.find("accountRef") : nullptr;
  if (ref != nullptr) return ref->is_string() ? match_account_ref(snapshot, ref->as_string()) : found;
  LW_ASSIGN_OR_RETURN(const json::Value signed_in,
                      cached_current_accounts(runtime, runtime_external_sign_ins(&runtime, runtime.data_dir())));
  const json::Value* provider = executor.is_object() ? executor.find("provider") : nullptr;
  if (provider == nullptr || !provider->is_string()) return found;
  const std::optional<DispatchFamily> family = provider_family(provider->as_string());
  if (!family) return found;
  const json::Value* entry = signed_in.is_object() ? signed_in.find(*family == DispatchFamily::codex ? "codex" : "claude")
                                                   : nullptr;
  const json::Value* ids = entry != nullptr && entry->is_object() ? entry->find("account_ids") : nullptr;
  if (ids == nullptr || !ids->is_array()) return found;
  for (const json::Value& id : ids->items()) {
    if (id.is_string()) found.push_back(id.as_string());
  }
  return found;
}

bool in_subscriptions_only_group(const Snapshot& snapshot, std::string_view folder) {
  if (snapshot.subscriptions_only.empty()) return false;
  return std::any_of(snapshot.projects.begin(), snapshot.projects.end(), [&](const Project& p) {
    const bool holds = std::any_of(p.folders.begin(), p.folders.end(),
                                   [&](const std::string& f) { return path_within(folder, f); });
    return holds && std::find(snapshot.subscriptions_only.begin(), snapshot.subscriptions_only.end(), p.pool) !=
                        snapshot.subscriptions_only.end();
  });
}

}  // namespace

std::vector<std::string> match_account_ref(const Snapshot& snapshot, std::string_view ref) {
  std::vector<std::string> found;
  for (const Account& a : snapshot.accounts) {
    if (matches_ref(a.id, ref)) found.push_back(a.id);
  }
  for (const KimiAccount& k : snapshot.kimi_accounts) {
    if (matches_ref(k.id, ref)) found.push_back(k.id);
  }
  return found;
}

double pool_rotation_line(const Snapshot& snapshot, Provider provider, std::string_view pool) {
  return managed_release_percent(snapshot.policies, provider, pool);
}

bool near_rotation_line(const Snapshot& snapshot, const Account& account, int64_t now) {
  if (account.kind != AccountKind::oauth || !account.usage) return false;
  const Usage& usage = *account.usage;
  if (usage.observed_at > now || saturating_sub(now, usage.observed_at) > kFreshReading) return false;
  double used = usage.used_percent;
  if (!usage.windows.empty()) {
    std::vector<double> considered;
    for (const UsageWindow& w : usage.windows) {
      if (!w.name.starts_with("feature_")) considered.push_back(w.used_percent);
    }
    if (considered.empty()) return false;
    std::optional<double> largest;
    for (double v : considered) {
      if (!std::isnan(v) && (!largest || v > *largest)) largest = v;
    }
    used = largest.value_or(considered.front());
  }
  if (!std::isfinite(used)) return false;
  return used >= pool_rotation_line(snapshot, account.provider, account.pool);
}

Result<std::string> choose_workflow_account(RuntimeState& runtime, std::string_view agent, const json::Value& executor,
                                            std::string_view folder, int64_t now) {
  AccountStore& store = *runtime.store();
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  // Limited at the caller's time, not the clock's now: the caller may have read it a while ago.
  std::set<std::string> passed_over = locked_text_set_a(runtime.limit_evidence().limited, now);
  merge_text_set(passed_over, copy_store_side_table(store));
  merge_text_set(passed_over, locked_text_set_c(runtime.kimi_usage(), now));
  for (const Account& a : snapshot.accounts) {
    if (near_rotation_line(snapshot, a, now)) passed_over.insert(a.id);
  }
  LW_ASSIGN_OR_RETURN(const std::vector<std::string> running, workflow_accounts(runtime, snapshot, executor));
  const std::optional<std::string> first = running.empty() ? std::nullopt : std::optional(running.front());
  for (size_t i = 1; i < running.size(); ++i) passed_over.insert(running[i]);

  RouteContext context;
  for (const KimiAccount& k : snapshot.kimi_accounts) context.kimi_account_ids.push_back(k.id);
  // A Kimi Code account is usable when its home can be found or prepared; the pace state's hold
  // is in the set passed over, at the caller's time.
  const std::filesystem::path data_dir = runtime.data_dir();
  context.kimi_usable = [&data_dir, &store](const std::string& id) {
    return !kimi_start_check(data_dir, store, id, KimiSettings{}, store.clock());
  };
  context.kimi_used_percent = [&runtime](const std::string& id) {
    return kimi_account_figure(runtime.kimi_usage(), id);
  };
  context.subscriptions_only = in_subscriptions_only_group(snapshot, folder);
  const std::vector<Executor> chain{Executor{std::string(agent), std::nullopt, std::nullopt}};
  // The accounts whose stored sign-in the provider refused are passed over too.
  std::set<std::string> usage_state;
  for (std::string& id : runtime.seen_credentials()->collect_ended_sign_ins(store)) usage_state.insert(std::move(id));
  const std::vector<ExecutorRoute> routes =
      agent_fallback_routes(snapshot, chain, first, context, passed_over, usage_state,
                            folder.empty() ? std::nullopt : std::optional<std::string>(folder));
  if (routes.empty() || !routes.front().route) return Error{workflow_account_message::kNoAccount, "no_agent"};
  return *routes.front().route;
}

}  // namespace lanternwick
