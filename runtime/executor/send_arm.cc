#include "runtime/executor/send_arm.h"

#include <algorithm>

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/machine_registry.h"
#include "core/accounts/settings_signer.h"
#include "core/remote/lease_renewal.h"
#include "core/remote/machine_groups.h"
#include "core/remote/machine_keys.h"
#include "core/remote/machine_sightings.h"
#include "core/remote/seat_journal.h"
#include "core/remote/serve_proof.h"
#include "core/remote/targets.h"
#include "core/rules/group_table.h"
#include "core/sessions/agent_home_locations.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/account_send.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

using Answer = Result<json::Value>;
using namespace send_message;

int64_t clock_now(const AccountStore& store) { return std::max<int64_t>(store.clock().unix_now_secs(), 0); }

// The machine whose group holds the account, when the account lives on one.
std::optional<Machine> machine_holding(const Snapshot& s, const Account& account) {
  for (const Machine& m : s.machines) {
    if (m.pool == account.pool) return m;
  }
  return std::nullopt;
}

Seat seat_record(std::string event, const op::SendAccount& request, const std::string& pool, const RemoteTool& tool,
                 int64_t at) {
  Seat seat;
  seat.at = at;
  seat.event = std::move(event);
  seat.account = request.id;
  seat.machine = request.to;
  seat.pool = pool;
  if (tool.program != kDefaultRemoteProgram) seat.program = tool.program;
  seat.data_dir = tool.data_dir;
  seat.decision = seat_decision_of(request.decision);
  return seat;
}

}  // namespace

std::optional<SeatDecision> seat_decision_of(const std::optional<op::Decision>& decision) {
  if (!decision) return std::nullopt;
  return SeatDecision{decision->by, decision->instruction, decision->at, decision->source};
}

Seat record_granted_seat(const std::filesystem::path& data_dir, const json::Value& answer, Seat seat) {
  const json::Value* remote = answer.find("remote_id");
  const json::Value* sent = answer.find("sent");
  if (remote && remote->is_string()) seat.remote_account = remote->as_string();
  if (sent && sent->is_string()) seat.sent = sent->as_string();
  if (seat.remote_account) append_seat_record(data_dir, seat);
  return seat;
}

