#include "runtime/handlers/onboarding.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "core/files/data_folder.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/snapshot_answer_reader.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;

constexpr char kOpen[] = "\u201C";
constexpr char kClose[] = "\u201D";

json::Value text(std::string s) { return json::Value::string(std::move(s)); }
std::string quote(std::string_view s) { return shell_quote(s, ShellQuote::when_needed); }
std::string curly(const std::string& s) { return kOpen + s + kClose; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

json::Value texts(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const std::string& s : list) items.push_back(text(s));
  return json::Value::array(std::move(items));
}

const char* host_word(OnboardingHost host) { return host == OnboardingHost::codex ? "codex" : "claude"; }

// Adds members to a step object, keeping the four it has first.
void add_members(json::Value& step, Members more) {
  for (json::Member& m : more) step.members().push_back(std::move(m));
}

// --- the general steps ---------------------------------------------------------------------

// On Linux the application stays in the system tray, where a Mac keeps it in the menu bar.
json::Value owner_step(const OnboardingFacts& f, const std::string& program) {
  if (f.running) return make_step("owner", "done", "Lanternwick is running.", json::Value::null());
  return make_step("owner", "needs_person", "Lanternwick is not running: sign-ins, launches and switching need it.",
                   json::Value::object({{"person", text("Open Orvane Lanternwick (it stays in the system tray), or allow "
                                                        "running `" + program + " serve` in a separate terminal.")}}));
}

json::Value accounts_step(const OnboardingFacts& f, const std::string& program) {
  uint64_t total = 0;
  std::vector<std::string> saved;
  for (const auto& [provider, count] : f.account_counts) {
    total += count;
    if (count > 0) saved.push_back(provider + " " + std::to_string(count));
  }
  if (total > 0) return make_step("accounts", "done", "Saved accounts: " + join(saved, ", ") + ".", json::Value::null());
  return make_step(
      "accounts", "needs_person", "No account is saved yet. Signing in is the person's step.",
      json::Value::object({{"command", text(program + " login begin --provider " + host_word(f.host))},
                           {"person", text("Finish the sign-in in the Terminal window that opens. To keep the account "
                                           "already signed in to the ordinary CLI instead, say so: the agent then runs `" +
                                           program + " accounts capture`.")}}));
}

json::Value project_step(const OnboardingFacts& f, const std::string& program) {
  if (!f.folder) {
    return make_step("project", "optional", "No folder given.",
                     json::Value::object({{"command", text(program + " onboard --status --folder <absolute folder>")}}));
  }
  const std::string folder = utf8_lossy(f.folder->string());
  if (!f.folder_group) {
    return make_step(
        "project", "optional",
        folder + " is in no group yet: its sessions use the default group. A worktree or clone a group's agents create "
                 "joins that group by itself, but working in a folder never adds it; to put this one in a group, name "
                 "the group.",
        json::Value::object({{"command", text(program + " project move-root --folder " + quote(folder) + " --pool <group>")}}));
  }
  const json::Value* name = f.folder_group->is_object() ? f.folder_group->find("name") : nullptr;
  const std::string group = name != nullptr && name->is_string() ? name->as_string() : "-";
  return make_step("project", "done", folder + " belongs to the project " + curly(group) + ".", json::Value::null());
}

