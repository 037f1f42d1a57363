#include "runtime/monitor/continuity_step.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/saturating.h"
#include "core/continuity/continuity_pass.h"
#include "core/continuity/continuity_report.h"
#include "core/continuity/continuity_scout.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/sessions/session_journals.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

using continuity::State;

std::vector<std::pair<std::string, int64_t>> resumed_waits(const std::vector<json::Value>& records) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const json::Value& r : records) {
    if (!r.is_object()) continue;
    const json::Value* action = r.find("action");
    const json::Value* outcome = r.find("outcome");
    const json::Value* session = r.find("session");
    const json::Value* at = r.find("at");
    int64_t t = 0;
    if (!action || !action->is_string() || action->as_string() != "limit_resume") continue;
    if (!outcome || !outcome->is_string() || outcome->as_string() != "resumed") continue;
    if (!session || !session->is_string() || !at || !at->get_i64(t)) continue;
    out.emplace_back(session->as_string(), t);
  }
  return out;
}

// Per subscription group, the requests that token-spending accounts served: OpenRouter, API-key
// accounts and the pay-per-token group's accounts.
std::map<std::string, uint64_t> token_spending_requests(const Snapshot& snapshot, const GroupAccountCounts& counts) {
  const Project* tokens = pay_per_token_group(snapshot);
  const std::string tokens_pool = tokens ? tokens->pool : "tokens";
  std::map<std::string, uint64_t> out;
  for (const auto& [key, tally] : counts) {
    if (key.first == tokens_pool) continue;
    bool spends = key.second == "openrouter";
    for (const Account& a : snapshot.accounts) {
      if (a.id == key.second && (a.kind == AccountKind::api_key || a.pool == tokens_pool)) spends = true;
    }
    if (spends) out[key.first] += tally.requests;
  }
  return out;
}

// Yesterday's token-spending requests; none when the statistics do not reach back to that day.
std::optional<std::map<std::string, uint64_t>> yesterday_token_requests(RuntimeState& runtime, const Snapshot& snapshot,
                                                                        int64_t now) {
  runtime.fold_proxy_tallies();
  const Statistics& statistics = runtime.statistics();
  if (!statistics.statistics_reach_back(1, now)) return std::nullopt;
  return token_spending_requests(snapshot, statistics.past_days_counts(1, now));
}

// The groups with token-spending requests since today's UTC midnight.
std::set<std::string> today_token_request_groups(RuntimeState& runtime, const Snapshot& snapshot, int64_t now) {
  runtime.fold_proxy_tallies();
  const int64_t since_midnight = ((now % 86'400) + 86'400) % 86'400;
  std::set<std::string> groups;
  for (const auto& [group, requests] :
       token_spending_requests(snapshot, runtime.statistics().recent_counts(since_midnight, now, true))) {
    if (requests > 0) groups.insert(group);
  }
  return groups;
}

// Saves when the state differs from the file in what matters; an unreadable file is moved aside
// first. Gives false when the save failed.
bool save_if_changed(const std::filesystem::path& dir, const State& state, int64_t now) {
  const continuity::LoadedState on_disk = continuity::load_continuity_file(dir);
  if (continuity::continuity_states_equal(continuity::normalized_continuity_state(state),
                                          continuity::normalized_continuity_state(on_disk.state))) {
    return true;
  }
  if (on_disk.unreadable) {
    if (!continuity::set_aside_unreadable_continuity(dir, now).ok()) return false;
    log_event("continuity", {{"state", "unreadable"}});
  }
  return continuity::save_continuity_state(dir, state).ok();
}

size_t length_of(const json::Value& report, std::string_view key) {
  const json::Value* v = report.find(key);
  return v && v->is_array() ? v->items().size() : 0;
}

}  // namespace

