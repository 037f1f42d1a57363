#include "runtime/executor/recall_arm.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_hand_out.h"
#include "core/accounts/machine_registry.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/settings_signer.h"
#include "core/credentials/credential_rules.h"
#include "core/kimi/kimi_transfer.h"
#include "core/programs/remote_command.h"
#include "core/remote/lease_renewal.h"
#include "core/remote/machine_keys.h"
#include "core/remote/recalled_account.h"
#include "core/remote/seat_journal.h"
#include "core/remote/serve_proof.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_send.h"
#include "runtime/handlers/feed_settings.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

using Answer = Result<json::Value>;
using namespace recall_message;

constexpr char kOnlyAccountThere[] =
    "This is the only account its group uses on this machine. Add another account to that group before calling this "
    "one back.";

int64_t clock_now(const AccountStore& store) { return std::max<int64_t>(store.clock().unix_now_secs(), 0); }

// Where the account lives and how that machine is reached.
struct RecallPlace {
  std::string machine;
  RemoteTool tool;
  std::string remote_id;
  std::optional<std::string> sender_key;
  std::optional<std::string> group_there;
  std::optional<std::string> lent_fingerprint;  // of the sign-in the send handed over
  std::optional<DelegatedOut> delegated_out;
  Account account;
};

// The machine the account is on: the request's, the newest grant's or recall's, else the
// registered machine whose group holds the account.
Result<std::string> resolve_machine(const std::filesystem::path& data_dir, const Snapshot& s,
                                    const op::RecallAccount& request) {
  const Account* account = find_account(s, request.id);
  if (!account) return Error{"Account not found"};
  if (request.from) return *request.from;
  if (std::optional<Seat> grant = last_grant_for_account(data_dir, request.id)) return grant->machine;
  for (const Machine& m : s.machines) {
    if (m.pool == account->pool) return m.name;
  }
  return Error{kimi_message::kUsedHere};
}

// How the machine is reached and what the account is called there.
Result<RecallPlace> resolve_place(const std::filesystem::path& data_dir, const Snapshot& s,
                                  const op::RecallAccount& request, std::string machine) {
  const Account* account = find_account(s, request.id);
  if (!account) return Error{"Account not found"};
  RecallPlace place;
  place.account = *account;
  place.machine = std::move(machine);
  // Only this account's own grant names the tool: a grant of another account on that machine, or
  // one of this account that a later call back hides, may name a tool the seat never used.
  const std::optional<Seat> grant = last_grant_for_account_machine(data_dir, request.id, place.machine);
  std::optional<std::string> program = request.program ? request.program : grant ? grant->program : std::nullopt;
  std::optional<std::string> folder = request.remote_data_dir ? request.remote_data_dir
                                      : grant                 ? grant->data_dir
                                                              : std::nullopt;
  place.tool = locate_machine_tool(std::move(program), std::move(folder));
  if (auto out = s.delegated_out.find(request.id); out != s.delegated_out.end()) {
    place.delegated_out = out->second;
    place.sender_key = out->second.sender_key;
  }
  if (request.remote_id) {
    place.remote_id = *request.remote_id;
  } else if (place.delegated_out) {
    place.remote_id = place.delegated_out->remote_id;
  } else if (grant && grant->remote_account) {
    place.remote_id = *grant->remote_account;
  }
  if (!place.sender_key && grant && grant->sender_key) place.sender_key = grant->sender_key;
  place.lent_fingerprint = place.delegated_out && place.delegated_out->sent ? place.delegated_out->sent
                           : grant                                          ? grant->sent
                                                                            : std::nullopt;
  if (grant) place.group_there = grant->pool;
  if (place.remote_id.empty()) return Error{kimi_message::kNameRemoteId};
  return place;
}

// The group the person named here: itself when it is "default" or a group of the store, else
// the default group, the named one gone.
struct TargetGroup {
  std::string pool;
  std::optional<std::string> gone;
};

std::optional<TargetGroup> resolve_target(const Snapshot& s, const op::RecallAccount& request) {
  if (!request.pool) return std::nullopt;
  const std::string& named = *request.pool;
  if (named == "default" ||
      std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.pool == named; })) {
    return TargetGroup{named, std::nullopt};
  }
  return TargetGroup{"default", named};
}