json::Value mcp_step(const OnboardingFacts& f, const std::string& program) {
  const auto registered_with = [&](OnboardingHost agent) {
    return std::any_of(f.mcp_registrations.begin(), f.mcp_registrations.end(),
                       [&](const McpRegistration& r) { return r.agent == agent && r.registered; });
  };
  if (f.host == OnboardingHost::none) {
    std::vector<std::string> names;
    for (const McpRegistration& r : f.mcp_registrations) {
      if (r.registered) names.push_back(host_word(r.agent));
    }
    if (!names.empty()) {
      return make_step("mcp", "done", "The lanternwick MCP server is registered with " + join(names, ", ") + ".",
                       json::Value::null());
    }
    return make_step("mcp", "todo", "The coding agent is unknown: pass --host claude or --host codex.",
                     json::Value::object({{"command", text(program + " onboard --status --host claude")}}));
  }
  const std::string host = host_word(f.host);
  if (registered_with(f.host)) {
    return make_step("mcp", "done", "The lanternwick MCP server is registered with " + host + ".", json::Value::null());
  }
  const bool elsewhere = std::any_of(f.mcp_registrations.begin(), f.mcp_registrations.end(),
                                     [&](const McpRegistration& r) { return r.agent == f.host && r.other_data_folder; });
  std::string command = f.host == OnboardingHost::claude
                            ? "claude mcp add --scope user lanternwick -- " + program + " mcp"
                            : "codex mcp add lanternwick -- " + program + " mcp";
  if (!elsewhere) {
    return make_step("mcp", "todo", "The lanternwick MCP server is not registered with " + host + ".",
                     json::Value::object({{"command", text(command)}}));
  }
  // Claude Code refuses to add a name it holds; Codex's add replaces the entry.
  if (f.host == OnboardingHost::claude) command = "claude mcp remove --scope user lanternwick && " + command;
  return make_step("mcp", "todo",
                   "The lanternwick MCP server registered with " + host +
                       " runs on another data folder; the command replaces it with this one's.",
                   json::Value::object({{"command", text(command)}}));
}

json::Value proving_step(const OnboardingFacts& f) {
  if (!f.proof) {
    return make_step("proving_call", "todo", "No Lanternwick tool has answered a coding agent yet.",
                     json::Value::object({{"tool", text("lanternwick_accounts")},
                                          {"person", text("A server added during a session loads in the next one: "
                                                          "start a new session if the tool is not listed.")}}));
  }
  const json::Value* client = f.proof->is_object() ? f.proof->find("client") : nullptr;
  const std::string by = client != nullptr && client->is_string() ? " for " + client->as_string() : "";
  return make_step("proving_call", "done", "A tool call was answered" + by + ".", json::Value::null());
}

// --- the organization steps ----------------------------------------------------------------

// What the steps of one organization derive from the snapshot, in the snapshot's order.
struct OrganizationView {
  std::vector<const Project*> groups;
  std::vector<const Account*> own_accounts;
  std::vector<const Account*> relevant;
  bool all_away = false;
  std::vector<std::string> own_places;
  bool seated = false;
  uint64_t ended = 0;
  std::vector<std::string> away_ids;
  std::vector<std::string> away_places;
};

bool account_works_for(const Snapshot& s, const Organization& o, const Account& a) {
  const AccountOrganizations orgs = account_organizations(s, a);
  return (orgs.primary && *orgs.primary == o.id) || contains(orgs.extras, o.id);
}

bool is_away(const Snapshot& s, const Account& a) {
  return s.elsewhere.contains(a.id) || a.pool.starts_with("machine_");
}

std::optional<std::string> place_of(const Snapshot& s, const Account& a) {
  for (const Machine& m : s.machines) {
    if (m.pool == a.pool) return m.name.empty() ? std::nullopt : std::optional(m.name);
  }
  auto at = s.locations.find(a.id);
  if (at == s.locations.end() || at->second.empty()) return std::nullopt;
  return at->second;
}

void add_place(std::vector<std::string>& places, const std::optional<std::string>& place) {
  if (place && !contains(places, *place)) places.push_back(*place);
}

bool serves_any(const Snapshot& s, const Account& a, const std::vector<const Project*>& groups) {
  return std::any_of(groups.begin(), groups.end(), [&](const Project* g) { return account_serves_group(s, a, g->pool); });
}

