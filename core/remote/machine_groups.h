// Which of the person's other machines a text means, and the machine groups built on that: the
// identity ssh gives a machine text (user, host and port) folds its several names into one
// machine; the adoption run places every account marked as living elsewhere into the group of
// the machine its records point to ("machine-groups.json" records an applied run), and
// `place_account_on_machine` places one account where the person says, unless its sign-in was
// last moved to another machine.
// Thread-safety: no state; blocks for the probes and the store's changes, so callers use the
// blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/accounts/machine_registry.h"
#include "core/remote/seat_journal.h"
#include "core/remote/targets.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kMachineGroupsFile[] = "machine-groups.json";
inline constexpr char kMovedElsewhere[] =
    "This account's sign-in was moved to another machine. Call it back to use it here, so only one machine renews "
    "it.";

struct KnownMachine {
  std::vector<std::string> names;  // the main name first
  std::optional<std::string> identity;
};

std::vector<KnownMachine> known_machines(const std::filesystem::path& data_dir, const std::vector<Machine>& stored,
                                         const TargetResolver& probe);
MachineDescription machine_for_name(const KnownMachine& machine, const std::string& name);
std::optional<KnownMachine> find_known_machine(const std::vector<KnownMachine>& known, const std::string& word,
                                               const TargetResolver& probe);
MachineDescription resolve_machine(const std::filesystem::path& data_dir, const std::vector<Machine>& stored,
                                   const std::string& name, const TargetResolver& probe);
// "Office Mac mini (desk)" gives "office-mac-mini".
std::string location_words_name(std::string_view location);

// Whether the first adoption is still to run for this data folder: it has no "machine-groups.json"
// yet and an account marked as living elsewhere sits outside every machine group.
bool machine_groups_adoption_due(const std::filesystem::path& data_dir, const Snapshot& snapshot);

// {"applied", "failed", "placed", "unplaced"}; an applied run also writes "machine-groups.json".
Result<json::Value> machine_groups(const std::filesystem::path& data_dir, AccountStore& store, bool apply,
                                   int64_t now, const TargetResolver& probe);

// Places the account on the machine `on` names; refused when its last grant went elsewhere.
Result<Machine> place_account_on_machine(const std::filesystem::path& data_dir, AccountStore& store,
                                         const std::string& account_id, const std::string& on,
                                         const std::optional<Seat>& last_grant, int64_t now,
                                         const TargetResolver& probe);

}  // namespace lanternwick
