#include "core/sessions/claude_agent_home.h"

#include <algorithm>
#include <system_error>

#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/agents/claude_model.h"
#include "core/credentials/keychain_items.h"
#include "core/external/item_size.h"
#include "core/external/mcp_homes.h"
#include "core/external/sign_in_documents.h"
#include "core/log/event_log.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/person_files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The person's ".claude.json" may be large: it records every project they opened.
constexpr uint64_t kClaudeStateReadLimit = 64ull << 20;
constexpr int kMostMovedAsideNames = 100;
// The refusal of Claude Code's own credential item when it grew too large; like the credential
// store's own refusal, it means the home's document could not take the carried sign-ins.
constexpr std::string_view kClaudeItemTooLarge =
    "Claude Code's Keychain item is too large to write safely. Sign out of MCP servers you no longer use in Claude "
    "Code, then retry.";
constexpr const char* kSecretKeyWords[] = {"key", "token", "secret", "password", "auth", "credential", "cookie"};

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool make_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_symlink(source, target, ec);
  return !ec;
}

// A real "skills" or "plugins" folder of the home makes room for the person's: it is renamed to
// the first free moved-aside name, and renamed back when the link cannot be made.
void move_aside_and_link(const fs::path& source, const fs::path& target, const std::string& name) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  for (int n = 0; n < kMostMovedAsideNames; ++n) {
    std::string aside_name = name + ".before-lanternwick";
    if (n > 0) aside_name += "-" + std::to_string(n);
    const fs::path aside = target.parent_path() / aside_name;
    if (exists_here(aside)) continue;
    fs::rename(target, aside, ec);
    if (ec) return;
    if (!make_link(source, target)) fs::rename(aside, target, ec);
    return;
  }
}

void link_item(const fs::path& home, const fs::path& person, const std::string& name) {
  const fs::path source = person / name;
  const fs::path target = home / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) return;
  const fs::file_status there = fs::symlink_status(target, ec);
  if (!fs::exists(there)) {
    make_link(source, target);
  } else if (fs::is_symlink(there)) {
    fs::path points = fs::read_symlink(target, ec);
    if (!ec && paths_equal(points.native(), source.native())) return;
    if (fs::remove(target, ec) && !ec) make_link(source, target);
  } else if (fs::is_directory(there) && (name == "skills" || name == "plugins")) {
    move_aside_and_link(source, target, name);
  }
}

bool secret_like_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return std::any_of(std::begin(kSecretKeyWords), std::end(kSecretKeyWords),
                     [&](const char* word) { return lower.find(word) != std::string::npos; });
}

// The first candidate ".claude.json" that is a readable JSON file; none when no candidate is.
std::optional<json::Value> person_claude_state(const fs::path& person) {
  std::vector<fs::path> candidates{person / ".claude.json"};
  if (person.filename() == ".claude") candidates.push_back(person.parent_path() / ".claude.json");
  for (const fs::path& candidate : candidates) {
    std::optional<std::string> text = read_person_file(candidate.native(), kClaudeStateReadLimit);
    if (!text) continue;
    Result<json::Value> parsed = parse_external_json(*text);
    if (parsed.ok()) return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace

void link_home_items(const fs::path& home, const fs::path& person, const std::vector<std::string>& names) {
  const std::optional<fs::path> real_home = resolved(home);
  const std::optional<fs::path> real_person = resolved(person);
  if (real_home && real_person && *real_home == *real_person) return;
  for (const std::string& name : names) link_item(home, person, name);
}

bool inherits_folder_trust(const fs::path& working_folder, const fs::path& person) {
  std::optional<json::Value> state = person_claude_state(person);
  if (!state || !state->is_object()) return false;
  const json::Value* projects = state->find("projects");
  if (projects == nullptr || !projects->is_object()) return false;
  std::optional<std::string> folder = working_folder.string();
  while (folder) {
    const json::Value* project = projects->find(utf8_lossy(*folder));
    if (project != nullptr && project->is_object()) {
      const json::Value* trusted = project->find("hasTrustDialogAccepted");
      if (trusted != nullptr && trusted->is_bool() && trusted->as_bool()) return true;
    }
    folder = path_parent(*folder);
  }
  return false;
}

McpCarryOutcome carry_mcp_sign_ins(std::string_view data_dir, const fs::path& home, int64_t now_unix_ms,
                                   std::string_view version, const platform::EnvLookup& env) {
  const std::vector<ClaudeHome> homes =
      list_claude_homes(data_dir, person_claude_sign_in_home(data_dir, env), std::nullopt);
  const ClaudeHome target{home.string(), std::nullopt, "launch"};
  // Freshness is judged from the current whole second.
  const int64_t now_s = std::max<int64_t>(now_unix_ms, 0) / 1000;
  Result<int> carried = sync_mcp_homes(target, homes, now_s * 1000);
  if (!carried.ok()) {
    const bool too_large = carried.message() == kClaudeItemTooLarge || carried.message() == kKeychainItemTooLarge;
    if (too_large) (void)record_keychain_too_large(data_dir, "launch", "launch_copy", now_s, std::nullopt, version);
    log_event("mcp_sign_ins", {{"error", too_large ? "too_large" : "write"}});
    return {0, true};
  }
  if (*carried > 0) {
    (void)clear_keychain_too_large(data_dir, "launch");
    log_event("mcp_sign_ins", {{"carried", static_cast<int64_t>(*carried)}});
  }
  return {*carried, false};
}

json::Value read_filtered_settings(const fs::path& file, const std::vector<std::string>& names) {
  json::Value kept = json::Value::object();
  std::optional<std::string> text = read_person_file(file.native(), kPersonSettingsLimit);
  if (!text) return kept;
  Result<json::Value> parsed = parse_external_json(*text);
  if (!parsed.ok() || !parsed->is_object()) return kept;
  for (json::Member& member : parsed->members()) {
    if (std::find(names.begin(), names.end(), member.key) != names.end() || secret_like_key(member.key)) continue;
    json::put_member(kept, member.key, std::move(member.value));
  }
  return kept;
}

json::Value agent_settings_json(const std::optional<fs::path>& person, const std::optional<json::Value>& env) {
  json::Value settings = json::Value::object();
  if (person) {
    settings =
        read_filtered_settings(*person / "settings.json",
                               std::vector<std::string>(kUncarriedSettingsKeys.begin(), kUncarriedSettingsKeys.end()));
  }
  if (settings.find("cleanupPeriodDays") == nullptr) {
    json::put_member(settings, "cleanupPeriodDays", json::Value::unsigned_integer(90));
  }
  json::put_member(settings, "disableClaudeAiConnectors", json::Value::boolean(true));
  json::put_member(settings, "syncClaudeAiSkills", json::Value::boolean(false));
  json::put_member(settings, "syncClaudeAiPlugins", json::Value::boolean(false));
  json::put_member(settings, "disableRemoteControl", json::Value::boolean(true));
  if (env) json::put_member(settings, "env", *env);
  return settings;
}

void add_claude_model_setting(std::string_view data_dir, json::Value& settings) {
  if (!settings.is_object() || settings.find("model") != nullptr) return;
  if (std::optional<std::string> model = read_claude_model_file(data_dir)) {
    json::put_member(settings, "model", json::Value::string(*model));
  }
}

}  // namespace lanternwick
