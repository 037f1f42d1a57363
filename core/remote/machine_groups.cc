#include "core/remote/machine_groups.h"

#include <algorithm>

#include "base/json/json_writer.h"
#include "base/text.h"
#include "core/files/private_storage.h"
#include "core/remote/machine_sightings.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using Value = json::Value;

bool has_name(const KnownMachine& m, std::string_view name) {
  return std::any_of(m.names.begin(), m.names.end(), [&](const std::string& n) { return eq_ignore_ascii_case(n, name); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Value text_value(const std::string& text) { return Value::string(text); }

}  // namespace

std::vector<KnownMachine> known_machines(const std::filesystem::path& data_dir, const std::vector<Machine>& stored,
                                         const TargetResolver& probe) {
  std::vector<KnownMachine> known;
  for (const Machine& m : stored) {
    KnownMachine k;
    k.names.push_back(m.name);
    k.names.insert(k.names.end(), m.aliases.begin(), m.aliases.end());
    k.identity = m.identity;
    known.push_back(std::move(k));
  }
  for (const MachineSighting& sighting : read_remote_dispatch_homes(data_dir)) {
    const std::string& name = sighting.machine;
    if (std::any_of(known.begin(), known.end(), [&](const KnownMachine& k) { return has_name(k, name); })) continue;
    const std::optional<std::string> identity = probe(name);
    auto same = identity ? std::find_if(known.begin(), known.end(), [&](const KnownMachine& k) { return k.identity == identity; })
                         : known.end();
    if (same != known.end()) {
      same->names.push_back(name);
    } else {
      known.push_back(KnownMachine{{name}, identity});
    }
  }
  return known;
}

MachineDescription machine_for_name(const KnownMachine& machine, const std::string& name) {
  MachineDescription d{name, {}, machine.identity};
  for (const std::string& n : machine.names) {
    if (!eq_ignore_ascii_case(n, name)) d.aliases.push_back(n);
  }
  return d;
}

std::optional<KnownMachine> find_known_machine(const std::vector<KnownMachine>& known, const std::string& word,
                                               const TargetResolver& probe) {
  if (word.empty()) return std::nullopt;
  for (const KnownMachine& k : known) {
    if (has_name(k, word)) return k;
  }
  if (check_machine_name(word)) return std::nullopt;
  const std::optional<std::string> identity = probe(word);
  if (!identity) return std::nullopt;
  for (const KnownMachine& k : known) {
    if (k.identity == identity) return k;
  }
  return std::nullopt;
}

MachineDescription resolve_machine(const std::filesystem::path& data_dir, const std::vector<Machine>& stored,
                                   const std::string& name, const TargetResolver& probe) {
  const std::optional<std::string> probed = check_machine_name(name) ? std::nullopt : probe(name);
  for (const KnownMachine& k : known_machines(data_dir, stored, probe)) {
    if (has_name(k, name) || (k.identity && probed && *k.identity == *probed)) {
      MachineDescription d = machine_for_name(k, name);
      if (!d.identity) d.identity = probed;
      return d;
    }
  }
  return MachineDescription{name, {}, probed};
}

std::string location_words_name(std::string_view location) {
  const size_t cut = location.find_first_of("[(,:;");
  if (cut != std::string_view::npos) location = location.substr(0, cut);
  const std::string lowered = unicode_lower(location);
  std::string name;
  size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && is_space(lowered[i])) ++i;
    const size_t start = i;
    while (i < lowered.size() && !is_space(lowered[i])) ++i;
    if (i > start) {
      if (!name.empty()) name += '-';
      name.append(lowered, start, i - start);
    }
  }
  return name;
}

bool machine_groups_adoption_due(const std::filesystem::path& data_dir, const Snapshot& snapshot) {
  if (platform::file_status((data_dir / kMachineGroupsFile).string()).ok()) return false;
  return std::any_of(snapshot.accounts.begin(), snapshot.accounts.end(), [&](const Account& a) {
    return snapshot.elsewhere.count(a.id) > 0 && !a.pool.starts_with("machine_");
  });
}

