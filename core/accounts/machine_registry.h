// The person's other computers as the store knows them (`Snapshot`.machines): each reached over
// ssh and standing for one machine group, a pool "machine_<slug>" holding the accounts whose
// sign-in lives there. Placing an account on a machine registers the machine when it is new,
// merges its names and takes the account out of local use.
// Thread-safety: any thread; `add_machine` runs the store's change cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

struct MachineDescription {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> identity;
};

// Whether `text` is the machine's name or one of its aliases: ASCII letters compared without
// regard to case, every other byte exactly. How the person names a machine everywhere.
bool find_name_ignore_case(const Machine& machine, std::string_view text);

// A group id of at most 24 characters made from a name ("project" when nothing is left).
std::string group_id_from_name(std::string_view name);
Result<Machine> add_machine(AccountStore& store, const std::string& account_id, const MachineDescription& machine,
                            int64_t now);

inline constexpr char kNoMachineGroup[] = "There is no machine group by that name.";
inline constexpr char kMachineGroupHoldsAccounts[] =
    "This machine group still holds accounts. Call them back or remove them first.";
// Forgets the machine named by `text` (its group id exactly, or its name or an alias in any ASCII
// case) with every record of its group, while no account is in that group; gives the machine
// found. The search, the test and the removal run under the store's write lock.
Result<Machine> remove_machine_group(AccountStore& store, std::string_view text);

}  // namespace lanternwick
