#include "core/external/claude_home_credentials.h"

#include "base/path_components.h"
#include "core/external/sign_in_documents.h"
#include "core/external/tool_files.h"
#include "core/files/external_files.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

std::string document_path(const ClaudeHome& home) { return join_path(home.path, ".credentials.json"); }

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
  return write_external_file(document_path(home), compact_json(document));
}

}  // namespace lanternwick
