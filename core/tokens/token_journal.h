// The token journal "tokens-journal.jsonl" in the data folder: one compact JSON line (keys in
// ascending order) for every answer the OpenRouter token step served with paid tokens, at most
// 2,000 lines and 1 MiB, the oldest lines dropped first. It names groups and models, never a key,
// token or capability.
//
//   TokenJournalEntry entry{.at = started, .decided_by = "settings", .decision = "overflow",
//                           .model_asked = "claude-opus-4-7", .model_sent = "z-ai/glm-5.3",
//                           .pool = "default"};
//   append_token_journal(data_folder, entry, price_answer(usage), usage.output_tokens);
//
// Thread-safety: any thread may call; appends of the whole process are serialized by one lock
// that is held across the file's read and write. Blocks on the file system: asynchronous code
// calls it through the blocking bridge. A journal that cannot be read starts again from the new
// line; one that cannot be written stays as it was; nothing is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tokens/token_prices.h"

namespace lanternwick {

inline constexpr char kTokenJournalFileName[] = "tokens-journal.jsonl";
inline constexpr size_t kTokenJournalMaxLines = 2'000;
inline constexpr size_t kTokenJournalMaxBytes = 1'048'576;

// A journal line's fields that are known when the token step begins.
struct TokenJournalEntry {
  int64_t at = 0;              // Unix seconds when the token step began
  std::string decided_by;      // "by" of the overflow decision, empty when none
  std::string decision;        // its "reason", empty when none
  std::optional<std::string> model_asked;  // the agent's "model", none when the body named none
  std::optional<std::string> model_sent;   // the model written into the upstream request
  std::string pool;
};

// The line's text without its line feed.
std::string token_journal_line(const TokenJournalEntry& entry, const std::optional<AnswerCost>& cost,
                               uint64_t output_tokens);

void append_token_journal(const std::filesystem::path& data_folder, const TokenJournalEntry& entry,
                          const std::optional<AnswerCost>& cost, uint64_t output_tokens);

}  // namespace lanternwick
