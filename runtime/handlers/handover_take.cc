#include "runtime/handlers/handover_take.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "async/blocking.h"
#include "base/identifiers.h"
#include "base/unix_time.h"
#include "core/limits/subscriptions_only.h"
#include "core/rules/organizations.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/sessions/handover_ask.h"
#include "runtime/sessions/launch_session_file.h"
#include "runtime/state/paid_start_scope.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kLockWait{10};
constexpr std::chrono::seconds kGateDeadline{20};

}  // namespace

Task<std::optional<AsyncMutex::Guard>> lock_within(AsyncMutex& lock, std::chrono::steady_clock::duration limit) {
  co_return co_await lock.lock_within(limit);
}

HandoverSpend offer_spend(const HandoverOffer& offer) {
  HandoverSpend spend{offer.dir, offer.workflow, std::nullopt};
  if (offer.key) {
    FolderKey key;
    key.kind = offer.key->group ? FolderKey::Kind::group : FolderKey::Kind::machine;
    key.group = offer.key->group.value_or("");
    spend.key = key;
  }
  return spend;
}

namespace {

// An offer without a route starts on its folder's group: it spends when that group has no account
// of the agent's provider, or an API-key one among them.
std::optional<PaidKind> group_paid_kind(const Snapshot& snapshot, const HandoverOffer& offer) {
  std::optional<Provider> provider;
  if (offer.agent == "claude-code") provider = Provider::claude;
  if (offer.agent == "codex") provider = Provider::codex;
  if (!provider) return PaidKind::key;
  const Project* group = resolve_group_for_folder(snapshot, offer.dir);
  const std::string pool = group != nullptr ? group->pool : std::string("default");
  bool any = false;
  for (const Account& a : snapshot.accounts) {
    if (a.provider != *provider || a.pool != pool) continue;
    if (a.kind == AccountKind::api_key) return PaidKind::key;
    any = true;
  }
  return any ? std::nullopt : std::optional<PaidKind>(PaidKind::key);
}

}  // namespace

std::optional<PaidKind> offer_paid_kind(const Snapshot* snapshot, const HandoverOffer& offer) {
  if (offer.paid == "openrouter") return PaidKind::agent;
  if (offer.paid == "api_key_account") return PaidKind::key;
  if (offer.agent == "kimi-code") return std::nullopt;
  if (offer.agent == "opencode" || offer.agent == "hermes") return PaidKind::agent;
  if (snapshot == nullptr) return PaidKind::key;
  if (!offer.account) return group_paid_kind(*snapshot, offer);
  const std::string& route = *offer.account;
  if (route == "opencode" || route == "hermes") return PaidKind::agent;
  const auto account = std::find_if(snapshot->accounts.begin(), snapshot->accounts.end(),
                                    [&](const Account& a) { return a.id == route; });
  if (account != snapshot->accounts.end()) {
    return account->kind == AccountKind::api_key ? std::optional<PaidKind>(PaidKind::key) : std::nullopt;
  }
  const bool kimi = std::any_of(snapshot->kimi_accounts.begin(), snapshot->kimi_accounts.end(),
                                [&](const KimiAccount& k) { return k.id == route; });
  return kimi ? std::nullopt : std::optional<PaidKind>(PaidKind::key);
}

Task<Result<HandoverOffer>> handover_take_job(std::shared_ptr<AccountStore> store, fs::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, std::string id,
                                              TaskContext context) {
  const std::optional<HandoverOffer> offer = run_blocking(context, [&] { return read_handover_file(data_dir, id); });
  std::optional<AsyncMutex::Guard> held;
  if (offer) {
    Result<Snapshot> snapshot = run_blocking(context, [&] { return snapshot_copy(*store); });
    const std::optional<PaidKind> paid = offer_paid_kind(snapshot.ok() ? &*snapshot : nullptr, *offer);
    if (paid) {
      // The rule reads the store again: a group switched to subscriptions only meanwhile holds.
      Result<Snapshot> current = run_blocking(context, [&] { return snapshot_copy(*store); });
      if (current.ok()) {
        if (std::optional<std::string> refusal = subscriptions_only_refusal(*current, offer->dir, "handover_take")) {
          co_return Error{*refusal};
        }
      }
      if (!in_paid_start_scope(context) && runtime) {
        held = co_await lock_within(runtime->paid_start_lock(), kLockWait);
        if (!held) co_return Error{kPaidStartBusy};
      }
      std::optional<std::string> refusal = co_await handover_gate(std::chrono::steady_clock::now() + kGateDeadline,
                                                                  store, data_dir, offer_spend(*offer), *paid, context);
      if (refusal) co_return Error{*refusal};
    }
  }
  const int64_t now = std::max<int64_t>(store->clock().unix_now_secs(), 0);
  co_return run_blocking(context, [&] { return take_handover(data_dir, id, now); });
}

Task<Result<json::Value>> handover_take_arm(std::shared_ptr<AccountStore> store, fs::path data_dir,
                                            std::shared_ptr<RuntimeState> runtime, op::HandoverTake request,
                                            TaskContext context) {
  std::optional<fs::path> prepared;
  if (request.ask) {
    const std::optional<HandoverOffer> offer =
        run_blocking(context, [&] { return read_handover_file(data_dir, request.id); });
    if (offer) {
      Result<fs::path> script =
          run_blocking(context, [&] { return start_handover_launch(fs::path(offer->script), offer->agent); });
      if (!script.ok()) co_return script.error();
      prepared = *script;
    }
  }
  Result<HandoverOffer> taken = co_await handover_take_job(store, data_dir, runtime, request.id, context);
  if (!taken.ok()) {
    if (prepared) {
      std::error_code ec;
      fs::remove(*prepared, ec);
    }
    co_return taken.error();
  }
  if (!prepared) {
    co_return sorted_object(
        {{"handover", sort_all_objects(handover_json(*taken))}, {"script", json::Value::string(taken->script)}});
  }
  run_blocking(context, [&] {
    const std::optional<LaunchIdentity> launch = read_launch_identity(*prepared);
    if (launch && !prepared->parent_path().empty()) {
      set_launch_permissions(data_dir, launch->launch_id, "ask", prepared->parent_path());
    }
  });
  co_return sorted_object({{"handover", sort_all_objects(handover_json(*taken))},
                           {"permissions", json::Value::string("ask")},
                           {"script", json::Value::string(prepared->string())}});
}

}  // namespace lanternwick
