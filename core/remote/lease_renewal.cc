#include "core/remote/lease_renewal.h"

#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/saturating.h"
#include "core/remote/seat_journal.h"

namespace lanternwick {
namespace {

struct LeaseSeat {
  std::string remote_id;
  uint32_t hours = 0;
  std::string sender_key;
};

std::vector<LeaseSeat> seats_of_group(const std::filesystem::path& data_dir, const std::string& pool,
                                      const Snapshot& snapshot) {
  std::vector<LeaseSeat> seats;
  for (const Account& account : snapshot.accounts) {
    if (account.pool != pool) continue;
    if (auto out = snapshot.delegated_out.find(account.id); out != snapshot.delegated_out.end()) {
      seats.push_back(LeaseSeat{out->second.remote_id, out->second.lease_hours, out->second.sender_key});
      continue;
    }
    std::optional<Seat> grant = last_grant_for_account(data_dir, account.id);
    if (grant && grant->remote_account && grant->lease_hours && grant->sender_key) {
      seats.push_back(LeaseSeat{*grant->remote_account, *grant->lease_hours, *grant->sender_key});
    }
  }
  return seats;
}

}  // namespace

Result<json::Value> extend_remote_lease(const std::string& machine, const std::string& remote_id, uint32_t hours,
                                        const std::string& sender_key, const RemoteTool& tool,
                                        const SshRunner& runner) {
  if (auto refused = check_machine_name(machine)) return Error{*refused};
  if (auto refused = check_remote_paths(tool)) return Error{*refused};
  const std::string line = remote_command_line(
      tool, {"--json", "accounts", "lease", remote_id, "--hours", std::to_string(hours), "--sender-key", sender_key});
  Result<std::string> answer = runner(ssh_args(machine, line), std::nullopt);
  if (answer.ok()) {
    if (std::optional<json::Value> extended = read_remote_answer(*answer)) return std::move(*extended);
    return Error{parse_remote_reply_line(*answer).value_or(kLeaseNotExtended)};
  }
  if (auto refusal = parse_remote_reply_line(answer.error().message)) return Error{*refusal};
  return Error{kLeaseNotExtended};
}

SshRunner run_with_serve_retry(SshRunner inner, RemoteTool tool, std::string sender_key, std::string pool,
                               ServeProver prover) {
  return [inner = std::move(inner), tool = std::move(tool), sender_key = std::move(sender_key), pool = std::move(pool),
          prover = std::move(prover)](const std::vector<std::string>& args,
                                      const std::optional<std::string>& input) -> Result<std::string> {
    Result<std::string> first = inner(args, input);
    if (args.empty()) return first;
    std::optional<std::string> refusal = parse_remote_reply_line(first.ok() ? *first : first.error().message);
    if (!refusal || refusal->size() <= 16 || !refusal->starts_with("Invalid arguments")) return first;
    std::vector<std::string> served = args;
    std::optional<std::string> proof;
    if (prover) {
      Result<std::string> made = prover(sender_key, pool, args.back(), input.value_or(""));
      if (!made.ok()) return made.error();
      proof = std::move(made).value();
    }
    served.back() = build_ssh_serve_line(args.back(), tool, sender_key, pool, proof);
    return inner(served, input);
  };
}

bool leases_due(const MachineRead* previous, int64_t now) {
  if (!previous || !previous->leases_at || *previous->leases_at > now) return true;
  return saturating_sub(now, *previous->leases_at) >= (previous->lease_failed ? kLeaseRetryInterval : kLeaseInterval);
}

LeaseCounts renew_machine_leases(const std::filesystem::path& data_dir, const std::string& machine,
                                 const RemoteTool& tool, const Snapshot& snapshot, const SshRunner& runner,
                                 EventLog& log, const ServeProver& prover) {
  LeaseCounts counts;
  const Machine* registered = nullptr;
  for (const Machine& m : snapshot.machines) {
    if (m.name == machine) registered = &m;
  }
  if (!registered) return counts;
  const std::vector<LeaseSeat> seats = seats_of_group(data_dir, registered->pool, snapshot);
  if (seats.empty()) return counts;
  const std::map<std::string, std::string> grant_groups =
      granted_seat_groups(data_dir, machine, registered->pool, snapshot.accounts, snapshot.delegated_out);
  for (const LeaseSeat& seat : seats) {
    auto group = grant_groups.find(seat.remote_id);
    const SshRunner send =
        group == grant_groups.end() ? runner : run_with_serve_retry(runner, tool, seat.sender_key, group->second, prover);
    const bool extended = extend_remote_lease(machine, seat.remote_id, seat.hours, seat.sender_key, tool, send).ok();
    ++(extended ? counts.extended : counts.failed);
  }
  const EventField fields[] = {{"extended", counts.extended}, {"failed", counts.failed}};
  log.log("delegation_lease", fields);
  return counts;
}

}  // namespace lanternwick
