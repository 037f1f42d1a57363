#include "core/remote/remote_placement.h"

#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

bool answered(const ToolRunner& run, const std::vector<std::string>& args, json::Value* answer = nullptr) {
  Result<std::string> out = run(args);
  if (!out.ok()) return false;
  Result<json::Value> parsed = json::read_strict(*out);
  if (!parsed.ok()) return false;
  if (answer) *answer = std::move(*parsed);
  return true;
}

json::Value names_value(const std::vector<std::string>& names) {
  json::Value::Items items;
  for (const std::string& n : names) items.push_back(json::Value::string(n));
  return json::Value::array(std::move(items));
}

json::Value not_done(const std::vector<std::string>& names) {
  return json::Value::object({{"carried", json::Value::boolean(false)},
                              {"contexts", names_value(names)},
                              {"reason", json::Value::string(kPlacementNotDone)}});
}

bool exists_there(const json::Value& listing, const std::string& name) {
  const json::Value* list = listing.is_object() ? listing.find("organizations") : nullptr;
  if (!list || !list->is_array()) return false;
  for (const json::Value& o : list->items()) {
    const json::Value* n = o.is_object() ? o.find("name") : nullptr;
    if (n && n->is_string() && eq_ignore_ascii_case(n->as_string(), name)) return true;
  }
  return false;
}

}  // namespace

ToolRunner tool_runner(const std::string& machine, const RemoteTool& tool, SshRunner ssh) {
  return [machine, tool, ssh = std::move(ssh)](const std::vector<std::string>& args) {
    return ssh(ssh_args(machine, remote_command_line(tool, args)), std::nullopt);
  };
}

json::Value place_in_remote_organizations(const Snapshot& snapshot, const Account& account,
                                          const std::string& remote_id, const ToolRunner& run) {
  const AccountOrganizations orgs = account_organizations(snapshot, account);
  if (orgs.source != AccountOrganizations::Source::membership) return json::Value();
  std::vector<std::optional<std::string>> entries{orgs.primary};
  entries.insert(entries.end(), orgs.extras.begin(), orgs.extras.end());
  std::vector<std::string> names;
  std::vector<const Organization*> to_make;
  for (const std::optional<std::string>& entry : entries) {
    if (!entry) {
      names.push_back("personal");
      continue;
    }
    if (const Organization* o = find_organization(snapshot.organizations, *entry)) {
      names.push_back(o->name);
      to_make.push_back(o);
    }
  }
  if (!to_make.empty()) {
    json::Value listing;
    if (!answered(run, {"--json", "org", "list"}, &listing)) return not_done(names);
    for (const Organization* o : to_make) {
      if (exists_there(listing, o->name)) continue;
      std::vector<std::string> args{"--json", "org", "add", o->name};
      for (const std::string& d : o->domains) {
        args.push_back("--domain");
        args.push_back(d);
      }
      if (!answered(run, args)) return not_done(names);
    }
  }
  std::vector<std::string> assign{"--json", "org", "assign", remote_id};
  assign.insert(assign.end(), names.begin(), names.end());
  if (!answered(run, assign)) return not_done(names);
  return json::Value::object({{"carried", json::Value::boolean(true)}, {"contexts", names_value(names)}});
}

Result<json::Value> place_moved_account(const std::string& account_id, const std::string& machine,
                                        const std::string& remote_id, const RemoteTool& tool,
                                        const Snapshot& snapshot, SshRunner ssh) {
  if (std::optional<std::string> refusal = check_remote_paths(tool)) return Error{*refusal};
  for (const Account& a : snapshot.accounts) {
    if (a.id == account_id) {
      return place_in_remote_organizations(snapshot, a, remote_id, tool_runner(machine, tool, std::move(ssh)));
    }
  }
  return json::Value();
}

}  // namespace lanternwick