Task<Answer> send_account_arm(op::SendAccount request, std::shared_ptr<AccountStore> store,
                              std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime, NestedRun nested,
                              const TaskContext& context) {
  // The delegation: its lease and this computer's key as the sender's.
  std::optional<SeatDelegation> delegation;
  if (request.delegate) {
    const uint32_t hours = request.lease_hours.value_or(48);
    if (hours < 1 || hours > 720) co_return Error{kLeaseHours};
    if (!request.pool || *request.pool == "default") co_return Error{kDelegatedNeedsGroup};
    Result<SettingsSigner> signer =
        run_blocking(context, [&] { return load_settings_signer(data_dir, *store, clock_now(*store)); });
    if (!signer.ok()) co_return signer.error();
    delegation = SeatDelegation{signer->public_key, hours};
  } else if (request.lease_hours) {
    co_return Error{kLeaseWithoutDelegate};
  }
  const std::string pool = request.pool.value_or("default");

  // An account that lives on a third machine is called back first.
  Result<Snapshot> copy = run_blocking(context, [&] { return snapshot_copy(*store); });
  if (!copy.ok()) co_return copy.error();
  std::optional<json::Value> recalled;
  if (const Account* account = find_account(*copy, request.id)) {
    if (std::optional<Machine> holder = machine_holding(*copy, *account)) {
      bool there = find_name_ignore_case(*holder, request.to);
      if (!there && holder->identity) {
        there = run_blocking(context, [&] { return target_identity(request.to); }) == holder->identity;
      }
      if (there) co_return Error{kLivesThere};
      op::RecallAccount recall;
      recall.id = request.id;
      recall.decision = request.decision;
      Operation nested_recall{std::move(recall)};  // named: GCC 12 destroys a temporary argument inside a co_await twice
      Answer back = co_await nested(std::move(nested_recall));
      if (!back.ok()) co_return back.error();
      recalled = std::move(*back);
    }
  }

  // The ordinary Claude Code signed in to this account moves to another one first.
  std::optional<std::string> switched_to;
  if (run_blocking(context, [&] { return is_account_in_cli(*store, request.id); })) {
    Result<Snapshot> again = run_blocking(context, [&] { return snapshot_copy(*store); });
    if (!again.ok()) co_return again.error();
    const Account* account = find_account(*again, request.id);
    if (!account) co_return Error{"Account not found"};
    if (account->provider == Provider::claude && account->kind == AccountKind::oauth && account->enabled &&
        !again->elsewhere.contains(account->id)) {
      const std::optional<Account> other = pick_replacement_account(*again, request.id, clock_now(*store));
      if (!other) co_return Error{kNoClaudeReplacement};
      // Named: GCC 12 destroys a temporary argument inside a co_await twice.
      Operation activate{op::ActivateNative{other->id, false}};
      Answer activated = co_await nested(std::move(activate));
      if (!activated.ok()) co_return activated.error();
      run_blocking(context, [&] {
        auto held = store->in_cli().lock();
        if (!held.poisoned() && *held) (*held)->erase(request.id);
      });
      switched_to = other->id;
    }
  }

  // The send, through the machine's proof (and for a seat its restricted entry), to the tool
  // there as the request or the known machines place it.
  const RemoteTool tool = locate_machine_tool(data_dir, request.to, request.program, request.remote_data_dir);
  const AccountStore* clock_of = store.get();
  const std::function<int64_t()> now = [clock_of] { return clock_now(*clock_of); };
  SshRunner runner = proved_ssh_runner(data_dir, request.to, tool, ssh_runner(ssh_limit(kSshLongLimit)), now);
  if (delegation) {
    std::shared_ptr<AccountStore> signing = store;
    ServeProver prover = [signing, data_dir](const std::string& sender_key, const std::string& group,
                                             const std::string& inner, const std::string& input) -> Result<std::string> {
      const int64_t at = clock_now(*signing);
      LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(data_dir, *signing, at));
      return make_serve_proof(signer.seed, sender_key, group, at, inner, input);
    };
    runner = run_with_serve_retry(std::move(runner), tool, delegation->sender_key, pool, std::move(prover));
  }
  AccountSend send;
  send.store = store.get();
  send.data_dir = data_dir;
  send.account_id = request.id;
  send.machine = request.to;
  send.pool = pool;
  send.tool = tool;
  send.delegation = delegation;
  send.runner = std::move(runner);
  if (runtime) {
    std::shared_ptr<RenewalContext> renewal = runtime->renewal();
    send.renewing = [renewal](const std::string& refresh_token) {
      auto tokens = renewal->refreshing_tokens->lock();
      return !tokens.poisoned() && tokens->contains(refresh_token);
    };
  }
  send.now = now;
  if (std::optional<std::filesystem::path> home = person_claude_home()) send.claude_config_dir = home->string();
  SendOutcome outcome = run_blocking(context, [&] { return send_account_to_machine(send); });

  if (!outcome.answer) {
    const SendFailure& failure = outcome.failure;
    // A delegated copy that stayed there is a seat granted there, recorded on the account too for
    // its call-back; a lost answer leaves a seat whose state is not known.
    if (failure.delegated_out || failure.message == kAnswerLost) {
      run_blocking(context, [&] {
        if (failure.delegated_out) {
          Seat seat = seat_record("granted", request, pool, tool, clock_now(*store));
          seat.remote_account = failure.delegated_out->remote_id;
          seat.sent = failure.delegated_out->sent;
          seat.lease_hours = failure.delegated_out->lease_hours;
          seat.sender_key = failure.delegated_out->sender_key;
          append_seat_record(data_dir, std::move(seat));
        } else {
          append_seat_record(data_dir, seat_record("unknown", request, pool, tool, clock_now(*store)));
        }
      });
    }
    co_return Error{failure.message};
  }
  json::Value answer = std::move(*outcome.answer);
  run_blocking(context, [&] {
    const int64_t at = clock_now(*store);
    Seat granted = seat_record("granted", request, pool, tool, at);
    if (delegation) {
      granted.lease_hours = delegation->lease_hours;
      granted.sender_key = delegation->sender_key;
    }
    const Seat seat = record_granted_seat(data_dir, answer, std::move(granted));
    json::Value::Members& m = answer.members();
    Result<Machine> group = place_account_on_machine(data_dir, *store, request.id, request.to, seat, at,
                                                     [](const std::string& machine) { return target_identity(machine); });
    if (group.ok()) {
      m.push_back({"machine_group", json::Value::object({{"pool", json::Value::string(group->pool)},
                                                         {"name", json::Value::string(group->name)}})});
    } else {
      m.push_back({"machine_group_error", json::Value::string(group.message())});
    }
    if (delegation && seat.remote_account) {
      DelegatedOut record{*seat.remote_account, delegation->lease_hours, delegation->sender_key, seat.sent};
      if (Status stored = record_delegated_out(*store, request.id, record); !stored.ok()) {
        m.push_back({"delegation_record_error", json::Value::string(stored.message())});
      }
    }
    if (recalled) m.push_back({"recalled", *recalled});
    if (switched_to) m.push_back({"cli_switched_to", json::Value::string(*switched_to)});
  });
  // Written with every object's keys in ascending order, whatever order the job and this arm
  // added them in.
  co_return sort_all_objects(std::move(answer));
}

}  // namespace lanternwick