OrganizationView view_of(const OnboardingFacts& f, const Snapshot& s, const Organization& o) {
  OrganizationView v;
  v.groups = groups_of_organization(s.projects, o.id);
  for (const Account& a : s.accounts) {
    if (account_works_for(s, o, a)) v.own_accounts.push_back(&a);
  }
  v.all_away = !v.own_accounts.empty();
  for (const Account* a : v.own_accounts) {
    add_place(v.own_places, place_of(s, *a));
    const bool on_machine = std::any_of(s.machines.begin(), s.machines.end(), [&](const Machine& m) { return m.pool == a->pool; });
    if (v.all_away && !on_machine && !s.elsewhere.contains(a->id)) v.all_away = false;
  }
  if (v.groups.empty()) {
    v.relevant = v.own_accounts;
  } else {
    for (const Account& a : s.accounts) {
      if (serves_any(s, a, v.groups)) v.relevant.push_back(&a);
    }
  }
  for (const Account* a : v.relevant) {
    const bool must_sign_in = contains(f.sign_in_required, a->id);
    if (a->enabled && !is_away(s, *a) && !must_sign_in) v.seated = true;
    if (!is_away(s, *a) && must_sign_in) ++v.ended;
  }
  for (const Account& a : s.accounts) {
    if ((serves_any(s, a, v.groups) || account_works_for(s, o, a)) && is_away(s, a)) {
      if (!contains(v.away_ids, a.id)) v.away_ids.push_back(a.id);
      add_place(v.away_places, place_of(s, a));
    }
  }
  return v;
}

// The first organization whose domains hold the account's address domain.
const Organization* domain_owner(const Snapshot& s, const Account& a) {
  const std::optional<std::string> domain = account_email_domain(a);
  if (!domain) return nullptr;
  for (const Organization& o : s.organizations) {
    if (contains(o.domains, *domain)) return &o;
  }
  return nullptr;
}

bool here_and_enabled(const Snapshot& s, const Account& a) {
  return !s.elsewhere.contains(a.id) && !a.pool.starts_with("machine_") && a.enabled;
}

std::vector<const Account*> seat_candidates(const OnboardingFacts& f, const Snapshot& s, const Organization& o,
                                            const OrganizationView& v) {
  std::vector<const Account*> out;
  if (v.groups.empty()) return out;
  for (const Account& a : s.accounts) {
    if (account_works_for(s, o, a) && !serves_any(s, a, v.groups) && here_and_enabled(s, a) &&
        !contains(f.sign_in_required, a.id) && !contains(f.in_cli, a.id)) {
      out.push_back(&a);
    }
  }
  return out;
}

json::Value::Items suggested_accounts(const OnboardingFacts& f, const Snapshot& s, const Organization& o,
                                      const OrganizationView& v, const std::vector<const Account*>& candidates) {
  json::Value::Items out;
  for (const Account* a : candidates) {
    out.push_back(json::Value::object({{"id", text(a->id)}, {"label", text(a->label)}, {"works_for", json::Value::boolean(true)}}));
  }
  const auto listed = [](const std::vector<const Account*>& list, const Account& a) {
    return std::find(list.begin(), list.end(), &a) != list.end();
  };
  for (const Account& a : s.accounts) {
    if (!here_and_enabled(s, a) || contains(f.in_cli, a.id) || listed(v.relevant, a) || listed(candidates, a)) continue;
    const Organization* owner = domain_owner(s, a);
    if (owner != nullptr && owner->id == o.id) out.push_back(json::Value::object({{"id", text(a.id)}, {"label", text(a.label)}}));
  }
  return out;
}

json::Value::Items left_out_accounts(const OnboardingFacts& f, const Snapshot& s, const Organization& o,
                                     const OrganizationView& v) {
  json::Value::Items out;
  for (const Account& a : s.accounts) {
    if (!here_and_enabled(s, a) || !contains(f.in_cli, a.id) || serves_any(s, a, v.groups)) continue;
    const Organization* owner = domain_owner(s, a);
    if (account_works_for(s, o, a) || (owner != nullptr && owner->id == o.id)) {
      out.push_back(json::Value::object({{"id", text(a.id)}, {"label", text(a.label)}, {"reason", text("in_cli")}}));
    }
  }
  return out;
}

json::Value recall_commands(const std::string& program, const std::vector<std::string>& ids) {
  json::Value::Items out;
  for (const std::string& id : ids) out.push_back(text(program + " accounts recall " + quote(id)));
  return json::Value::array(std::move(out));
}

