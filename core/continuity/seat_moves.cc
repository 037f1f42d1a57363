#include "core/continuity/seat_moves.h"

#include <algorithm>
#include <optional>

#include "base/saturating.h"
#include "core/limits/account_room.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick::continuity {
namespace {

constexpr int64_t kMovedHoldSeconds = 3600;
constexpr int64_t kQuietLoanSeconds = 7200;

bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct Planner {
  const Snapshot& snapshot;
  const GroupFiguresMap& figures;
  const std::set<std::string>& in_use;
  const RoomExclusions& no_room;
  const BalancingSettings& settings;
  int64_t now;
  std::set<std::string> planned;

  GroupFigures figures_of(const std::string& group, Provider p) const {
    const auto found = figures.find({group, p});
    return found == figures.end() ? GroupFigures{} : found->second;
  }
  // Room by the group's rotation policy: fresh, healthy figures below its threshold.
  RoomNow room_in(const Account& a, const std::string& group) const {
    return account_has_room_now(snapshot.policies, group, a, no_room.limited, no_room.sign_in, now, false);
  }
  // Usable seats of this computer that serve the group for the provider and have room now.
  uint64_t room(const std::string& group, Provider p) const {
    uint64_t n = 0;
    for (const Account* a : group_accounts(snapshot, group)) {
      if (a->provider == p && is_own_usable_seat(snapshot, *a) && room_in(*a, group).room) ++n;
    }
    return n;
  }
  bool in_need(const std::string& group, Provider p) const {
    const GroupFigures f = figures_of(group, p);
    const uint64_t r = room(group, p);
    return f.requests_6h > 0 && (r == 0 || (r == 1 && f.refusals_6h > 0));
  }
  bool on_loan(const std::string& account) const {
    return std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == account; });
  }
  bool moved_lately(const std::string& account) const {
    const auto m = settings.moved.find(account);
    if (m == settings.moved.end()) return false;
    // A time read back from the settings file may be any 64-bit number.
    const int64_t age = saturating_sub(now, m->second);
    return age >= 0 && age < kMovedHoldSeconds;
  }
  bool plain_seat(const Account& a, const std::string& pool, Provider p) const {
    return a.pool == pool && a.provider == p && a.enabled && a.kind == AccountKind::oauth &&
           !snapshot.elsewhere.contains(a.id) && !snapshot.assigned_to.contains(a.id) && !snapshot.delegated.contains(a.id);
  }
  bool eligible(const std::string& group) const {
    if (group == "default") return true;
    const Project* g = find_group(snapshot, group);
    return g && !g->tokens && !g->off;
  }

  // The borrower has a seat of its own with room, not one lent into it.
  bool borrower_has_own_room(const std::string& to, Provider p) const {
    for (const Account* a : group_accounts(snapshot, to)) {
      if (a->provider != p || !is_own_usable_seat(snapshot, *a)) continue;
      const bool lent_in = std::any_of(settings.lent.begin(), settings.lent.end(),
                                       [&](const Lend& l) { return l.account == a->id && l.to == to; });
      if (!lent_in && room_in(*a, to).room) return true;
    }
    return false;
  }

  void plan_returns(std::vector<BalanceMove>& moves) {
    for (const Lend& loan : settings.lent) {
      if (loan.feed) continue;
      if (std::optional<LoanRefusal> refusal = group_action_refusal(snapshot, settings, in_use, loan)) {
        moves.push_back(make_return_move(loan, refusal->word, refusal->edit, MoveFigures{}));
        planned.insert(loan.account);
        continue;
      }
      if (moved_lately(loan.account)) continue;
      std::string reason;
      if (in_need(loan.from, loan.provider)) {
        reason = "home_needs";
      } else if (listed(settings.backup, loan.from) && borrower_has_own_room(loan.to, loan.provider)) {
        reason = "own_room";
      } else if (saturating_sub(now, loan.at) >= kQuietLoanSeconds &&
                 figures_of(loan.to, loan.provider).refusals_2h == 0) {
        reason = "quiet";
      } else {
        continue;
      }
      MoveFigures f;
      f.borrower = figures_of(loan.to, loan.provider);
      f.borrower_room = room(loan.to, loan.provider);
      moves.push_back(make_return_move(loan, reason, true, std::move(f)));
      planned.insert(loan.account);
    }
  }

  struct Candidate {
    std::string group;
    Provider provider;
    GroupFigures figures;
  };
  struct Choice {
    const Account* account = nullptr;
    std::string lender;
    int klass = 0;
    double used = 0;
    int64_t reset = 0;
    uint64_t lender_room = 0;
  };

  static double pace(const GroupFigures& f) {
    const double per_hour = static_cast<double>(f.requests_6h) / 6.0;
    return f.hourly_7d > 0 ? per_hour / f.hourly_7d : per_hour;
  }
  static int64_t reset_of(const Account& a) {
    int64_t latest = 0;
    if (!a.usage) return latest;
    if (a.usage->resets_at) latest = std::max(latest, *a.usage->resets_at);
    for (const UsageWindow& w : a.usage->windows) {
      if (!w.name.starts_with("feature_") && w.resets_at) latest = std::max(latest, *w.resets_at);
    }
    return latest;
  }
  static bool better(const Choice& c, const Choice& best) {
    if (!best.account) return true;
    if (c.klass != best.klass) return c.klass > best.klass;
    if (c.used != best.used) return c.used < best.used;
    if (c.reset != best.reset) return c.reset > best.reset;
    return c.account->id < best.account->id;
  }

  std::optional<BalanceMove> plan_lend() {
    std::vector<std::string> groups;
    for (const std::string& g : settings.groups) {
      if (eligible(g)) groups.push_back(g);
    }
    std::vector<Candidate> candidates;
    for (const std::string& b : groups) {
      if (listed(settings.backup, b)) continue;
      for (Provider p : {Provider::claude, Provider::codex}) {
        if (in_need(b, p)) candidates.push_back(Candidate{b, p, figures_of(b, p)});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
      if (x.figures.refusals_6h != y.figures.refusals_6h) return x.figures.refusals_6h > y.figures.refusals_6h;
      if (pace(x.figures) != pace(y.figures)) return pace(x.figures) > pace(y.figures);
      if (x.group != y.group) return x.group < y.group;
      return provider_name(x.provider) < provider_name(y.provider);
    });
    for (const Candidate& c : candidates) {
      Choice best;
      for (const std::string& l : groups) {
        if (l == c.group) continue;
        const GroupFigures lf = figures_of(l, c.provider);
        const uint64_t lroom = room(l, c.provider);
        if (!(lf.requests_6h == 0 || lroom >= 2 || (lroom == 1 && lf.refusals_6h == 0))) continue;
        const bool backup = listed(settings.backup, l);
        const uint64_t keep = backup ? 1 : (lf.requests_6h == 0 ? 2 : 3);
        uint64_t own = 0;
        for (const Account& a : snapshot.accounts) {
          if (plain_seat(a, l, c.provider) && !on_loan(a.id) && room_in(a, l).room) ++own;
        }
        if (own < keep) continue;
        // A lend goes only where the seat may be placed: "personal_serves" lets no personal seat in.
        for (const Account& a : snapshot.accounts) {
          if (!plain_seat(a, l, c.provider) || listed(settings.never_move, a.id) || in_use.contains(a.id) ||
              on_loan(a.id) || moved_lately(a.id) || planned.contains(a.id) ||
              account_serves_group(snapshot, a, c.group) ||
              !account_fits_group(snapshot, c.group, a, {})) {
            continue;
          }
          const RoomNow room_now = room_in(a, l);
          if (!room_now.room) continue;
          Choice choice{&a, l, backup ? 1 : 0, room_now.used_percent, reset_of(a), own};
          if (better(choice, best)) best = choice;
        }
      }
      if (!best.account) continue;
      BalanceMove move;
      move.action = "lend";
      move.reason = "need";
      move.account = best.account->id;
      move.from = best.lender;
      move.to = c.group;
      move.provider = c.provider;
      move.edit = true;
      move.figures.lender = figures_of(best.lender, c.provider);
      move.figures.lender_room = best.lender_room;
      move.figures.used_percent = best.used;
      move.figures.borrower = figures_of(c.group, c.provider);
      move.figures.borrower_room = room(c.group, c.provider);
      return move;
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<BalanceMove> plan_seat_moves(const Snapshot& snapshot, const GroupFiguresMap& figures,
                                         const std::set<std::string>& in_use, const RoomExclusions& no_room,
                                         const BalancingSettings& settings, int64_t now) {
  Planner planner{snapshot, figures, in_use, no_room, settings, now, {}};
  std::vector<BalanceMove> moves;
  planner.plan_returns(moves);
  if (std::optional<BalanceMove> lend = planner.plan_lend()) moves.push_back(std::move(*lend));
  return moves;
}

}  // namespace lanternwick::continuity
