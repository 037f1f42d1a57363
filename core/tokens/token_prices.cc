#include "core/tokens/token_prices.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

namespace lanternwick {
namespace {

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

uint64_t add(uint64_t a, uint64_t b) { return a > kTop - b ? kTop : a + b; }

uint64_t multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > kTop ? kTop : static_cast<uint64_t>(product);
}

constexpr char kTieredRow[] = "haiku-5-5";
constexpr uint64_t kTierEdge = 100'000;
constexpr ModelPrices kTieredLow{100'000, 125'000, 200'000, 10'000, 500'000};
constexpr ModelPrices kTieredHigh{500'000, 625'000, 1'000'000, 50'000, 2'500'000};
constexpr ModelPrices kUnknownModel{15'000'000, 18'750'000, 30'000'000, 1'500'000, 75'000'000};
constexpr uint64_t kLongContext = 200'000;
constexpr uint64_t kWebSearchMicros = 10'000;

struct PriceRow {
  std::string_view name;
  ModelPrices prices;
};

// Searched in order, first match wins: longer names come before their prefixes.
constexpr PriceRow kPriceRows[] = {
    {"fable-5-2", {8'000'000, 10'000'000, 16'000'000, 200'000, 40'000'000}},
    {"mythos-5-2", {8'000'000, 10'000'000, 16'000'000, 200'000, 40'000'000}},
    {"fable-5-1", {10'000'000, 12'500'000, 20'000'000, 250'000, 50'000'000}},
    {"mythos-5-1", {10'000'000, 12'500'000, 20'000'000, 250'000, 50'000'000}},
    {"fable-5", {10'000'000, 12'500'000, 20'000'000, 1'000'000, 50'000'000}},
    {"mythos-5", {10'000'000, 12'500'000, 20'000'000, 1'000'000, 50'000'000}},
    {"opus-5-5", {4'000'000, 5'000'000, 8'000'000, 200'000, 20'000'000}},
    {"opus-5", {5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000}},
    {"opus-4-8", {5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000}},
    {"opus-4-7", {5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000}},
    {"opus-4-6", {5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000}},
    {"opus-4-5", {5'000'000, 6'250'000, 10'000'000, 500'000, 25'000'000}},
    {"opus-4-1", {15'000'000, 18'750'000, 30'000'000, 1'500'000, 75'000'000}},
    {"opus-4", {15'000'000, 18'750'000, 30'000'000, 1'500'000, 75'000'000}},
    {"sonnet-5-5", {2'000'000, 2'500'000, 4'000'000, 100'000, 10'000'000}},
    {"sonnet-5", {2'000'000, 2'500'000, 4'000'000, 200'000, 10'000'000}},
    {"sonnet-4-6", {3'000'000, 3'750'000, 6'000'000, 300'000, 15'000'000}},
    {"sonnet-4-5", {3'000'000, 3'750'000, 6'000'000, 300'000, 15'000'000}},
    {"sonnet-4", {3'000'000, 3'750'000, 6'000'000, 300'000, 15'000'000}},
    {"haiku-4-5", {1'000'000, 1'250'000, 2'000'000, 100'000, 5'000'000}},
};

// The row a normalized text falls into. The tiered row is the table's first.
constexpr int kTieredFound = -2;
constexpr int kNoneFound = -1;

int price_row_of(std::string_view text) {
  if (text.find(kTieredRow) != std::string_view::npos) return kTieredFound;
  for (size_t i = 0; i < std::size(kPriceRows); ++i) {
    if (text.find(kPriceRows[i].name) != std::string_view::npos) return static_cast<int>(i);
  }
  return kNoneFound;
}

// The model text lowered in ASCII with every full stop made a hyphen, in place of what `out` held.
void normalize_model(std::string_view model, std::string& out) {
  out.assign(model);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') c = '-';
  }
}

// The row of a model text as the answer names it. The row of the last text this thread priced is
// kept: answer after answer names the same model, which then is neither normalized nor searched.
int price_row_of_model(std::string_view model) {
  thread_local std::string kept_model;
  thread_local std::string normalized;
  thread_local int kept_row = kNoneFound;
  thread_local bool kept = false;
  if (!kept || model != kept_model) {
    normalize_model(model, normalized);
    kept_row = price_row_of(normalized);
    kept_model.assign(model);
    kept = true;
  }
  return kept_row;
}

PriceClass price_class_of_row(int row, uint64_t context_tokens) {
  if (row == kTieredFound) return {context_tokens <= kTierEdge ? kTieredLow : kTieredHigh, true};
  if (row == kNoneFound) return {kUnknownModel, false};
  return {kPriceRows[row].prices, true};
}

}  // namespace

std::string normalized_model(std::string_view model) {
  std::string out;
  normalize_model(model, out);
  return out;
}

PriceClass model_price_class(std::string_view model, uint64_t context_tokens) {
  return price_class_of_row(price_row_of_model(model), context_tokens);
}

uint64_t price_term(uint64_t tokens, uint64_t price_per_million) {
  // A product that fits 64 bits, as every answer's does, is divided without the 128-bit division.
  if (uint64_t product = 0; !__builtin_mul_overflow(tokens, price_per_million, &product)) return product / 1'000'000;
  const unsigned __int128 quotient = static_cast<unsigned __int128>(tokens) * price_per_million / 1'000'000;
  return quotient > kTop ? kTop : static_cast<uint64_t>(quotient);
}

std::optional<AnswerCost> price_answer(const UsageRecord& usage) {
  const uint64_t total =
      add(add(add(usage.input_tokens, usage.output_tokens), usage.cache_read_tokens), usage.cache_creation_tokens);
  const bool nothing_reported = total == 0 && usage.web_search_requests == 0;
  const uint64_t output_estimate = std::max(usage.output_tokens, usage.bytes_seen / 4);
  uint64_t output = 0;
  bool reported = false;
  if (usage.overflowed) {
    output = output_estimate;
  } else if (usage.saw_message_start && !usage.output_final) {
    // The stream ended before its final usage.
    output = output_estimate;
  } else {
    if (nothing_reported) return std::nullopt;
    output = usage.output_tokens;
    reported = true;
  }

  const uint64_t broken_down = add(usage.cache_5m_tokens, usage.cache_1h_tokens);
  const uint64_t remainder = usage.cache_creation_tokens > broken_down ? usage.cache_creation_tokens - broken_down : 0;
  const uint64_t context =
      add(add(add(add(usage.input_tokens, usage.cache_read_tokens), remainder), usage.cache_5m_tokens),
          usage.cache_1h_tokens);
  const int row_index = price_row_of_model(usage.model ? std::string_view(*usage.model) : std::string_view());
  const PriceClass row = price_class_of_row(row_index, context);
  const ModelPrices& p = row.prices;

  uint64_t input_side = add(add(add(price_term(usage.input_tokens, p.input), price_term(usage.cache_read_tokens, p.cache_read)),
                                price_term(usage.cache_5m_tokens, p.cache_write_5m)),
                            price_term(add(usage.cache_1h_tokens, remainder), p.cache_write_1h));
  uint64_t output_side = price_term(output, p.output);
  const bool surcharge = row_index != kTieredFound && context > kLongContext;
  if (surcharge) {
    input_side = multiply(input_side, 2);
    output_side = multiply(output_side, 3) / 2;
  }
  uint64_t cost = add(add(input_side, output_side), multiply(usage.web_search_requests, kWebSearchMicros));
  if (usage.fast) cost = multiply(cost, 6);
  return AnswerCost{cost, reported && row.known && !surcharge && !usage.fast};
}

}  // namespace lanternwick
