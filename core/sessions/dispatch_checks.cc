#include "core/sessions/dispatch_checks.h"

#include <algorithm>
#include <array>

#include "base/identifiers.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

const json::Value* member(const json::Value* object, std::string_view key) {
  return object && object->is_object() ? object->find(key) : nullptr;
}

bool ref_text(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_folder(const std::string& path) {
  auto status = platform::file_status(path);
  return status.ok() && status->is_directory();
}

}  // namespace

std::optional<std::filesystem::path> resolve_dispatch_folder(const std::filesystem::path& data_folder,
                                                             std::string_view working_directory) {
  if (working_directory.empty() || working_directory.front() != '/') return std::nullopt;
  std::optional<std::string> folder = platform::real_path(std::string(working_directory));
  if (!folder || !is_folder(*folder)) return std::nullopt;
  if (std::optional<std::string> data = platform::real_path(data_folder.string()); data && path_within(*folder, *data)) {
    return std::nullopt;
  }
  return std::filesystem::path(*folder);
}

std::optional<DispatchFamily> provider_family(std::string_view provider) {
  if (provider == "claude" || provider == "anthropic" || provider == "claude-code") return DispatchFamily::claude_code;
  if (provider == "codex" || provider == "openai") return DispatchFamily::codex;
  return std::nullopt;
}

bool handoff_waits_for_agent(const json::Value& workflow, std::string_view workflow_id, std::string_view handoff_id,
                             DispatchFamily family) {
  const json::Value* handoff = member(&workflow, "pendingHandoff");
  std::optional<std::string> provider;
  if (const json::Value* to = member(handoff, "to"); to && to->is_object() && to->find("provider")) {
    const json::Value* named = to->find("provider");
    if (named->is_string()) provider = named->as_string();
  } else if (const json::Value* named = member(handoff, "toProvider"); named && named->is_string()) {
    provider = named->as_string();
  }
  const json::Value* id = member(&workflow, "workflowId");
  const json::Value* status = member(&workflow, "status");
  const json::Value* offered = member(handoff, "handoffId");
  if (!id || !id->is_string() || id->as_string() != workflow_id) return false;
  if (!status || !status->is_string() || status->as_string() != "open") return false;
  if (!offered || !offered->is_string() || offered->as_string() != handoff_id) return false;
  if (!provider) return true;
  return provider_family(*provider) == family;
}

std::vector<std::string> checkpoint_artifact_refs(const json::Value& workflow) {
  std::vector<std::string> refs;
  const json::Value* artifacts = member(member(member(&workflow, "checkpoint"), "body"), "artifacts");
  if (!artifacts || !artifacts->is_array()) return refs;
  for (const json::Value& artifact : artifacts->items()) {
    const json::Value* kind = member(&artifact, "kind");
    const json::Value* ref = member(&artifact, "ref");
    if (kind && kind->is_string() && kind->as_string() == "other" && ref && ref->is_string()) {
      refs.push_back(ref->as_string());
    }
  }
  return refs;
}

BoardRefs board_refs_from_checkpoint(const json::Value& workflow) {
  struct Prefix {
    std::string_view text;
    std::optional<std::string> BoardRefs::*field;
    bool uuid;
  };
  constexpr size_t kLongestRest = 64;
  const std::array<Prefix, 3> prefixes = {{{"board-request:", &BoardRefs::request, true},
                                           {"board-thread:", &BoardRefs::thread, false},
                                           {"orvane-project:", &BoardRefs::project, false}}};
  const std::vector<std::string> refs = checkpoint_artifact_refs(workflow);
  BoardRefs found;
  for (const Prefix& prefix : prefixes) {
    auto first = std::find_if(refs.begin(), refs.end(), [&prefix](const std::string& ref) {
      return std::string_view(ref).substr(0, prefix.text.size()) == prefix.text;
    });
    if (first == refs.end()) continue;
    const std::string rest = first->substr(prefix.text.size());
    if (rest.empty() || rest.size() > kLongestRest || !ref_text(rest)) continue;
    if (prefix.uuid && (rest.size() != 36 || !is_uuid_text(rest))) continue;
    found.*prefix.field = rest;
  }
  return found;
}

std::optional<std::string> dispatch_request_text(const std::optional<std::string>& request, DispatchReason reason) {
  if (request) return request;
  if (reason == DispatchReason::inbox) return std::string("inbox");
  return std::nullopt;
}

bool group_lacks_own_account(const Snapshot& snapshot, std::string_view folder, DispatchFamily family) {
  std::vector<const Project*> groups;
  for (const Project& group : snapshot.projects) {
    if (std::any_of(group.folders.begin(), group.folders.end(),
                    [folder](const std::string& root) { return path_within(folder, root); })) {
      groups.push_back(&group);
    }
  }
  if (std::none_of(groups.begin(), groups.end(), [](const Project* g) { return !g->organizations.empty(); })) {
    return false;
  }
  const Provider provider = family == DispatchFamily::codex ? Provider::codex : Provider::claude;
  for (const Project* group : groups) {
    for (const Account& account : snapshot.accounts) {
      if (account.enabled && account.provider == provider && account_serves_group(snapshot, account, group->pool)) {
        return false;
      }
    }
  }
  return true;
}

bool is_disk_low_refusal(const json::Value& refusal) {
  const json::Value* reason = member(&refusal, "reason");
  return reason && reason->is_string() && reason->as_string() == "disk_low";
}

int paid_account_kind(const std::vector<Account>& accounts, std::string_view account_id) {
  if (account_id == "opencode" || account_id == "hermes") return 0;
  for (const Account& account : accounts) {
    if (account.id == account_id) return account.kind == AccountKind::api_key ? 1 : 2;
  }
  return 2;
}

}  // namespace lanternwick
