// What an answer leaves behind once it has ended, failed or been dropped: its cost, a token
// journal line for a paid token-step answer, the day's spend of its group (or of the token step)
// and the token figures of its statistics tally. The answer tap (proxy/answer_tap.h) owns one
// `AnswerRecording` per answer and calls `record_answer_usage` at the end; only answers with a
// success status carry a usage record, so others record nothing.
//
//   AnswerRecording recording{.account_id = account.id, .statistics_key = key, .spend_key = pool,
//                             .usage = UsageRecord{}, .persist_folder = data_folder_if_tokens_group,
//                             .tallies = state.tallies.get(), .token_spend = state.token_spend.get(),
//                             .price = is_claude};
//   ... feed_answer_chunk(*recording.usage, frame) for every frame ...
//   if (record_answer_usage(recording, clock.unix_now_secs()).save_spend)
//     save_token_spend_later(recording.token_spend->shared_from_this());
//
// Thread-safety: a recording belongs to its answer's task. The recording takes the journal's
// process-wide lock (token-step answers only, with a file read and write: call it through the
// blocking bridge then), the spend state's mutex and the pending tallies' lock, one after the
// other, never nested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/statistics/pending_tallies.h"
#include "core/tokens/day_spend.h"
#include "core/tokens/token_journal.h"
#include "core/tokens/token_usage.h"

namespace lanternwick {

struct AnswerRecording {
  std::string account_id;         // empty for a token-step answer
  RequestTallyKey statistics_key;  // the request's tally; account "openrouter" for the token step
  std::string spend_key;          // the serving account's own group, or "token-step"
  std::optional<UsageRecord> usage;  // present only for a success status (200 to 299)
  // The data folder, only when the serving account's group is the pay-per-token group.
  std::optional<std::filesystem::path> persist_folder;
  // Token-step answers only: the data folder and the journal line's fields known beforehand.
  std::optional<std::pair<std::filesystem::path, TokenJournalEntry>> journal;
  // Where the figures go; both outlive the recording (the proxy's state holds them, and every
  // answer lives inside that state's server). Held by pointer: a shared reference's count would
  // be one more value that every loop writes on every answer.
  PendingTallies* tallies = nullptr;
  TokenSpendState* token_spend = nullptr;
  bool price = false;  // Claude and token-step answers are priced, Codex answers not
};

struct RecordedAnswer {
  bool recorded = false;  // a usage record was there and taken out
  std::optional<AnswerCost> cost;
  bool save_spend = false;  // the caller starts a background save of the spend
};

// Records once: takes the usage record out (a later call finds none and does nothing). Blocking
// only for a token-step answer's journal line.
RecordedAnswer record_answer_usage(AnswerRecording& recording, int64_t now);

}  // namespace lanternwick