std::vector<std::string> with_sender_key(std::vector<std::string> words, const std::optional<std::string>& key) {
  if (key) {
    words.push_back("--sender-key");
    words.push_back(*key);
  }
  return words;
}

// What the take-back gave (the sign-in that came back is stored here now): the other machine's
// word that the seat's lease had ended there; the refresh token held before; and the
// sign-in held before when it is not the one that was lent (that one the other machine used and
// may have renewed since, so it is never put back).
struct TakeBack {
  bool lease_ended = false;
  std::string previous_refresh;
  std::optional<Credential> earlier;
};

void undo_surrender(const SshRunner& run, const RecallPlace& place) {
  const std::vector<std::string> words =
      with_sender_key({"--json", "accounts", "surrender", place.remote_id, "--undo"}, place.sender_key);
  (void)run(ssh_args(place.machine, remote_command_line(place.tool, words)), std::nullopt);
}

Result<TakeBack> surrender_remote_seat(AccountStore& store, const RecallPlace& place, const SshRunner& run) {
  if (std::optional<std::string> refusal = check_machine_name(place.machine)) return Error{*refusal};
  if (std::optional<std::string> refusal = check_remote_paths(place.tool)) return Error{*refusal};
  if (place.remote_id.size() > 64) return Error{kimi_message::kNameRemoteId};
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* account = find_account(s, place.account.id);
  if (!account) return Error{"Account not found"};
  if (account->kind != AccountKind::oauth) return Error{hand_out_message::kNotSubscription};
  if (!s.elsewhere.contains(account->id)) return Error{kimi_message::kUsedHere};
  LW_ASSIGN_OR_RETURN(Credential previous, read_account_credential(store, account->id));
  if (!previous.refresh_token) return Error{hand_out_message::kNotSubscription};
  // The sign-in held here when it is not the one lent, as it stands just before the other machine
  // is asked: kept for a second chance should the one coming back not answer.
  std::optional<Credential> not_lent;
  if (place.lent_fingerprint && sign_in_fingerprint(*previous.refresh_token) != *place.lent_fingerprint) {
    LW_ASSIGN_OR_RETURN(Credential again, read_account_credential(store, account->id));
    not_lent = std::move(again);
  }
  const std::vector<std::string> words =
      with_sender_key({"--json", "accounts", "surrender", place.remote_id}, place.sender_key);
  std::string line = remote_command_line(place.tool, words);
  if (!place.sender_key) line = "/usr/bin/env LANTERNWICK_TRANSFER=surrender " + line;
  Result<std::string> out = run(ssh_args(place.machine, line), std::nullopt);
  const SurrenderAnswer answer = read_surrender_answer(out.ok() ? *out : out.message(), account->provider);
  if (answer.kind == SurrenderAnswer::Kind::refused) return Error{answer.refusal};
  TakeBack back;
  back.previous_refresh = *previous.refresh_token;
  if (answer.kind == SurrenderAnswer::Kind::lease_ended) {
    back.lease_ended = true;
    LW_RETURN_IF_ERROR(set_account_elsewhere(store, account->id, false, clock_now(store), std::nullopt));
    return back;
  }
  if (answer.kind != SurrenderAnswer::Kind::given_back ||
      !update_account_credential(store, account->provider, *previous.refresh_token, answer.sign_in).ok()) {
    undo_surrender(run, place);
    return Error{kimi_message::kNotGivenBack};
  }
  back.earlier = std::move(not_lent);
  LW_RETURN_IF_ERROR(set_account_elsewhere(store, account->id, false, clock_now(store), std::nullopt));
  return back;
}

Seat recall_record(std::string event, const op::RecallAccount& request, const RecallPlace& place, std::string pool,
                   int64_t at) {
  Seat seat;
  seat.at = at;
  seat.event = std::move(event);
  seat.account = request.id;
  seat.machine = place.machine;
  seat.pool = std::move(pool);
  seat.decision = seat_decision_of(request.decision);
  seat.remote_account = place.remote_id;
  return seat;
}

}  // namespace