std::string places_or_another(const std::vector<std::string>& places) {
  return places.empty() ? "another machine" : join(places, ", ");
}

json::Value org_group_step(const Organization& o, const OrganizationView& v, const std::string& program) {
  if (!v.groups.empty()) {
    std::vector<std::string> names;
    for (const Project* g : v.groups) names.push_back(g->name);
    std::vector<std::string> quoted;
    for (const std::string& n : names) quoted.push_back(curly(n));
    const std::string summary = v.groups.size() == 1 ? o.name + "'s group is " + curly(names[0]) + "."
                                                     : o.name + "'s groups are " + join(quoted, ", ") + ".";
    json::Value step = make_step("org_group", "done", summary, json::Value::null());
    Members more{{"group", json::Value::object({{"pool", text(v.groups[0]->pool)}, {"name", text(v.groups[0]->name)}})}};
    if (v.groups.size() >= 2) more.push_back({"groups", texts(names)});
    add_members(step, std::move(more));
    return step;
  }
  const std::string save = program + " project save --name " + quote(o.name) + " --folder <absolute folder>";
  if (v.all_away) {
    json::Value step = make_step(
        "org_group", "optional",
        o.name + "'s accounts work on " + places_or_another(v.own_places) +
            ", so its sessions run there. Make a group here only to work on this computer.",
        json::Value::object({{"alternatives", texts({save, program + " accounts recall <account id>"})}}));
    add_members(step, {{"away", texts(v.own_places)}});
    return step;
  }
  return make_step(
      "org_group", "needs_person", o.name + " has no group on this computer yet.",
      json::Value::object(
          {{"command", text(program + " settings import <settings file> --under <your code folder> --apply")},
           {"person", text("If " + o.name + "'s administrator gave you a settings file, it makes the group. Otherwise "
                           "the agent makes one: `project save` with your folders, then `project edit --organization`.")},
           {"alternatives", texts({save, program + " project edit --pool <group> --organization " + quote(o.id)})}}));
}

json::Value seat_step(const OnboardingFacts& f, const Snapshot& s, const Organization& o, const OrganizationView& v,
                      const std::string& program) {
  const std::string suffix = contains(f.degraded, "sign_ins") ? " Whether a sign-in ended could not be read." : "";
  const std::vector<const Account*> candidates = seat_candidates(f, s, o, v);
  json::Value step;
  if (v.groups.empty()) {
    if (v.seated) {
      step = make_step("seat", "done", "An account that works for " + o.name + " is signed in." + suffix, json::Value::null());
    } else if (v.ended == 0 && !v.away_ids.empty()) {
      step = make_step("seat", "optional",
                       o.name + "'s accounts work on " + places_or_another(v.away_places) + ". Call one back to work here.",
                       json::Value::object({{"alternatives", recall_commands(program, v.away_ids)}}));
      add_members(step, {{"away", texts(v.away_places)}});
    } else if (v.all_away) {
      json::Value alternatives = v.away_ids.empty() ? texts({program + " accounts recall <account id>"})
                                                    : recall_commands(program, v.away_ids);
      step = make_step("seat", "optional", o.name + "'s accounts are on another machine; call one back to work here.",
                       json::Value::object({{"alternatives", std::move(alternatives)}}));
      add_members(step, {{"away", texts(v.own_places)}});
    } else {
      step = make_step("seat", "needs_person", o.name + "'s group comes first; then it gets a seat.",
                       json::Value::object({{"person", text("Once " + o.name + " has a group, give it an account already "
                                                            "on this computer, or sign in with any address.")}}));
    }
  } else {
    const Project& group = *v.groups[0];
    if (v.seated) {
      step = make_step("seat", "done", o.name + "'s account in " + curly(group.name) + " is signed in." + suffix,
                       json::Value::null());
    } else {
      const std::string summary = v.ended > 0 ? "None of the accounts in " + curly(group.name) + " is signed in: " +
                                                    std::to_string(v.ended) + " must sign in again."
                                              : curly(group.name) + " holds no signed-in account of " + o.name + ".";
      const std::string login = program + " login begin --provider " + host_word(f.host) + " --pool " + quote(group.pool);
      json::Value::Items alternatives;
      for (const Account* a : candidates) {
        alternatives.push_back(text(program + " project edit --pool " + quote(group.pool) + " --add-account " + quote(a->id)));
      }
      alternatives.push_back(text(program + " org assign <account id> --also " + quote(o.id)));
      alternatives.push_back(text(program + " project edit --pool " + quote(group.pool) + " --add-account <account id>"));
      alternatives.push_back(text(login));
      json::Value recalls = recall_commands(program, v.away_ids);
      for (json::Value& recall : recalls.items()) alternatives.push_back(std::move(recall));
      step = make_step(
          "seat", "needs_person", summary,
          json::Value::object({{"command", text(login)},
                               {"person", text("Add a seat for " + o.name + ": give it an account already on this "
                                               "computer, or sign in with any address.")},
                               {"alternatives", json::Value::array(std::move(alternatives))}}));
      add_members(step, {{"ended", json::Value::unsigned_integer(v.ended)}});
    }
  }
  json::Value::Items suggested = suggested_accounts(f, s, o, v, candidates);
  if (!suggested.empty()) add_members(step, {{"suggested", json::Value::array(std::move(suggested))}});
  const std::string state = step.find("state")->as_string();  // every branch above set it
  json::Value::Items left_out = left_out_accounts(f, s, o, v);
  if (!left_out.empty() && state != "done") add_members(step, {{"left_out", json::Value::array(std::move(left_out))}});
  if (state == "needs_person" && !v.away_places.empty()) add_members(step, {{"away", texts(v.away_places)}});
  return step;
}

