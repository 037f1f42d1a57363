#include "core/tokens/answer_recording.h"

#include <limits>

#include "core/tokens/token_prices.h"

namespace lanternwick {

RecordedAnswer record_answer_usage(AnswerRecording& recording, int64_t now) {
  RecordedAnswer outcome;
  if (!recording.usage) return outcome;
  UsageRecord usage = std::move(*recording.usage);
  recording.usage.reset();
  outcome.recorded = true;
  finish_usage(usage);
  if (recording.price) outcome.cost = price_answer(usage);
  if (recording.journal) {
    append_token_journal(recording.journal->first, recording.journal->second, outcome.cost, usage.output_tokens);
  }

  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  auto add = [](uint64_t a, uint64_t b) { return a > kTop - b ? kTop : a + b; };
  const uint64_t tokens = add(add(usage.input_tokens, usage.output_tokens), usage.cache_read_tokens);
  if (tokens != 0 || usage.cache_creation_tokens != 0 || outcome.cost) {
    if (outcome.cost && recording.token_spend) {
      outcome.save_spend = recording.token_spend->add_answer_spend(recording.spend_key, now, outcome.cost->micros,
                                                                   recording.persist_folder);
    }
    if (recording.tallies) {
      Tally figures;
      figures.input_tokens = usage.input_tokens;
      figures.output_tokens = usage.output_tokens;  // as reported, never the estimate
      figures.cache_read_tokens = usage.cache_read_tokens;
      figures.cache_write_tokens = usage.cache_creation_tokens;
      if (outcome.cost) {
        figures.cost_micros = outcome.cost->micros;
        figures.cost_estimated = outcome.cost->exact ? 0 : 1;
      }
      recording.tallies->add(recording.statistics_key, figures);
    }
  }
  return outcome;
}

}  // namespace lanternwick
