// How this computer reaches the person's account inbox, as "inbox.json" records it: the inbox's
// origin and the access gateway's client id (the secret lives only in the credential storage,
// under the item the record names, and is never read here), and the one rule for an origin.
// Thread-safety: no state; any thread. `read_inbox_link` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kInboxLinkFile[] = "inbox.json";
inline constexpr char kInboxUnreadable[] = "Inbox key unreadable";

struct InboxLink {
  std::string item;
  std::string origin;
  std::string client_id;
  int64_t saved_at = 0;
};

// Trimmed, trailing slashes dropped and lower-cased; accepted only as "http://127.0.0.1:PORT" or
// "https://HOST[:PORT]" (a host of letters, digits, hyphens and dots with at least one dot, not
// beginning with a hyphen or a dot, at most 253 bytes; a port of 1 to 5 digits). None otherwise.
std::optional<std::string> normalize_inbox_origin(std::string_view text);

// None when nothing is saved; `kInboxUnreadable` when the record cannot be read, is not strict,
// or holds an origin or client id that breaks the rules.
Result<std::optional<InboxLink>> read_inbox_link(const std::filesystem::path& data_dir);

}  // namespace lanternwick