json::Value hook_step(const OnboardingFacts& f, const Organization& o, const OrganizationView& v,
                      const std::string& program) {
  const std::string n = (v.groups.empty() ? o.name : v.groups[0]->name) + "'s";
  std::string hook;
  bool written = false;
  if (f.hook_status && f.hook_status->is_object()) {
    const json::Value* word = f.hook_status->find("hook");
    if (word != nullptr && word->is_string()) hook = word->as_string();
    const json::Value* files = f.hook_status->find("files");
    if (files != nullptr && files->is_array()) {
      for (const json::Value& file : files->items()) {
        const json::Value* state = file.is_object() ? file.find("state") : nullptr;
        written = written || (state != nullptr && state->is_string() && state->as_string() == "written");
      }
    }
  }
  const std::string status = program + " shell status";
  const std::string off = program + " shell off";
  std::string mode, summary;
  json::Value next;
  if (hook == "off") {
    mode = "off";
    summary = "The terminal hook is off: terminals in " + n + " folders keep your own settings.";
    next = json::Value::object({{"turn_on", text(program + " shell on")}});
  } else if ((hook == "on" || hook == "default_on") && written) {
    mode = "active";
    summary = "Terminals in " + n + " folders work in " + o.name + "'s context.";
    next = json::Value::object({{"turn_off", text(off)}});
  } else if (hook == "on" || hook == "default_on") {
    mode = "pending";
    summary = "The terminal hook is on, but no start file holds it yet: terminals in " + n +
              " folders keep your own settings for now.";
    next = json::Value::object({{"command", text(status)}, {"turn_off", text(off)}});
  } else if (hook == "default_off") {
    mode = "waiting";
    summary = "Terminals do not follow " + o.name + "'s folders yet: the app turns this on once its group has a folder.";
    next = json::Value::object({{"command", text(status)}});
  } else {
    mode = "unread";
    summary = "The terminal hook's state could not be read.";
    next = json::Value::object({{"command", text(status)}});
  }
  json::Value step = make_step("hook", "optional", summary, next);
  add_members(step, {{"terminals", text(mode)}});
  return step;
}

