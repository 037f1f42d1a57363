#include "core/shell/shell_homes.h"

#include <algorithm>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/external/codex_route.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "core/files/shell_map_file.h"
#include "core/organizations/folder_routes.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/sessions/claude_agent_home.h"
#include "core/sessions/person_files.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// A file compared before it is written is read up to this size; a larger one counts as changed.
constexpr uint64_t kCompareLimit = 64ull << 20;
constexpr uint64_t kHomeSettingsLimit = 1ull << 20;

fs::path shell_folder(const fs::path& data_dir) { return data_dir / "shell"; }

bool make_home_folder(const fs::path& home) {
  return ensure_private_dir(home.parent_path().string()).ok() && ensure_private_dir(home.string()).ok();
}

std::vector<std::string> claude_items() { return {kClaudeHomeItems.begin(), kClaudeHomeItems.end()}; }

// ".claude.json": none when it was left alone, else whether it was written; failure on a write.
Result<bool> merge_claude_state(const fs::path& home, const ShellHomeSources& sources) {
  const std::string path = (home / ".claude.json").string();
  // Claude Code's own file may grow to tens of MiB and may be the person's link to a file of
  // theirs: it is read through a link, and anything but a regular file or a file over the limit
  // counts as unreadable and is left as it is. The private write never replaces a link, so a linked
  // file that needs a change fails the home and stays as it is.
  std::optional<std::string> read;
  if (platform::OsResult<platform::FileStatus> st = platform::file_status(path); st.ok()) {
    read = read_regular_file(path, kClaudeStateLimit, true);
    if (!read) return false;
  } else if (!st.error().not_found()) {
    return false;
  }
  json::Value base = json::Value::object();
  if (read) {
    if (!is_valid_utf8(*read)) return false;
    Result<json::Value> parsed = parse_external_json(*read);
    if (!parsed.ok() || !parsed->is_object()) return false;
    base = std::move(*parsed);
  }
  base = sorted_json(std::move(base));
  json::Value next = base;
  json::put_member(next, "hasCompletedOnboarding", json::Value::boolean(true));
  if (sources.mcp_command) {
    if (next.find("mcpServers") == nullptr) json::put_member(next, "mcpServers", json::Value::object());
    json::Value* servers = json::find_member(next, "mcpServers");
    if (servers->is_object()) {
      json::Value::Items args;
      for (const std::string& a : sources.mcp_command->args) args.push_back(json::Value::string(a));
      json::put_member(*servers, "orvane",
                       json::Value::object({{"args", json::Value::array(std::move(args))},
                                            {"command", json::Value::string(sources.mcp_command->program)},
                                            {"type", json::Value::string("stdio")}}));
    }
  }
  next = sorted_json(std::move(next));
  if (read && next == base) return false;
  if (!write_private_file(path, compact_json(next)).ok()) return Error{"write"};
  return true;
}

}  // namespace

WriteOutcome write_if_changed(const fs::path& path, std::string_view bytes) {
  if (std::optional<std::string> current = read_regular_file(path.string(), kCompareLimit, true);
      current && *current == bytes) {
    return WriteOutcome::unchanged;
  }
  return write_private_file(path.string(), bytes).ok() ? WriteOutcome::written : WriteOutcome::failed;
}

HomeResult make_claude_shell_home(const fs::path& data_dir, const std::string& pool, const ShellHomeSources& sources) {
  const fs::path home = shell_folder(data_dir) / ("claude-" + pool);
  if (!make_home_folder(home)) return HomeResult::failed;
  if (sources.claude_folder) link_home_items(home, *sources.claude_folder, claude_items());
  Result<bool> state = merge_claude_state(home, sources);
  if (!state.ok()) return HomeResult::failed;
  const json::Value env =
      json::Value::object({{"ANTHROPIC_AUTH_TOKEN", json::Value::string(std::string(kShellPlaceholderToken))}});
  const json::Value settings = agent_settings_json(sources.claude_folder, env);
  const WriteOutcome wrote = write_if_changed(home / "settings.json", pretty_json(settings));
  if (wrote == WriteOutcome::failed) return HomeResult::failed;
  return (*state || wrote == WriteOutcome::written) ? HomeResult::written : HomeResult::unchanged;
}

HomeResult make_codex_shell_home(const fs::path& data_dir, const std::string& pool, std::string_view proxy_address,
                                 std::string_view capability, const ShellHomeSources& sources) {
  const fs::path home = shell_folder(data_dir) / ("codex-" + pool);
  if (!make_home_folder(home)) return HomeResult::failed;
  if (sources.codex_folder) link_home_items(home, *sources.codex_folder, kCodexShellHomeItems);
  const std::string path = (home / "config.toml").string();
  std::string current;
  if (platform::OsResult<platform::FileStatus> st = platform::file_status(path); st.ok()) {
    std::optional<std::string> text = read_regular_file(path, kCompareLimit, true);
    if (!text || !is_valid_utf8(*text)) return HomeResult::failed;
    current = std::move(*text);
  } else if (!st.error().not_found()) {
    return HomeResult::failed;
  }
  Result<std::string> next = codex_route_text(current, proxy_address, capability, false);
  if (!next.ok()) return HomeResult::failed;
  switch (write_if_changed(path, *next)) {
    case WriteOutcome::unchanged:
      return HomeResult::unchanged;
    case WriteOutcome::written:
      return HomeResult::written;
    case WriteOutcome::failed:
      break;
  }
  return HomeResult::failed;
}