SurrenderAnswer read_surrender_answer(std::string_view text, Provider provider) {
  SurrenderAnswer read;
  Result<json::Value> answer = json::read_strict(text);
  if (!answer.ok()) {
    if (std::optional<std::string> error = parse_remote_reply_line(text)) {
      read.kind = SurrenderAnswer::Kind::refused;
      read.refusal = *error == kOnlyAccountThere ? std::string(kOlderThere) : *error;
    }
    return read;
  }
  const json::Value* ended = answer->is_object() ? answer->find("lease_ended") : nullptr;
  if (ended && ended->is_bool() && ended->as_bool()) {
    read.kind = SurrenderAnswer::Kind::lease_ended;
    return read;
  }
  const json::Value* credential = answer->is_object() ? answer->find("credential") : nullptr;
  Result<Credential> sign_in =
      parse_sign_in_credential(provider, AccountKind::oauth, credential ? json::write_value(*credential) : "null");
  if (sign_in.ok()) {
    read.kind = SurrenderAnswer::Kind::given_back;
    read.sign_in = std::move(*sign_in);
  }
  return read;
}

Task<Answer> recall_account_arm(op::RecallAccount request, std::shared_ptr<AccountStore> store,
                                std::filesystem::path data_dir, NestedRun nested, const TaskContext& context) {
  Result<Snapshot> copy = run_blocking(context, [&] { return snapshot_copy(*store); });
  if (!copy.ok()) co_return copy.error();
  Result<std::string> machine = run_blocking(context, [&] { return resolve_machine(data_dir, *copy, request); });
  if (!machine.ok()) co_return machine.error();
  // Noted before anything moves: the machine group the account sits in, to put it back there
  // when its sign-in goes back.
  const Account* held = find_account(*copy, request.id);
  auto sat_in = std::find_if(copy->machines.begin(), copy->machines.end(),
                             [&](const Machine& m) { return held && m.pool == held->pool; });
  const std::optional<Machine> machine_group =
      sat_in != copy->machines.end() ? std::optional<Machine>(*sat_in) : std::nullopt;

  // Into a named group the account moves out of the machine group at once; a later failure
  // leaves it there.
  const std::optional<TargetGroup> target = resolve_target(*copy, request);
  if (target && machine_group) {
    Status moved = run_blocking(context, [&] { return set_account_machine_group(*store, request.id, target->pool); });
    if (!moved.ok()) co_return moved.error();
  }
  Result<RecallPlace> resolved =
      run_blocking(context, [&] { return resolve_place(data_dir, *copy, request, std::move(*machine)); });
  if (!resolved.ok()) co_return resolved.error();
  const RecallPlace place = std::move(*resolved);

  // The machine proves itself first; a delegated seat's commands go once more through its entry.
  const AccountStore* clock_of = store.get();
  SshRunner runner = proved_ssh_runner(data_dir, place.machine, place.tool, ssh_runner(ssh_limit(kSshLongLimit)),
                                       [clock_of] { return clock_now(*clock_of); });
  if (place.sender_key && place.group_there) {
    std::shared_ptr<AccountStore> signing = store;
    ServeProver prover = [signing, data_dir](const std::string& sender_key, const std::string& group,
                                             const std::string& inner, const std::string& input) -> Result<std::string> {
      const int64_t at = clock_now(*signing);
      LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(data_dir, *signing, at));
      return make_serve_proof(signer.seed, sender_key, group, at, inner, input);
    };
    runner = run_with_serve_retry(std::move(runner), place.tool, *place.sender_key, *place.group_there,
                                  std::move(prover));
  }

  Result<TakeBack> taken = run_blocking(context, [&] { return surrender_remote_seat(*store, place, runner); });
  if (!taken.ok()) {
    if (taken.message() == kimi_message::kNotGivenBack) {
      run_blocking(context, [&] {
        append_seat_record(data_dir, recall_record("recall_unreachable", request, place, "", clock_now(*store)));
      });
    }
    co_return taken.error();
  }

  // The provider is asked here; the sign-in held before gets a second chance, unless the lease
  // had ended there and only that one was checked. (Named operations: GCC 12 destroys a temporary
  // argument inside a co_await twice.)
  std::string kept = "brought_back";
  Operation check{op::Usage{request.id}};
  Answer first_check = co_await nested(std::move(check));
  bool answered = first_check.ok();
  if (!answered && !taken->lease_ended) {
    Result<Credential> now = run_blocking(context, [&] { return read_account_credential(*store, request.id); });
    if (now.ok() && now->refresh_token == taken->previous_refresh) {
      answered = true;  // what is stored is the sign-in held before: nothing to put back
    } else {
      const bool restored = run_blocking(context, [&] {
        return now.ok() && now->refresh_token && taken->earlier &&
               update_account_credential(*store, place.account.provider, *now->refresh_token, *taken->earlier).ok();
      });
      if (restored) {
        Operation again{op::Usage{request.id}};
        Answer second_check = co_await nested(std::move(again));
        if (second_check.ok()) {
          answered = true;
          kept = "here";
        }
      }
    }
  }
  const auto remove_there = [&]() {
    return remove_recalled_account(place.machine, place.remote_id, place.sender_key, place.tool, runner);
  };
  if (!answered) {
    if (taken->lease_ended) {
      run_blocking(context, [&] {
        (void)remove_there();
        append_seat_record(data_dir, recall_record("recalled", request, place,
                                                   account_group_or_default(*store, request.id),
                                                   clock_now(*store)));
      });
      co_return Error{kLeaseEndedThere};
    }
    // The seat goes back: the other machine takes it into use again, and this computer's records
    // say so again.
    Status back = run_blocking(context, [&]() -> Status {
      LW_RETURN_IF_ERROR(run_surrender_on_machine(*store, request.id, place.machine, place.remote_id, place.sender_key,
                                                  place.tool, runner, clock_now(*store)));
      if (place.delegated_out) LW_RETURN_IF_ERROR(record_delegated_out(*store, request.id, *place.delegated_out));
      if (machine_group) {
        const MachineDescription there{machine_group->name, machine_group->aliases, machine_group->identity};
        // Recorded again on that machine whatever the store answers: the call-back's own answer
        // says where the seat went.
        (void)add_machine(*store, request.id, there, clock_now(*store));
      }
      return Status{};
    });
    if (!back.ok()) co_return back.error();
    co_return Error{kCameBackSilent};
  }

  // It answers here: the copy there goes and the call back is recorded with the account's group.
  json::Value::Members m;
  run_blocking(context, [&] {
    json::Value removal = remove_there();
    const std::string pool = account_group_or_default(*store, request.id);
    Seat seat = recall_record("recalled", request, place, pool, clock_now(*store));
    if (place.tool.program != kDefaultRemoteProgram) seat.program = place.tool.program;
    seat.data_dir = place.tool.data_dir;
    append_seat_record(data_dir, std::move(seat));
    m.push_back({"kept", json::Value::string(kept)});
    m.push_back({"pool", json::Value::string(pool)});
    // The removal's members (proved, recalled, remove_error, removed_there, target) follow in order.
    for (json::Member& member : removal.members()) m.push_back(std::move(member));
  });
  // The group the person named here, when the account is not in it yet; the recall stands
  // whatever the move answers. Without a move the answer says where the account's organizations
  // do not fit its group.
  bool move_ran = false;
  if (target) {
    if (target->gone) m.push_back({"group_gone", json::Value::string(*target->gone)});
    auto pool_member = std::find_if(m.begin(), m.end(), [](const auto& member) { return member.key == "pool"; });
    if (pool_member != m.end() && pool_member->value.as_string() != target->pool) {
      move_ran = true;
      Operation move{op::MoveAccount{request.id, target->pool}};  // named: see the usage check above
      Answer moved = co_await nested(std::move(move));
      if (!moved.ok()) {
        m.push_back({"placed_error", json::Value::string(moved.message())});
      } else {
        pool_member->value = json::Value::string(target->pool);
        if (const json::Value* warnings = moved->is_object() ? moved->find("warnings") : nullptr) {
          m.push_back({"warnings", *warnings});
        }
      }
    }
  }
  if (!move_ran) {
    std::vector<json::Value> mismatch = run_blocking(context, [&] {
      Result<Snapshot> now = snapshot_copy(*store);
      const Account* account = now.ok() ? find_account(*now, request.id) : nullptr;
      return account ? explain_organization_mismatch(*now, *account) : std::vector<json::Value>{};
    });
    if (!mismatch.empty()) m.push_back({"warnings", json::Value::array(std::move(mismatch))});
  }
  std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  co_return json::Value::object(std::move(m));
}

}  // namespace lanternwick
