#include "core/balancing/feed_checks.h"

#include <algorithm>

#include "core/balancing/group_lists.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {

std::optional<Fed> fed_entry(const BalancingSettings& settings, std::string_view pool) {
  if (pool == "default") return std::nullopt;
  for (const Fed& f : settings.fed) {
    if (f.pool == pool) return f;
  }
  if (group_layer(settings, pool) != GroupLayer::none) return Fed{std::string(pool), 0};
  return std::nullopt;
}

bool account_lendable(const Snapshot& snapshot, const BalancingSettings& settings,
                      const std::set<std::string>& current, const Account& account) {
  return account_is_lendable(snapshot, account) && !current.contains(account.id) &&
         std::find(settings.never_move.begin(), settings.never_move.end(), account.id) == settings.never_move.end();
}

std::optional<LoanRefusal> check_feed_loan(const Snapshot& snapshot, const BalancingSettings& settings,
                                           const std::set<std::string>& current, const Lend& loan) {
  const Account* account = find_account(snapshot, loan.account);
  if (account == nullptr) return LoanRefusal{"account_gone", false};
  if (account->pool == loan.to || !account_serves_group(snapshot, *account, loan.to)) {
    return LoanRefusal{"share_gone", false};
  }
  if (loan.to != "default" && !fed_entry(settings, loan.to)) return LoanRefusal{"feed_off", true};
  const bool plain_to_layered =
      group_layer(settings, loan.from) == GroupLayer::none && group_layer(settings, loan.to) != GroupLayer::none;
  if (loan.from != "default" && !fed_entry(settings, loan.from) && !plain_to_layered) {
    return LoanRefusal{"feed_off", true};
  }
  for (const std::string* pool : {&loan.from, &loan.to}) {
    const Project* group = find_group(snapshot, *pool);
    if (group != nullptr && group->off) return LoanRefusal{"group_off", true};
  }
  if (account->pool != loan.from || !account_lendable(snapshot, settings, current, *account) ||
      !account_fits_group(snapshot, loan.to, *account, settings.personal_serves)) {
    return LoanRefusal{"not_lendable", true};
  }
  return std::nullopt;
}

BalanceMove feed_return_move(const Lend& loan, std::string reason, bool apply) {
  BalanceMove move = make_return_move(loan, std::move(reason), apply, MoveFigures{});
  move.feed = FeedFigures{};
  return move;
}

}  // namespace lanternwick