std::set<std::string> signed_in_account_ids(RuntimeState& runtime, std::initializer_list<const char*> tools) {
  std::set<std::string> ids;
  Result<json::Value> answer = cached_current_accounts(runtime, runtime_external_sign_ins(&runtime, runtime.data_dir()));
  if (!answer.ok() || !answer->is_object()) return ids;
  for (const char* tool : tools) {
    const json::Value* entry = answer->find(tool);
    const json::Value* list = entry && entry->is_object() ? entry->find("account_ids") : nullptr;
    if (!list || !list->is_array()) continue;
    for (const json::Value& id : list->items()) {
      if (id.is_string()) ids.insert(id.as_string());
    }
  }
  return ids;
}

Task<void> continuity_step(RuntimeState& runtime, int64_t now) {
  const std::filesystem::path& dir = runtime.data_dir();
  continuity::ContinuityInputs inputs;
  inputs.limit_waits = run_blocking([&] { return load_limit_waits(dir); });
  std::optional<State> cached = runtime.continuity_cache();
  State state = cached ? std::move(*cached) : run_blocking([&] { return continuity::load_continuity_state(dir); });
  // A last pass read back from the state file may be any 64-bit time.
  const int64_t since_pass = saturating_sub(now, state.last_pass);
  if (state.last_pass != 0 && since_pass >= 0 && since_pass < continuity::kPassSeconds) co_return;
  const bool work = !inputs.limit_waits.empty() || !state.loans.empty() || !state.waits.empty() ||
                    !state.holds.empty() || state.owner_task.has_value() || continuity::scout_due(state, now);
  if (!work) co_return;
  std::optional<UsageWindowsState> windows = runtime.usage_windows().read(now);
  if (!windows) co_return;
  inputs.windows = std::move(*windows);
  Result<BalancingSettings> settings = run_blocking([&] { return runtime.balancing().read(dir); });
  if (!settings.ok()) co_return;
  inputs.balancing = std::move(*settings);
  inputs.claude_accounts_in_use = run_blocking([&] { return signed_in_account_ids(runtime, {"claude"}); });
  const ProtectedRegistry registry = run_blocking([&] { return load_protected_registry(protected_registry_path(), runtime.store()->clock()); });
  inputs.registry_unmeasured = registry.state == ProtectedRegistry::State::unmeasured;
  if (registry.state == ProtectedRegistry::State::members) {
    inputs.registry_protects = [&registry](const std::string& folder) {
      return match_protected_registry(registry, folder).has_value();
    };
  }

  StepGuard step = co_await runtime.step_lock().acquire("continuity");
  run_blocking([&] {
    Result<Snapshot> snapshot = snapshot_copy(*runtime.store());
    if (!snapshot.ok()) return;
    inputs.snapshot = std::move(*snapshot);
    inputs.resume_records = resumed_waits(read_duty_log(dir));
    if (continuity::utc_day_text(now) != state.today.day) {
      inputs.token_requests = yesterday_token_requests(runtime, inputs.snapshot, now);
    }
    inputs.remote = read_remote_usage(dir);
    if (continuity::scout_due(state, now)) {
      inputs.forecast = run_forecast(inputs.snapshot, inputs.balancing, &inputs.remote, now);
      inputs.burn_rates = continuity::read_continuity_plan(dir);
      inputs.token_request_groups = today_token_request_groups(runtime, inputs.snapshot, now);
    }
    const json::Value report = continuity::run_continuity_pass(*runtime.store(), dir, state, inputs, now);
    if (!save_if_changed(dir, state, now)) log_event("continuity", {{"state", "unwritten"}});
    runtime.keep_continuity_state(std::move(state));
    if (const size_t decided = length_of(report, "decided"); decided > 0) {
      log_event("continuity", {{"decided", static_cast<uint64_t>(decided)},
                               {"waits", static_cast<uint64_t>(length_of(report, "waits"))},
                               {"loans", static_cast<uint64_t>(length_of(report, "loans"))}});
    }
  });
}

}  // namespace lanternwick
