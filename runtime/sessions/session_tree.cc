#include "runtime/sessions/session_tree.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/shell_map_file.h"
#include "core/shell/hook_choice.h"
#include "platform/files.h"
#include "runtime/control/step_timing.h"
#include "runtime/sessions/capacity_view.h"
#include "runtime/sessions/session_watch.h"

namespace lanternwick {
namespace {

using Steady = std::chrono::steady_clock;

// Absolute and free of quotes and control characters (C1 controls included).
bool is_plain_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const std::optional<std::u32string> chars = decode_utf8(path);
  return chars && std::none_of(chars->begin(), chars->end(),
                               [](char32_t c) { return is_control_char(c) || c == U'"' || c == U'\''; });
}

struct ContextCount {
  uint64_t live = 0;
  uint64_t managed = 0;
};

// The map row whose folder holds the session's folder with the most components (the earlier row
// on a tie); none for a folder that is not absolute, holds "..", or lies in no row's folder.
const shell_map::Row* covering_row(const std::vector<shell_map::Row>& rows, const json::Value& live) {
  const json::Value* folder = live.is_object() ? live.find("folder") : nullptr;
  if (folder == nullptr || !folder->is_string() || folder->as_string().empty() || folder->as_string().front() != '/') {
    return nullptr;
  }
  const std::vector<std::string> written = path_components(folder->as_string());
  if (std::find(written.begin(), written.end(), "..") != written.end()) return nullptr;
  const std::vector<std::string> parts =
      path_components(platform::real_path(folder->as_string()).value_or(folder->as_string()));
  const shell_map::Row* best = nullptr;
  size_t best_size = 0;
  for (const shell_map::Row& row : rows) {
    if (!is_plain_absolute_path(row.folder)) continue;
    const std::vector<std::string> prefix = path_components(row.folder);
    if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) continue;
    if (best == nullptr || prefix.size() > best_size) {
      best = &row;
      best_size = prefix.size();
    }
  }
  return best;
}

json::Value tree_context(const std::filesystem::path& data_folder, const json::Value& live_rows) {
  const ShellMap map = read_shell_map(data_folder);
  const std::optional<bool> off = shell_hook_off(data_folder.string());
  const bool ok = map.outcome == ShellMapOutcome::ok;
  std::string hook;
  if (off) {
    hook = *off ? "off" : "on";
  } else {
    const bool mapped = ok && std::any_of(map.rows.begin(), map.rows.end(), [](const shell_map::Row& row) {
                          return is_plain_absolute_path(row.folder);
                        });
    hook = mapped ? "default_on" : "default_off";
  }
  std::map<std::string, ContextCount> contexts;
  if (ok && live_rows.is_array()) {
    for (const json::Value& live : live_rows.items()) {
      const shell_map::Row* row = covering_row(map.rows, live);
      if (row == nullptr) continue;
      ContextCount& count = contexts[row->context];
      ++count.live;
      const json::Value* managed = live.find("managed");
      const json::Value* pool = live.find("pool");
      if (managed != nullptr && managed->is_bool() && managed->as_bool() && pool != nullptr && pool->is_string() &&
          pool->as_string() == row->pool) {
        ++count.managed;
      }
    }
  }
  json::Value::Items organizations;
  for (const auto& [context, count] : contexts) {
    organizations.push_back(json::Value::object({{"context", json::Value::string(context)},
                                                 {"live", json::Value::unsigned_integer(count.live)},
                                                 {"managed", json::Value::unsigned_integer(count.managed)},
                                                 {"other", json::Value::unsigned_integer(count.live - count.managed)}}));
  }
  return json::Value::object({{"hook", json::Value::string(hook)},
                              {"map", json::Value::string(std::string(shell_map_word(map.outcome)))},
                              {"organizations", json::Value::array(std::move(organizations))}});
}

}  // namespace

json::Value session_tree_rows(const std::filesystem::path& data_folder, const SessionList& list, int64_t now,
                              const Clock& clock) {
  Steady::time_point started = Steady::now();
  json::Value tree = run_session_watch(list, now);
  record_step_ms("tree_rows_ms", started);

  started = Steady::now();
  json::put_member(tree, "capacity", capacity_state(data_folder, list.view, now, clock).summary);
  record_step_ms("tree_capacity_ms", started);

  started = Steady::now();
  const json::Value* live = tree.find("live");
  json::Value context = tree_context(data_folder, live != nullptr ? *live : json::Value());
  json::put_member(tree, "context", std::move(context));
  record_step_ms("tree_context_ms", started);
  std::sort(tree.members().begin(), tree.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return tree;
}

}  // namespace lanternwick
