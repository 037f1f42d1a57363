// The arms of the person's other machines: the machines as last read or asked now, the targets
// known from moves and dispatches, accounts placed into machine groups, a machine forgotten, the
// trusted keys, a pinned key and this computer's proof, another machine's status and check
// (after its proof), settings bundles signed, imported and pushed, hand-overs with their seat
// record, and the seat journal.
// Thread-safety: called through `dispatch` on the thread of the run; see executor_arms.h.
#include "runtime/executor/executor_arms.h"

#include <algorithm>

#include "core/accounts/machine_registry.h"
#include "core/accounts/settings_signer.h"
#include "core/programs/remote_command.h"
#include "core/remote/machine_groups.h"
#include "core/remote/machine_keys.h"
#include "core/remote/machine_sightings.h"
#include "core/remote/remote_check.h"
#include "core/remote/seat_journal.h"
#include "core/remote/targets.h"
#include "runtime/executor/send_arm.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/github.h"
#include "runtime/handlers/handover_handlers.h"
#include "runtime/handlers/handover_state.h"
#include "runtime/handlers/machines_answer.h"
#include "runtime/handlers/settings_bundle.h"
#include "runtime/handlers/settings_import.h"

namespace lanternwick::executor_arms {

// The person's other machines as last read, or each of them asked now (no proof: the live view
// sends nothing but reads).
Answer arm(Frame& f, op::Machines& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  if (!o.live) return machines_command(f.data_dir, snapshot);
  const SshRunner runner = ssh_runner(ssh_limit(kSshShortLimit));
  return machines_live(f.data_dir, snapshot, [&runner](const std::string& machine, const RemoteTool& tool) {
    return remote_check_command(machine, tool, runner);
  });
}

// The machines known from seat moves and dispatches, each asked for its tool's status when
// `probe` is set.
Answer arm(Frame& f, op::Targets& o) {
  return collect_targets(f.data_dir, o.probe, ssh_runner(ssh_limit(kSshLongLimit)),
                         [](const std::string& machine) { return target_identity(machine); });
}

// Accounts living elsewhere placed into their machines' groups: all of them as their records
// point (`machines_adopt`), or one where the person says (`machine_place`).
TargetResolver identity_probe() {
  return [](const std::string& machine) { return target_identity(machine); };
}
Answer arm(Frame& f, op::MachinesAdopt& o) {
  return machine_groups(f.data_dir, *f.store, o.apply, std::max<int64_t>(f.store->clock().unix_now_secs(), 0),
                        identity_probe());
}
Answer arm(Frame& f, op::MachinePlace& o) {
  if (!is_machine_target(o.on)) return Error{"Name the machine as ssh knows it: user@host or a Host from ~/.ssh/config."};
  LW_ASSIGN_OR_RETURN(Machine placed,
                      place_account_on_machine(f.data_dir, *f.store, o.id, o.on, last_grant_for_account(f.data_dir, o.id),
                                               std::max<int64_t>(f.store->clock().unix_now_secs(), 0), identity_probe()));
  json::Value::Items aliases;
  for (const std::string& a : placed.aliases) aliases.push_back(json::Value::string(a));
  return json::Value::object({{"aliases", json::Value::array(std::move(aliases))},
                              {"name", json::Value::string(placed.name)},
                              {"pool", json::Value::string(placed.pool)}});
}

// A machine forgotten with its group, once no account is left in it.
Answer arm(Frame& f, op::MachineForget& o) {
  LW_ASSIGN_OR_RETURN(Machine forgotten, remove_machine_group(*f.store, o.machine));
  return json::Value::object(
      {{"forgotten", json::Value::string(forgotten.pool)}, {"name", json::Value::string(forgotten.name)}});
}

// The other machines' keys this computer trusts, a key pinned by the person, and this computer's
// answer to another machine's proof challenge.
Answer arm(Frame& f, op::MachineKeys&) {
  return json::Value::object({{"machines", run_machine_keys(f.data_dir)}});
}
Answer arm(Frame& f, op::MachineTrust& o) {
  return run_machine_trust(f.data_dir, o.machine, o.key, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::MachineProve& o) {
  return run_machine_prove(f.data_dir, *f.store, o.nonce, f.store->clock().unix_now_secs());
}

// Another machine's accounts, groups and organizations, and the seats lent there checked
// against them. The machine proves itself before the first command goes out.
namespace {

SshRunner proved_runner_for(Frame& f, const std::string& machine, const RemoteTool& tool) {
  const Clock* clock = &f.store->clock();
  return proved_ssh_runner(f.data_dir, machine, tool, ssh_runner(ssh_limit(kSshLongLimit)),
                           [clock] { return std::max<int64_t>(clock->unix_now_secs(), 0); });
}

}  // namespace
Answer arm(Frame& f, op::RemoteStatus& o) {
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  return remote_check_command(o.target, tool, proved_runner_for(f, o.target, tool));
}
Answer arm(Frame& f, op::RemoteCheck& o) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(*f.store));
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  return remote_check_findings(snapshot, read_seats(f.data_dir, kSeatLookback), o.target, tool,
                               proved_runner_for(f, o.target, tool));
}

