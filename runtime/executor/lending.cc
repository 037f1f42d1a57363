#include "runtime/executor/lending.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/accounts/account_hand_out.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/group_lists.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "runtime/monitor/continuity_step.h"
#include "runtime/monitor/coverage_step.h"
#include "runtime/monitor/token_refresh.h"
#include "runtime/operations/served_sender.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {
namespace {

namespace msg = hand_out_message;

constexpr auto kRenewalWaitLimit = std::chrono::seconds(12);
constexpr auto kRenewalWaitStep = std::chrono::milliseconds(50);

bool served_for(const TaskContext& context, const std::string& sender_key) {
  const std::shared_ptr<ServedSender> served = context.get<ServedSender>();
  return served && served->sender_key == sender_key;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// The first `count` characters of `text` (invalid bytes as one character each).
std::string first_characters(const std::string& text, size_t count) {
  std::string kept;
  size_t n = 0;
  for (char32_t c : decode_utf8(utf8_lossy(text)).value_or(std::u32string())) {
    if (n++ == count) break;
    append_utf8(kept, c);
  }
  return kept;
}

// Saves "balancing.json" and installs it as the service's copy, so later readers see the change
// even when the file could not be written.
void keep_balancing_settings(RuntimeState& runtime, const std::filesystem::path& data_dir,
                             const BalancingSettings& settings) {
  if (!save_balancing_settings(data_dir, settings).ok()) log_event("machine_borrow", {{"settings", "unwritten"}});
  runtime.balancing().replace(settings);
}

// The hand-out of a loan: only an own subscription account that is on and here.
Result<json::Value> lend_out_account(AccountStore& store, const std::string& account_id, const std::string& borrower,
                                     int64_t now, const RenewalWait& wait) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  if (s.delegated.count(account_id)) return Error{msg::kDelegatedSeat};
  const Account* account = find_account(s, account_id);
  if (!account) return Error{"Account not found"};
  if (account->kind != AccountKind::oauth) return Error{msg::kNotSubscription};
  if (s.elsewhere.count(account_id) || !account->enabled) return Error{msg::kElsewhereOrOff};
  return hand_out_account(store, account_id, lent_note(borrower), false, now, wait);
}

Result<json::Value> lend_now(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState& runtime,
                             const op::LendAccount& request, int64_t now, const RenewalWait& wait) {
  LW_ASSIGN_OR_RETURN(Snapshot copy, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(BalancingSettings settings, runtime.balancing().read(data_dir));
  const std::string provider(provider_name(request.provider));
  LendRecord record{.act = "lend", .provider = provider, .borrower_key = request.sender_key};
  // The picture of the groups: their rows with the group lists in line with the store.
  BalancingSettings seen = settings;
  (void)refresh_group_lists(seen, copy);
  const std::vector<CoverageRow> rows = coverage_rows_now(runtime, copy, seen, now);
  FeedExclusions exclusions;
  exclusions.in_use = signed_in_account_ids(runtime, {"claude", "codex"});
  exclusions.no_room = store.side().limited_accounts.copy();
  // A seat whose sign-in ended would reach the borrower dead.
  const std::vector<std::string> ended = runtime.seen_credentials()->cached_ended_sign_ins(store);
  exclusions.no_room.insert(ended.begin(), ended.end());
  Result<std::string> chosen = check_lend_allowed(copy, rows, seen, exclusions, request.sender_key, request.provider,
                                                  request.organization, now);
  if (!chosen.ok()) {
    record_lend_return(data_dir, record, chosen.message(), now);
    return chosen.error();
  }
  const Account* account = find_account(copy, *chosen);
  record.account = *chosen;
  record.from = account ? account->pool : std::string();
  Result<json::Value> handed = lend_out_account(store, *chosen, request.sender_key, now, wait);
  if (!handed.ok()) {
    record_lend_return(data_dir, record, "lend_failed", now);
    return handed.error();
  }
  const int64_t lease_until = now + int64_t{request.lease_hours} * 3600;
  Result<BalancingSettings> again = runtime.balancing().read(data_dir);
  if (!again.ok()) {
    // The borrower gets nothing, so nothing may stay lent.
    Status back = bring_account_back(store, *chosen, false, now);
    return back.ok() ? again.error() : back.error();
  }
  std::vector<LentTo>& lent_to = again->machine_feed.lent_to;
  std::erase_if(lent_to, [&](const LentTo& l) { return l.account == *chosen; });
  lent_to.push_back(LentTo{.account = *chosen, .provider = provider, .borrower = request.sender_key,
                           .from = *record.from, .at = now, .lease_until = lease_until});
  keep_balancing_settings(runtime, data_dir, *again);
  record.lease_until = lease_until;
  record_lend_return(data_dir, record, "done", now);
  json::Value::Members members = std::move(handed->members());
  members.push_back({"id", json::Value::string(*chosen)});
  members.push_back({"lease_until", json::Value::signed_integer(lease_until)});
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

Result<json::Value> return_now(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState& runtime,
                               const op::LendReturn& request, int64_t now) {
  LW_ASSIGN_OR_RETURN(BalancingSettings settings, runtime.balancing().read(data_dir));
  const std::vector<LentTo>& lent_to = settings.machine_feed.lent_to;
  auto loan = std::find_if(lent_to.begin(), lent_to.end(), [&](const LentTo& l) {
    return l.account == request.id && l.borrower == request.sender_key;
  });
  if (loan == lent_to.end()) return Error{msg::kNotLent};
  const LendRecord record{.act = "return", .provider = loan->provider, .borrower_key = request.sender_key,
                          .account = request.id, .from = loan->from, .lease_until = std::nullopt};
  Result<json::Value> taken = take_back_lent_account(store, request.id, request.secret, now);
  if (!taken.ok()) {
    record_lend_return(data_dir, record, "return_refused", now);
    return taken.error();
  }
  LW_ASSIGN_OR_RETURN(BalancingSettings again, runtime.balancing().read(data_dir));
  std::erase_if(again.machine_feed.lent_to, [&](const LentTo& l) { return l.account == request.id; });
  keep_balancing_settings(runtime, data_dir, again);
  record_lend_return(data_dir, record, "done", now);
  return taken;
}

}  // namespace

Result<std::string> check_lend_allowed(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                       const BalancingSettings& settings, const FeedExclusions& exclusions,
                                       const std::string& sender_key, Provider provider,
                                       const std::optional<std::string>& organization, int64_t now) {
  const MachineFeed& feed = settings.machine_feed;
  if (std::find(feed.borrowers.begin(), feed.borrowers.end(), sender_key) == feed.borrowers.end()) {
    return Error{lend_message::kNotBorrower};
  }
  const auto held = std::count_if(feed.lent_to.begin(), feed.lent_to.end(),
                                  [&](const LentTo& l) { return l.borrower == sender_key; });
  if (static_cast<size_t>(held) >= kLoansPerBorrower) return Error{lend_message::kMostLoans};
  LendChoice choice;
  choice.provider = provider;
  choice.organization = organization;
  for (const Account& a : snapshot.accounts) {
    if (std::find(feed.never.begin(), feed.never.end(), a.pool) != feed.never.end()) choice.excluded.insert(a.id);
  }
  std::optional<std::string> chosen = choose_account_to_lend(snapshot, rows, settings, exclusions, choice, now);
  if (!chosen) return Error{lend_message::kNoneToLend};
  return *chosen;
}

void record_lend_return(const std::filesystem::path& data_dir, const LendRecord& record, const std::string& outcome,
                        int64_t now) {
  log_event("machine_borrow", {{"act", record.act}, {"outcome", outcome == "done" ? "done" : "refused"}});
  json::Value entry = json::Value::object({
      {"account", text_or_null(record.account)},
      {"act", json::Value::string(record.act)},
      {"borrower", json::Value::string(first_characters(record.borrower_key, 8))},
      {"from", text_or_null(record.from)},
      {"lease_until", record.lease_until ? json::Value::signed_integer(*record.lease_until) : json::Value()},
      {"outcome", json::Value::string(outcome)},
      {"provider", json::Value::string(record.provider)},
  });
  json::Value line = json::Value::object({{"at", json::Value::signed_integer(now)}, {"machine_borrow", std::move(entry)}});
  if (!append_balancing_log(data_dir, {std::move(line)}).ok()) log_event("machine_borrow", {{"journal", "unwritten"}});
}

RenewalWait renewal_wait(const std::shared_ptr<RuntimeState>& runtime) {
  if (!runtime) return nullptr;
  std::shared_ptr<RenewalContext> renewal = runtime->renewal();
  return [renewal](const std::string& refresh_token) {
    const auto until = std::chrono::steady_clock::now() + kRenewalWaitLimit;
    while (refresh_in_flight(*renewal, refresh_token) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kRenewalWaitStep);
    }
  };
}

Task<Result<json::Value>> run_lend_account(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                           std::shared_ptr<RuntimeState> runtime, op::LendAccount request,
                                           const TaskContext& context) {
  if (!served_for(context, request.sender_key)) co_return Error{kRestrictedEntryOnly};
  if (!runtime) co_return Error{lend_message::kNoService};
  if (request.lease_hours < 1 || request.lease_hours > 72) co_return Error{lend_message::kLeaseHours};
  // The loan's time is the request's, taken before the wait for the lock.
  const int64_t now = std::max<int64_t>(store->clock().unix_now_secs(), 0);
  StepGuard step = co_await runtime->step_lock().acquire("balance");
  const RenewalWait wait = renewal_wait(runtime);
  co_return run_blocking(context, [&] { return lend_now(*store, data_dir, *runtime, request, now, wait); });
}

Task<Result<json::Value>> run_lend_return(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                          std::shared_ptr<RuntimeState> runtime, op::LendReturn request,
                                          const TaskContext& context) {
  if (!served_for(context, request.sender_key)) co_return Error{kRestrictedEntryOnly};
  if (!runtime) co_return Error{lend_message::kNoService};
  const int64_t now = std::max<int64_t>(store->clock().unix_now_secs(), 0);
  StepGuard step = co_await runtime->step_lock().acquire("balance");
  co_return run_blocking(context, [&] { return return_now(*store, data_dir, *runtime, request, now); });
}

}  // namespace lanternwick