json::Value launch_step(const OnboardingFacts& f, const Organization& o, const OrganizationView& v,
                        const std::string& program) {
  if (contains(f.session_contexts, "org:" + o.id)) {
    return make_step("launch", "done", "A session ran in " + o.name + "'s context.", json::Value::null());
  }
  const std::string summary = contains(f.degraded, "sessions")
                                  ? "No session has run in " + o.name +
                                        "'s context yet, as far as can be read: the recorded sessions could not be read."
                                  : "No session has run in " + o.name + "'s context yet.";
  const std::string folder = !v.groups.empty() && !v.groups[0]->folders.empty() ? quote(v.groups[0]->folders[0])
                                                                                 : "<a folder of the group>";
  return make_step("launch", "optional", summary,
                   json::Value::object({{"command", text(program + " launch --provider " + host_word(f.host) +
                                                         " --mode managed --working-directory " + folder)}}));
}

json::Value unreadable_step() {
  return make_step("organization", "todo",
                   "Lanternwick's saved settings could not be read, so the organization steps are missing. Update this "
                   "Lanternwick to the version that runs, then ask again.",
                   json::Value::null());
}

void push_organization_step(json::Value::Items& steps, json::Value step, const Organization& o) {
  add_members(step, {{"organization", json::Value::object({{"id", text(o.id)}, {"name", text(o.name)}})}});
  steps.push_back(std::move(step));
}

std::string join_organization_names(const std::vector<const Organization*>& list) {
  std::vector<std::string> names;
  for (const Organization* o : list) names.push_back(o->name);
  return join(names, ", ");
}

json::Value::Items organization_steps(const OnboardingFacts& f, const std::string& program) {
  json::Value::Items steps;
  const bool unreadable = contains(f.degraded, "snapshot");
  if (!f.snapshot || f.snapshot->organizations.empty()) {
    if (unreadable) {
      steps.push_back(unreadable_step());
    } else if (f.snapshot && f.hub_connected) {
      steps.push_back(make_step("organization", "optional", "Kestrelmoor Hub lists no organization for you yet.",
                                json::Value::object({{"command", text(program + " org read")}})));
    }
    return steps;
  }
  const Snapshot& s = *f.snapshot;
  std::vector<const Organization*> sorted;
  for (const Organization& o : s.organizations) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Organization* a, const Organization* b) { return a->created_at > b->created_at; });
  std::vector<const Organization*> here, left;
  for (const Organization* o : sorted) {
    (!o->kestrelmoor_id && contains(f.left_organization_ids, o->id) ? left : here).push_back(o);
  }
  const std::string suffix =
      unreadable ? " Part of Lanternwick's saved settings could not be read, so a step below may be wrong or missing." : "";
  std::string summary;
  if (!here.empty() && left.empty()) {
    summary = "Organizations on this computer: " + join_organization_names(here) + "." + suffix;
  } else if (!here.empty()) {
    summary = "Organizations on this computer: " + join_organization_names(here) +
              ". Left on Kestrelmoor Hub, so not set up here: " + join_organization_names(left) + "." + suffix;
  } else {
    summary = "No organization to set up: you left " + join_organization_names(left) + " on Kestrelmoor Hub." + suffix;
  }
  json::Value overview = make_step("organization", "done", summary, json::Value::null());
  if (!left.empty()) {
    json::Value::Items list;
    for (const Organization* o : left) list.push_back(json::Value::object({{"id", text(o->id)}, {"name", text(o->name)}}));
    add_members(overview, {{"left", json::Value::array(std::move(list))}});
  }
  steps.push_back(std::move(overview));
  for (const Organization* o : here) {
    const OrganizationView v = view_of(f, s, *o);
    push_organization_step(steps, org_group_step(*o, v, program), *o);
    push_organization_step(steps, seat_step(f, s, *o, v, program), *o);
    push_organization_step(steps, hook_step(f, *o, v, program), *o);
    push_organization_step(steps, launch_step(f, *o, v, program), *o);
  }
  return steps;
}

