#include "core/remote/remote_usage_refresh.h"

#include <limits>
#include <optional>

#include "base/json/json_reader.h"
#include "base/saturating.h"
#include "core/files/private_storage.h"
#include "core/remote/lease_renewal.h"
#include "core/remote/machine_sightings.h"
#include "core/remote/remote_answers.h"

namespace lanternwick {
namespace {

constexpr int64_t kStatusRetryAge = 3600;

bool status_read_due(const MachineRead* previous, int64_t now) {
  return !previous || !previous->status_unknown_at || *previous->status_unknown_at > now ||
         saturating_sub(now, *previous->status_unknown_at) >= kStatusRetryAge;
}

// What one try gave: a reading, or the failure message.
struct Try {
  std::optional<MachineReading> reading;
  std::string failure;
  std::string call;
  bool status_unknown = false;  // the status read was refused as a command the tool does not offer here
  bool restricted = false;
};

Try failed(std::string message) {
  Try t;
  t.failure = std::move(message);
  return t;
}

std::optional<std::string> check_target(const std::string& machine, const RemoteTool& tool) {
  if (auto refused = check_machine_name(machine)) return refused;
  return check_remote_paths(tool);
}

Result<json::Value> ask(const std::string& machine, const RemoteTool& tool, const SshRunner& runner,
                        std::vector<std::string> words) {
  Result<std::string> out = runner(ssh_args(machine, remote_command_line(tool, words)), std::nullopt);
  if (!out.ok()) return std::move(out).error();
  auto value = json::read_strict(*out);
  if (!value.ok()) return Error{kRemoteNoAnswer};
  return std::move(value).value();
}

Try older_reads(const std::string& machine, const RemoteTool& tool, const SshRunner& runner, bool restricted,
                const Snapshot& snapshot, const std::optional<std::string>& pool) {
  if (auto refused = check_target(machine, tool)) return failed(*refused);
  Result<json::Value> accounts = ask(machine, tool, runner, {"--json", "accounts", "list"});
  if (!accounts.ok()) return failed(kRemoteNoAnswer);
  std::optional<json::Value> rows;
  if (!restricted) {
    if (Result<json::Value> answer = ask(machine, tool, runner, {"--json", "sessions", "--rows"}); answer.ok()) {
      rows = std::move(answer).value();
    }
  }
  Result<MachineReading> reading =
      reading_from_account_list(*accounts, rows ? &*rows : nullptr, snapshot.accounts, pool);
  if (!reading.ok()) return failed(reading.error().message);
  Try t;
  t.reading = std::move(reading).value();
  t.call = "accounts";
  return t;
}

Try read_machine(const std::string& machine, const RemoteTool& tool, const SshRunner& runner,
                 const MachineRead* previous, int64_t now, const Snapshot& snapshot,
                 const std::optional<std::string>& pool) {
  const bool restricted = previous && previous->restricted;
  if (auto refused = check_target(machine, tool)) return failed(*refused);
  if (!status_read_due(previous, now)) return older_reads(machine, tool, runner, restricted, snapshot, pool);

  Result<std::string> out =
      runner(ssh_args(machine, remote_command_line(tool, {"--json", "remote-status"})), std::nullopt);
  if (!out.ok()) {
    const std::string& text = out.error().message;
    const bool delegated_only = text.find("only for delegated seats") != std::string::npos;
    if (delegated_only || text.find("Invalid arguments. Run lanternwick --help.") != std::string::npos) {
      Try t = older_reads(machine, tool, runner, delegated_only, snapshot, pool);
      t.status_unknown = true;
      t.restricted = delegated_only;
      return t;
    }
    return failed(!text.empty() && text.front() == '{' ? kRemoteReadRefused : kRemoteNoAnswer);
  }
  auto answer = json::read_strict(*out);
  if (!answer.ok()) return failed(kRemoteNoAnswer);
  Result<MachineReading> reading = reading_from_status(*answer, snapshot.accounts, pool);
  if (!reading.ok()) return failed(reading.error().message);
  Try t;
  t.reading = std::move(reading).value();
  t.call = "status";
  return t;
}

std::optional<int64_t> since_while(bool holds, const std::optional<int64_t>& before, int64_t now) {
  if (!holds) return std::nullopt;
  return before ? before : std::optional<int64_t>(now);
}

}  // namespace

// The file may hold any time: an age that would overflow counts as the largest one.
bool machine_read_fresh(const MachineRead* entry, int64_t now) {
  if (!entry) return false;
  int64_t interval = 60;
  if (entry->failures >= 3) {
    interval = 300;
  } else if (entry->status_unknown_at && *entry->status_unknown_at <= now) {
    interval = saturating_sub(now, *entry->status_unknown_at) > 3599 ? 60 : 900;
  }
  return entry->tried_at <= now && saturating_sub(now, entry->tried_at) < interval;
}

bool remote_refresh_due(const Snapshot& snapshot, const RemoteUsage& previous, int64_t now) {
  for (const Machine& machine : snapshot.machines) {
    auto entry = previous.find(machine.name);
    if (!machine_read_fresh(entry == previous.end() ? nullptr : &entry->second, now)) return true;
  }
  return false;
}

std::string_view failure_reason(std::string_view message) {
  static constexpr std::string_view kRefused[] = {
      kRemoteReadRefused,
      "Give the other machine's lanternwick as an absolute path without quotes.",
      "Give the other machine's data folder as an absolute path without quotes.",
      "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.",
  };
  for (std::string_view refused : kRefused) {
    if (message == refused) return "refused";
  }
  if (message.find("ssh") != std::string_view::npos) return "unreachable";
  return "unreadable";
}

RefreshCounts read_remote_tool_state(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t now,
                                     const SshRunner& runner, EventLog& log, const ServeProver& prover) {
  const RemoteUsage previous = read_remote_usage(data_dir);
  RemoteUsage next = previous;
  RefreshCounts counts;
  for (const Machine& machine : snapshot.machines) {
    auto before = previous.find(machine.name);
    const MachineRead* prior = before == previous.end() ? nullptr : &before->second;
    if (machine_read_fresh(prior, now)) continue;
    const RemoteTool tool = locate_machine_tool(data_dir, machine.name, std::nullopt, std::nullopt);
    const std::optional<std::string> pool = machine.pool;
    Try t = read_machine(machine.name, tool, runner, prior, now, snapshot, pool);

    ++counts.read;
    MachineRead& entry = next[machine.name];
    entry.tried_at = now;
    if (!t.reading) {
      ++counts.failed;
      entry.reason = std::string(failure_reason(t.failure));
      if (entry.failures < std::numeric_limits<uint32_t>::max()) ++entry.failures;
      continue;
    }
    MachineReading& r = *t.reading;
    entry.accounts = std::move(r.accounts);
    entry.sessions = std::move(r.sessions);
    entry.short_groups = std::move(r.short_groups);
    entry.at_risk_groups = std::move(r.at_risk_groups);
    entry.health = std::move(r.health);
    entry.pool = r.pool;
    entry.call = t.call;
    if (t.status_unknown) {
      entry.status_unknown_at = now;
      entry.restricted = t.restricted;
    } else if (t.call == "status") {
      entry.status_unknown_at.reset();
      entry.restricted = false;
    }
    entry.as_of = now;
    entry.reason.reset();
    entry.failures = 0;
    entry.health_since = since_while(has_health_problem(entry), entry.health_since, now);
    entry.sessions_since = since_while(!needs_you_rows(entry).empty(), entry.sessions_since, now);
    if (leases_due(prior, now)) {
      const LeaseCounts leases = renew_machine_leases(data_dir, machine.name, tool, snapshot, runner, log, prover);
      entry.leases_at = now;
      entry.lease_failed = leases.failed > 0;
    }
  }
  std::erase_if(next, [&](const auto& entry) {
    for (const Machine& machine : snapshot.machines) {
      if (machine.name == entry.first) return false;
    }
    return true;
  });
  if (counts.read == 0 && next == previous) return counts;
  (void)write_private_file((data_dir / kRemoteUsageFile).string(), write_remote_usage(next));
  return counts;
}

}  // namespace lanternwick
