#include "runtime/handlers/capacity_handlers.h"

#include <algorithm>

#include "core/log/event_log.h"
#include "core/sessions/dispatch_refusals.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/state/rows_share.h"

namespace lanternwick {
namespace {

// Holds "capacity.lock" for one change; a change that cannot take it is not made.
Result<UniqueFd> change_lock(const std::filesystem::path& data_folder) {
  auto lock = lock_capacity_changes(data_folder);
  if (!lock) return Error{capacity_message::kNotSaved};
  return std::move(*lock);
}

const FieldChange* field(const Change& change, std::string_view name) {
  for (const FieldChange& f : change.changes) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

EventField::Value side(const FieldChange* f, bool to) {
  if (f == nullptr) return std::string("same");
  const std::optional<uint32_t>& v = to ? f->to : f->from;
  return v ? static_cast<int64_t>(*v) : int64_t{-1};
}

EventField by_kind(const Change& change) { return {"by_kind", change.by == "person" ? "person" : "agent"}; }

}  // namespace

Result<LimitChange> set_session_limit(const std::filesystem::path& data_folder, std::optional<uint32_t> cap,
                                      BoardStep board_step, std::optional<uint32_t> board, bool clear,
                                      const ChangeAuthor& author, int64_t now) {
  LW_RETURN_IF_ERROR(check_change_author(author));
  LW_ASSIGN_OR_RETURN(UniqueFd lock, change_lock(data_folder));
  SessionLimit before;
  if (auto stored = load_capacity(data_folder); stored.ok()) before = *stored;
  LimitChange result;
  if (clear) {
    LW_RETURN_IF_ERROR(save_capacity_keeping_last_change(data_folder, SessionLimit{}));
  } else {
    if (cap && (*cap < 1 || *cap > kMaxLimit)) return Error{capacity_message::kLimitRange};
    SessionLimit stored;
    if (auto again = load_capacity(data_folder); again.ok()) {
      stored = *again;
    } else if (!(cap && board_step != BoardStep::keep)) {
      return again.error();
    }
    const std::optional<uint32_t> limit = cap ? cap : stored.cap;
    if (!limit) {
      if (board_step != BoardStep::keep) return Error{capacity_message::kBoardRange};
    } else {
      std::optional<uint32_t> share;
      if (board_step == BoardStep::set) {
        if (*board > *limit) return Error{capacity_message::kBoardRange};
        share = board;
      } else if (board_step == BoardStep::keep) {
        share = stored.board;
        if (share && *share > *limit) {
          share = limit;
          result.clamped = true;
        }
      }
      LW_RETURN_IF_ERROR(save_capacity_keeping_last_change(data_folder, SessionLimit{limit, share, std::nullopt}));
    }
  }
  LW_ASSIGN_OR_RETURN(SessionLimit after, load_capacity(data_folder));
  Change change = change_from_author(author, now);
  if (after.cap != before.cap) change.changes.push_back({"cap", before.cap, after.cap});
  if (after.board != before.board) change.changes.push_back({"board_share", before.board, after.board});
  if (change.changes.empty()) return result;
  if (!save_capacity_keeping_groups(data_folder, after, change).ok()) return Error{capacity_message::kNotSaved};
  result.change = std::move(change);
  return result;
}

Result<std::optional<Change>> set_group_cap(const std::filesystem::path& data_folder, const std::string& group,
                                            std::optional<uint32_t> cap, const ChangeAuthor& author, int64_t now) {
  LW_RETURN_IF_ERROR(check_change_author(author));
  if (!valid_group_id(group)) return Error{capacity_message::kGroupId};
  if (cap && (*cap < 1 || *cap > kMaxLimit)) return Error{capacity_message::kLimitRange};
  LW_ASSIGN_OR_RETURN(UniqueFd lock, change_lock(data_folder));
  LW_ASSIGN_OR_RETURN(SessionLimit limit, load_capacity(data_folder));
  GroupCaps groups = load_group_caps(data_folder);
  std::optional<uint32_t> from;
  if (auto it = groups.find(group); it != groups.end()) from = it->second;
  if (from == cap) return std::optional<Change>();
  if (!from && groups.size() >= 32) return Error{capacity_message::kTooManyGroups};
  if (cap) {
    groups[group] = *cap;
  } else {
    groups.erase(group);
  }
  Change change = change_from_author(author, now);
  change.changes.push_back({"group:" + group, from, cap});
  LW_RETURN_IF_ERROR(
      save_capacity(data_folder, limit.cap, limit.board, groups, change, load_enforce_agent_starts(data_folder)));
  return std::optional<Change>(std::move(change));
}

Result<std::optional<Change>> set_enforce_agent_starts(const std::filesystem::path& data_folder, bool on,
                                                       const ChangeAuthor& author, int64_t now) {
  LW_RETURN_IF_ERROR(check_change_author(author));
  LW_ASSIGN_OR_RETURN(UniqueFd lock, change_lock(data_folder));
  LW_ASSIGN_OR_RETURN(SessionLimit limit, load_capacity(data_folder));
  const bool was = load_enforce_agent_starts(data_folder);
  if (was == on) return std::optional<Change>();
  Change change = change_from_author(author, now);
  change.changes.push_back({"enforce_agent_starts", was ? 1u : 0u, on ? 1u : 0u});
  LW_RETURN_IF_ERROR(save_capacity(data_folder, limit.cap, limit.board, load_group_caps(data_folder), change, on));
  return std::optional<Change>(std::move(change));
}

void capacity_set_event(const Change& change) {
  const FieldChange* cap = field(change, "cap");
  const FieldChange* board = field(change, "board_share");
  log_event("capacity_set", {by_kind(change),
                             {"reason_given", change.reason.has_value()},
                             {"cap_from", side(cap, false)},
                             {"cap_to", side(cap, true)},
                             {"board_from", side(board, false)},
                             {"board_to", side(board, true)}});
}

void capacity_group_set_event(const Change& change) {
  const FieldChange* f = change.changes.empty() ? nullptr : &change.changes.front();
  log_event("capacity_group_set", {by_kind(change),
                                   {"reason_given", change.reason.has_value()},
                                   {"cap_from", side(f, false)},
                                   {"cap_to", side(f, true)}});
}

void capacity_enforce_event(const Change& change) {
  const bool on = std::any_of(change.changes.begin(), change.changes.end(),
                              [](const FieldChange& f) { return f.to == 1u; });
  log_event("capacity_enforce", {by_kind(change), {"reason_given", change.reason.has_value()}, {"enforce", on}});
}

Result<json::Value> run_capacity(const AccountStore& store, const std::filesystem::path& data_folder,
                                 const op::Capacity& o, int64_t now) {
  ChangeAuthor author;
  if (o.by) author.by = *o.by;
  author.reason = o.reason;
  bool clamped = false;
  if (!o.group) {
    if (o.enforce) {
      if (o.cap || o.clear || o.group_cap || o.group_clear || o.board || o.board_default) {
        return Error{capacity_message::kEnforceAlone};
      }
      LW_ASSIGN_OR_RETURN(std::optional<Change> change, set_enforce_agent_starts(data_folder, *o.enforce, author, now));
      bump_rows_generation(data_folder);
      if (change) capacity_enforce_event(*change);
    } else if (o.group_cap || o.group_clear) {
      if (o.cap || o.clear || o.board || o.board_default) return Error{capacity_message::kGroupAlone};
      return Error{capacity_message::kGroupId};
    } else if (o.clear) {
      if (o.cap || o.board || o.board_default) return Error{capacity_message::kClearAlone};
      LW_ASSIGN_OR_RETURN(LimitChange changed,
                          set_session_limit(data_folder, std::nullopt, BoardStep::keep, std::nullopt, true, author, now));
      bump_rows_generation(data_folder);
      clamped = changed.clamped;
      if (changed.change) capacity_set_event(*changed.change);
    } else if (o.board && o.board_default) {
      return Error{capacity_message::kBoardRange};
    } else {
      const BoardStep step = o.board ? BoardStep::set : o.board_default ? BoardStep::fallback : BoardStep::keep;
      if (o.cap || step != BoardStep::keep) {
        LW_ASSIGN_OR_RETURN(LimitChange changed, set_session_limit(data_folder, o.cap, step, o.board, false, author, now));
        bump_rows_generation(data_folder);
        clamped = changed.clamped;
        if (changed.change) capacity_set_event(*changed.change);
      }
    }
  } else {
    if (o.enforce) return Error{capacity_message::kEnforceAlone};
    if (o.cap || o.clear || o.board || o.board_default) return Error{capacity_message::kGroupAlone};
    if (o.group_cap.has_value() == o.group_clear) return Error{capacity_message::kGroupOneOf};
    if (!valid_group_id(*o.group)) return Error{capacity_message::kGroupId};
    if (o.group_cap) {
      LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
      const bool known = std::any_of(snapshot.projects.begin(), snapshot.projects.end(),
                                     [&](const Project& p) { return p.pool == *o.group; });
      if (!known) return Error{capacity_message::kNoSuchGroup};
    }
    LW_ASSIGN_OR_RETURN(std::optional<Change> change, set_group_cap(data_folder, *o.group, o.group_cap, author, now));
    bump_rows_generation(data_folder);
    if (change) capacity_group_set_event(*change);
  }
  LW_ASSIGN_OR_RETURN(json::Value status, lane_floors_and_breach(data_folder, store.clock()));
  put_member(status, "board_share_clamped", json::Value::boolean(clamped));
  // What the dispatch knows: its refusals of the last hour and of the open waiting spell, by the
  // clock as it reads now that the change and the report are done.
  const std::optional<json::Value> last_hour =
      refusals_last_hour(data_folder, std::max<int64_t>(store.clock().unix_now_secs(), 0));
  const std::optional<json::Value> waiting = refusal_status_view(data_folder);
  put_member(status, "refused_last_hour", last_hour.value_or(json::Value::null()));
  put_member(status, "waiting", waiting ? *waiting->find("count") : json::Value::unsigned_integer(0));
  put_member(status, "refused_waiting", waiting.value_or(json::Value::null()));
  // And, with overflow machines named, whether a board start was lately admitted on one of them.
  const bool overflow = !load_overflow_machines(data_folder).empty();
  const int64_t looked_at = std::max<int64_t>(store.clock().unix_now_secs(), 0);
  add_overflow_figures(status, overflow, recent_overflow_admission(data_folder, looked_at),
                       overflow_look_view(data_folder));
  json::Value::Members members = std::move(status.members());
  std::stable_sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

}  // namespace lanternwick