Result<json::Value> machine_groups(const std::filesystem::path& data_dir, AccountStore& store, bool apply,
                                   int64_t now, const TargetResolver& probe) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const std::vector<KnownMachine> known = known_machines(data_dir, snapshot.machines, probe);
  struct Entry {
    const Account* account;
    MachineDescription candidate;
    std::string by;
  };
  std::vector<Entry> entries;
  std::vector<const Account*> unplaced;
  for (const Account& a : snapshot.accounts) {
    if (!snapshot.elsewhere.contains(a.id) || a.pool.starts_with("machine_")) continue;
    const std::optional<Seat> grant = last_grant_for_account(data_dir, a.id);
    if (snapshot.delegated_out.contains(a.id) || (grant && grant->lease_hours)) continue;
    if (grant && !check_machine_name(grant->machine)) {
      auto found = find_known_machine(known, grant->machine, probe);
      entries.push_back({&a, found ? machine_for_name(*found, grant->machine)
                                   : MachineDescription{grant->machine, {}, probe(grant->machine)},
                         "move"});
      continue;
    }
    const std::string location = snapshot.locations.contains(a.id) ? snapshot.locations.at(a.id) : std::string();
    if (auto found = find_known_machine(known, location, probe)) {
      entries.push_back({&a, machine_for_name(*found, location), "location"});
      continue;
    }
    if (auto found = find_known_machine(known, location_words_name(location), probe)) {
      entries.push_back({&a, machine_for_name(*found, found->names.front()), "location_words"});
      continue;
    }
    unplaced.push_back(&a);
  }

  Value::Items placed, failed, unplaced_items;
  Value::Items record_placed, record_failed, record_unplaced;
  for (const Entry& e : entries) {
    Value::Members members = {{"account", text_value(e.account->id)},
                              {"by", text_value(e.by)},
                              {"label", text_value(e.account->label)},
                              {"machine", text_value(e.candidate.name)}};
    if (!apply) {
      placed.push_back(Value::object(std::move(members)));
      continue;
    }
    auto registered = add_machine(store, e.account->id, e.candidate, now);
    if (registered.ok()) {
      members[3].value = text_value(registered->name);
      members.push_back({"pool", text_value(registered->pool)});
      record_placed.push_back(Value::object({{"account", text_value(e.account->id)},
                                             {"by", text_value(e.by)},
                                             {"machine", text_value(registered->name)}}));
      placed.push_back(Value::object(std::move(members)));
    } else {
      members.insert(members.begin() + 2, {"error", text_value(registered.message())});
      record_failed.push_back(text_value(e.account->id));
      failed.push_back(Value::object(std::move(members)));
    }
  }
  for (const Account* a : unplaced) {
    auto location = snapshot.locations.find(a->id);
    unplaced_items.push_back(Value::object({{"account", text_value(a->id)},
                                            {"label", text_value(a->label)},
                                            {"location", location == snapshot.locations.end()
                                                             ? Value()
                                                             : text_value(location->second)}}));
    record_unplaced.push_back(text_value(a->id));
  }
  if (apply) {
    // Keys in alphabetical order, as in the run's answer.
    json::Writer w;
    w.begin_object().key("failed").value(Value::array(std::move(record_failed)));
    w.key("placed").value(Value::array(std::move(record_placed)));
    w.key("ran_at").integer(std::max<int64_t>(now, 0));
    w.key("unplaced").value(Value::array(std::move(record_unplaced)));
    w.end_object();
    LW_RETURN_IF_ERROR(write_private_file((data_dir / kMachineGroupsFile).string(), w.text()));
  }
  return Value::object({{"applied", Value::boolean(apply)},
                        {"failed", Value::array(std::move(failed))},
                        {"placed", Value::array(std::move(placed))},
                        {"unplaced", Value::array(std::move(unplaced_items))}});
}

Result<Machine> place_account_on_machine(const std::filesystem::path& data_dir, AccountStore& store,
                                         const std::string& account_id, const std::string& on,
                                         const std::optional<Seat>& last_grant, int64_t now,
                                         const TargetResolver& probe) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const MachineDescription candidate = resolve_machine(data_dir, snapshot.machines, on, probe);
  if (last_grant) {
    const std::string& granted = last_grant->machine;
    bool same = eq_ignore_ascii_case(granted, candidate.name) ||
                std::any_of(candidate.aliases.begin(), candidate.aliases.end(),
                            [&](const std::string& a) { return eq_ignore_ascii_case(a, granted); });
    if (!same && candidate.identity && !check_machine_name(granted)) same = probe(granted) == candidate.identity;
    if (!same) return Error{kMovedElsewhere};
  }
  return add_machine(store, account_id, candidate, now);
}

}  // namespace lanternwick
