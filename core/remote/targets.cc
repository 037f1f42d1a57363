#include "core/remote/targets.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/programs/program_lookup.h"
#include "core/remote/machine_sightings.h"
#include "platform/piped_run.h"

namespace lanternwick {
namespace {

using Value = json::Value;

// `ssh -G` only prints its configuration and contacts nothing: a probe that takes longer is stuck.
constexpr std::chrono::seconds kResolveLimit{5};

Value text_list(const std::vector<std::string>& texts) {
  Value::Items items;
  for (const std::string& t : texts) items.push_back(Value::string(t));
  return Value::array(std::move(items));
}

}  // namespace

std::optional<std::string> target_identity(const std::string& machine, const platform::EnvLookup& env) {
  if (check_machine_name(machine)) return std::nullopt;
  const auto ssh = find_program("ssh", env);
  if (!ssh) return std::nullopt;
  platform::PipedCommand command;
  command.argv = {ssh->string(), "-G", "--", machine};
  command.output_cap = 262144;
  command.errors_cap = 4096;
  const platform::PipedRun run = platform::run_piped(command, kResolveLimit);
  if (run.end != platform::PipedRun::End::exited || run.exit_status != 0) return std::nullopt;
  return ssh_config_identity(run.output);
}

std::optional<std::string> ssh_config_identity(std::string_view output) {
  std::optional<std::string> user, host, port;
  for (const std::string& line : split_text(output, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "user" && !user) user = value;
    if (key == "hostname" && !host) host = unicode_lower(value);
    if (key == "port" && !port) port = value;
  }
  if (!user || !host || !port) return std::nullopt;
  return *user + "@" + *host + ":" + *port;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

json::Value targets_command(const std::string& machine, const RemoteTool& tool, const SshRunner& runner) {
  const Value not_answered = Value::object({{"answered", Value::boolean(false)}});
  if (check_machine_name(machine)) return not_answered;
  Result<std::string> out = runner(ssh_args(machine, remote_command_line(tool, {"--json", "status"})), std::nullopt);
  if (!out.ok()) return not_answered;
  auto answer = json::read_strict(*out);
  if (!answer.ok()) return not_answered;
  auto copied = [&](std::string_view key) {
    const Value* v = answer->is_object() ? answer->find(key) : nullptr;
    return v ? *v : Value();
  };
  return Value::object(
      {{"answered", Value::boolean(true)}, {"online", copied("online")}, {"owner_version", copied("owner_version")}});
}

std::vector<MachineTarget> merge_machine_targets(std::vector<MachineSighting> sightings, const TargetResolver& key) {
  std::vector<MachineTarget> targets;
  std::vector<std::optional<std::string>> keys;
  for (MachineSighting& sighting : sightings) {
    std::optional<std::string> identity = key(sighting.machine);
    auto same = identity ? std::find(keys.begin(), keys.end(), identity) : keys.end();
    if (same == keys.end()) {
      targets.push_back(MachineTarget{std::move(sighting), {}});
      keys.push_back(std::move(identity));
      continue;
    }
    MachineTarget& earlier = targets[static_cast<size_t>(same - keys.begin())];
    earlier.aliases.push_back(sighting.machine);
    std::vector<std::string>& known_by = earlier.sighting.known_by;
    for (const std::string& reason : sighting.known_by) {
      if (std::find(known_by.begin(), known_by.end(), reason) == known_by.end()) known_by.push_back(reason);
    }
    if (!earlier.sighting.program) earlier.sighting.program = sighting.program;
    if (!earlier.sighting.data_dir) earlier.sighting.data_dir = sighting.data_dir;
  }
  return targets;
}

json::Value collect_targets(const std::filesystem::path& data_dir, bool probe, const SshRunner& runner,
                            const TargetResolver& resolve) {
  Value::Items items;
  for (const MachineTarget& row : merge_machine_targets(read_remote_dispatch_homes(data_dir), resolve)) {
    const MachineSighting& s = row.sighting;
    // "program" and "data_dir" only when a record named them.
    Value::Members members{{"aliases", text_list(row.aliases)}};
    if (s.data_dir) members.push_back({"data_dir", Value::string(*s.data_dir)});
    members.push_back({"known_by", text_list(s.known_by)});
    members.push_back({"last_at", Value::signed_integer(s.last_at)});
    members.push_back({"machine", Value::string(s.machine)});
    if (probe) {
      members.push_back({"probe", targets_command(s.machine, locate_machine_tool(s.program, s.data_dir), runner)});
    }
    if (s.program) members.push_back({"program", Value::string(*s.program)});
    items.push_back(Value::object(std::move(members)));
  }
  return Value::object({{"targets", Value::array(std::move(items))}});
}

}  // namespace lanternwick
