// The spend gate's decision for one paid start, as pure functions: the verdict against the
// spending ceilings of one reading of "spend.json" and the OpenRouter key readings, the other
// keys a machine ceiling counts, and the refusal message of each verdict word. The gate that
// reads the files and the keys and records what it decided is `runtime/handlers/spend_gate`.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits/spend_file.h"
#include "core/limits/spend_records.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// How a start spends: through the folder's OpenRouter key (`agent`: Hermes, OpenCode), whose
// balance can be read, or on a paid key or API-key account (`key`), whose spend cannot.
enum class PaidKind { agent, key };

// One reading of an OpenRouter key, in US dollars; absent as a whole when the reading failed or
// was too slow.
struct KeyReading {
  std::optional<double> limit_remaining, usage, usage_daily;
};

struct SpendVerdict {
  enum class Kind { run, spend_unread, ceiling_reached, key_exhausted, spend_unknown };
  Kind kind = Kind::run;
  // For `ceiling_reached`: the chosen ceiling and the spend compared, in dollars.
  ChainScope scope;
  uint32_t cents = 0;
  double spent = 0;
};

// "run", "spend_unread", "ceiling_reached", "key_exhausted", "spend_unknown".
std::string_view spend_verdict_word(SpendVerdict::Kind kind);
// The refusal message of a verdict word ("ceilings_unreadable" included); any unknown word gives
// the spend-unknown message.
std::string_view spend_refusal_message(std::string_view word);

// The key scope of a folder key: its group, or none for no key or the computer's key.
std::optional<std::string> key_scope(const FolderKey& key);

// The scopes of the other saved OpenRouter keys a machine ceiling counts, in store order.
std::vector<std::optional<std::string>> other_openrouter_scopes(const Snapshot& snapshot, const FolderKey& start);

struct SpendFacts {
  const SpendFile* spend = nullptr;  // the second reading of "spend.json"
  const Snapshot* snapshot = nullptr;
  FolderKey key;
  std::optional<std::string> workflow;
  PaidKind paid = PaidKind::agent;
  std::optional<KeyReading> reading;               // the start's key
  std::vector<std::optional<KeyReading>> others;   // one per other scope when a machine ceiling counts them
};

// The first rule that applies: a key with less than $0.50 of its limit left is exhausted; no
// covering ceiling runs (spend unread for an agent start whose key could not be read); a covered
// `key` start, or a covered start without its reading, is spend unknown; else the reached ceiling
// with the fewest cents (the earlier on a tie), or spend unknown when a covering ceiling's spend
// is unknown, or run.
SpendVerdict decide_spend_verdict(const SpendFacts& facts);

// True when the file holds a machine ceiling.
bool has_machine_ceiling(const SpendFile& spend);

}  // namespace lanternwick
