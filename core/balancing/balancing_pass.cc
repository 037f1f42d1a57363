#include "core/balancing/balancing_pass.h"

#include <algorithm>
#include <memory>

#include "core/accounts/seat_lease.h"
#include "core/log/event_log.h"
#include "core/organizations/organization_changes.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

constexpr int64_t kMovedLifetime = 3599;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

const Project* find_group(const Snapshot& snapshot, const std::string& pool) {
  for (const Project& group : snapshot.projects) {
    if (group.pool == pool) return &group;
  }
  return nullptr;
}

json::Value move_entry(const BalanceMove& move, std::string_view outcome, int64_t now) {
  json::Value::Members members{{"account", json::Value::string(move.account)},
                               {"action", json::Value::string(move.action)},
                               {"at", json::Value::signed_integer(now)}};
  if (move.feed) members.push_back({"feed", feed_figures_value(*move.feed)});
  members.push_back({"figures", move_figures_value(move.figures)});
  members.push_back({"from", json::Value::string(move.from)});
  members.push_back({"outcome", json::Value::string(std::string(outcome))});
  members.push_back({"provider", json::Value::string(std::string(provider_name(move.provider)))});
  members.push_back({"reason", json::Value::string(move.reason)});
  members.push_back({"to", json::Value::string(move.to)});
  return json::Value::object(std::move(members));
}

// The lend's transfer record: by the feed when the feed planned it, with the account's and the
// borrowing group's organizations when the store copy holds the account, so the lease checks them.
SeatTransfer lend_transfer(const BalanceMove& move, const Snapshot* snapshot) {
  SeatTransfer transfer =
      build_balancing_entry(kTransferBalancing, move.feed ? "feed" : "balancing", move.account, move.from, move.to);
  const Account* account = nullptr;
  if (snapshot != nullptr) {
    for (const Account& a : snapshot->accounts) {
      if (a.id == move.account) account = &a;
    }
  }
  if (account != nullptr) {
    ContextNames names = account_context_names(*snapshot, *account);
    transfer.seat_contexts = SeatContexts{std::move(names.names), std::move(names.isolated)};
    GroupContext group = group_organizations(*snapshot, move.to);
    transfer.group_contexts = GroupContexts{std::move(group.names), group.isolated};
  }
  return transfer;
}

std::string_view store_outcome(const Result<bool>& changed) {
  if (!changed.ok()) return "failed";
  return *changed ? "done" : "unchanged";
}

}  // namespace

bool account_is_lendable(const Snapshot& snapshot, const Account& account) {
  return account.enabled && account.kind == AccountKind::oauth && !snapshot.elsewhere.contains(account.id) &&
         !snapshot.assigned_to.contains(account.id) && !snapshot.delegated.contains(account.id);
}

std::optional<LoanRefusal> group_action_refusal(const Snapshot& snapshot, const BalancingSettings& settings,
                                                const std::set<std::string>& taken, const Lend& loan) {
  const auto found = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                  [&](const Account& a) { return a.id == loan.account; });
  if (found == snapshot.accounts.end()) return LoanRefusal{"account_gone", false};
  const Account& account = *found;
  if (account.pool == loan.to || !group_shares_account(snapshot, account, loan.to)) {
    return LoanRefusal{"share_gone", false};
  }
  if (!contains(settings.groups, loan.from) || !contains(settings.groups, loan.to)) {
    return LoanRefusal{"not_chosen", true};
  }
  for (const std::string* pool : {&loan.from, &loan.to}) {
    const Project* group = find_group(snapshot, *pool);
    if (group != nullptr && group->off) return LoanRefusal{"group_off", true};
  }
  const bool holds = account.pool == loan.from && account_is_lendable(snapshot, account) &&
                     !contains(settings.never_move, account.id) && !taken.contains(account.id) &&
                     account_fits_group(snapshot, loan.to, account, settings.personal_serves);
  if (holds) return std::nullopt;
  return LoanRefusal{"not_lendable", true};
}

BalanceMove make_return_move(const Lend& loan, std::string reason, bool edit, MoveFigures figures) {
  BalanceMove move;
  move.action = "return";
  move.reason = std::move(reason);
  move.account = loan.account;
  move.from = loan.from;
  move.to = loan.to;
  move.provider = loan.provider;
  move.edit = edit;
  move.figures = std::move(figures);
  return move;
}

bool run_balancing_pass(AccountStore& store, const std::filesystem::path& data_dir, BalancingSettings& settings,
                        const std::vector<BalanceMove>& moves, int64_t now) {
  const BalancingSettings before = settings;
  std::shared_ptr<const Snapshot> snapshot;  // none when the store cannot be read: no organizations then
  if (auto published = read_store(store); published.ok()) snapshot = *published;
  std::set<std::string> lent_now;
  std::vector<json::Value> entries;
  for (const BalanceMove& move : moves) {
    const bool lend = move.action == "lend";
    std::string_view outcome;
    const bool held = !move.relies_on.empty() && std::none_of(move.relies_on.begin(), move.relies_on.end(),
                                                               [&](const std::string& id) { return lent_now.contains(id); });
    if (held) {
      outcome = "held";
    } else if (!move.edit) {
      outcome = "forgotten";
    } else if (lend) {
      Result<SeatLease> lease = acquire_seat_lease(data_dir, lend_transfer(move, snapshot.get()), now);
      if (!lease.ok()) {
        outcome = "refused";
      } else {
        outcome = store_outcome(apply_group_balancing(store, move.to, move.account, true));
        lease->close(outcome == "done", now);
      }
    } else {
      outcome = store_outcome(apply_group_balancing(store, move.to, move.account, false));
    }
    if (lend && outcome == "done") {
      lent_now.insert(move.account);
      settings.lent.push_back(Lend{move.account, move.provider, move.from, move.to, now, move.feed.has_value(),
                                   move.reason == "runway" ? std::optional<std::string>("runway") : std::nullopt});
    }
    if (!lend && (outcome == "done" || outcome == "unchanged" || outcome == "forgotten")) {
      std::erase_if(settings.lent, [&](const Lend& l) { return l.account == move.account && l.to == move.to; });
    }
    if (move.edit && outcome != "held") settings.moved[move.account] = now;
    log_event("balancing", {{"action", move.action}, {"reason", move.reason}, {"outcome", std::string(outcome)}});
    entries.push_back(move_entry(move, outcome, now));
  }
  // Never subtracted from now: a time read from the file may be any 64-bit number.
  std::erase_if(settings.moved,
                [&](const auto& entry) { return entry.second > now || entry.second < now - kMovedLifetime; });
  if (!entries.empty() && !append_balancing_log(data_dir, entries).ok()) {
    log_event("balancing", {{"journal", "unwritten"}});
  }
  return !(settings == before);
}

}  // namespace lanternwick
