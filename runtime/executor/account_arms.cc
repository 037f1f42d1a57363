// The arms of the store's accounts: the snapshot and status, the agents' own sign-ins and
// single accounts, the provider sign-ins the running service makes, account changes and the
// hand-out to an agent (refused for an account whose sign-in moved to another machine unless
// forced), the seats another machine delegates here (served only to the sender the restricted
// entry proved) and an own account given up to another machine's call back.
// Thread-safety: called through `dispatch` on the thread of the run; see executor_arms.h.
#include "runtime/executor/executor_arms.h"

#include <algorithm>

#include "base/unix_time.h"
#include "core/accounts/account_hand_out.h"
#include "core/accounts/delegated_seats.h"
#include "core/accounts/store_accounts.h"
#include "core/credentials/credential_rules.h"
#include "core/log/event_log.h"
#include "core/remote/machine_groups.h"
#include "core/remote/seat_journal.h"
#include "core/rules/record_validators.h"
#include "runtime/executor/lending.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/given_accounts.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"

namespace lanternwick::executor_arms {

Answer arm(Frame& f, op::Snapshot&) { return snapshot_answer(*f.store, f.data_dir); }

Answer arm(Frame& f, op::Status&) { return status_answer(f.runtime.get(), f.data_dir); }

Answer arm(Frame& f, op::MonitorStatus&) { return monitor_status_answer(f.runtime.get(), *f.store, f.data_dir); }

// The agents' own sign-ins and single accounts.
Answer arm(Frame& f, op::CurrentAccounts&) {
  if (f.runtime) return cached_current_accounts(*f.runtime, f.native);
  return current_accounts_reply(*f.store, f.native);
}
Answer arm(Frame& f, op::OwnSignIn& o) { return run_own_sign_in(f.data_dir, f.runtime.get(), o.on); }
Answer arm(Frame& f, op::UsageMode& o) { return run_usage_mode(f.data_dir, *f.store, o.mode); }

// The provider sign-ins the running service makes for the person.
Answer arm(Frame& f, op::BeginLogin& o) { return run_begin_login(f.runtime.get(), o); }
Answer arm(Frame& f, op::LoginStatus& o) { return run_login_status(f.runtime.get(), o); }
Answer arm(Frame& f, op::SubmitLoginCode& o) { return run_submit_login_code(f.runtime.get(), o); }
Answer arm(Frame& f, op::FinishLogin& o) { return run_finish_login(f.runtime.get(), f.native, o); }
Answer arm(Frame& f, op::CancelLogin& o) { return run_cancel_login(f.runtime.get(), o); }
Answer arm(Frame& f, op::PendingLogins&) { return pending_logins_value(f.runtime.get()); }
// An account whose newest grant or recall record is a grant lives on another machine: taking it
// back into use here (or giving it to an agent) would leave two machines renewing one sign-in,
// unless the person forces it.
namespace {

Status refuse_moved_account(Frame& f, const std::string& id) {
  if (last_grant_for_account(f.data_dir, id)) return Error{kMovedElsewhere};
  return Status{};
}

}  // namespace
Answer arm(Frame& f, op::Update& o) {
  if (!o.force) {
    bool guarded = o.elsewhere == std::optional<bool>(false);
    if (!guarded && o.enabled == std::optional<bool>(true) && o.elsewhere != std::optional<bool>(false)) {
      LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
      guarded = s.elsewhere.contains(o.id);
    }
    if (guarded) LW_RETURN_IF_ERROR(refuse_moved_account(f, o.id));
  }
  LW_RETURN_IF_ERROR(run_update(*f.store, o));
  return json::Value();
}
Answer arm(Frame& f, op::Remove& o) {
  LW_RETURN_IF_ERROR(run_remove(*f.store, f.data_dir, o.id));
  return json::Value();
}
Answer arm(Frame& f, op::Select& o) {
  LW_RETURN_IF_ERROR(run_select(*f.store, o));
  return json::Value();
}

Answer arm(Frame& f, op::Add& add) {
  auto credential = parse_sign_in_credential(add.provider, add.kind, add.secret);
  if (!credential.ok()) return credential.error();
  SaveAccountRequest request;
  request.label = add.label;
  request.provider = add.provider;
  request.kind = add.kind;
  request.pool = add.pool;
  request.credential = std::move(*credential);
  auto saved = save_account(*f.store, request);
  if (!saved.ok()) return saved.error();
  return account_value(*saved);
}

// Giving an account to an agent, refused for an account marked in use elsewhere whose sign-in
// moved to another machine, unless forced: once the person took it back into use here, the grant
// record alone no longer stops it.
Answer arm(Frame& f, op::Assign& o) {
  const bool names_agent = o.to && !trim_unicode_whitespace(*o.to).empty();
  if (names_agent && !o.force) {
    LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
    if (s.elsewhere.contains(o.id)) LW_RETURN_IF_ERROR(refuse_moved_account(f, o.id));
  }
  LW_RETURN_IF_ERROR(assign_account_to_agent(*f.store, o.id, o.to));
  return json::Value();
}

// Seats another machine delegates: only for the sender the restricted entry proved, and only
// for that sender's own key (a body's own "served" was refused before the dispatch). Every seat
// operation is logged without its secret.
namespace {

bool served_for(const Frame& f, const std::string& sender_key) {
  return f.served && f.served->sender_key == sender_key;
}

void log_seat_operation(std::string_view operation, const std::string& seat, bool served) {
  log_event("seat_operation", {{"operation", operation}, {"seat", seat}, {"served", served}});
}

}  // namespace

Answer arm(Frame& f, op::AddDelegated& o) {
  if (!served_for(f, o.sender_key) || f.served->pool != o.pool) {
    log_seat_operation("add_delegated", "", false);
    return Error{kRestrictedEntryOnly};
  }
  auto credential = parse_sign_in_credential(o.provider, AccountKind::oauth, o.secret);
  if (!credential.ok()) {
    log_seat_operation("add_delegated", "", true);
    return credential.error();
  }
  SeatGrant grant{.label = o.label, .provider = o.provider, .pool = o.pool, .credential = std::move(*credential),
                  .sender_key = o.sender_key, .from = o.from, .lease_hours = o.lease_hours};
  auto saved = add_delegated_seat(*f.store, grant);
  log_seat_operation("add_delegated", saved.ok() ? saved->id : std::string(), true);
  if (!saved.ok()) return saved.error();
  return account_value(*saved);
}

Answer arm(Frame& f, op::LeaseDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("lease_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  LW_ASSIGN_OR_RETURN(int64_t lease_until, extend_seat_lease(*f.store, o.id, o.sender_key, o.hours));
  auto at = format_unix_time(lease_until);
  return sorted_object({{"id", json::Value::string(o.id)},
                        {"lease_until", json::Value::signed_integer(lease_until)},
                        {"lease_until_at", at ? json::Value::string(*at) : json::Value()}});
}

// The calling machine takes its seat back with the newest sign-in, or undoes that.
Answer arm(Frame& f, op::SurrenderDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("surrender_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  return run_surrender_delegated(*f.store, o.id, o.sender_key, o.undo, renewal_wait(f.runtime));
}

Answer arm(Frame& f, op::RemoveDelegated& o) {
  const bool served = served_for(f, o.sender_key);
  log_seat_operation("remove_delegated", o.id, served);
  if (!served) return Error{kRestrictedEntryOnly};
  LW_RETURN_IF_ERROR(run_remove_delegated(*f.store, f.data_dir, o.id, o.sender_key));
  return sorted_object({{"removed", json::Value::boolean(true)}});
}

// An own account given up to another machine's call back, or taken up again.
Answer arm(Frame& f, op::SurrenderAccount& o) {
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  return run_surrender_account(*f.store, o.id, o.undo, now, renewal_wait(f.runtime));
}

// The accounts given to an agent, from a private copy of the store and the launch records.
Answer arm(Frame& f, op::GivenAccounts&) {
  LW_ASSIGN_OR_RETURN(json::Value snapshot, snapshot_answer(*f.store, f.data_dir));
  return list_given_accounts(f.data_dir, snapshot, f.store->clock());
}

}  // namespace lanternwick::executor_arms
