#include "core/balancing/feed_pass.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/saturating.h"
#include "core/balancing/group_lists.h"
#include "core/limits/account_room.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

constexpr int64_t kMoveRestSeconds = 3'600;
constexpr Provider kProviders[] = {Provider::claude, Provider::codex};

using Kind = RoomState::Kind;

struct DemandPair {
  std::string group;
  Provider provider;
  uint32_t priority = 0;
};

// A loan made in this pass, for the surplus count.
struct MadeLoan {
  std::string group, account;
  Kind kind;
};

struct Pick {
  const Account* account = nullptr;
  RoomState room;              // for the receiving group
  const Lend* feed_loan = nullptr;  // the feed's loan of the account to the giving group
};

uint64_t less_one(uint64_t n) { return n == 0 ? 0 : n - 1; }

class FeedPlanner {
 public:
  FeedPlanner(const FeedContext& c, const std::set<std::string>& moved_elsewhere)
      : c_(c), want_(effective_ready(c.settings)), moved_(moved_elsewhere.begin(), moved_elsewhere.end()) {}

  std::vector<BalanceMove> run() {
    note_moved_elsewhere();
    check_loans();
    fed_ = fed_groups_in_order(c_.snapshot, c_.settings);
    park();
    gather_candidates();
    count_demand();
    for (const uint64_t target : {uint64_t{1}, uint64_t{want_}}) feed_round(target);
    take_by_priority();
    take_from_idle_or_slower();
    top_up_from_idle_accounts();
    if (effective_runway_minutes(c_.settings) > 0) lend_for_runway();
    lend_spares();
    return_spent();
    return_surplus_and_dormant();
    return std::move(moves_);
  }

 private:
  // --- Shared tests ---------------------------------------------------------------------------

  bool moved(const std::string& id) const { return moved_.contains(id); }
  bool rested_lately(const std::string& id) const {
    const auto m = c_.settings.moved.find(id);
    if (m == c_.settings.moved.end()) return false;
    // A time read back from the settings file may be any 64-bit number.
    const int64_t age = saturating_sub(c_.now, m->second);
    return age >= 0 && age < kMoveRestSeconds;
  }
  bool on_loan(const std::string& id) const {
    const std::vector<Lend>& lent = c_.settings.lent;
    return std::any_of(lent.begin(), lent.end(), [&](const Lend& l) { return l.account == id; });
  }
  const Lend* feed_loan_to(const std::string& id, const std::string& group) const {
    for (const Lend& l : c_.settings.lent) {
      if (l.feed && l.account == id && l.to == group) return &l;
    }
    return nullptr;
  }
  GroupLayer layer(const std::string& group) const { return group_layer(c_.settings, group); }
  // Whether group `giver` may give an account to `taker`: a critical group never gives, a tracked
  // one only to a critical group.
  bool may_give(const std::string& giver, const std::string& taker) const {
    switch (layer(giver)) {
      case GroupLayer::critical: return false;
      case GroupLayer::track: return layer(taker) == GroupLayer::critical;
      case GroupLayer::none: return true;
    }
    return false;
  }
  bool kept(const std::string& group, const std::string& id) const { return c_.forecast.kept.contains({group, id}); }
  bool kept_anywhere(const std::string& id) const {
    return std::any_of(c_.forecast.kept.begin(), c_.forecast.kept.end(),
                       [&](const GroupAccount& pair) { return pair.second == id; });
  }
  // Not serving the group now, but allowed in it.
  bool may_join(const Account& a, const std::string& group) const {
    return !account_serves_group(c_.snapshot, a, group) &&
           account_fits_group(c_.snapshot, group, a, c_.settings.personal_serves);
  }
  // Free for a move in this pass.
  bool movable(const Account& a) const {
    return account_lendable(c_.snapshot, c_.settings, c_.sets.current, a) && !moved(a.id) && !rested_lately(a.id);
  }
  uint64_t& usable(const std::string& group, Provider p) { return usable_[{group, p}]; }
  // The pair's count when the demand list holds it, else worked out afresh.
  uint64_t count_of(const std::string& group, Provider p) const {
    const auto found = usable_.find({group, p});
    return found != usable_.end() ? found->second : usable_account_count(c_, group, p, taken_);
  }
  void lower(const std::string& group, Provider p) {
    const auto found = usable_.find({group, p});
    if (found != usable_.end()) found->second = less_one(found->second);
  }
  std::optional<uint32_t> fed_priority(const std::string& group) const {
    for (const Fed& f : fed_) {
      if (f.pool == group) return f.priority;
    }
    return std::nullopt;
  }
  bool better(const Pick& a, const Pick& best) const {
    return best.account == nullptr || candidate_before(c_, *a.account, a.room, *best.account, best.room);
  }

