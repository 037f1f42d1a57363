// The gate every launch of a stored account passes before anything is prepared: the working
// folder, the mode, the account, who the account is given to, the pay-per-token and delegated
// seat rules, the account's group and its ceiling, and the folder rules of groups and
// organizations. It refuses with one message for the person or hands back the resolved folder
// and a copy of the account; it changes nothing.
// Thread-safety: any thread; reads the file system, so the service runs it on a blocking thread.
// The launch holder name is per thread: a launch sets it around its own synchronous call.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace admission_message {
inline constexpr char kChooseFolder[] = "Choose an existing project directory.";
inline constexpr char kHomeUnavailable[] = "Managed home unavailable.";
inline constexpr char kChooseMode[] = "Choose isolated or managed launch.";
inline constexpr char kAccountNotFound[] = "Account not found.";
inline constexpr char kDisabled[] = "Enable the account before launch.";
inline constexpr char kNotGiven[] = "This account is not given to an agent. Launch it without --as-holder.";
inline constexpr char kOtherHolder[] =
    "This account is given to another agent. Launch it under the name it was given to.";
inline constexpr char kGivenAway[] =
    "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway.";
inline constexpr char kKeyOutsideGroup[] =
    "This Claude API key is outside the pay-per-token group, so no daily ceiling holds it, and Lanternwick never "
    "selects or launches it there. Move it to the pay-per-token group first.";
inline constexpr char kKeyIsolated[] =
    "A pay-per-token key runs only through Lanternwick, where its daily ceiling is checked. Launch it in managed "
    "mode.";
inline constexpr char kSeatIsolated[] =
    "A seat another machine delegated runs only through Lanternwick, in its group's folders. Launch it in managed "
    "mode.";
inline constexpr char kGroupOff[] =
    "This group is switched off in Lanternwick, so it serves no request. Turn it on in Lanternwick, or work in a "
    "folder of another group.";
inline constexpr char kNoCeiling[] =
    "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the ceiling "
    "is what stops them.";
}  // namespace admission_message

// The holder name of the launch running on this thread: stored trimmed of Unicode white space,
// cleared when the launch ends, successful or not.
void set_launch_holder(std::string_view name);
void clear_launch_holder();
const std::optional<std::string>& launch_holder();

// Keeps a launch's holder name in this thread's slot while it lives: set when made (when a name
// is given) and cleared when it goes, also when the launch it surrounds unwinds, so that a later
// launch on the same thread never sees a name that is not its own.
class LaunchHolderName {
 public:
  explicit LaunchHolderName(const std::optional<std::string>& name);
  ~LaunchHolderName();
  LaunchHolderName(const LaunchHolderName&) = delete;
  LaunchHolderName& operator=(const LaunchHolderName&) = delete;

 private:
  bool set_ = false;
};

struct AdmittedLaunch {
  std::string working_folder;  // absolute, every link resolved
  Account account;
};

// The word of the two refusals of a group's folder rule (an account of a group launched outside
// its folders, a group's folder launched with an account from elsewhere).
inline constexpr char kGroupFolderRule[] = "group_folder_rule";

// Every refusal carries the word "launch_refused" (kGroupFolderRule for the folder rule's two) and
// the person's message; the store's own read
// failure passes through unchanged.
Result<AdmittedLaunch> launch_admission(const std::filesystem::path& data_dir, const AccountStore& store,
                                        const std::string& account_id, const std::string& mode,
                                        const std::string& working_folder);

const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view id);

enum class HolderCheck { none, accepted };
// The holder rule against the accounts given to agents, for this thread's holder name.
Result<HolderCheck> check_launch_holder(const std::map<std::string, std::string>& assigned_to,
                                        std::string_view account_id);

// The pay-per-token, delegated seat, group and ceiling rules.
Status check_launch_group_rules(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                const Account& account, std::string_view mode);

}  // namespace lanternwick
