// Kimi Code account homes: the "kimi" folder of the data folder holds one home per account id (the
// folder the Kimi Code tool uses through KIMI_CODE_HOME) and "sessions", with one launch folder per
// account. Here: the paths, the small-file reader, what a home's "config.toml" tells (its
// credentials file and region), the credentials file of a home, whether an account is here and
// signed in, its "mcp.json" read and written, and the start check before a session on an account.
// The credentials themselves are never parsed here.
// Thread-safety: no state; any thread. Every call blocks on the file system (the start check on
// /proc too), so asynchronous callers run them through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/launch_folder.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"

namespace lanternwick {

// Kimi's addresses, each a setting with this default: the coding API of each region (path
// "/coding/v1"), the sign-in service of each region, and the page Kimi Code is installed from.
struct KimiSettings {
  std::string global_api_base = "https://api.kimi.com/coding/v1";
  std::string mainland_api_base = "https://api.moonshot.cn/coding/v1";
  std::string global_sign_in_host = "https://auth.kimi.com";
  std::string mainland_sign_in_host = "https://auth.moonshot.cn";
  std::string install_page = "https://www.kimi.com/code";
};

namespace kimi_message {
inline constexpr char kNotFound[] = "Kimi Code account not found. Refresh the list and choose another.";
inline constexpr char kElsewhere[] = "This Kimi Code account's sign-in is on another machine. Call it back to use it here.";
inline constexpr char kSignedOut[] = "This account is signed out. Sign in to it again.";
inline constexpr char kMcpUnreadable[] =
    "This account's Kimi MCP settings (mcp.json) cannot be read, so Lanternwick did not change them. Fix or "
    "remove that file, then try again.";
inline constexpr char kSessionRuns[] = "A Kimi Code session still runs on this account. Close it in Terminal first.";
}  // namespace kimi_message

// The word of `kimi_message::kSessionRuns`.
inline constexpr char kKimiSessionRuns[] = "kimi_session_runs";

// Files of a home and its launch folder are read up to this size.
inline constexpr uint64_t kKimiFileLimit = 65536;

// "Kimi Code is not installed. Install it from <page>, then try again."
std::string kimi_not_installed_message(const KimiSettings& settings);

// The Kimi folder of a data folder.
std::filesystem::path kimi_folder(const std::filesystem::path& data_folder);
// The home of an account id, refused (kNotFound) unless the id is a canonical lower-case UUID.
Result<std::filesystem::path> kimi_home_path(const std::filesystem::path& data_folder, std::string_view id);
// The account's launch folder, "kimi/sessions/<id>"; refused as the home is.
Result<std::filesystem::path> kimi_session_folder(const std::filesystem::path& data_folder, std::string_view id);

// The whole of a regular file of at most 64 KiB, opened without following a link and without
// blocking, and checked on the descriptor; none otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The credentials file stem a "config.toml" key names: "oauth/" dropped; none when empty, dotted,
// holding a slash, a backslash or a control character.
std::optional<std::string> oauth_key_file_stem(std::string_view key);

struct KimiConfig {
  std::optional<std::filesystem::path> credentials_file;
  std::optional<std::string> region;
};
// What the home's "config.toml" tells under providers."managed:kimi-code".oauth.
KimiConfig read_kimi_config(const std::filesystem::path& home, const KimiSettings& settings);

// "global" or "mainland-cn": the configuration's region, else the "region" file, else the layout.
std::string kimi_home_region(const std::filesystem::path& home, const KimiSettings& settings);

// Whether a file name has the form of a "global" credentials file ("kimi-code-env-*.json").
bool kimi_env_credentials_name(std::string_view name);

// The home's credentials file in that region, or none.
std::optional<std::filesystem::path> kimi_credentials_file(const std::filesystem::path& home, std::string_view region,
                                                           const KimiSettings& settings);

// The stored account when its sign-in is on this machine; kElsewhere when moved.
Result<KimiAccount> kimi_account_here(const AccountStore& store, const std::string& id);

// Whether the account is here and its home holds a credentials file for the home's region or the
// stored one.
bool kimi_signed_in(const std::filesystem::path& data_folder, const AccountStore& store, const std::string& id,
                    const KimiSettings& settings);

// The home's "mcp.json" object; an empty object when there is none; kMcpUnreadable otherwise.
Result<json::Value> read_kimi_mcp_settings(const std::filesystem::path& home);

// Sets mcpServers."brindlepost" of the home's "mcp.json" to {"command", "args"}, keeping the rest,
// and writes it back privately, indented by two spaces.
Status write_kimi_mcp_settings(const std::filesystem::path& home, const std::string& command,
                               const std::vector<std::string>& args);

// Whether a session may start on the account: nothing, else the message for the person.
std::optional<std::string> kimi_start_check(const std::filesystem::path& data_folder, const AccountStore& store,
                                            const std::string& id, const KimiSettings& settings, const Clock& clock,
                                            const platform::EnvLookup& env = platform::process_env);

// Makes the account's launch folder (private) and reserves it; kSessionRuns when a launch is
// pending or a session runs there.
Result<LaunchReservation> reserve_kimi_session(const std::filesystem::path& data_folder, std::string_view id,
                                               const Clock& clock);

// Removes the account: its record (one "kimi_account" "removed" event), then its home and launch
// folder. A launch folder that is there (or a link to one) is only asked whether a session runs in
// it, any failure of that check being kSessionRuns; a session that starts meanwhile is not stopped.
// A file or a link in its place is removed unchecked, and no folder is made. True when a record was
// removed; the folders go either way.
Result<bool> run_kimi_remove(const std::filesystem::path& data_folder, AccountStore& store, const std::string& id);

// The Kimi Code tool's own home: KIMI_CODE_HOME when set and not empty, else HOME/.kimi-code.
std::optional<std::filesystem::path> default_kimi_code_home(const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
