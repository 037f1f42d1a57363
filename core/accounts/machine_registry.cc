#include "core/accounts/machine_registry.h"

#include <algorithm>

#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

constexpr std::string_view kSshNameMessage =
    "Name the machine as ssh knows it: user@host or a Host from ~/.ssh/config.";

bool is_ssh_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '@' || c == '_';
  });
}

}  // namespace

bool find_name_ignore_case(const Machine& machine, std::string_view text) {
  return eq_ignore_ascii_case(machine.name, text) ||
         std::any_of(machine.aliases.begin(), machine.aliases.end(),
                     [&](const std::string& alias) { return eq_ignore_ascii_case(alias, text); });
}

std::string group_id_from_name(std::string_view name) {
  std::string id;
  auto points = decode_utf8(trim_unicode_white_space(name));
  if (points) {
    for (char32_t c : *points) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z') id += static_cast<char>(c + 32);
      else if (!id.empty() && id.back() != '-') id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  if (id.size() > 24) id.resize(24);
  return id.empty() ? "project" : id;
}

Result<Machine> add_machine(AccountStore& store, const std::string& account_id, const MachineDescription& description,
                            int64_t now) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  if (!find_account(copy, account_id)) return Error{"Account not found"};

  std::vector<std::string> names;
  for (const auto& name : std::vector<std::string>{description.name}) names.push_back(name);
  for (const auto& alias : description.aliases) {
    if (names.empty() || !eq_ignore_ascii_case(names.back(), alias)) names.push_back(alias);
  }
  if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_ssh_name(n); }) ||
      (description.identity && !is_machine_identity(*description.identity))) {
    return Error{std::string(kSshNameMessage)};
  }

  Machine* machine = nullptr;
  for (auto& m : copy.machines) {
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return find_name_ignore_case(m, n); })) {
      machine = &m;
      break;
    }
  }
  if (!machine && description.identity) {
    for (auto& m : copy.machines) {
      if (m.identity == description.identity) {
        machine = &m;
        break;
      }
    }
  }
  if (!machine) {
    if (copy.machines.size() >= 64) return Error{"Lanternwick keeps at most 64 machine groups."};
    Machine fresh;
    auto plain = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.find('@') == std::string::npos; });
    fresh.name = plain != names.end() ? *plain : names.front();
    std::string slug = group_id_from_name(fresh.name);
    if (slug.size() > 21) slug.resize(21);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    const std::string first = "machine_" + slug;
    fresh.pool = first;
    for (int counter = 2;
         std::any_of(copy.machines.begin(), copy.machines.end(), [&](const Machine& m) { return m.pool == fresh.pool; });
         ++counter) {
      fresh.pool = first + "-" + std::to_string(counter);
    }
    fresh.created_at = now;
    copy.machines.push_back(fresh);
    machine = &copy.machines.back();
  }
  if (!machine->identity && description.identity) machine->identity = description.identity;
  for (const auto& name : names) {
    if (find_name_ignore_case(*machine, name) || machine->aliases.size() >= 16) continue;
    if (machine->name.find('@') != std::string::npos && name.find('@') == std::string::npos) {
      machine->aliases.push_back(machine->name);
      machine->name = name;
    } else {
      machine->aliases.push_back(name);
    }
  }
  const std::string pool = machine->pool;
  std::stable_sort(copy.machines.begin(), copy.machines.end(),
                   [](const Machine& a, const Machine& b) { return ascii_lower(a.name) < ascii_lower(b.name); });

  bool moved = false;
  Account* account = find_account(copy, account_id);
  if (!is_claude_api_key(*account)) {
    account->enabled = false;
    copy.elsewhere.emplace(account_id, now);
    if (!copy.locations.count(account_id) && is_short_name(description.name)) {
      copy.locations[account_id] = description.name;
    }
    copy.assigned_to.erase(account_id);
    std::erase_if(copy.routes, [&](const auto& route) { return route.second == account_id; });
    if (account->pool != pool) {
      if (account->pool.rfind("machine_", 0) != 0) copy.returns_to[account_id] = account->pool;
      account->pool = pool;
      prune_group_sharing(copy);
      refresh_snapshot_routes(copy);
      moved = true;
    }
  }
  auto found = std::find_if(copy.machines.begin(), copy.machines.end(), [&](const Machine& m) { return m.pool == pool; });
  if (found == copy.machines.end()) return Error{"There is no machine group by that name."};
  Machine answer = *found;
  if (moved) {
    push_event(copy, "machine", account_id, "joined", store.clock());
  } else if (copy.machines == guard.committed().machines) {
    return answer;
  }
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return answer;
}

Result<Machine> remove_machine_group(AccountStore& store, std::string_view text) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Snapshot& committed = guard.committed();
  auto found = std::find_if(committed.machines.begin(), committed.machines.end(),
                            [&](const Machine& m) { return m.pool == text || find_name_ignore_case(m, text); });
  if (found == committed.machines.end()) return Error{kNoMachineGroup};
  const Machine machine = *found;
  if (std::any_of(committed.accounts.begin(), committed.accounts.end(),
                  [&](const Account& a) { return a.pool == machine.pool; })) {
    return Error{kMachineGroupHoldsAccounts};
  }
  Snapshot copy = clone_snapshot(committed);
  std::erase_if(copy.machines, [&](const Machine& m) { return m.pool == machine.pool; });
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return machine;
}

}  // namespace lanternwick
