// The account inbox: the person's remote mail service, reached as an MCP tool server over HTTP
// behind an access gateway that admits a client id and secret. "inbox.json" keeps the origin and
// the client id with the name of the credential-storage item that holds the secret; the secret is
// never written anywhere else. `inbox_set` saves (the secret under a fresh item, then the link,
// then the old item deleted, so a failed link write leaves the old origin with its own secret),
// `inbox_status` tells what is saved and, on request, calls the tool "list_accounts" once and
// counts the valid mailbox rows, `inbox_remove` deletes the item and the file. A link that
// cannot be read fails the status; the save replaces it and the removal removes it, and the item
// it may name stays in the credential storage.
// Thread-safety: the set and the removal hold one process-wide lock; the status takes none. The
// synchronous functions block (files, the credential storage); the check awaits its one HTTP
// exchange on the caller's loop, its reads through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace inbox_message {
inline constexpr char kOriginInvalid[] = "Inbox origin invalid";
inline constexpr char kKeyInvalid[] = "Inbox key invalid";
inline constexpr char kKeyUnreadable[] = "Inbox key unreadable";
inline constexpr char kNoKey[] = "No inbox key saved";
}  // namespace inbox_message

inline constexpr char kInboxFile[] = "inbox.json";

struct InboxLink {
  std::string item;
  std::string origin;
  std::string client_id;
  int64_t saved_at = 0;
};

// "http://127.0.0.1:<1-5 digits>" or "https://<host>[:<1-5 digits>]", trimmed, without trailing
// slashes, lower-cased; none for anything else.
std::optional<std::string> normalize_inbox_origin(std::string_view origin);

// None when nothing is saved; kKeyUnreadable for a file that fails the reader or its checks.
Result<std::optional<InboxLink>> read_inbox_link(const std::filesystem::path& data_dir);

// A mailbox address trimmed and lower-cased, or none when it breaks the address rule.
std::optional<std::string> normalize_mailbox_address(std::string_view text);

// The valid rows of the tool's value: {"accounts": [{"accountId", "email", "catchAll"}, ...]}.
size_t count_mailbox_rows(const json::Value& value);

// The outcome word of an answer of the tool call: "ok" with its row count, else "failed",
// "refused" or "unreachable". `status` 0 means no answer came.
struct InboxAnswer {
  std::string word;
  std::optional<size_t> mailboxes;
};
InboxAnswer classify_inbox_answer(int status, std::string_view body);

Result<json::Value> inbox_set(const std::filesystem::path& data_dir, AccountStore& store, std::string_view origin,
                              std::string_view client_id, std::string_view secret);
Result<json::Value> inbox_status(const std::filesystem::path& data_dir);
Result<json::Value> inbox_remove(const std::filesystem::path& data_dir, AccountStore& store);

// `inbox_status` with check: the status, then one call of the tool when a link is saved.
Task<Result<json::Value>> call_inbox_tool(std::filesystem::path data_dir, std::shared_ptr<AccountStore> store,
                                          const TaskContext& context);

}  // namespace lanternwick