  FeedFigures figures(uint32_t priority, uint64_t ready, const RoomState& room) const {
    FeedFigures f;
    f.priority = priority;
    f.ready = ready;
    f.want = want_;
    if (room.kind == Kind::room) f.used_percent = room.used_percent;
    if (room.kind == Kind::back) f.resets_in = std::max<int64_t>(room.back_at - c_.now, 0);
    return f;
  }
  static void from_source(FeedFigures& f, const std::string& source, uint64_t before, uint64_t ready_after) {
    f.source = source;
    f.source_ready = before;
    f.source_ready_after = less_one(before);
    f.ready_after = ready_after;
  }

  void lend(const Account& a, const std::string& from, const std::string& to, const char* reason, FeedFigures f) {
    BalanceMove move;
    move.action = "lend";
    move.reason = reason;
    move.account = a.id;
    move.from = from;
    move.to = to;
    move.provider = a.provider;
    move.edit = true;
    move.feed = std::move(f);
    moves_.push_back(std::move(move));
    moved_.insert(a.id);
  }
  void give_back(const Lend& loan, const std::string& reason, bool apply, FeedFigures f) {
    BalanceMove move = make_return_move(loan, reason, apply, MoveFigures{});
    move.feed = std::move(f);
    moves_.push_back(std::move(move));
    moved_.insert(loan.account);
  }

  // --- The phases -----------------------------------------------------------------------------

  // The seat plan's accounts stay where they are, and are taken from every other group they serve.
  void note_moved_elsewhere() {
    for (const std::string& id : std::vector<std::string>(moved_.begin(), moved_.end())) {
      const Account* a = find_account(c_.snapshot, id);
      if (a == nullptr) continue;
      for (const std::string& group : pools_served_by_account(c_.snapshot, *a)) {
        if (group != a->pool) taken_.insert({group, id});
      }
    }
  }

  void check_loans() {
    for (const Lend& loan : c_.settings.lent) {
      if (!loan.feed || moved(loan.account)) continue;
      const auto returned = [&](const std::string& reason, bool apply) {
        give_back(loan, reason, apply, FeedFigures{});
        taken_.insert({loan.to, loan.account});
      };
      if (std::optional<LoanRefusal> refused = check_feed_loan(c_.snapshot, c_.settings, c_.sets.current, loan)) {
        returned(refused->word, refused->edit);
        continue;
      }
      const Account* a = find_account(c_.snapshot, loan.account);
      if (a == nullptr) continue;
      if (loan.to == "default") {
        if (rested_lately(a->id)) continue;
        if (room_state(c_, *a, loan.from).kind == Kind::room) returned("rested", true);
      } else if (c_.sets.sign_in.contains(a->id)) {
        returned("sign_in", true);
      } else if (account_spent_for_group(c_, *a, loan.to)) {
        spent_.push_back(&loan);
      }
    }
  }

  // Accounts spent for their fed group rest in "default" until they have room again.
  void park() {
    const std::set<std::string> none;
    for (const Fed& g : fed_) {
      for (const Account& a : c_.snapshot.accounts) {
        if (a.pool != g.pool || !account_lendable(c_.snapshot, c_.settings, c_.sets.current, a)) continue;
        if (moved(a.id) || on_loan(a.id) || !may_join(a, "default")) continue;
        if (!account_spent_for_group(c_, a, g.pool)) continue;
        if (account_has_room_now(c_.snapshot.policies, g.pool, a, none, none, c_.now, false).room) continue;
        lend(a, g.pool, "default", "park", figures(g.priority, 0, RoomState{}));
      }
    }
  }

