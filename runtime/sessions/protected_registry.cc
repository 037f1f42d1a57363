#include "runtime/sessions/protected_registry.h"

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/programs/processes.h"
#include "core/limits/rate_limit_evidence.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

constexpr uint64_t kRegistryLimit = 1048576;

// A character other than Unicode white space (no-break and ideographic spaces are blank too).
bool has_visible_character(std::string_view text) { return !trim_unicode_white_space(text).empty(); }

bool valid_role(std::string_view role) {
  if (role.empty() || role.size() > 32) return false;
  for (char c : role) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// The member, or none when it breaks a rule. `expired` tells whether it has run out.
std::optional<ProtectedMember> read_member(const json::Value& value, int64_t now, bool& expired) {
  if (!value.is_object()) return std::nullopt;
  ProtectedMember member;
  const json::Value* id = value.find("id");
  if (id == nullptr || !id->is_string() || !has_visible_character(id->as_string())) return std::nullopt;
  member.id = id->as_string();
  const json::Value* role = value.find("role");
  if (role == nullptr || !role->is_string() || !valid_role(role->as_string())) return std::nullopt;
  const json::Value* match = value.find("match");
  if (match == nullptr || !match->is_object()) return std::nullopt;
  if (const json::Value* folders = match->find("folders"); folders != nullptr && !folders->is_null()) {
    if (!folders->is_array()) return std::nullopt;
    for (const json::Value& folder : folders->items()) {
      if (!folder.is_string() || !folder.as_string().starts_with('/')) return std::nullopt;
      std::string text = folder.as_string();
      while (!text.empty() && text.back() == '/') text.pop_back();
      member.folders.push_back(std::move(text));
    }
  }
  if (const json::Value* ids = match->find("sessionIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return std::nullopt;
    for (const json::Value& session : ids->items()) {
      if (!session.is_string() || session.as_string().size() > 128 || !has_visible_character(session.as_string())) {
        return std::nullopt;
      }
      member.session_ids.push_back(session.as_string());
    }
  }
  if (const json::Value* pids = match->find("pids"); pids != nullptr && !pids->is_null()) {
    if (!pids->is_array()) return std::nullopt;
    for (const json::Value& pid : pids->items()) {
      uint64_t number = 0;
      if (!pid.is_integer() || !pid.get_u64(number) || number < 2 || number > 4294967295ULL) return std::nullopt;
      member.pids.push_back(static_cast<uint32_t>(number));
    }
  }
  expired = false;
  if (const json::Value* expires = value.find("expiresAt"); expires != nullptr && expires->is_string()) {
    if (auto at = rfc3339_unix_seconds(expires->as_string())) expired = *at <= now;
  }
  return member;
}

}  // namespace

std::string protected_registry_path() {
#ifdef LANTERNWICK_TEST_HOOKS
  auto given = platform::process_env("LANTERNWICK_PROTECTED_REGISTRY");
  if (given && given->starts_with('/')) return *given;
#endif
  return kProtectedRegistryPath;
}

ProtectedRegistry load_protected_registry(const std::string& path, const Clock& clock) {
  ProtectedRegistry registry;
  const std::optional<std::string> parent = path_parent(path);
  if (!parent || parent->empty()) return registry;
  auto folder = platform::file_status(*parent);
  if (!folder.ok() || !folder->is_directory()) return registry;
  registry.state = ProtectedRegistry::State::unmeasured;
  auto facts = platform::file_status(path);
  if (!facts.ok() || !facts->is_regular() || facts->size > kRegistryLimit) return registry;
  platform::OpenOptions options;
  options.non_blocking = true;
  auto fd = platform::open_file(path, options);
  if (!fd.ok()) return registry;
  auto text = platform::read_up_to(fd->get(), kRegistryLimit + 1);
  if (!text.ok() || text->size() > kRegistryLimit) return registry;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return registry;
  const json::Value* schema = value->find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "protected-registry/1") return registry;
  const json::Value* members = value->find("members");
  if (members == nullptr || !members->is_array()) return registry;
  const int64_t now = clock.unix_now_secs();
  std::vector<ProtectedMember> kept;
  for (const json::Value& item : members->items()) {
    bool expired = false;
    std::optional<ProtectedMember> member = read_member(item, now, expired);
    if (!member) return registry;
    if (!expired) kept.push_back(std::move(*member));
  }
  registry.state = ProtectedRegistry::State::members;
  registry.members = std::move(kept);
  return registry;
}

