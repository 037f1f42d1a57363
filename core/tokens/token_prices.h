// What a Claude answer costs: the model price table, the rule that classes a model name into one
// of its rows, and the cost of a finished `UsageRecord` in micro-dollars with its surcharges.
// Money is unsigned 64-bit micro-dollars (one cent is 10,000); prices are micro-dollars per
// million tokens; every sum and product saturates instead of wrapping.
//
//   PriceClass row = model_price_class("claude-sonnet-4.6", /*context_tokens=*/1200);
//   std::optional<AnswerCost> cost = price_answer(finished_usage);
//   if (cost) spend += cost->micros;  // cost->exact: reported counts, known model, plain prices
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tokens/token_usage.h"

namespace lanternwick {

// Micro-dollars per million tokens.
struct ModelPrices {
  uint64_t input = 0;
  uint64_t cache_write_5m = 0;
  uint64_t cache_write_1h = 0;
  uint64_t cache_read = 0;
  uint64_t output = 0;
  friend bool operator==(const ModelPrices&, const ModelPrices&) = default;
};

struct PriceClass {
  ModelPrices prices;
  bool known = false;  // false: no row matched and the dearest prices apply
};

struct AnswerCost {
  uint64_t micros = 0;
  bool exact = false;  // reported counts, a known model, the table's plain prices
  friend bool operator==(const AnswerCost&, const AnswerCost&) = default;
};

// The model text lowered in ASCII with every full stop made a hyphen ("Haiku-4.5" -> "haiku-4-5").
std::string normalized_model(std::string_view model);

// The row the model falls into: the first row whose name occurs in the normalized text. The
// context size picks the tier of the tiered row.
PriceClass model_price_class(std::string_view model, uint64_t context_tokens);

// tokens × price ÷ 1,000,000, rounded down, the largest value when it does not fit.
uint64_t price_term(uint64_t tokens, uint64_t price_per_million);

// The cost of a finished record (after `finish_usage`), or none when it reports no tokens.
std::optional<AnswerCost> price_answer(const UsageRecord& usage);

}  // namespace lanternwick
