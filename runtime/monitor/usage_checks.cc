#include "runtime/monitor/usage_checks.h"

#include <algorithm>

#include "async/blocking.h"
#include "core/accounts/account_edits.h"
#include "core/log/event_log.h"
#include "core/rules/event_history.h"
#include "core/usage/rotation_scans.h"
#include "runtime/monitor/usage_check_step.h"
#include "runtime/state/busy_accounts.h"
#include "runtime/state/external_hooks.h"

namespace lanternwick {
namespace {

bool has_enabled_claude_cli_policy(const Snapshot& snapshot) {
  return std::any_of(snapshot.policies.begin(), snapshot.policies.end(),
                     [](const RotationPolicy& p) { return p.enabled && p.target == "claude_cli"; });
}

std::vector<std::string> choose_accounts(PassContext& pass) {
  std::vector<std::string> chosen;
  UsageBudget& budget = pass.runtime.usage_gate()->budget();
  for (const Account& account : pass.usage_due_list) {
    if (chosen.size() >= kChecksPerPass) break;
    if (pass.usage_mode != UsageMode::timer &&
        budget.pace(provider_name(account.provider), UsageCheckKind::scheduled, pass.now_secs())) {
      continue;
    }
    chosen.push_back(account.id);
  }
  return chosen;
}

RotationInputs gather_rotation_inputs(PassContext& pass) {
  RotationInputs inputs;
  AccountStore& store = *pass.runtime.store();
  if (pass.native_access) {
    auto snapshot = read_store(store);
    if (snapshot.ok() && has_enabled_claude_cli_policy(**snapshot)) {
      ExternalSignInServices hooks = runtime_external_sign_ins(&pass.runtime, pass.runtime.data_dir());
      auto reading = hooks.read_current_sign_in(Provider::claude);
      if (reading.ok()) {
        inputs.claude_code_sign_in = std::move(*reading);
      } else {
        inputs.claude_code_unreadable = true;
      }
    }
  }
  inputs.usage_state_texts = pass.runtime.seen_credentials()->collect_ended_sign_ins(store);
  return inputs;
}

// The policy's group's current account: its route, or for Claude Code's own login the saved
// account Claude Code is signed in to.
std::optional<std::string> current_account(PassContext& pass, const Snapshot& snapshot, const RotationPolicy& policy) {
  if (policy.target == "managed") {
    auto it = snapshot.routes.find(route_key(policy.provider, policy.pool));
    if (it == snapshot.routes.end()) return std::nullopt;
    return it->second;
  }
  const auto& own = pass.rotation_inputs ? pass.rotation_inputs->claude_code_sign_in : std::nullopt;
  if (!pass.native_access || !own) return std::nullopt;
  auto found = find_account_by_identity(*pass.runtime.store(), Provider::claude, policy.pool, own->identity);
  if (!found.ok() || !*found) return std::nullopt;
  return (*found)->id;
}

struct Confirmation {
  Provider provider;
  std::string account_id;
};

std::vector<Confirmation> confirmation_queue(PassContext& pass) {
  std::vector<Confirmation> queue;
  auto snapshot = read_store(*pass.runtime.store());
  if (!snapshot.ok()) return queue;
  auto gate = pass.runtime.usage_gate();
  const int64_t now = pass.now_secs();
  const std::vector<std::string> no_texts;
  const auto& texts = pass.rotation_inputs ? pass.rotation_inputs->usage_state_texts : no_texts;
  for (const RotationPolicy& policy : (*snapshot)->policies) {
    const std::string provider(provider_name(policy.provider));
    if (!policy.enabled || gate->budget().lookup(provider, now) || !gate->budget().confirm_allowed(provider, now)) {
      continue;
    }
    // While claude-swap switches Claude Code by itself, rotation leaves Claude Code to it.
    if (policy.target == "claude_cli" && pass.runtime.claude_swap_flag().load()) continue;
    if (std::any_of(queue.begin(), queue.end(), [&](const Confirmation& c) { return c.provider == policy.provider; })) {
      continue;
    }
    const std::optional<std::string> current = current_account(pass, **snapshot, policy);
    const std::set<std::string> excluded = busy_account_set(pass.runtime, texts, current, now);
    if (current && excluded.contains(*current)) continue;
    // A group that cannot rotate for want of a fresh reading gets its most promising account
    // checked now; a group that can rotate needs no early check.
    auto target = no_eligible_check_target(*pass.runtime.store(), policy, current, now, excluded);
    if (!target.ok() || !*target) continue;
    const std::string& candidate = **target;
    if (std::any_of(queue.begin(), queue.end(), [&](const Confirmation& c) { return c.account_id == candidate; })) {
      continue;
    }
    if (gate->usage_hold_active(candidate, now)) continue;
    queue.push_back({policy.provider, candidate});
  }
  return queue;
}

}  // namespace

Task<bool> run_usage_checks(PassContext& pass) {
  const std::vector<std::string> chosen = choose_accounts(pass);
  pass.usage_due_list.clear();
  const UsageCheckServices& services = *pass.services;
  for (const std::string& id : chosen) {
    UsageCheckRun run{id, false, true};
    // The pass goes on to the next account whatever the answer: each check records its own
    // outcome (the reading in the store, a failure in the account's holds and health, both in
    // the log), and the rotation below reads them from there.
    (void)co_await run_usage_check(std::move(run), services);
  }

  if (pass.has_claude_oauth) {
    auto snapshot = read_store(*pass.runtime.store());
    if (snapshot.ok() && has_enabled_claude_cli_policy(**snapshot)) co_await pass.engine->renew_claude_code_sign_in();
  }

  pass.rotation_inputs = run_blocking([&] { return gather_rotation_inputs(pass); });
  co_return true;
}

Task<bool> confirm_rotation_candidates(PassContext& pass) {
  if (pass.usage_mode == UsageMode::timer) co_return true;
  std::vector<Confirmation> queue = run_blocking([&] { return confirmation_queue(pass); });
  if (queue.size() > kConfirmationsPerPass) queue.resize(kConfirmationsPerPass);
  const UsageCheckServices& services = *pass.services;
  for (const Confirmation& entry : queue) {
    const std::string provider(provider_name(entry.provider));
    if (pass.runtime.usage_gate()->budget().pace(provider, UsageCheckKind::confirm, pass.now_secs())) continue;
    UsageCheckRun run{entry.account_id, false, true};
    auto answer = co_await run_usage_check(std::move(run), services);
    pass_event(pass, "usage_confirm", {{"provider", provider}, {"outcome", answer.ok() ? "ok" : "unconfirmed"}});
  }
  co_return true;
}

}  // namespace lanternwick