  void gather_candidates() {
    for (const Account& a : c_.snapshot.accounts) {
      if (!movable(a)) continue;
      const auto loans = std::count_if(c_.settings.lent.begin(), c_.settings.lent.end(),
                                       [&](const Lend& l) { return l.account == a.id; });
      const bool personal = a.pool == "default" && loans == 0;
      const bool parked = loans == 1 && feed_loan_to(a.id, "default") != nullptr;
      if (personal || parked) candidates_.push_back(&a);
    }
  }

  void count_demand() {
    for (const Fed& g : fed_) {
      for (const Provider p : kProviders) {
        if (!group_uses_provider(c_, g.pool, p)) continue;
        demand_.push_back(DemandPair{g.pool, p, g.priority});
        usable(g.pool, p) = usable_account_count(c_, g.pool, p, taken_);
      }
    }
  }

  // Personal accounts to the fed groups short of ready accounts.
  void feed_round(uint64_t target) {
    for (const DemandPair& d : demand_) {
      if (group_is_idle(c_, d.group, d.provider)) continue;
      while (usable(d.group, d.provider) < target && !candidates_.empty()) {
        Pick best;
        size_t at = 0;
        for (size_t i = 0; i < candidates_.size(); ++i) {
          const Account& a = *candidates_[i];
          if (a.provider != d.provider || !may_join(a, d.group)) continue;
          if (a.pool != "default" && !may_give(a.pool, d.group)) continue;
          const Pick pick{&a, room_state(c_, a, d.group), nullptr};
          if (pick.room.kind == Kind::spent) continue;
          if (better(pick, best)) {
            best = pick;
            at = i;
          }
        }
        if (best.account == nullptr) break;
        candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(at));
        uint64_t& count = usable(d.group, d.provider);
        lend(*best.account, best.account->pool, d.group, "feed", figures(d.priority, count, best.room));
        made_.push_back(MadeLoan{d.group, best.account->id, best.room.kind});
        ++count;
      }
    }
  }

  // An account of `giver` that `taker` may have: the giver's own without a loan, or one the feed
  // lent to it; with room (or back) both in the taker and in the giver.
  Pick pick_from(const std::string& giver, const std::string& taker, Provider p) const {
    Pick best;
    for (const Account* a : group_accounts(c_.snapshot, giver)) {
      if (a->provider != p || !movable(*a) || !may_join(*a, taker) || kept(giver, a->id)) continue;
      const Lend* loan = feed_loan_to(a->id, giver);
      if (!(loan != nullptr || (a->pool == giver && !on_loan(a->id)))) continue;
      const Pick pick{a, room_state(c_, *a, taker), loan};
      if (pick.room.kind == Kind::spent || room_state(c_, *a, giver).kind == Kind::spent) continue;
      if (better(pick, best)) best = pick;
    }
    return best;
  }

  // A fed group without usable accounts takes one from a group later in the feed's order.
  void take_by_priority() {
    for (const DemandPair& d : demand_) {
      if (usable(d.group, d.provider) != 0 || !group_recent_use(c_, d.group, d.provider)) continue;
      const bool critical = layer(d.group) == GroupLayer::critical;
      for (auto x = fed_.rbegin(); x != fed_.rend() && x->pool != d.group; ++x) {
        if (!may_give(x->pool, d.group)) continue;
        const uint64_t before = count_of(x->pool, d.provider);
        const bool keeps_one = std::any_of(c_.forecast.kept.begin(), c_.forecast.kept.end(),
                                           [&](const GroupAccount& pair) { return pair.first == x->pool; });
        if (before == 0 || (before == 1 && (!critical || layer(x->pool) == GroupLayer::track || keeps_one))) continue;
        const Pick pick = pick_from(x->pool, d.group, d.provider);
        if (pick.account == nullptr) continue;
        if (pick.feed_loan != nullptr) {
          give_back(*pick.feed_loan, "taken", true, figures(x->priority, before, pick.room));
        }
        lower(x->pool, d.provider);
        taken_.insert({x->pool, pick.account->id});
        FeedFigures f = figures(d.priority, 0, pick.room);
        from_source(f, x->pool, before, 1);
        lend(*pick.account, pick.account->pool, d.group, "priority", std::move(f));
        made_.push_back(MadeLoan{d.group, pick.account->id, pick.room.kind});
        ++usable(d.group, d.provider);
        break;
      }
    }
  }

  // A fed group without usable accounts takes one from an idle or slower fed group.
  void take_from_idle_or_slower() {
    for (const DemandPair& d : demand_) {
      if (usable(d.group, d.provider) != 0 || !group_recent_use(c_, d.group, d.provider)) continue;
      const double pace = group_pace(c_, d.group, d.provider);
      struct Donor {
        const Fed* fed;
        bool idle;
        double pace;
        size_t order;
      };
      std::vector<Donor> donors;
      for (size_t i = 0; i < fed_.size(); ++i) {
        const Fed& y = fed_[i];
        if (y.pool == d.group || !may_give(y.pool, d.group) || group_recent_use(c_, y.pool, d.provider)) continue;
        const bool idle = group_is_idle(c_, y.pool, d.provider);
        const uint64_t count = count_of(y.pool, d.provider);
        const double y_pace = group_pace(c_, y.pool, d.provider);
        if (idle ? count >= 1 : (count >= 2 && (y_pace < pace || (y_pace <= 0 && pace <= 0)))) {
          donors.push_back(Donor{&y, idle, y_pace, i});
        }
      }
      std::stable_sort(donors.begin(), donors.end(), [&](const Donor& a, const Donor& b) {
        const int la = static_cast<int>(layer(a.fed->pool)), lb = static_cast<int>(layer(b.fed->pool));
        if (la != lb) return la > lb;  // plain before tracked
        if (a.idle != b.idle) return a.idle;
        if (a.pace != b.pace) return a.pace < b.pace;
        return a.order > b.order;
      });
      for (const Donor& y : donors) {
        const Pick pick = pick_from(y.fed->pool, d.group, d.provider);
        if (pick.account == nullptr) continue;
        const uint64_t before = count_of(y.fed->pool, d.provider);
        if (pick.feed_loan != nullptr) {
          give_back(*pick.feed_loan, "given", true, figures(y.fed->priority, before, pick.room));
        }
        FeedFigures f = figures(d.priority, 0, pick.room);
        from_source(f, y.fed->pool, before, 1);
        lend(*pick.account, pick.account->pool, d.group, "idle", std::move(f));
        lower(y.fed->pool, d.provider);
        ++usable(d.group, d.provider);
        taken_.insert({y.fed->pool, pick.account->id});
        break;
      }
    }
  }

  // An idle account of a plain group, with room for the taker, that no loan holds.
  bool own_spare(const Account& a, const std::string& giver, const std::string& taker, Provider p) const {
    return a.pool == giver && a.provider == p && !on_loan(a.id) && movable(a) && may_join(a, taker) &&
           !kept(giver, a.id);
  }

  // Critical and tracked groups below their ready number get idle accounts of plain groups.
  void top_up_from_idle_accounts() {
    const std::vector<std::string> groups = group_names_with_default(c_.snapshot);
    for (const DemandPair& d : demand_) {
      if (layer(d.group) == GroupLayer::none || group_is_idle(c_, d.group, d.provider)) continue;
      while (usable(d.group, d.provider) < want_) {
        Pick best;
        std::string source;
        for (const std::string& y : groups) {
          if (y == d.group || layer(y) != GroupLayer::none || group_recent_use(c_, y, d.provider)) continue;
          if (count_of(y, d.provider) < (group_is_idle(c_, y, d.provider) ? 1u : 2u)) continue;
          for (const Account* a : group_accounts(c_.snapshot, y)) {
            if (!own_spare(*a, y, d.group, d.provider) || !c_.forecast.idle_accounts.contains(a->id)) continue;
            const Pick pick{a, room_state(c_, *a, d.group), nullptr};
            if (pick.room.kind != Kind::room) continue;
            if (better(pick, best)) {
              best = pick;
              source = y;
            }
          }
        }
        if (best.account == nullptr) break;
        uint64_t& count = usable(d.group, d.provider);
        const uint64_t before = count_of(source, d.provider);
        FeedFigures f = figures(d.priority, count, best.room);
        from_source(f, source, before, count + 1);
        lend(*best.account, source, d.group, "idle", std::move(f));
        taken_.insert({source, best.account->id});
        lower(source, d.provider);
        ++count;
      }
    }
  }

  // Critical and tracked groups whose ready accounts run dry within the runway get an account of
  // a group that lasts.
  void lend_for_runway() {
    const int64_t horizon = c_.now + static_cast<int64_t>(effective_runway_minutes(c_.settings)) * 60;
    const auto lasts_until = [&](const std::string& group) -> std::optional<int64_t> {
      const auto found = c_.forecast.ready_lasts_until.find(group);
      if (found == c_.forecast.ready_lasts_until.end()) return std::nullopt;
      return found->second;
    };
    std::vector<std::string> groups = group_names_with_default(c_.snapshot);
    std::erase(groups, std::string("default"));
    std::stable_sort(groups.begin(), groups.end(), [&](const std::string& a, const std::string& b) {
      const int la = static_cast<int>(layer(a)), lb = static_cast<int>(layer(b));
      if (la != lb) return la > lb;  // plain, then tracked, then critical
      return a < b;
    });
    std::set<std::string> served;
    for (const DemandPair& d : demand_) {
      if (served.contains(d.group) || layer(d.group) == GroupLayer::none) continue;
      if (group_is_idle(c_, d.group, d.provider) || !group_recent_use(c_, d.group, d.provider)) continue;
      const std::optional<int64_t> dry = lasts_until(d.group);
      if (!dry || *dry >= horizon) continue;
      served.insert(d.group);
      Pick best;
      std::string source;
      bool best_tracked = false, best_idle = false;
      for (const std::string& y : groups) {
        if (y == d.group || !may_give(y, d.group) || group_recent_use(c_, y, d.provider)) continue;
        const std::optional<int64_t> y_dry = lasts_until(y);
        if (y_dry && *y_dry < horizon) continue;
        if (count_of(y, d.provider) < (group_is_idle(c_, y, d.provider) ? 1u : 2u)) continue;
        const bool tracked = layer(y) == GroupLayer::track;
        for (const Account* a : group_accounts(c_.snapshot, y)) {
          if (!own_spare(*a, y, d.group, d.provider)) continue;
          const Pick pick{a, room_state(c_, *a, d.group), nullptr};
          if (pick.room.kind != Kind::room) continue;
          const bool idle = c_.forecast.idle_accounts.contains(a->id);
          bool first = best.account == nullptr;
          if (!first && tracked != best_tracked) {
            first = !tracked;
          } else if (!first && idle != best_idle) {
            first = idle;
          } else if (!first) {
            first = better(pick, best);
          }
          if (!first) continue;
          best = pick;
          source = y;
          best_tracked = tracked;
          best_idle = idle;
        }
      }
      if (best.account == nullptr) continue;
      const uint64_t count = usable(d.group, d.provider);
      const uint64_t before = count_of(source, d.provider);
      FeedFigures f = figures(d.priority, count, best.room);
      from_source(f, source, before, count + 1);
      lend(*best.account, source, d.group, "runway", std::move(f));
      taken_.insert({source, best.account->id});
      lower(source, d.provider);
    }
  }

  // A group with recent use and still no usable account gets one account with room from another
  // group that can spare it.
  void lend_spares() {
    std::vector<std::string> groups = group_names_with_default(c_.snapshot);
    std::erase(groups, std::string("default"));
    for (const DemandPair& d : demand_) {
      if (usable(d.group, d.provider) != 0 || !group_recent_use(c_, d.group, d.provider)) continue;
      Pick best;
      std::string source;
      for (const bool second : {false, true}) {
        for (const std::string& y : groups) {
          if (y == d.group) continue;
          if (!second) {
            const bool wants_its_own = layer(y) != GroupLayer::none || group_recent_use(c_, y, d.provider);
            const uint64_t floor = wants_its_own ? want_ : (group_is_idle(c_, y, d.provider) ? 0 : 1);
            if (usable_account_count(c_, y, d.provider, taken_) <= floor) continue;
          }
          for (const Account* a : group_accounts(c_.snapshot, y)) {
            if (!own_spare(*a, y, d.group, d.provider)) continue;
            const Pick pick{a, room_state(c_, *a, d.group), nullptr};
            if (pick.room.kind != Kind::room) continue;
            if (second && (kept_anywhere(a->id) || !keeps_another(y, *a, d.provider))) continue;
            if (better(pick, best)) {
              best = pick;
              source = y;
            }
          }
        }
        if (best.account != nullptr) break;
      }
      if (best.account == nullptr) continue;
      const uint64_t before = usable_account_count(c_, source, d.provider, taken_);
      FeedFigures f = figures(d.priority, 0, best.room);
      from_source(f, source, before, 1);
      lend(*best.account, source, d.group, "spare", std::move(f));
      taken_.insert({source, best.account->id});
      lower(source, d.provider);
      made_.push_back(MadeLoan{d.group, best.account->id, Kind::room});
      ++usable(d.group, d.provider);
    }
  }

  // The group keeps an account with room of the provider besides `a`.
  bool keeps_another(const std::string& group, const Account& a, Provider p) const {
    for (const Account* b : group_accounts(c_.snapshot, group)) {
      if (b->id == a.id || b->provider != p || !account_is_lendable(c_.snapshot, *b)) continue;
      if (taken_.contains({group, b->id})) continue;
      if (room_state(c_, *b, group).kind == Kind::room) return true;
    }
    return false;
  }

  void return_spent() {
    for (const Lend* loan : spent_) {
      if (moved(loan->account) || find_account(c_.snapshot, loan->account) == nullptr) continue;
      FeedFigures f;
      if (const std::optional<uint32_t> priority = fed_priority(loan->to)) {
        f.priority = *priority;
        f.want = want_;
        f.ready = count_of(loan->to, loan->provider);
      }
      give_back(*loan, "spent", true, std::move(f));
    }
  }

  // Loans go back from an idle group, and from a group with two or more accounts with room beyond
  // its ready number.
  void return_surplus_and_dormant() {
    for (const DemandPair& d : demand_) {
      uint64_t count = 0;
      for (const Account* a : group_accounts(c_.snapshot, d.group)) {
        if (a->provider != d.provider || !account_is_lendable(c_.snapshot, *a)) continue;
        if (taken_.contains({d.group, a->id})) continue;
        if (room_state(c_, *a, d.group).kind == Kind::room) ++count;
      }
      for (const MadeLoan& m : made_) {
        const Account* a = find_account(c_.snapshot, m.account);
        if (m.group == d.group && m.kind == Kind::room && a != nullptr && a->provider == d.provider) ++count;
      }
      const bool idle = group_is_idle(c_, d.group, d.provider);
      if (!idle && count < want_ + 2u) continue;
      const char* reason = idle ? "dormant" : "surplus";
      const auto selected = c_.snapshot.routes.find(route_key(d.provider, d.group));
      struct Returnable {
        const Lend* loan;
        double used;
      };
      std::vector<Returnable> returnable;
      for (const Lend& loan : c_.settings.lent) {
        if (!loan.feed || loan.to != d.group || loan.provider != d.provider) continue;
        if (moved(loan.account) || rested_lately(loan.account)) continue;
        const Account* a = find_account(c_.snapshot, loan.account);
        if (a == nullptr) continue;
        const RoomState room = room_state(c_, *a, d.group);
        if (!idle && (room.kind != Kind::room ||
                      (selected != c_.snapshot.routes.end() && selected->second == loan.account))) {
          continue;
        }
        returnable.push_back(Returnable{&loan, room.kind == Kind::room ? room.used_percent : 100.0});
      }
      std::stable_sort(returnable.begin(), returnable.end(), [](const Returnable& a, const Returnable& b) {
        if (a.used != b.used) return a.used > b.used;
        return a.loan->account < b.loan->account;
      });
      const size_t limit = idle ? returnable.size() : static_cast<size_t>(count - want_);
      for (size_t i = 0; i < returnable.size() && i < limit; ++i) {
        FeedFigures f;
        f.priority = d.priority;
        f.ready = count;
        f.want = want_;
        give_back(*returnable[i].loan, reason, true, std::move(f));
      }
    }
  }

  const FeedContext& c_;
  const uint32_t want_;
  std::unordered_set<std::string> moved_;
  std::set<GroupAccount> taken_;
  std::vector<Fed> fed_;
  std::vector<const Account*> candidates_;
  std::vector<DemandPair> demand_;
  std::map<GroupProvider, uint64_t> usable_;
  std::vector<MadeLoan> made_;
  std::vector<const Lend*> spent_;
  std::vector<BalanceMove> moves_;
};

}  // namespace

std::vector<BalanceMove> run_feed_pass(const FeedContext& context, const std::set<std::string>& moved_elsewhere) {
  return FeedPlanner(context, moved_elsewhere).run();
}

}  // namespace lanternwick
