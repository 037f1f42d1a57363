// Model price classes and the cost of an answer.
#include "core/tokens/token_prices.h"

#include <gtest/gtest.h>

#include <limits>

namespace lanternwick {
namespace {

constexpr ModelPrices kOpus41{15'000'000, 18'750'000, 30'000'000, 1'500'000, 75'000'000};
constexpr ModelPrices kOpus45{5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000};
constexpr ModelPrices kFable52{8'000'000, 10'000'000, 16'000'000, 200'000, 40'000'000};
constexpr ModelPrices kHaiku45{1'000'000, 1'250'000, 2'000'000, 100'000, 5'000'000};
constexpr ModelPrices kHaiku55Low{100'000, 125'000, 200'000, 10'000, 500'000};
constexpr ModelPrices kHaiku55High{500'000, 625'000, 1'000'000, 50'000, 2'500'000};

TEST(ModelPriceClass, FirstRowContainedInTheNormalizedNameWins) {
  struct Case {
    const char* model;
    uint64_t context;
    ModelPrices prices;
    bool known;
  };
  const Case cases[] = {
      {"claude-opus-4-1-20250805", 0, kOpus41, true},
      {"claude-opus-4-20250514", 0, kOpus41, true},  // opus-4: same prices, its own row
      {"Claude-Opus-4.5", 0, kOpus45, true},
      {"claude-haiku-4.5", 0, kHaiku45, true},
      {"claude-fable-5-20270101", 0, kFable52, true},  // "fable-5-2" occurs in the date
      {"claude-haiku-5-5", 100'000, kHaiku55Low, true},
      {"claude-haiku-5-5", 100'001, kHaiku55High, true},
      {"z-ai/glm-5.3", 0, kOpus41, false},
      {"", 0, kOpus41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const PriceClass row = model_price_class(c.model, c.context);
    EXPECT_EQ(row.prices, c.prices);
    EXPECT_EQ(row.known, c.known);
  }
}

// Rounded down on both sides of the product's 64-bit edge, the largest value past the quotient's.
TEST(PriceTerm, DividesTheProductByAMillionRoundingDown) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t tokens, price, term;
  };
  const Case cases[] = {
      {0, kTop, 0},
      {1, 999'999, 0},
      {3, 1'000'000, 3},
      {1'234'567, 3'000'000, 3'703'701},
      {kTop, 1, 18'446'744'073'709},
      {uint64_t{1} << 32, uint64_t{1} << 32, 18'446'744'073'709},  // 2^64, one past the edge
      {uint64_t{1} << 40, 1'000'000, uint64_t{1} << 40},
      {kTop, 1'000'000, kTop},
      {kTop, 1'000'001, kTop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + " x " + std::to_string(c.price));
    EXPECT_EQ(price_term(c.tokens, c.price), c.term);
  }
}

UsageRecord finished(const char* model, uint64_t input, uint64_t output) {
  UsageRecord usage;
  usage.model = model;
  usage.input_tokens = input;
  usage.output_tokens = output;
  usage.saw_message_start = true;
  usage.output_final = true;
  return usage;
}

TEST(PriceAnswer, PricesReportedTokensWithSurchargesAndEstimates) {
  struct Case {
    const char* name;
    UsageRecord usage;
    std::optional<AnswerCost> cost;
  };
  auto with = [](UsageRecord usage, auto&& change) {
    change(usage);
    return usage;
  };
  const Case cases[] = {
      {"plain", finished("claude-sonnet-4-6", 1'000, 1'000), AnswerCost{18'000, true}},
      {"200000 context, no surcharge", finished("claude-sonnet-4-6", 200'000, 0), AnswerCost{600'000, true}},
      {"200001 context, surcharge", finished("claude-sonnet-4-6", 200'001, 1'000),
       AnswerCost{1'200'006 + 22'500, false}},
      {"tiered row never surcharged", finished("claude-haiku-5-5", 300'000, 1'000), AnswerCost{150'000 + 2'500, true}},
      {"cache writes split by lifetime",
       with(finished("claude-sonnet-4-6", 0, 0),
            [](UsageRecord& u) {
              u.cache_creation_tokens = 1'000;
              u.cache_5m_tokens = 400;
            }),
       AnswerCost{1'500 + 3'600, true}},
      {"web searches and fast mode",
       with(finished("claude-sonnet-4-6", 1'000, 1'000),
            [](UsageRecord& u) {
              u.web_search_requests = 2;
              u.fast = true;
            }),
       AnswerCost{(18'000 + 20'000) * 6, false}},
      {"stream cut before its final usage",
       with(finished("claude-sonnet-4-6", 0, 1),
            [](UsageRecord& u) {
              u.output_final = false;
              u.bytes_seen = 4'000;
            }),
       AnswerCost{15'000, false}},
      {"overflowed answer estimates output from bytes",
       with(finished("claude-sonnet-4-6", 0, 0),
            [](UsageRecord& u) {
              u.overflowed = true;
              u.bytes_seen = 8'000;
            }),
       AnswerCost{30'000, false}},
      {"final delta of nothing", finished("claude-sonnet-4-6", 0, 0), std::nullopt},
      {"plain JSON of nothing", UsageRecord{}, std::nullopt},
      {"unknown model", finished("z-ai/glm-5.3", 1'000, 0), AnswerCost{15'000, false}},
      {"saturates", finished("claude-opus-4-1", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()),
       AnswerCost{std::numeric_limits<uint64_t>::max(), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(price_answer(c.usage), c.cost);
  }
}

}  // namespace
}  // namespace lanternwick
