#include "runtime/monitor/rotation_pass.h"

#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/seat_lease.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/store/store_events.h"
#include "core/usage/rotation.h"
#include "runtime/handlers/account_events.h"
#include "runtime/handlers/sign_in_handlers.h"

namespace lanternwick {
namespace {

constexpr char kMonitorStateUnavailable[] = "Monitor state unavailable.";

std::string outcome_of_switch(const std::string& decision) {
  if (decision.size() >= 5 && decision.starts_with("limit")) return "switched_on_limit";
  if (decision == "runs_out_soon") return "switched_ahead";
  if (decision == "expiring_headroom") return "switched_expiring";
  return "switched";
}

struct Turn {
  std::string word;
  std::optional<std::string> candidate;
};

// The own sign-in read of the pass, kept until a "claude_cli" move succeeds.
struct OwnRead {
  bool read = false;
  std::optional<ExternalSignIn> sign_in;
};

void report_turn(RuntimeState& runtime, const RotationPolicy& policy, const std::string& word) {
  static const std::map<std::string, std::pair<std::string, std::string>> kLogged = {
      {"switched", {"switched", "ok"}},
      {"switched_on_limit", {"switched_on_limit", "ok"}},
      {"switched_ahead", {"switched_ahead", "ok"}},
      {"switched_expiring", {"switched_expiring", "ok"}},
      {"switch_failed", {"switch_failed", "failed"}},
      {"activation_failed", {"activation_failed", "failed"}},
      {"no_eligible_account", {"no_candidate", "no_account"}},
      {"limit_no_eligible_account", {"no_candidate", "no_account"}},
  };
  const std::string key = std::string(provider_name(policy.provider)) + ":" + policy.pool + ":" + policy.target;
  auto logged = kLogged.find(word);
  bool log = false;
  {
    auto outcomes = runtime.rotation_outcomes().lock();
    if (outcomes.poisoned()) return;
    if (logged == kLogged.end()) {
      outcomes->erase(key);
      return;
    }
    auto previous = outcomes->find(key);
    log = !(logged->second.first == "no_candidate" && previous != outcomes->end() && previous->second == "no_candidate");
    (*outcomes)[key] = logged->second.first;
  }
  if (log) {
    log_event("rotation", {{"provider", provider_name(policy.provider)},
                           {"target", policy.target == "managed" ? "managed" : "native"},
                           {"outcome", logged->second.first},
                           {"result", logged->second.second}});
  }
}

void hold_out(RuntimeState& runtime, const std::string& candidate, int64_t now) {
  auto failures = runtime.rotation_failures().lock();
  if (!failures.poisoned()) (*failures)[candidate] = now + kRotationFailureHold;
}

void release(RuntimeState& runtime, const std::string& candidate) {
  auto failures = runtime.rotation_failures().lock();
  if (!failures.poisoned()) failures->erase(candidate);
}

// One move; true on success.
bool attempt_move(RuntimeState& runtime, const Snapshot& copy, const RotationPolicy& policy, bool native_allowed,
                  const ExternalSignInServices& own, const std::optional<std::string>& current,
                  const std::string& candidate, int64_t now) {
  AccountStore& store = *runtime.store();
  const Account* account = find_account(copy, candidate);
  SeatTransfer transfer = build_balancing_entry(kTransferRotation, "rotation", candidate,
                                                account ? account->pool : policy.pool, policy.pool);
  // A seat the copy knows goes only where its organizations allow (nothing holds it back while
  // the copy has none); within its own group only the isolation rules hold it back. One the copy
  // does not know is refused as unread.
  if (account) {
    ContextNames contexts = account_context_names(copy, *account);
    transfer.seat_contexts = SeatContexts{std::move(contexts.names), std::move(contexts.isolated)};
    transfer.group_contexts.reset();
    if (!copy.organizations.empty()) {
      GroupContext group = group_organizations(copy, policy.pool);
      transfer.group_contexts = GroupContexts{std::move(group.names), group.isolated};
    }
    transfer.placement = account->pool == policy.pool;
  }
  auto lease = acquire_seat_lease(runtime.data_dir(), transfer, now);
  if (!lease.ok()) return false;
  Status moved;
  if (policy.target == "managed") {
    moved = select_account_quietly(store, policy.provider, policy.pool, candidate, now);
  } else if (!native_allowed) {
    moved = Error{"Native account source unavailable."};
  } else {
    moved = activate_account(store, candidate, current, own, runtime.renewal().get(), false);
  }
  lease->close(moved.ok(), now);
  return moved.ok();
}

}  // namespace

Status rotate_accounts(RuntimeState& runtime, bool native_allowed, const ExternalSignInServices& own,
                       const std::vector<std::string>& usage_state, int64_t now,
                       const std::optional<ExternalSignIn>& inputs_read, bool inputs_unreadable) {
  AccountStore& store = *runtime.store();
  LW_ASSIGN_OR_RETURN(auto published, read_store(store));
  const Snapshot copy = clone_snapshot(*published);
  std::vector<json::Value> records;
  OwnRead own_read;
  if (inputs_read || inputs_unreadable) own_read = OwnRead{true, inputs_read};
  for (const RotationPolicy& policy : copy.policies) {
    if (!policy.enabled) continue;
    const std::string provider(provider_name(policy.provider));
    if (policy.target == "claude_cli" && runtime.claude_swap_flag().load()) {
      records.push_back(json::Value::object({{"provider", json::Value::string(provider)},
                                             {"pool", json::Value::string(policy.pool)},
                                             {"target", json::Value::string(policy.target)},
                                             {"reason", json::Value::string("claude_swap_switching")},
                                             {"candidate_id", json::Value()}}));
      continue;
    }
    std::optional<std::string> current;
    if (policy.target == "managed") {
      if (auto route = copy.routes.find(provider + ":" + policy.pool); route != copy.routes.end()) {
        current = route->second;
      }
    } else if (native_allowed) {
      if (!own_read.read) {
        own_read.read = true;
        if (own.read_current_sign_in) {
          if (auto reading = own.read_current_sign_in(Provider::claude); reading.ok()) own_read.sign_in = *reading;
        }
      }
      if (own_read.sign_in) {
        auto found = find_account_by_identity(store, Provider::claude, policy.pool, own_read.sign_in->identity);
        if (found.ok() && *found) current = (*found)->id;
      }
    }
    std::set<std::string> busy = busy_account_set(runtime, usage_state, current, now);
    int attempts = 0;
    std::optional<Turn> failure;
    Turn turn;
    for (;;) {
      LW_ASSIGN_OR_RETURN(RotationDecision decision, rotation_decision(store, policy, current, now, busy));
      turn = Turn{decision.reason, decision.target};
      if (!decision.target) {
        if (failure) turn = *failure;
        break;
      }
      const std::string candidate = *decision.target;
      if (attempt_move(runtime, copy, policy, native_allowed, own, current, candidate, now)) {
        release(runtime, candidate);
        if (own.clear_native_sign_in_cache) own.clear_native_sign_in_cache();
        runtime.forget_current_accounts();
        if (policy.target != "managed") {
          own_read = OwnRead{};
          const Account* moved = find_account(copy, candidate);
          runtime.remember_recent_value(moved && moved->external_identity ? moved->external_identity->account_id
                                                                          : std::nullopt,
                                        now);
        }
        turn.word = outcome_of_switch(decision.reason);
        (void)append_store_event(store, "rotation", candidate, turn.word);
        if (const std::shared_ptr<AnalyticsHandle> analytics = runtime.analytics_handle()) {
          const Account* moved = find_account(copy, candidate);
          record_account_switched(*analytics, std::string(provider_name(moved ? moved->provider : policy.provider)),
                                  policy.target == "managed" ? "managed" : "native",
                                  turn.word == "switched_on_limit" ? "limit" : "rotation");
        }
        break;
      }
      turn.word = policy.target == "managed" ? "switch_failed" : "activation_failed";
      (void)append_store_event(store, "rotation", candidate, "failed");
      hold_out(runtime, candidate, now);
      if (attempts >= 2) break;
      busy.insert(candidate);
      failure = turn;
      ++attempts;
    }
    if (policy.target == "managed" && turn.word == "current_unavailable" && !turn.candidate) {
      const Account* held = current ? find_account(copy, *current) : nullptr;
      std::optional<AccountKind> kind;
      if (held) {
        kind = held->kind;
      } else {
        for (const Project& group : copy.projects) {
          if (group.tokens) {
            if (group.pool == policy.pool) kind = AccountKind::api_key;
            break;
          }
        }
      }
      auto other = select_account_for_request(store, policy.provider, policy.pool, false, kind, now);
      if (other.ok() && *other && (*other)->account.id != current) {
        release(runtime, (*other)->account.id);
        runtime.forget_current_accounts();
        turn = Turn{"switched", (*other)->account.id};
      }
    }
    report_turn(runtime, policy, turn.word);
    bool outside = false;
    if (turn.candidate) {
      if (const Account* candidate = find_account(copy, *turn.candidate)) {
        outside = !account_organization_allows_group(copy, policy.pool, *candidate);
      }
    }
    records.push_back(json::Value::object(
        {{"provider", json::Value::string(provider)},
         {"pool", json::Value::string(policy.pool)},
         {"target", json::Value::string(policy.target)},
         {"reason", json::Value::string(turn.word)},
         {"candidate_id", turn.candidate ? json::Value::string(*turn.candidate) : json::Value()},
         {"outside", json::Value::boolean(outside)}}));
  }
  if (!runtime.set_monitor_decisions(std::move(records))) return Error{kMonitorStateUnavailable};
  return {};
}

}  // namespace lanternwick