// The texts of the answer's array under `key` (with `member`: that text member of each object
// element), skipping what does not qualify; none without an answer, empty when the answer has no
// such array.
std::optional<std::vector<std::string>> answer_texts(const std::optional<json::Value>& answer, std::string_view key,
                                                     std::optional<std::string_view> member = std::nullopt) {
  if (!answer) return std::nullopt;
  std::vector<std::string> out;
  const json::Value* list = answer->is_object() ? answer->find(key) : nullptr;
  // An answer without the list was read: it names nothing.
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& item : list->items()) {
    const json::Value* value = &item;
    if (member) value = item.is_object() ? item.find(*member) : nullptr;
    if (value != nullptr && value->is_string()) out.push_back(value->as_string());
  }
  return out;
}

uint64_t enabled_accounts(const json::Value& answer, std::string_view provider) {
  const json::Value* accounts = answer.is_object() ? answer.find("accounts") : nullptr;
  if (accounts == nullptr || !accounts->is_array()) return 0;
  uint64_t count = 0;
  for (const json::Value& a : accounts->items()) {
    const json::Value* p = a.is_object() ? a.find("provider") : nullptr;
    const json::Value* enabled = a.is_object() ? a.find("enabled") : nullptr;
    if (p != nullptr && p->is_string() && p->as_string() == provider && enabled != nullptr && enabled->is_bool() &&
        enabled->as_bool()) {
      ++count;
    }
  }
  return count;
}

}  // namespace

void read_snapshot_facts(OnboardingFacts& facts, const json::Value& answer) {
  facts.account_counts = {{"claude", enabled_accounts(answer, "claude")}, {"codex", enabled_accounts(answer, "codex")}};
  if (!answer.is_object()) {
    facts.snapshot.reset();
    facts.degraded.push_back("snapshot");
    return;
  }
  SnapshotAnswerRead read = read_snapshot_answer(answer);
  facts.snapshot = std::move(read.snapshot);
  if (read.incomplete) facts.degraded.push_back("snapshot");
}

bool wants_organization_facts(const OnboardingFacts& facts) {
  return facts.snapshot && !facts.snapshot->organizations.empty();
}

void read_organization_facts(OnboardingFacts& facts, const std::optional<json::Value>& monitor_status,
                             const std::optional<json::Value>& sessions) {
  if (auto required = answer_texts(monitor_status, "sign_in_required")) {
    facts.sign_in_required = std::move(*required);
  } else {
    facts.degraded.push_back("sign_ins");
  }
  if (auto in_cli = answer_texts(monitor_status, "in_cli")) facts.in_cli = std::move(*in_cli);
  if (auto contexts = answer_texts(sessions, "sessions", "context")) {
    facts.session_contexts = std::move(*contexts);
  } else {
    facts.degraded.push_back("sessions");
  }
}

json::Value make_step(const std::string& id, const std::string& state, const std::string& summary,
                      const json::Value& next) {
  return json::Value::object({{"id", text(id)}, {"state", text(state)}, {"summary", text(summary)}, {"next", next}});
}

json::Value build_onboarding_steps(const OnboardingFacts& f) {
  const std::string program = tool_command_words(f.program ? *f.program : "lanternwick", f.data_dir);
  json::Value::Items steps;
  steps.push_back(owner_step(f, program));
  steps.push_back(accounts_step(f, program));
  steps.push_back(project_step(f, program));
  steps.push_back(mcp_step(f, program));
  steps.push_back(proving_step(f));
  for (json::Value& step : organization_steps(f, program)) steps.push_back(std::move(step));
  const bool complete = std::all_of(steps.begin(), steps.end(), [](const json::Value& step) {
    const std::string& state = step.find("state")->as_string();
    return state == "done" || state == "optional";
  });
  json::Value host = f.host == OnboardingHost::none ? json::Value::null() : text(host_word(f.host));
  json::Value folder = f.folder ? text(utf8_lossy(f.folder->string())) : json::Value::null();
  return json::Value::object({{"complete", json::Value::boolean(complete)},
                              {"degraded", texts(f.degraded)},
                              {"host", std::move(host)},
                              {"folder", std::move(folder)},
                              {"steps", json::Value::array(std::move(steps))}});
}

}  // namespace lanternwick
