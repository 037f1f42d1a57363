#include "core/logins/sign_in_leftovers.h"

#include <system_error>

#include "base/identifiers.h"
#include "base/saturating.h"
#include "base/text.h"
#include "core/log/event_log.h"
#include "core/logins/sign_in_folders.h"
#include "core/programs/processes.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "platform/secret_service.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kLeftoverAgeNs = 60'000'000'000;

enum class Verdict { removed, running, finishable, kept };

// Deletes the Claude program's item of the folder; true when none is left. No Secret Service on
// this computer at all means the program could not have made one.
bool item_gone(const fs::path& folder, const EnvReader& env) {
  Result<std::string> user = current_user_name(env);
  if (!user.ok()) return false;
  switch (platform::secret_delete(claude_credentials_service(folder.string()), *user)) {
    case platform::SecretOutcome::done:
    case platform::SecretOutcome::absent:
    case platform::SecretOutcome::unavailable:
      return true;
    default:
      return false;
  }
}

Verdict look_at(const fs::path& folder, const Clock& clock, const EnvReader& env) {
  if (launch_pending_marker(folder, clock)) return Verdict::running;
  Result<std::optional<int32_t>> pid = read_session_pid(folder, clock);
  if (!pid.ok()) return Verdict::kept;
  if (pid->has_value()) return Verdict::running;
  if (login_completed_marker(folder) && read_login_record(folder)) return Verdict::finishable;
  if (!item_gone(folder, env)) return Verdict::kept;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec ? Verdict::kept : Verdict::removed;
}

}  // namespace

LoginLeftovers remove_login_leftovers(const fs::path& data_folder, const Clock& clock, const EnvReader& env) {
  LoginLeftovers counts;
  const int64_t now_ns = clock.unix_now_secs() * 1'000'000'000;
  // Only a real folder of the data folder is swept: a "logins" that is a link leads elsewhere,
  // and nothing there is ours to delete (the sign-in start refuses it too).
  const fs::path logins = data_folder / kLoginsFolder;
  const auto logins_status = platform::link_status(logins.string());
  if (!logins_status.ok() || !logins_status->is_directory()) return counts;
  std::error_code ec;
  for (fs::directory_iterator it(logins, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    // The sign-in start names its folders in lower case; a UUID in capitals is one all the same.
    if (!is_canonical_uuid(ascii_lower(folder.filename().string()))) continue;
    const auto status = platform::link_status(folder.string());
    if (!status.ok() || !status->is_directory()) continue;
    // A folder whose time lies in the future has no age.
    if (status->modified_ns > now_ns || saturating_sub(now_ns, status->modified_ns) < kLeftoverAgeNs) continue;
    switch (look_at(folder, clock, env)) {
      case Verdict::removed: ++counts.removed; break;
      case Verdict::running: ++counts.running; break;
      case Verdict::finishable: ++counts.finishable; break;
      case Verdict::kept: ++counts.kept; break;
    }
  }
  if (counts.removed + counts.running + counts.finishable + counts.kept > 0) {
    log_event("login_leftovers", {{"removed", counts.removed},
                                  {"running", counts.running},
                                  {"finishable", counts.finishable},
                                  {"kept", counts.kept}});
  }
  return counts;
}

}  // namespace lanternwick
