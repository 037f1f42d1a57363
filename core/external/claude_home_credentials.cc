#include "core/external/claude_home_credentials.h"

#include <algorithm>
#include <array>

#include "base/path_components.h"
#include "core/credentials/keychain_items.h"
#include "core/external/sign_in_documents.h"
#include "core/external/tool_files.h"
#include "core/files/external_files.h"
#include "core/log/event_log.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

std::string document_path(const ClaudeHome& home) { return join_path(home.path, ".credentials.json"); }

// What keeps an "mcpOAuth" entry in each compaction stage: one of these as a non-empty text.
constexpr std::array<std::string_view, 4> kFirstStageKeys = {"accessToken", "refreshToken", "clientId", "clientSecret"};
constexpr std::array<std::string_view, 3> kSecondStageKeys = {"accessToken", "refreshToken", "clientSecret"};

// A document is written only when the reader of the home's document will take it back.
Status write_document(const ClaudeHome& home, std::string_view bytes) {
  if (bytes.size() > kCredentialLimit) return Error{std::string(kKeychainItemTooLarge)};
  return write_external_file(document_path(home), std::string(bytes));
}

}  // namespace

std::string claude_home_key(const ClaudeHome& home) { return canonicalize_existing_prefix(home.path); }

HomeDocumentRead read_keychain_json(const ClaudeHome& home) {
  Result<std::optional<std::string>> bytes = read_tool_file(document_path(home), kCredentialLimit);
  if (!bytes.ok()) return {};
  if (!*bytes) return {HomeDocumentRead::State::absent, {}};
  Result<json::Value> parsed = parse_external_json(**bytes);
  if (!parsed.ok()) return {};
  return {HomeDocumentRead::State::value, sorted_json(std::move(*parsed))};
}

std::optional<std::string> keychain_item_stamp(const ClaudeHome& home) {
  // Only a document the guarded read would take has a stamp: one it refuses has no reading to keep.
  platform::OsResult<platform::FileStatus> st = platform::link_status(document_path(home));
  if (!st.ok() || !st->is_regular() || st->owner != platform::effective_user_id() || st->link_count != 1 ||
      st->size > kCredentialLimit) {
    return std::nullopt;
  }
  return std::to_string(st->device) + ":" + std::to_string(st->inode) + ":" + std::to_string(st->size) + ":" +
         std::to_string(st->modified.seconds) + "." + std::to_string(st->modified.nanoseconds);
}

Status write_home_keychain_item(const ClaudeHome& home, const json::Value& document) {
  return compact_keychain_item(home, compact_json(document));
}

Status compact_keychain_item(const ClaudeHome& home, std::string_view bytes) {
  const Status written = write_document(home, bytes);
  if (written.ok() || written.error().message != kKeychainItemTooLarge) return written;
  const std::vector<CompactedDocument> versions = keychain_compact_stages(bytes);
  for (size_t i = 0; i < versions.size(); ++i) {
    const Status smaller = write_document(home, versions[i].bytes);
    if (smaller.ok()) {
      log_event("keychain_compacted", {{"dropped", versions[i].dropped}, {"stage", static_cast<int64_t>(i + 1)}});
      return smaller;
    }
    if (smaller.error().message != kKeychainItemTooLarge) return smaller;
  }
  return written;
}

std::vector<CompactedDocument> keychain_compact_stages(std::string_view bytes) {
  std::optional<CompactedDocument> first = compact_stage(bytes, kFirstStageKeys);
  std::optional<CompactedDocument> second = compact_stage(bytes, kSecondStageKeys);
  std::vector<CompactedDocument> versions;
  if (first) versions.push_back(*first);
  if (second && (!first || second->dropped > first->dropped)) versions.push_back(std::move(*second));
  return versions;
}

std::optional<CompactedDocument> compact_stage(std::string_view bytes, std::span<const std::string_view> keys) {
  Result<json::Value> document = parse_external_json(bytes);
  if (!document.ok() || !document->is_object() || document->members().empty()) return std::nullopt;
  json::Value* entries = json::find_member(*document, "mcpOAuth");
  if (entries == nullptr || !entries->is_object()) return std::nullopt;
  const auto holds_none = [&keys](const json::Member& entry) {
    if (!entry.value.is_object()) return false;
    return std::none_of(keys.begin(), keys.end(), [&entry](std::string_view key) {
      const json::Value* value = entry.value.find(key);
      return value != nullptr && value->is_string() && !value->as_string().empty();
    });
  };
  const size_t dropped = std::erase_if(entries->members(), holds_none);
  if (dropped == 0) return std::nullopt;
  return CompactedDocument{compact_json(*document), static_cast<int64_t>(dropped)};
}

}  // namespace lanternwick