std::optional<std::string> match_protected_registry(const ProtectedRegistry& registry, std::string_view folder,
                                                    std::optional<std::string_view> session_id,
                                                    std::optional<uint32_t> pid) {
  if (registry.state == ProtectedRegistry::State::absent) return std::nullopt;
  if (registry.state == ProtectedRegistry::State::unmeasured) return std::string("registry-unmeasured");
  for (const ProtectedMember& member : registry.members) {
    bool hit = false;
    for (const std::string& protected_folder : member.folders) {
      if (protected_folder.empty() || path_lies_under(folder, protected_folder)) hit = true;
    }
    if (session_id) {
      for (const std::string& id : member.session_ids) hit = hit || id == *session_id;
    }
    if (pid && *pid != 0) {
      for (uint32_t protected_pid : member.pids) hit = hit || protected_pid == *pid;
    }
    if (hit) return "protected " + member.id;
  }
  return std::nullopt;
}

bool is_protected(const ProtectedRegistry& registry, std::string_view folder) {
  const std::string text = utf8_lossy(folder);
  if (registry.state == ProtectedRegistry::State::members && match_protected_registry(registry, text)) return true;
  return is_protected_folder(text);
}

std::optional<ProtectedSessions> protected_sessions_hook() {
  const std::string path = protected_registry_path();
  const ProtectedRegistry registry = load_protected_registry(path, system_clock());
  if (registry.state != ProtectedRegistry::State::members) return std::nullopt;
  platform::OpenOptions options;
  options.non_blocking = true;
  auto fd = platform::open_file(path, options);
  if (!fd.ok()) return std::nullopt;
  auto facts = platform::descriptor_status(fd->get());
  if (!facts.ok() || !facts->is_regular()) return std::nullopt;
  auto text = platform::read_up_to(fd->get(), kRegistryLimit + 1);
  if (!text.ok() || text->size() > kRegistryLimit) return std::nullopt;
  auto raw = json::read_strict(*text);
  if (!raw.ok()) return std::nullopt;
  std::set<std::string> privileged;
  const json::Value* members = raw->is_object() ? raw->find("members") : nullptr;
  if (members != nullptr && members->is_array()) {
    constexpr std::string_view kRoles[] = {"pm", "ceo", "sales", "healer", "support"};
    for (const json::Value& m : members->items()) {
      if (!m.is_object()) continue;
      const json::Value* id = m.find("id");
      const json::Value* lifetime = m.find("lifetime");
      const json::Value* role = m.find("role");
      bool is_privileged = false;
      if (lifetime != nullptr && lifetime->is_string()) {
        is_privileged = lifetime->as_string() == "always_on";
      } else if (role != nullptr && role->is_string()) {
        is_privileged = std::find(std::begin(kRoles), std::end(kRoles), role->as_string()) != std::end(kRoles);
      }
      if (is_privileged && id != nullptr && id->is_string()) privileged.insert(id->as_string());
    }
  }
  ProtectedSessions answer;
  answer.slots = 2;
  for (const ProtectedMember& member : registry.members) {
    for (const std::string& folder : member.folders) answer.folders.push_back(folder);
    for (const std::string& id : member.session_ids) answer.session_ids.push_back(id);
    if (!member.session_ids.empty() && privileged.count(member.id)) ++answer.slots;
  }
  return answer;
}

}  // namespace lanternwick
