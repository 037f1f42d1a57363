#include "runtime/handlers/unwritten_capability.h"

#include <map>

#include "base/text.h"
#include "base/utf8.h"
#include "core/credentials/claude_bindings.h"
#include "core/files/data_folder.h"
#include "core/organizations/claude_route.h"
#include "core/programs/program_lookup.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::vector<FolderRoute> routes_of(const std::vector<FolderRoute>& routes, const std::string& pool) {
  std::vector<FolderRoute> kept;
  for (const FolderRoute& r : routes) {
    if (r.pool == pool) kept.push_back(r);
  }
  return kept;
}

std::string joined(const std::vector<FolderRoute>& routes) {
  std::string out;
  for (const FolderRoute& r : routes) out += (out.empty() ? "" : ", ") + r.path;
  return out;
}

}  // namespace

Error rotation_left_old_capability(const Error& failure, const fs::path& data_dir,
                                   const std::vector<FolderRoute>& routes, const std::string& pool,
                                   std::string_view token, const PoolSalts& salts) {
  const std::vector<FolderRoute> old = folders_on_replaced_capability(routes_of(routes, pool), token, salts);
  std::string line = "The group's new capability is in force already";
  line += old.empty() ? "; none of its folders still carries the old one."
                      : ", so Claude Code is refused in the folders that still carry the old one: " + joined(old) + ".";
  const std::optional<fs::path> cli = locate_cli_binary();
  const std::string again = tool_words_for_folder(cli ? utf8_lossy(cli->native()) : "lanternwick", data_dir) + " op " +
                            shell_quote(R"({"operation":"rotate_pool_capability","pool":")" + pool + R"("})");
  line += " Mend " + utf8_lossy((data_dir / kClaudeBindingsFile).native()) +
          " (chmod 600 when others may read it, or move a damaged file aside); Lanternwick's next pass then rewrites "
          "the folders, or run the rotation again now: " + again;
  return Error{failure.message + "\n" + line, failure.code};
}

std::vector<Value> unwritten_capability_notices(const fs::path& data_dir, const Snapshot& snapshot,
                                                std::string_view token, const PoolSalts& salts) {
  auto looked = platform::link_status((data_dir / kClaudeBindingsFile).string());
  if (!looked.ok() || load_claude_bindings(data_dir).ok()) return {};
  std::vector<std::string> order;
  std::map<std::string, Value::Items> by_pool;
  for (const FolderRoute& r : folders_on_replaced_capability(scan_folder_route(snapshot), token, salts)) {
    if (!by_pool.contains(r.pool)) order.push_back(r.pool);
    by_pool[r.pool].push_back(Value::string(r.path));
  }
  std::vector<Value> notices;
  for (const std::string& pool : order) {
    std::string label = pool;
    for (const Project& p : snapshot.projects) {
      if (p.pool == pool) label = p.name;
    }
    notices.push_back(Value::object({{"account_id", Value()},
                                     {"label", Value::string(label)},
                                     {"provider", Value::string("claude")},
                                     {"pool", Value::string(pool)},
                                     {"reason", Value::string("capability_unwritten")},
                                     {"detail", Value::string(kCapabilityUnwritten)},
                                     {"since", Value()},
                                     {"folders", Value::array(std::move(by_pool[pool]))},
                                     {"action", Value::object({{"tool", Value::string("lanternwick_status")},
                                                               {"window", Value::string("none")}})}}));
  }
  return notices;
}

}  // namespace lanternwick
