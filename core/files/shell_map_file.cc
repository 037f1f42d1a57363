#include "core/files/shell_map_file.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

// The last member with this key: of a repeated key the last occurrence counts.
const json::Value* last_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& member : object.members()) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

bool read_text(const json::Value& row, std::string_view key, std::string& out) {
  const json::Value* value = last_member(row, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->as_string();
  return true;
}

bool read_flag(const json::Value& row, std::string_view key, bool& out) {
  const json::Value* value = last_member(row, key);
  if (value == nullptr || !value->is_bool()) return false;
  out = value->as_bool();
  return true;
}

std::optional<shell_map::Row> decode_row(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  shell_map::Row row;
  if (!read_text(value, "folder", row.folder) || !read_text(value, "pool", row.pool) ||
      !read_text(value, "context", row.context) || !read_flag(value, "claude", row.claude) ||
      !read_flag(value, "codex", row.codex)) {
    return std::nullopt;
  }
  return row;
}

}  // namespace

std::string_view shell_map_word(ShellMapOutcome outcome) {
  switch (outcome) {
    case ShellMapOutcome::ok: return "ok";
    case ShellMapOutcome::missing: return "missing";
    case ShellMapOutcome::unreadable: return "unreadable";
    case ShellMapOutcome::unknown_version: return "unknown_version";
  }
  return "unreadable";
}

ShellMap read_shell_map(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "shell" / "map.json").string();
  auto examined = platform::link_status(path);
  if (!examined.ok()) {
    return {examined.error().not_found() ? ShellMapOutcome::missing : ShellMapOutcome::unreadable, {}};
  }
  auto text = read_private_file(path, kShellMapLimit);
  if (!text.ok()) return {ShellMapOutcome::unreadable, {}};
  auto value = json::read_strict(*text);
  if (!value.ok()) return {ShellMapOutcome::unreadable, {}};
  if (!value->is_object()) return {ShellMapOutcome::unknown_version, {}};
  const json::Value* version = last_member(*value, "version");
  if (version == nullptr || version->kind() != json::Kind::unsigned_integer) {
    return {ShellMapOutcome::unknown_version, {}};
  }
  uint64_t number = 0;
  if (!version->get_u64(number) || number != 1) return {ShellMapOutcome::unknown_version, {}};
  const json::Value* rows = last_member(*value, "rows");
  if (rows == nullptr || !rows->is_array()) return {ShellMapOutcome::unreadable, {}};
  ShellMap map{ShellMapOutcome::ok, {}};
  for (const json::Value& item : rows->items()) {
    auto row = decode_row(item);
    if (!row) return {ShellMapOutcome::unreadable, {}};
    map.rows.push_back(std::move(*row));
  }
  return map;
}

bool map_wants_hooks(const std::filesystem::path& data_dir) {
  const ShellMap map = read_shell_map(data_dir);
  for (const shell_map::Row& row : map.rows) {
    if (is_usable_shell_map_row(row)) return true;
  }
  return false;
}

std::vector<std::string> map_row_pools(const std::filesystem::path& data_dir, bool codex_only) {
  std::vector<std::string> pools;
  for (const shell_map::Row& row : read_shell_map(data_dir).rows) {
    if (!is_usable_shell_map_row(row) || (codex_only && !row.codex)) continue;
    if (std::find(pools.begin(), pools.end(), row.pool) == pools.end()) pools.push_back(row.pool);
  }
  return pools;
}

std::optional<std::string> shell_env_line(const std::filesystem::path& data_dir, std::string_view folder) {
  const std::optional<std::string> canonical = platform::real_path(std::string(folder));
  if (!canonical) return std::nullopt;
  const shell_map::Row* best = nullptr;
  size_t best_depth = 0;
  const ShellMap map = read_shell_map(data_dir);
  for (const shell_map::Row& row : map.rows) {
    if (!is_usable_shell_map_row(row) || !path_lies_under(*canonical, row.folder)) continue;
    const size_t depth = path_components(row.folder).size();
    if (best == nullptr || depth > best_depth) {
      best = &row;
      best_depth = depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  const std::filesystem::path shell = data_dir / "shell";
  const auto home = [&](bool served, const char* agent) {
    return served ? (shell / (std::string(agent) + "-" + best->pool)).string() : std::string("-");
  };
  return best->pool + "\t" + best->context + "\t" + home(best->claude, "claude") + "\t" + home(best->codex, "codex");
}

}  // namespace lanternwick
