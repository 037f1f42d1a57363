#include "core/remote/remote_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/json/json_reader.h"
#include "core/remote/remote_usage_refresh.h"

namespace lanternwick {
namespace {

const json::Value kNull;

// The member of an object, or null for a missing member or a value that is no object.
const json::Value& member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  const json::Value* found = value.find(key);
  return found ? *found : kNull;
}

// The answer itself when it is an array, its `key` array when it is an object, else nothing.
json::Value::Items list_of(const json::Value& answer, std::string_view key) {
  if (answer.is_array()) return answer.items();
  const json::Value& inner = member(answer, key);
  return inner.is_array() ? inner.items() : json::Value::Items{};
}

uint64_t count_of(const json::Value& value) { return value.is_array() ? value.items().size() : 0; }

bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

bool text_is(const json::Value& value, std::string_view text) { return value.is_string() && value.as_string() == text; }

json::Value summary_account(const json::Value& record) {
  return json::Value::object({
      {"assigned_to", member(record, "assigned_to")},
      {"elsewhere", member(record, "elsewhere")},
      {"enabled", member(record, "enabled")},
      {"id", member(record, "id")},
      {"label", member(record, "label")},
      {"location", member(record, "location")},
      {"pool", member(record, "pool")},
      {"provider", member(record, "provider")},
      {"usage_status", member(member(record, "usage_health"), "status")},
      {"used_percent", member(member(record, "usage"), "used_percent")},
  });
}

json::Value summary_group(const json::Value& record) {
  return json::Value::object({
      {"accounts", json::Value::unsigned_integer(count_of(member(record, "accounts")))},
      {"folders", json::Value::unsigned_integer(count_of(member(record, "folders")))},
      {"name", member(record, "name")},
      {"organization", member(record, "organization_name")},
      {"pool", member(record, "pool")},
  });
}

json::Value finding(std::string_view kind, const std::string& account, json::Value label,
                    const json::Value* remote) {
  return json::Value::object({{"account", json::Value::string(account)},
                              {"kind", json::Value::string(std::string(kind))},
                              {"label", std::move(label)},
                              {"remote_account", remote ? member(*remote, "id") : json::Value()}});
}

const Account* account_by_id(const Snapshot& snapshot, std::string_view id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

bool active_here(const Snapshot& snapshot, const Account& account) {
  return account.enabled && !snapshot.elsewhere.contains(account.id);
}

}  // namespace

Result<json::Value> run_remote_json(const std::string& machine, const RemoteTool& tool,
                                    const std::vector<std::string>& words, const SshRunner& runner) {
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), words.begin(), words.end());
  auto ran = runner(ssh_args(machine, remote_command_line(tool, args)), std::nullopt);
  if (!ran.ok()) return Error{kRemoteNoAnswer};
  auto value = json::read_strict(*ran);
  if (!value.ok()) return Error{kRemoteNoAnswer};
  return std::move(*value);
}

Result<RemoteState> read_remote_state(const std::string& machine, const RemoteTool& tool, const SshRunner& runner) {
  if (auto refused = check_machine_name(machine)) return Error{*refused};
  if (auto refused = check_remote_paths(tool)) return Error{*refused};
  RemoteState state;
  LW_ASSIGN_OR_RETURN(json::Value accounts, run_remote_json(machine, tool, {"accounts", "list"}, runner));
  state.accounts = list_of(accounts, "accounts");
  LW_ASSIGN_OR_RETURN(json::Value projects, run_remote_json(machine, tool, {"project", "list"}, runner));
  state.projects = list_of(projects, "projects");
  LW_ASSIGN_OR_RETURN(state.organizations, run_remote_json(machine, tool, {"org", "list"}, runner));
  return state;
}

Result<json::Value> remote_check_command(const std::string& machine, const RemoteTool& tool, const SshRunner& runner) {
  LW_ASSIGN_OR_RETURN(RemoteState state, read_remote_state(machine, tool, runner));
  json::Value::Items accounts, groups, organizations;
  for (const json::Value& record : state.accounts) accounts.push_back(summary_account(record));
  for (const json::Value& record : state.projects) groups.push_back(summary_group(record));
  const json::Value& listed = member(state.organizations, "organizations");
  if (listed.is_array()) {
    for (const json::Value& record : listed.items()) {
      organizations.push_back(json::Value::object({{"id", member(record, "id")},
                                                   {"kestrelmoor", member(record, "kestrelmoor")},
                                                   {"name", member(record, "name")}}));
    }
  }
  return json::Value::object({
      {"accounts", json::Value::array(std::move(accounts))},
      {"groups", json::Value::array(std::move(groups))},
      {"kestrelmoor",
       json::Value::object({{"connected", member(member(state.organizations, "kestrelmoor"), "connected")}})},
      {"organizations", json::Value::array(std::move(organizations))},
      {"target", json::Value::string(machine)},
  });
}