// The public half of this computer's settings signing key, made on first use.
Answer arm(Frame& f, op::SettingsSigner&) {
  LW_ASSIGN_OR_RETURN(SettingsSigner signer, load_settings_signer(f.data_dir, *f.store, f.store->clock().unix_now_secs()));
  return json::Value::object({{"public_key", json::Value::string(signer.public_key)}});
}

// Settings bundles: this computer's settings as a bundle, signed on request; a bundle read,
// checked and previewed or applied here; and the signed bundle pushed to another machine, whose
// import answers.
namespace {

Result<Bundle> bundle_of_this_computer(Frame& f, const std::vector<std::string>& groups) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  const int64_t now = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  return bundle_groups(build_settings_bundle(f.data_dir, s, now), groups);
}
Result<Bundle> signed_bundle(Frame& f, Bundle bundle) {
  LW_ASSIGN_OR_RETURN(bundle.signature, sign_settings_bytes(f.data_dir, *f.store, unsigned_bundle_bytes(bundle),
                                                            f.store->clock().unix_now_secs()));
  return bundle;
}

}  // namespace
Answer arm(Frame& f, op::SettingsExport& o) {
  LW_ASSIGN_OR_RETURN(Bundle bundle, bundle_of_this_computer(f, o.groups));
  if (o.sign) {
    LW_ASSIGN_OR_RETURN(bundle, signed_bundle(f, std::move(bundle)));
  }
  return settings_bundle_value(bundle);
}
Answer arm(Frame& f, op::SettingsImport& o) {
  SettingsImportRequest request{o.bundle, o.signer, o.apply, o.clone, o.under};
  CloneFunction clone = [](const std::string& owner, const std::string& name, const std::string& root) {
    return clone_github_repository_folder(owner, name, root);
  };
  return run_settings_import(*f.store, f.data_dir, request, clone);
}
Answer arm(Frame& f, op::SettingsSync& o) {
  const RemoteTool tool = machine_tool(f.data_dir, o.target, o.program, o.remote_data_dir);
  LW_ASSIGN_OR_RETURN(Bundle bundle, bundle_of_this_computer(f, o.groups));
  LW_ASSIGN_OR_RETURN(bundle, signed_bundle(f, std::move(bundle)));
  return push_settings_to_machine(o.target, tool, serialize_settings_bundle(bundle), bundle.signature->key, o.apply,
                                  proved_runner_for(f, o.target, tool));
}
// Handing an account over: the signed record and the mark here, then its seat record with the
// place exactly as asked and the first group the record names.
Answer arm(Frame& f, op::HandOver& o) {
  const int64_t at = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);
  LW_ASSIGN_OR_RETURN(json::Value answer, run_hand_over(f.data_dir, *f.store, o.id, o.to, at));
  Seat seat;
  seat.at = std::max<int64_t>(f.store->clock().unix_now_secs(), 0);  // the time of the append
  seat.event = "handed_over";
  seat.account = o.id;
  seat.machine = o.to;
  seat.pool = "default";
  const json::Value* groups = answer.find("record")->find("groups");
  if (groups != nullptr && !groups->items().empty()) seat.pool = groups->items().front().find("pool")->as_string();
  seat.decision = seat_decision_of(o.decision);
  append_seat_record(f.data_dir, std::move(seat));
  return answer;
}
Answer arm(Frame& f, op::ReceiveHandover& o) { return run_receive_handover(*f.store, f.runtime.get(), o); }

// The seat journal's latest records: 50 unless a limit is named, at least 1 and at most 1000;
// their members sorted as in any answer (the journal's lines keep their declared order).
Answer arm(Frame& f, op::Seats& o) {
  const size_t limit = !o.limit ? 50 : *o.limit == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(*o.limit, 1000));
  return json::Value::object({{"seats", sort_all_objects(seat_records_value(read_seats(f.data_dir, limit)))}});
}

// A console's poll of the waiting hand-overs, and the switch of open hand-overs.
Answer arm(Frame& f, op::Handovers&) {
  return poll_handovers(f.data_dir, f.store->clock().unix_now_secs(), f.store->clock());
}
Answer arm(Frame& f, op::HandoverSetting& o) { return handover_setting(f.data_dir, o.on); }

}  // namespace lanternwick::executor_arms
