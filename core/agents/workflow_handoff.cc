#include "core/agents/workflow_handoff.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/identifiers.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The family a provider text belongs to, for comparison only.
std::string_view provider_family(std::string_view provider) {
  if (provider == "claude" || provider == "anthropic" || provider == "claude-code") return "claude-code";
  if (provider == "codex" || provider == "openai") return "codex";
  if (provider == "kimi" || provider == "kimi-code" || provider == "moonshot") return "kimi";
  return provider;
}

const json::Value* member_of(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

std::string text_or_mark(const json::Value& element, std::string_view key) {
  const json::Value* found = member_of(element, key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string("?");
}

// The declared keys that are not in the vault, as "project/env/name (state)", comma-separated.
std::string missing_keys(const json::Value& record) {
  const json::Value* credentials = member_of(record, "credentials");
  if (credentials == nullptr || !credentials->is_array()) return {};
  std::string out;
  for (const json::Value& element : credentials->items()) {
    const json::Value* state = member_of(element, "state");
    if (state != nullptr && state->is_string() && state->as_string() == "vault") continue;
    if (!out.empty()) out += ", ";
    out += text_or_mark(element, "project") + "/" + text_or_mark(element, "env") + "/" + text_or_mark(element, "name") +
           " (" + text_or_mark(element, "state") + ")";
  }
  return out;
}

bool is_reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// A text the vault takes as an account reference.
bool nameable(std::string_view target) {
  if (target.empty() || target.size() > 64) return false;
  const char first = target.front();
  const bool alnum = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
  return alnum && std::all_of(target.begin(), target.end(), is_reference_char);
}

// The components of a path without "." parts and repeated separators.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The git checkouts the checkpoint names, canonical where the file system allows.
std::vector<fs::path> checkouts(const json::Value& checkpoint) {
  std::vector<fs::path> out;
  const json::Value* body = member_of(checkpoint, "body");
  const json::Value* artifacts = body != nullptr ? member_of(*body, "artifacts") : nullptr;
  if (artifacts == nullptr || !artifacts->is_array()) return out;
  for (const json::Value& element : artifacts->items()) {
    const json::Value* kind = member_of(element, "kind");
    const json::Value* path = member_of(element, "path");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "git") continue;
    if (path == nullptr || !path->is_string()) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(path->as_string(), ec);
    out.push_back(ec ? fs::path(path->as_string()) : canonical);
  }
  return out;
}

// The first line of `text` without its line feed and a carriage return that ends it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_handoff_id(std::string_view text) {
  constexpr std::string_view prefix = "handoff:";
  return text.size() == prefix.size() + 16 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

json::Value workflow_executor(const json::Value& workflow) {
  if (!workflow.is_object()) return json::Value();
  if (const json::Value* lease = workflow.find("lease"); lease != nullptr && lease->is_object()) {
    const json::Value* executor = lease->find("executor");
    if (executor != nullptr && executor->is_object() && executor->find("provider") != nullptr) return *executor;
  }
  if (const json::Value* checkpoint = workflow.find("checkpoint"); checkpoint != nullptr && checkpoint->is_object()) {
    if (const json::Value* executor = checkpoint->find("executor")) return *executor;
  }
  return json::Value();
}

bool folder_in_checkout(const fs::path& folder, const fs::path& checkout) {
  const std::vector<std::string> want = components(checkout);
  const std::vector<std::string> have = components(folder);
  for (size_t i = 0; i < want.size(); ++i) {
    if (i >= have.size()) return false;
    if (want[i] == "[redacted]" || want[i] == have[i]) continue;
    return false;
  }
  return true;
}

Result<WorkflowHandoffCheck> check_workflow_handoff(const json::Value& record, std::string_view workflow_id,
                                                    std::string_view target_provider, std::string_view target,
                                                    bool enabled, const fs::path& folder) {
  const json::Value* id = member_of(record, "workflowId");
  if (id == nullptr || !id->is_string() || id->as_string() != workflow_id) return Error{workflow_message::kUnreadable};
  const json::Value* status = record.find("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "open") return Error{handoff_message::kClosed};
  const json::Value* checkpoint = record.find("checkpoint");
  if (checkpoint == nullptr || !checkpoint->is_object()) return Error{handoff_message::kNoCheckpoint};
  if (const json::Value* pending = record.find("pendingHandoff"); pending != nullptr && !pending->is_null()) {
    return Error{handoff_message::kPending};
  }
  if (const std::string missing = missing_keys(record); !missing.empty()) {
    return Error{std::string(handoff_message::kKeysMissing) + missing + "."};
  }
  if (!enabled) return Error{handoff_message::kDisabled};
  if (!nameable(target)) return Error{handoff_message::kUnnameable};
  const json::Value executor = workflow_executor(record);
  const json::Value* provider = member_of(executor, "provider");
  if (provider == nullptr || !provider->is_string() || trim_unicode_white_space(provider->as_string()).empty()) {
    return Error{handoff_message::kNoExecutor};
  }
  WorkflowHandoffCheck check;
  check.workflow_id = std::string(workflow_id);
  const std::string& from = provider->as_string();
  if (provider_family(from) != provider_family(target_provider)) {
    check.to_provider = std::string(target_provider);
    check.from_provider = from;
  } else {
    check.to_provider = from;
  }
  if (const json::Value* ref = member_of(executor, "accountRef"); ref != nullptr && ref->is_string()) {
    if (ref->as_string() == target || ref->as_string() == account_reference(target)) {
      return Error{handoff_message::kSameAccount};
    }
  }
  const std::vector<fs::path> listed = checkouts(*checkpoint);
  if (!listed.empty() && std::none_of(listed.begin(), listed.end(),
                                      [&](const fs::path& c) { return folder_in_checkout(folder, c); })) {
    return Error{handoff_message::kOutsideCheckouts};
  }
  return check;
}

Result<WorkflowHandoffCheck> check_workflow_handoff_for(const json::Value& record, std::string_view workflow_id,
                                                        const Account& account, const fs::path& folder) {
  const std::string_view provider = account.provider == Provider::claude ? "claude-code" : "codex";
  return check_workflow_handoff(record, workflow_id, provider, account.id, account.enabled, folder);
}

Result<WorkflowHandoff> hand_off_workflow(const std::string& program, const WorkflowHandoffCheck& check,
                                          std::string_view target, std::chrono::seconds timeout,
                                          std::chrono::milliseconds release_after_kill) {
  const std::vector<std::string> args = {"full",           "workflow",         "handoff",
                                         check.workflow_id, "--to-provider",   check.to_provider,
                                         "--to-account",    account_reference(target), "--reason",
                                         "limit"};
  LW_ASSIGN_OR_RETURN(const ToolOutput output, run_brindlepost_tool(program, args, timeout, release_after_kill));
  return read_handoff_offer(output);
}

Result<WorkflowHandoff> read_handoff_offer(const ToolOutput& output) {
  if (!output.success) return Error{format_handoff_refusal(workflow_message::kHandoffRefused, output.standard_error)};
  const std::string_view line = first_line(output.standard_output);
  const std::vector<std::string_view> words = split_unicode_white_space(line);
  if (words.size() < 5 || words[0] != "handoff" || words[2] != "offered" || words[3] != "until" ||
      !is_handoff_id(words[1])) {
    return Error{workflow_message::kUnreadable};
  }
  WorkflowHandoff offer{std::string(words[1]), std::string(words[4])};
  if (line.find("not in the vault") != std::string_view::npos) {
    return Error{"Offered " + offer.handoff_id + " until " + offer.offered_until +
                 ", but a declared key is no longer in the vault; nothing was launched and the offer lapses."};
  }
  return offer;
}

}  // namespace lanternwick
