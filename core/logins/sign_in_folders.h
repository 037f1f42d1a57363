// The folder of one provider sign-in under the data folder's "logins" folder, and the rules that
// read it: its record ".login.json", the markers ".headless", ".completed", ".launch-pending" and
// ".session-pid", the derived state of the sign-in, the sign-in address found in the program's
// "login.log", the check of a code the person copies, the label and group check, and the
// "browser.sh" that records the addresses the program would open. The messages every sign-in
// operation answers live here too.
// Thread-safety: no state; any thread. Functions that take a folder block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/sessions/session_markers.h"

namespace lanternwick {

namespace login_message {
inline constexpr char kStateUnavailable[] = "Sign-in state unavailable.";
inline constexpr char kNotFound[] = "Sign-in not found. Start again.";
inline constexpr char kNotWaiting[] = "This sign-in is not waiting for a code. Start it again.";
inline constexpr char kNotACode[] = "That is not a sign-in code. Copy the code the sign-in page shows.";
inline constexpr char kLabel[] = "Enter a label of up to 80 characters.";
inline constexpr char kPool[] = "Pool must use lowercase letters, digits, hyphens or underscores.";
inline constexpr char kTooMany[] = "Finish an existing sign-in before starting another.";
inline constexpr char kCodexHeadless[] = "A sign-in without Terminal is available for Claude on macOS and Linux only.";
inline constexpr char kNoProgram[] = "Provider CLI not found. Install the official CLI and retry.";
inline constexpr char kCouldNotStart[] = "Sign-in could not start.";
inline constexpr char kHeadlessStarted[] =
    "Open the sign-in URL from the status, then give Lanternwick the code the page shows.";
inline constexpr char kTerminalStarted[] = "Finish official sign-in in Terminal, then finish sign-in in Lanternwick.";
// The private read of the sign-in files is the session markers' own (check_sign_in_file).
inline constexpr const char* kNotCompleteUnsafe = session_message::kPrivateFileUnsafe;
inline constexpr const char* kUnsupported = session_message::kUnsupported;
inline constexpr char kNotComplete[] = "Sign-in is not complete. Finish in Terminal, then try again.";
inline constexpr char kNotHandedOver[] =
    "This is not the sign-in that was handed over. Cancel this sign-in, then sign in with the account the record "
    "names.";
inline constexpr char kCleanupAttention[] = "Account saved; isolated login cleanup needs attention.";
inline constexpr char kKeychainCleanup[] = "Sign-in cleanup needs Keychain access.";
inline constexpr char kCleanupFailed[] = "Sign-in cleanup failed.";
inline constexpr char kStillOpening[] = "The sign-in is still opening in Terminal. Cancel again in a moment.";
inline constexpr char kCouldNotEnd[] =
    "Lanternwick could not end the sign-in in Terminal. Close its Terminal window, then cancel again.";
inline constexpr char kNoLoginUser[] = "Local login user unavailable.";
}  // namespace login_message

inline constexpr char kLoginsFolder[] = "logins";
inline constexpr uint64_t kSignInFileLimit = 1'048'576;

enum class SignInState { pending, complete, ended };
std::string_view sign_in_state_name(SignInState state);

// ".login.json": what `begin_login` was asked for.
struct LoginRecord {
  Provider provider = Provider::claude;
  std::string label;
  std::string pool;
  int64_t started_at = 0;  // Unix seconds; 0 when absent or not a whole number
  // The identity a handed-over sign-in must finish as; kept here so that it outlives a restart.
  std::optional<ExternalIdentity> expected;
};

// The record, or none when it is missing, unsafe, not JSON or fails the checks.
std::optional<LoginRecord> read_login_record(const std::filesystem::path& folder);
std::string login_record_text(const LoginRecord& record);

// Nothing, or the message: the label at most 80 bytes of UTF-8 without control characters (empty
// passes); the pool 1 to 32 of a-z, 0-9, "_" and "-".
std::optional<std::string> check_login_label_and_pool(std::string_view label, std::string_view pool);

// True when ".completed" holds exactly "complete".
bool login_completed_marker(const std::filesystem::path& folder);

// True while the folder has a launch reservation (".launch-pending") that still holds
// (`launch_pending_marker`: a stale one, such as one past 600 seconds, does not) or its
// ".session-pid" names a process that runs (`read_session_pid`; an unsafe or malformed marker
// names none).
bool live_launch_of_folder(const std::filesystem::path& folder, const Clock& clock);

// The state of the sign-in in `folder`; `headless_running` tells whether its headless program is
// still followed.
SignInState sign_in_folder_state(const std::filesystem::path& folder, bool headless_running, const Clock& clock);

// The host names whose authorize addresses are offered to the person, and the consoles whose code
// callback page shows the person the code to copy. Claude Code before 2.1 sent the code to the
// console at console.anthropic.com; 2.1 sends it to platform.claude.com.
struct SignInSite {
  std::vector<std::string> sign_in_hosts = {"claude.ai", "claude.com"};
  std::vector<std::string> console_hosts = {"console.anthropic.com", "platform.claude.com"};
};

// The first terminal hyperlink target, then the first plain "https://" word, that is an authorize
// address of the sign-in site whose page ends on a code for the person: its redirect is the code
// callback of one of the consoles, or it names no redirect at all (the short address Claude Code
// 2.1 prints, which the site expands into its code sign-in). An address that redirects anywhere
// else (the program's own loopback listener) is never offered; none when no candidate passes.
std::optional<std::string> find_sign_in_address(std::string_view log, const SignInSite& site = {});

// The code trimmed of white space: 1 to 512 printable ASCII characters without spaces.
Result<std::string> check_sign_in_code(std::string_view code);

// "browser.sh": appends its first argument to the folder's ".browser-urls".
std::string browser_script(const std::filesystem::path& folder);

}  // namespace lanternwick
