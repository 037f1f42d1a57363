#include "core/limits/stuck_workflow.h"

#include <system_error>
#include <vector>

#include "base/identifiers.h"
#include "core/sessions/dispatch_prompt.h"
#include "core/sessions/launch_folder.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr uint64_t kMostSilentSeconds = 3600;

// The family of a provider or agent word: Anthropic, OpenAI or none.
std::optional<Provider> provider_family(std::string_view word) {
  if (word == "anthropic" || word == "claude" || word == "claude-code") return Provider::claude;
  if (word == "codex" || word == "openai") return Provider::codex;
  return std::nullopt;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The workflow was heard from within the hour: "silentSeconds" an integer not above 3600.
bool recently_active(const Value& entry) {
  const Value* silent = entry.find("silentSeconds");
  if (!silent || !silent->is_integer()) return false;
  int64_t seconds = 0;
  if (silent->get_i64(seconds)) return seconds <= static_cast<int64_t>(kMostSilentSeconds);
  return false;  // an unsigned value beyond the signed range
}

// A launch folder that holds a session or a fresh reservation. Anything that cannot be read is
// not in use.
bool folder_in_use(const fs::path& folder, const Clock& clock) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  Status free = check_launch_folder_free(folder, clock);
  return !free.ok() && free.error().code == kSessionInUse;
}

std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

// A lease names its account by the id, by the reference a hand-off sends, or by the short form a
// dispatch's prompt gives a UUID account.
bool names_account(const std::string& id, const std::string& ref) {
  return id == ref || account_reference(id) == ref || dispatch_account_reference(id) == ref;
}

// The agent's own sign-in of `family` is trusted only while no saved account of the family runs.
bool family_account_running(const StuckInputs& in, Provider family) {
  std::vector<std::string> ids;
  for (const Account& a : in.snapshot->accounts) {
    if (a.provider == family) ids.push_back(a.id);
  }
  const fs::path homes = in.data_dir / "homes";
  for (const std::string& id : ids) {
    if (folder_in_use(homes / id, *in.clock)) return true;
  }
  for (const fs::path& entry : folder_entries(homes)) {
    const std::string name = entry.filename().string();
    for (const std::string& id : ids) {
      if (name.starts_with(id + ".run-") && folder_in_use(entry, *in.clock)) return true;
    }
  }
  const std::string prefix = std::string(provider_name(family)) + "-";
  for (const fs::path& entry : folder_entries(in.data_dir / "runtimes")) {
    if (entry.filename().string().starts_with(prefix) && folder_in_use(entry, *in.clock)) return true;
  }
  return false;
}

std::optional<std::string> own_sign_in_stuck(const StuckInputs& in, Provider family) {
  if (family_account_running(in, family)) return std::nullopt;
  if (!in.current_accounts || !in.current_accounts->is_object()) return std::nullopt;
  const Value* tool = in.current_accounts->find(provider_name(family));
  const Value* ids = tool && tool->is_object() ? tool->find("account_ids") : nullptr;
  if (!ids || !ids->is_array()) return std::nullopt;
  for (const Value& id : ids->items()) {
    if (id.is_string() && in.limited_accounts->contains(id.as_string())) return id.as_string();
  }
  return std::nullopt;
}

}  // namespace

bool is_kimi_provider(std::string_view word) { return word == "kimi-code" || word == "moonshot" || word == "kimi"; }

std::optional<std::string> is_stuck_workflow(const Value& entry, const StuckInputs& in) {
  const std::string* workflow = string_member(entry, "workflowId");
  if (!workflow) return std::nullopt;
  if (const Value* pending = entry.find("pendingHandoff"); pending && !pending->is_null()) return std::nullopt;
  if (in.noted_recently && in.noted_recently(*workflow)) return std::nullopt;
  const Value* lease = entry.find("lease");
  const Value* executor = lease && lease->is_object() ? lease->find("executor") : nullptr;
  const std::string* account_ref = executor ? string_member(*executor, "accountRef") : nullptr;
  if (!account_ref && !recently_active(entry)) return std::nullopt;
  if (!executor || !executor->is_object()) return std::nullopt;
  const std::string* provider = string_member(*executor, "provider");

  if (provider && is_kimi_provider(*provider) && account_ref) {
    for (const KimiAccount& kimi : in.snapshot->kimi_accounts) {
      if (!names_account(kimi.id, *account_ref)) continue;
      if (in.kimi_limited_accounts->contains(kimi.id)) return kimi.id;
      break;
    }
  }
  const std::optional<Provider> family = provider ? provider_family(*provider) : std::nullopt;
  if (!family) return std::nullopt;
  if (account_ref) {
    for (const Account& a : in.snapshot->accounts) {
      if (!names_account(a.id, *account_ref)) continue;
      if (in.limited_accounts->contains(a.id)) return a.id;
      return std::nullopt;
    }
    return std::nullopt;
  }
  return own_sign_in_stuck(in, *family);
}

}  // namespace lanternwick
