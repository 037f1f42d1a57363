// The settings bundle "lanternwick-settings/1": the groups with their repositories and folders,
// organizations, agent choices, rotation policies, the inbox's origin and client id, the terminal
// hook choice, spending ceilings and the Claude model of one computer, optionally signed, as
// another of the person's computers imports it. No account, credential or secret travels in it.
// The writer has one canonical form (compact, fixed member order, fixed rules for what is left
// out), so a bundle read and written again gives the bytes its signature covers; the reader
// refuses members it does not know at every depth.
// Thread-safety: plain values and pure functions, except `build_settings_bundle`, which reads
// the data folder's setting files and the groups' git files (blocking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/accounts/settings_signer.h"
#include "core/records/policy_records.h"
#include "core/records/snapshot.h"
#include "runtime/handlers/bundle_groups.h"

namespace lanternwick {

inline constexpr char kSettingsFormat[] = "lanternwick-settings/1";
inline constexpr char kNotSettingsFile[] = "This is not a Lanternwick settings file (lanternwick-settings/1).";
inline constexpr char kBundleGroupNotFound[] = "Group not found.";
// The compact form of a bundle read here is at most this long.
inline constexpr size_t kBundleLimit = 1048576;

struct BundleOrganization {
  std::string name;
  std::vector<std::string> domains;
  std::vector<std::string> provider_organizations;
};

struct BundleAgents {
  std::optional<std::string> default_agent;
  std::vector<std::string> disabled;
};

struct BundleInbox {
  std::string origin;
  std::string client_id;
};

struct Bundle {
  std::string format = kSettingsFormat;
  int64_t exported_at = 0;
  std::vector<BundleGroupEntry> groups;
  std::vector<BundleOrganization> organizations;
  std::optional<BundleAgents> agents;
  std::vector<RotationPolicy> policies;
  std::optional<BundleInbox> inbox;
  std::optional<std::string> shell_hook;
  std::vector<BundleCeiling> ceilings;
  std::optional<std::string> claude_model;
  std::optional<Signature> signature;
};

// The canonical compact text.
std::string serialize_settings_bundle(const Bundle& bundle);
// The bytes a signature covers: the canonical text without the signature.
std::string unsigned_bundle_bytes(const Bundle& bundle);
// The bundle as answers carry it: the canonical text as a JSON tree, every object's members in
// ascending byte order of their keys.
json::Value settings_bundle_value(const Bundle& bundle);

// At most `kBundleLimit` bytes, one strict `Bundle` with nothing but white space after it, and
// the format tag exactly; every refusal is `kNotSettingsFile`.
Result<Bundle> read_settings_bundle(std::string_view bytes);

// The bundle narrowed to the groups of `pools` (an empty list keeps it whole): their
// organizations, policies and ceilings, without the computer's own ceiling, the inbox and the
// terminal hook. A pool the bundle does not carry is `kBundleGroupNotFound`.
Result<Bundle> bundle_groups(Bundle bundle, const std::vector<std::string>& pools);

// This computer's settings at `exported_at`, unsigned. A setting file that cannot be read leaves
// its member out; this never fails.
Bundle build_settings_bundle(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t exported_at);

}  // namespace lanternwick