std::string serialize_shell_map(const ShellMapFile& map) {
  json::Value::Items rows;
  for (const shell_map::Row& r : map.rows) {
    rows.push_back(json::Value::object({{"folder", json::Value::string(r.folder)},
                                        {"pool", json::Value::string(r.pool)},
                                        {"context", json::Value::string(r.context)},
                                        {"claude", json::Value::boolean(r.claude)},
                                        {"codex", json::Value::boolean(r.codex)}}));
  }
  return json::write_value(json::Value::object(
      {{"version", json::Value::unsigned_integer(map.version)}, {"rows", json::Value::array(std::move(rows))}}));
}

ActivationOutcome activate_shell_homes(const fs::path& data_dir, const Snapshot& snapshot,
                                       const std::set<std::string>& covered, std::string_view proxy_address,
                                       std::string_view auto_capability, const ShellHomeSources& sources) {
  auto known_organization = [&](const Project& p) -> const std::string* {
    for (const std::string& id : p.organizations) {
      for (const Organization& o : snapshot.organizations) {
        if (o.id == id) return &o.id;
      }
    }
    return nullptr;
  };
  std::vector<FolderRoute> candidates;
  for (const Project& p : snapshot.projects) {
    if (known_organization(p) == nullptr) continue;
    for (const std::string& f : p.folders) candidates.push_back({f, p.pool});
  }
  for (FolderRoute& r : scan_folder_route(snapshot)) candidates.push_back(std::move(r));

  std::vector<shell_map::Row> rows;
  std::set<std::string> seen;
  for (const FolderRoute& c : candidates) {
    auto group = std::find_if(snapshot.projects.begin(), snapshot.projects.end(),
                              [&](const Project& p) { return p.pool == c.pool; });
    if (group == snapshot.projects.end()) continue;
    const std::string* organization = known_organization(*group);
    if (organization == nullptr) continue;
    const Project* owner = resolve_group_for_folder(snapshot, c.path);
    if (owner == nullptr || owner->pool != c.pool) continue;
    std::optional<std::string> canonical = platform::real_path(c.path);
    if (!canonical || !is_valid_utf8(*canonical) || !seen.insert(*canonical).second) continue;
    shell_map::Row row{*canonical, c.pool, "org:" + *organization, false, false};
    row.claude = is_valid_utf8(c.path) && covered.contains(c.path);
    row.codex = std::any_of(snapshot.accounts.begin(), snapshot.accounts.end(), [&](const Account& a) {
      return a.provider == Provider::codex && a.enabled && account_serves_group(snapshot, a, c.pool);
    });
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });

  ActivationOutcome outcome;
  outcome.rows = rows.size();
  const fs::path map_path = shell_folder(data_dir) / "map.json";
  if (rows.empty() && !platform::file_status(map_path.string()).ok()) return outcome;

  std::set<std::string> claude_pools, codex_pools;
  for (const shell_map::Row& r : rows) {
    if (r.claude) claude_pools.insert(r.pool);
    if (r.codex) codex_pools.insert(r.pool);
  }
  auto count = [&](HomeResult result) {
    if (result == HomeResult::written) ++outcome.homes_written;
    if (result == HomeResult::failed) ++outcome.failed;
  };
  for (const std::string& pool : claude_pools) count(make_claude_shell_home(data_dir, pool, sources));
  for (const std::string& pool : codex_pools) {
    count(make_codex_shell_home(data_dir, pool, proxy_address, auto_capability, sources));
  }

  const std::string bytes = serialize_shell_map({1, rows});
  if (Result<std::string> current = read_private_file(map_path.string(), kShellMapLimit);
      current.ok() && *current == bytes) {
    return outcome;
  }
  std::set<std::vector<std::string>> components;
  for (const shell_map::Row& r : rows) {
    if (!components.insert(path_components(r.folder)).second) {
      outcome.map_refused = true;
      return outcome;
    }
  }
  if (write_private_file(map_path.string(), bytes).ok()) {
    outcome.map_written = true;
  } else {
    outcome.map_refused = true;
  }
  return outcome;
}

uint64_t scrub_home_api_keys(const fs::path& data_dir, const std::vector<Account>& accounts) {
  uint64_t count = 0;
  for (const Account& a : accounts) {
    if (a.provider != Provider::claude || a.kind != AccountKind::api_key) continue;
    const std::string path = (data_dir / "homes" / a.id / "settings.json").string();
    Result<std::string> bytes = read_private_file(path, kHomeSettingsLimit);
    if (!bytes.ok()) continue;
    Result<json::Value> parsed = parse_external_json(*bytes);
    if (!parsed.ok() || !parsed->is_object()) continue;
    // Of a key given twice the last counts, as Claude Code reads the file and as the rewrite keeps it.
    json::Value* env = nullptr;
    for (json::Member& m : parsed->members()) {
      if (m.key == "env") env = &m.value;
    }
    if (env == nullptr || !env->is_object() || env->find("ANTHROPIC_API_KEY") == nullptr) continue;
    std::erase_if(env->members(), [](const json::Member& m) { return m.key == "ANTHROPIC_API_KEY"; });
    if (write_private_file(path, compact_json(*parsed)).ok()) ++count;
  }
  return count;
}

}  // namespace lanternwick
