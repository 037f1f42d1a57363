// The credential document of a Claude home: the ".credentials.json" that Claude Code keeps in
// each of its configuration folders (the person's own, and the account, group and shell homes
// this program prepares). Besides the person's Claude sign-in it holds, under "mcpOAuth", the
// sign-ins Claude Code made at MCP servers from that home. This module reads the document through
// the guarded read, stamps it without reading it, and writes it back whole, dropping the MCP
// entries that hold no credential when the whole no longer fits the read's limit.
// Token values never reach the event log or a message.
// Thread-safety: no state; any thread. Every call blocks on the file system, so asynchronous code
// runs these through the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// One Claude home as the launch step knows it.
struct ClaudeHome {
  std::string path;               // the configuration folder, absolute
  std::optional<std::string> id;  // account, group or shell id; none for the person's own folder
  std::string kind;               // "ordinary", "account", "group", "shell", or "launch" for the home prepared
};

// What identifies a home: its folder with links resolved (as far as it exists). Two homes with the
// same key share one credential document.
std::string claude_home_key(const ClaudeHome& home);

// The result of reading a home's credential document.
struct HomeDocumentRead {
  enum class State {
    value,    // the document exists and is JSON of any kind (callers check for an object)
    absent,   // the home has no document
    unknown,  // the guarded read refused it, or it is not JSON
  };
  State state = State::unknown;
  json::Value value;  // with `value`: the document, each object's repeated keys reduced to the last
};

HomeDocumentRead read_keychain_json(const ClaudeHome& home);

// Device, inode, size and modification time of the home's document: equal texts mean the document
// was not written anew in between. None when there is no regular file to stamp. Reads no data.
std::optional<std::string> keychain_item_stamp(const ClaudeHome& home);

// Replaces the home's document with `document` as compact JSON (keys in ascending byte order),
// through `compact_keychain_item`. The caller holds the home's Claude account lock.
Status write_home_keychain_item(const ClaudeHome& home, const json::Value& document);

// A smaller version of a credential document: its bytes, and how many "mcpOAuth" entries went.
struct CompactedDocument {
  std::string bytes;
  int64_t dropped = 0;
  friend bool operator==(const CompactedDocument&, const CompactedDocument&) = default;
};

// Replaces the home's document with `bytes`, mode 0600, through a new file renamed into place.
// A document larger than its reader takes (65536 bytes) is refused with "The Keychain item is too
// large to write safely. Nothing was changed."; then the versions of `keychain_compact_stages` are
// tried in order, and the first that fits is written and logged as "keychain_compacted"
// {"dropped", "stage" (its place in the list, from 1)}. When none fits the document stays as it
// was and the answer is that refusal. Any other failure of a write passes through and ends the
// attempt.
Status compact_keychain_item(const ClaudeHome& home, std::string_view bytes);

// The versions to try when a document does not fit, in order: without the "mcpOAuth" entries that
// hold none of "accessToken", "refreshToken", "clientId" and "clientSecret" as a non-empty text,
// then, from the same document and only when it drops more (or the first dropped none), without
// those that hold none of "accessToken", "refreshToken" and "clientSecret".
std::vector<CompactedDocument> keychain_compact_stages(std::string_view bytes);

// The document without the "mcpOAuth" entries that are objects in which none of `keys` holds a
// non-empty text (an entry that is no object stays), as compact JSON with keys in ascending byte
// order. None when the bytes are no non-empty JSON object, "mcpOAuth" is missing or no object, or
// nothing was dropped.
std::optional<CompactedDocument> compact_stage(std::string_view bytes, std::span<const std::string_view> keys);

}  // namespace lanternwick
