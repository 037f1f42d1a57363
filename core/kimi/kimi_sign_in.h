// Kimi Code sign-ins: the Kimi Code tool's own login run in a terminal with KIMI_CODE_HOME on a
// fresh account home ("kimi/<id>"), followed through the markers there (".kimi-login" while it is
// neither finished nor cancelled, ".session-pid" once the terminal runs it, ".completed" after the
// tool saved a sign-in), finished into a stored Kimi Code account, cancelled, or run again on an
// existing account's home from its launch folder. Also the listing of pending sign-ins and the
// removal of leftovers at the service's start.
// Thread-safety: no state; any thread. Every call blocks on the file system; asynchronous callers
// run them through the blocking bridge. Nothing guards the folders: the markers decide.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/kimi/kimi_homes.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace kimi_message {
inline constexpr char kBadLabel[] = "Enter a label of up to 80 characters.";
inline constexpr char kTooMany[] = "Finish an existing sign-in before starting another.";
inline constexpr char kNotWaiting[] = "This Kimi Code sign-in is no longer waiting. Start it again.";
inline constexpr char kStillPending[] = "Finish the Kimi Code sign-in in Terminal first.";
inline constexpr char kNoLogin[] = "The Kimi Code sign-in did not save a login. Start it again and complete it in the browser.";
inline constexpr char kAlreadySaved[] = "This sign-in is already saved as an account.";
inline constexpr char kNotRemoved[] = "The sign-in folder could not be removed.";
}  // namespace kimi_message

struct KimiSignInContext {
  std::filesystem::path data_folder;
  AccountStore* store = nullptr;
  KimiSettings settings;
  platform::EnvLookup env = platform::process_env;  // PATH for "kimi", LANTERNWICK_TERMINAL
  std::function<std::optional<std::vector<std::string>>()> login_path;  // none known when unset
};

// Starts a sign-in in a terminal; the new sign-in id.
Result<std::string> kimi_login_begin(const KimiSignInContext& context, const std::string& label,
                                     const std::string& region);

// "pending", "complete" or "ended".
std::string run_kimi_login_status(const std::filesystem::path& data_folder, const std::string& id, const Clock& clock);

// The folders of "kimi" that hold a ".kimi-login": (id, folder), in listing order.
std::vector<std::pair<std::string, std::filesystem::path>> list_pending_kimi_logins(
    const std::filesystem::path& data_folder);

// What finishing a complete sign-in needs before Kimi is asked who it is.
struct KimiFinishing {
  std::filesystem::path folder;
  std::string region;
  std::optional<std::string> label;  // the begin's label when not blank
  std::string token;
};
Result<KimiFinishing> prepare_kimi_login_finish(const KimiSignInContext& context, const std::string& id, int64_t now);

// Stores the account (label: the begin's, else the nickname, else "Kimi Code") and removes the
// three markers, leaving everything the tool wrote.
Result<KimiAccount> complete_kimi_login_finish(const KimiSignInContext& context, const std::string& id,
                                               const KimiFinishing& finishing,
                                               const std::optional<std::string>& nickname,
                                               const std::optional<std::string>& tier);

// Ends a pending sign-in's terminal session and removes its folder.
Status kimi_login_cancel(const KimiSignInContext& context, const std::string& id);

// Runs the tool's login again on a stored account's home, from its launch folder.
Status kimi_sign_in_again(const KimiSignInContext& context, const std::string& id);

// Removes the folders of ended sign-ins that are no stored account and are at least 60 s old;
// logs "kimi_login_leftovers" with "removed" when any went. How many went.
size_t remove_kimi_login_leftovers(const std::filesystem::path& data_folder, const AccountStore& store);

}  // namespace lanternwick
