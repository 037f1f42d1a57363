// Reading a window command's arguments from the page's JSON object, by camelCase key and kind.
// A missing required key, a null where a value is required, or a value of the wrong kind gives
// the argument error "invalid args `KEY` for command `NAME`: REASON", whose reason is the missing
// key text or the JSON reader's own text. Optional kinds take an absent key and null alike as
// none. Keys are compared exactly; keys the command does not name are never looked at.
// Thread-safety: a reader borrows the arguments; use it on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/records/policy_records.h"
#include "core/records/chain_records.h"

namespace lanternwick {

inline constexpr char kInvalidArgsCode[] = "invalid_args";

class CommandArgs {
 public:
  // REQUIRES: `args` outlives the reader.
  CommandArgs(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<bool>> optional_flag(std::string_view key) const;
  // An unsigned 32-bit whole number.
  Result<std::optional<uint32_t>> optional_count(std::string_view key) const;
  // A signed 64-bit whole number.
  Result<int64_t> whole(std::string_view key) const;
  Result<std::optional<int64_t>> optional_whole(std::string_view key) const;
  // An array of strings, possibly empty.
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // A chain or ceiling scope: {"kind": "machine"}, {"kind": "project", "pool"} or
  // {"kind": "workflow", "id"}, nothing else.
  Result<ChainScope> scope(std::string_view key) const;
  // An array of executors, each {"agent", "account_id"?, "key"?}, in the page's order.
  Result<std::vector<Executor>> executors(std::string_view key) const;
  // The member as it came, any JSON value, null included; only a missing key is refused.
  Result<json::Value> value(std::string_view key) const;
  // "claude" or "codex", and "api_key", "setup_token" or "oauth", each a string.
  Result<Provider> provider(std::string_view key) const;
  Result<AccountKind> account_kind(std::string_view key) const;
  // One of `words`, sent as the string or as an object whose single key is the word (value null).
  Result<std::string> word(std::string_view key, std::span<const std::string_view> words) const;
  // As `word`; an absent key or null is none.
  Result<std::optional<std::string>> optional_word(std::string_view key, std::span<const std::string_view> words) const;
  // A rotation policy record, an object of the nine fields of the store's policy, `enabled` and
  // `last_switched_at` optional, nothing else.
  Result<RotationPolicy> policy(std::string_view key) const;

  // The argument error for `key` with `reason`.
  Error invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member under `key`, or null when absent or the arguments are not an object.
  const json::Value* find(std::string_view key) const;
  Error missing(std::string_view key) const;

  std::string_view command_;
  const json::Value& args_;
};

}  // namespace lanternwick