Result<json::Value> remote_check_findings(const Snapshot& snapshot, const std::vector<Seat>& seats,
                                          const std::string& machine, const RemoteTool& tool,
                                          const SshRunner& runner) {
  LW_ASSIGN_OR_RETURN(RemoteState state, read_remote_state(machine, tool, runner));
  const json::Value::Items& remote = state.accounts;

  // The newest grant or recall of each account decides, taken back into file order.
  std::set<std::string> decided;
  std::vector<const Seat*> latest;
  for (auto it = seats.rbegin(); it != seats.rend(); ++it) {
    if (it->event != "granted" && it->event != "recalled") continue;
    if (decided.insert(it->account).second) latest.push_back(&*it);
  }
  std::reverse(latest.begin(), latest.end());

  json::Value::Items findings;
  uint64_t moved_there = 0;
  for (const Seat* seat : latest) {
    if (seat->event != "granted" || seat->machine != machine) continue;
    ++moved_there;
    const Account* here = account_by_id(snapshot, seat->account);
    const json::Value label = here ? json::Value::string(here->label) : json::Value();
    if (here && active_here(snapshot, *here)) findings.push_back(finding("not_marked_here", seat->account, label, nullptr));
    const json::Value* there = nullptr;
    if (seat->remote_account) {
      for (const json::Value& record : remote) {
        if (text_is(member(record, "id"), *seat->remote_account)) {
          there = &record;
          break;
        }
      }
    }
    if (!there) {
      findings.push_back(finding("missing_there", seat->account, label, nullptr));
    } else if (!is_true(member(*there, "enabled")) || is_true(member(*there, "elsewhere"))) {
      findings.push_back(finding("off_there", seat->account, label, there));
    } else if (text_is(member(member(*there, "usage_health"), "status"), "failed")) {
      findings.push_back(finding("refused_there", seat->account, label, there));
    }
  }

  for (const json::Value& record : remote) {
    if (!is_true(member(record, "enabled")) || is_true(member(record, "elsewhere"))) continue;
    const json::Value& provider = member(record, "provider");
    const json::Value& identity = member(record, "external_identity");
    const json::Value& account_id = member(identity, "account_id");
    const json::Value& organization_id = member(identity, "organization_id");
    for (const Account& a : snapshot.accounts) {
      if (!active_here(snapshot, a) || !a.external_identity || !a.external_identity->account_id) continue;
      if (!text_is(provider, provider_name(a.provider)) || !text_is(account_id, *a.external_identity->account_id)) {
        continue;
      }
      const auto& organization = a.external_identity->organization_id;
      if (organization && !text_is(organization_id, *organization)) continue;
      findings.push_back(finding("held_twice", a.id, json::Value::string(a.label), &record));
      break;
    }
  }

  for (const Account& a : snapshot.accounts) {
    if (!snapshot.elsewhere.contains(a.id) || snapshot.locations.contains(a.id)) continue;
    const bool recorded = std::any_of(seats.begin(), seats.end(), [&a](const Seat& s) { return s.account == a.id; });
    if (!recorded) findings.push_back(finding("no_record", a.id, json::Value::string(a.label), nullptr));
  }

  std::map<std::string, uint64_t> counts;
  for (const json::Value& f : findings) ++counts[member(f, "kind").as_string()];
  json::Value::Members count_members;
  for (const auto& [kind, n] : counts) count_members.push_back({kind, json::Value::unsigned_integer(n)});
  return json::Value::object({{"counts", json::Value::object(std::move(count_members))},
                              {"findings", json::Value::array(std::move(findings))},
                              {"moved_there", json::Value::unsigned_integer(moved_there)},
                              {"target", json::Value::string(machine)}});
}

}  // namespace lanternwick
