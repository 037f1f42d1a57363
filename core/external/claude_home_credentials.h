// The credential document of a Claude home: the ".credentials.json" that Claude Code keeps in
// each of its configuration folders (the person's own, and the account, group and shell homes
// this program prepares). Besides the person's Claude sign-in it holds, under "mcpOAuth", the
// sign-ins Claude Code made at MCP servers from that home. This module reads the document through
// the guarded read, stamps it without reading it, and writes it back whole.
// Token values never reach the event log or a message.
// Thread-safety: no state; any thread. Every call blocks on the file system, so asynchronous code
// runs these through the blocking bridge.
#pragma once

#include <optional>
#include <string>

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
// mode 0600, through a new file renamed into place; the write's own failure passes through. The
// caller holds the home's Claude account lock.
Status write_home_keychain_item(const ClaudeHome& home, const json::Value& document);

}  // namespace lanternwick
