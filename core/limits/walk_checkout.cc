#include "core/limits/walk_checkout.h"

#include <system_error>
#include <vector>

#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/sessions/dispatch_checks.h"
#include "core/sessions/launch_records.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using json::Value;

const Value* artifacts_of(const Value& detail) {
  const Value* checkpoint = detail.is_object() ? detail.find("checkpoint") : nullptr;
  const Value* body = checkpoint && checkpoint->is_object() ? checkpoint->find("body") : nullptr;
  const Value* artifacts = body && body->is_object() ? body->find("artifacts") : nullptr;
  return artifacts && artifacts->is_array() ? artifacts : nullptr;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// A folder another program named, kept only when it may become a session's folder.
std::optional<std::string> usable_folder(const fs::path& data_dir, std::string_view folder) {
  std::optional<fs::path> canonical = resolve_dispatch_folder(data_dir, folder);
  if (!canonical) return std::nullopt;
  return canonical->string();
}

// Only an id of plain characters names the workflow's own launch list.
bool plain_workflow_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<Value> launch_records_of(std::string_view workflow_id, const fs::path& data_dir, const Clock& clock) {
  std::vector<Value> records;
  if (plain_workflow_id(workflow_id)) {
    if (std::optional<std::vector<std::string>> ids = read_workflow_launch(data_dir, workflow_id)) {
      for (const std::string& id : *ids) {
        if (auto record = read_launch_record(data_dir, id)) records.push_back(std::move(*record));
      }
      return records;
    }
  }
  for (auto& [id, record] : list_launch_records(data_dir, clock)) records.push_back(std::move(record));
  return records;
}

int64_t launched_at(const Value& record) {
  const Value* at = record.find("launched_at");
  int64_t value = 0;
  if (at && at->is_integer() && at->get_i64(value)) return value;
  return 0;
}

}  // namespace

bool serves_board_request(const Value& detail) {
  const Value* artifacts = artifacts_of(detail);
  if (!artifacts) return false;
  for (const Value& artifact : artifacts->items()) {
    const std::string* kind = string_member(artifact, "kind");
    const std::string* ref = string_member(artifact, "ref");
    if (kind && *kind == "other" && ref && ref->starts_with("board-request:")) return true;
  }
  return false;
}

std::optional<std::string> git_checkpoint_folder(const fs::path& data_dir, const Value& artifacts) {
  if (!artifacts.is_array()) return std::nullopt;
  for (const Value& artifact : artifacts.items()) {
    const std::string* kind = string_member(artifact, "kind");
    const std::string* path = string_member(artifact, "path");
    if (!kind || *kind != "git" || !path || path->find("[redacted]") != std::string::npos) continue;
    if (auto folder = usable_folder(data_dir, *path)) return folder;
  }
  return std::nullopt;
}

std::optional<std::string> find_checkout(const Value& detail, std::string_view workflow_id, const fs::path& data_dir,
                                         const Clock& clock) {
  if (const Value* artifacts = artifacts_of(detail)) {
    if (auto folder = git_checkpoint_folder(data_dir, *artifacts)) return folder;
  }
  std::optional<std::string> newest;
  int64_t newest_at = 0;
  for (const Value& record : launch_records_of(workflow_id, data_dir, clock)) {
    const std::string* continues = string_member(record, "continues");
    if (!continues || *continues != workflow_id) continue;
    const std::string* folder = string_member(record, "working_directory");
    if (!folder) continue;
    std::optional<std::string> usable = usable_folder(data_dir, *folder);
    if (!usable) continue;
    const int64_t at = launched_at(record);
    if (!newest || at >= newest_at) {
      newest = std::move(usable);
      newest_at = at;
    }
  }
  return newest;
}

WalkGroup choose_walk_group(const Snapshot& snapshot, const std::optional<std::string>& preferred,
                            std::string_view checkout) {
  const std::vector<const Project*> holding = groups_holding_folder(snapshot, checkout);
  if (holding.empty()) return WalkGroup{preferred, false};
  if (preferred) {
    for (const Project* p : holding) {
      if (p->pool == *preferred) return WalkGroup{preferred, false};
    }
  }
  if (holding.size() == 1) return WalkGroup{holding.front()->pool, false};
  const Project* resolved = resolve_group_for_folder(snapshot, checkout);
  return WalkGroup{resolved ? std::optional<std::string>(resolved->pool) : std::nullopt, true};
}

}  // namespace lanternwick
