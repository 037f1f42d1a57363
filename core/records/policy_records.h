// Rotation policies, groups and folder rules of the account store (`RotationPolicy`,
// `ProjectWire` with its in-memory form `Project`, `ProjectRule`) and their JSON form. The reader
// of `RotationPolicy` is also the one the operation format and the settings bundle use. Readers
// check form only; the rules the stored data obeys are the store's checks.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/account_records.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick {

struct RotationPolicy {
  Provider provider = Provider::claude;
  std::string pool;
  std::string target;  // "managed" or "claude_cli"
  bool enabled = false;
  double threshold_percent = 0;
  double hysteresis_percent = 0;
  int64_t cooldown_seconds = 0;
  int64_t max_age_seconds = 0;
  std::optional<int64_t> last_switched_at;
  friend bool operator==(const RotationPolicy&, const RotationPolicy&) = default;
};

struct ProjectRule {
  std::string path;
  Provider provider = Provider::claude;
  std::string account_id;
  std::string target;  // "managed" or "claude_cli"
  bool enabled = false;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  friend bool operator==(const ProjectRule&, const ProjectRule&) = default;
};

// The stored form of a group: one organization goes under `organization`, two or more under
// `organizations`.
struct ProjectWire {
  std::string pool;
  std::string name;
  std::vector<std::string> folders;
  int64_t created_at = 0;
  std::vector<std::string> sources;
  std::optional<std::string> organization;
  std::vector<std::string> organizations;
  std::vector<std::string> shared_accounts;
  bool tokens = false;
  bool off = false;
  friend bool operator==(const ProjectWire&, const ProjectWire&) = default;
};

// A group in memory: every organization in `organizations`, in order, without repeats.
struct Project {
  std::string pool;
  std::string name;
  std::vector<std::string> folders;
  int64_t created_at = 0;
  std::vector<std::string> sources;
  std::vector<std::string> organizations;
  std::vector<std::string> shared_accounts;
  bool tokens = false;  // the pay-per-token group
  bool off = false;
  friend bool operator==(const Project&, const Project&) = default;
};

// The rules every stored policy obeys; gives "Invalid rotation policy" for the first one broken.
Status validate_rotation_policy(const RotationPolicy& policy);
// A new group's policy: target "managed", enabled, switching at 90 percent with 10 of hysteresis,
// at most every 1800 seconds, on readings at most 300 seconds old.
RotationPolicy default_rotation_policy(Provider provider, std::string pool);
// The group's rotation: the first "managed" policy of the provider and group (exact text), else
// the group's default policy.
RotationPolicy managed_rotation_policy(const std::vector<RotationPolicy>& policies, Provider provider,
                                       std::string_view pool);
// The usage level at which that rotation releases an account: threshold minus hysteresis, kept
// within 1..100 (80 under the default policy).
double managed_release_percent(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool);

Project project_from_wire(ProjectWire wire);
ProjectWire project_to_wire(Project project);

// Readers: each takes the value of its key and gives the record(s) or the first error.
Result<RotationPolicy> read_rotation_policy(const json::Value& value);
// The same with the policy's provider read by `provider`: a reader that keeps the word rules of
// its own callers (an operation's words, the window's words) in place of the store file's.
Result<RotationPolicy> read_rotation_policy_with(const json::Value& value,
                                                 Result<Provider> (*provider)(const json::Value&));
Result<std::vector<RotationPolicy>> read_policies(const json::Value& value);
Result<std::vector<ProjectRule>> read_rules(const json::Value& value);
Result<ProjectWire> read_project_wire(const json::Value& value);
Result<std::vector<Project>> read_projects(const json::Value& value);

// Writers of single records; a policy is the compact text other formats embed.
void write_rotation_policy(json::Writer& w, const RotationPolicy& policy);
void write_project_rule(json::Writer& w, const ProjectRule& rule);
void write_project_wire(json::Writer& w, const ProjectWire& wire);

// Snapshot entries: the key and the list, written even when empty.
void write_snapshot_policies(json::Writer& w, const std::vector<RotationPolicy>& policies);
void write_snapshot_rules(json::Writer& w, const std::vector<ProjectRule>& rules);
void write_snapshot_projects(json::Writer& w, const std::vector<Project>& projects);

}  // namespace lanternwick
