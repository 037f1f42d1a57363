// Reading token usage from answers as they stream: the three answer forms, the JSON rules of the
// counts, the line rules of event streams, and the memory limits.
#include "core/tokens/token_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick {
namespace {

// Feeds `text` in frames of `frame` bytes, then finishes.
UsageRecord read_answer(const std::string& text, size_t frame = 7) {
  UsageRecord usage;
  for (size_t at = 0; at < text.size(); at += frame) feed_answer_chunk(usage, std::string_view(text).substr(at, frame));
  finish_usage(usage);
  return usage;
}

TEST(TokenUsage, ReadsClaudeStreamAcrossFrameBoundaries) {
  const std::string stream =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-6\",\"usage\":{\"input_tokens\":"
      "120,\"cache_read_input_tokens\":30,\"cache_creation_input_tokens\":50,\"cache_creation\":"
      "{\"ephemeral_5m_input_tokens\":20,\"ephemeral_1h_input_tokens\":30},\"output_tokens\":1}}}\n\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      ": a comment\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":812,\"input_tokens\":999,"
      "\"server_tool_use\":{\"web_search_requests\":2}}}\n\n";
  for (size_t frame : {size_t{1}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(frame);
    const UsageRecord usage = read_answer(stream, frame);
    EXPECT_EQ(usage.model, "claude-sonnet-4-6");
    EXPECT_EQ(usage.input_tokens, 120u);  // a delta's input count is not read
    EXPECT_EQ(usage.output_tokens, 812u);
    EXPECT_EQ(usage.cache_read_tokens, 30u);
    EXPECT_EQ(usage.cache_creation_tokens, 50u);
    EXPECT_EQ(usage.cache_5m_tokens, 20u);
    EXPECT_EQ(usage.cache_1h_tokens, 30u);
    EXPECT_EQ(usage.web_search_requests, 2u);
    EXPECT_TRUE(usage.saw_message_start);
    EXPECT_TRUE(usage.output_final);
    EXPECT_FALSE(usage.overflowed);
    EXPECT_EQ(usage.bytes_seen, stream.size());
  }
}

TEST(TokenUsage, ReadsResponsesStreamAndPlainJsonAnswers) {
  const UsageRecord responses = read_answer(
      "data: {\"type\":\"response.completed\",\"response\":{\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":400,"
      "\"output_tokens\":50,\"input_tokens_details\":{\"cached_tokens\":100}}}}\n");
  EXPECT_EQ(responses.input_tokens, 400u);
  EXPECT_EQ(responses.output_tokens, 50u);
  EXPECT_EQ(responses.cache_read_tokens, 100u);
  EXPECT_FALSE(responses.model.has_value());

  const UsageRecord chat = read_answer(
      "{\"model\":\"gpt-4o\",\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22,"
      "\"prompt_tokens_details\":{\"cached_tokens\":5}}}");
  EXPECT_EQ(chat.model, "gpt-4o");
  EXPECT_EQ(chat.input_tokens, 11u);
  EXPECT_EQ(chat.output_tokens, 22u);
  EXPECT_EQ(chat.cache_read_tokens, 5u);
  EXPECT_FALSE(chat.saw_data_line);
}

TEST(TokenUsage, FindsAPlainAnswersMembersPastItsText) {
  struct Case {
    std::string body;
    uint64_t input;
    const char* model;
  };
  const Case cases[] = {
      // Member names, quotes and brackets inside the answer's text are text.
      {R"({"content":[{"type":"text","text":"\"usage\": {\"input_tokens\": 9} ]}[ \\"}],"model":"m","usage":{"input_tokens":3}})",
       3, "m"},
      {R"( { "usage" : { "input_tokens" : 4 } , "stop" : null } )", 4, nullptr},
      // An escaped or repeated name is settled by the whole document: the first "usage" counts.
      {R"({"us\u0061ge":{"input_tokens":5}})", 5, nullptr},
      {R"({"usage":{"input_tokens":6},"usage":{"input_tokens":60}})", 6, nullptr},
      // Not one closed object: nothing.
      {R"({"usage":{"input_tokens":7})", 0, nullptr},
      {R"({"text":"open,"usage":{"input_tokens":8}})", 0, nullptr},
      {R"({"usage":{"input_tokens":9}} trailing)", 0, nullptr},
      {R"([{"usage":{"input_tokens":10}}])", 0, nullptr},
      // Framed as one object, but no JSON elsewhere: nothing either.
      {R"({"x":tru,"model":"m","usage":{"input_tokens":11}})", 0, nullptr},
      {R"({"x":[1,2},"usage":{"input_tokens":12}})", 0, nullptr},
      {"{\"text\":\"\xff\",\"usage\":{\"input_tokens\":13}}", 0, nullptr},
      {"{\"text\":\"a\tb\",\"usage\":{\"input_tokens\":14}}", 0, nullptr},
      {"{\"deep\":" + std::string(128, '[') + std::string(128, ']') + ",\"usage\":{\"input_tokens\":15}}", 0, nullptr},
      {"{\"deep\":" + std::string(127, '[') + std::string(127, ']') + ",\"usage\":{\"input_tokens\":16}}", 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const UsageRecord usage = read_answer(c.body);
    EXPECT_EQ(usage.input_tokens, c.input);
    EXPECT_EQ(usage.model, c.model ? std::optional<std::string>(c.model) : std::nullopt);
  }
}

TEST(TokenUsage, TakesOnlyNonNegativeIntegerCountsInSourceOrder) {
  struct Case {
    const char* usage;
    uint64_t input, cache_read;
    bool fast;
  };
  const Case cases[] = {
      {R"({"input_tokens":-5})", 0, 0, false},
      {R"({"input_tokens":3.5,"prompt_tokens":7})", 7, 0, false},
      {R"({"input_tokens":"9","prompt_tokens":null})", 0, 0, false},
      {R"({"input_tokens":18446744073709551615})", 18446744073709551615u, 0, false},
      {R"({"input_tokens_details":{"cached_tokens":null},"prompt_tokens_details":{"cached_tokens":9}})", 0, 9, false},
      {R"({"cache_read_input_tokens":4,"prompt_tokens_details":{"cached_tokens":9}})", 0, 4, false},
      {R"({"service_tier":"priority"})", 0, 0, true},
      {R"({"service_tier":"pri\u006frity","input_tokens":2})", 2, 0, true},  // an escape, read whole
      {R"({"service_tier":"standard","speed":"fast"})", 0, 0, true},
      {R"({"speed":"slow"})", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    const UsageRecord usage = read_answer(std::string("{\"usage\":") + c.usage + "}");
    EXPECT_EQ(usage.input_tokens, c.input);
    EXPECT_EQ(usage.cache_read_tokens, c.cache_read);
    EXPECT_EQ(usage.fast, c.fast);
  }
}

TEST(TokenUsage, ReadsOnlyExactDataLinesAndALastLineWithoutFeed) {
  const std::string event = R"({"type":"message_delta","usage":{"output_tokens":5}})";
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"data:" + event + "\n", true},
      {"data:  " + event + "\r\n", true},
      {"data: " + event, true},  // no final line feed
      {"DATA: " + event + "\n", false},
      {"data\n", false},
      {"event: message_delta\n", false},
      // The type spelled with an escape is still the event's type.
      {R"(data: {"type":"message\u005fdelta","usage":{"output_tokens":5}})" "\n", true},
      {R"(data: {"type":"content_block_delta","delta":{"text":"message_delta \u00e9"},"usage":{"output_tokens":5}})" "\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const UsageRecord usage = read_answer(c.text);
    EXPECT_EQ(usage.output_tokens, c.read ? 5u : 0u);
  }
}

TEST(TokenUsage, KeepsNoBodyOfAnEventStream) {
  UsageRecord usage;
  const std::string event = "data: {\"type\":\"ping\",\"pad\":\"" + std::string(4'000, 'x') + "\"}\n\n";
  std::string frame;
  while (frame.size() < 64 * 1024) frame += event;
  // 6 MiB of events: more than the body limit, yet the body is not kept once the answer shows
  // itself as an event stream, so nothing overflows.
  for (int i = 0; i < 96; ++i) feed_answer_chunk(usage, frame);
  EXPECT_TRUE(usage.saw_data_line);
  EXPECT_TRUE(usage.body.empty());
  EXPECT_LE(usage.body.capacity(), 64u * 1024);
  EXPECT_FALSE(usage.overflowed);
}

TEST(TokenUsage, OversizedBodiesAndLinesAreMarkedAndNotParsed) {
  // A plain JSON answer of 5 MiB.
  std::string big = "{\"usage\":{\"input_tokens\":7},\"pad\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  UsageRecord body = read_answer(big, 64 * 1024);
  EXPECT_TRUE(body.overflowed);
  EXPECT_EQ(body.input_tokens, 0u);
  EXPECT_EQ(body.bytes_seen, big.size());

  // One line of 2 MiB: truncated, so it does not parse.
  UsageRecord line = read_answer("data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5},\"pad\":\"" +
                                     std::string(2 * 1024 * 1024, 'x') + "\"}\n",
                                 64 * 1024);
  EXPECT_TRUE(line.overflowed);
  EXPECT_EQ(line.output_tokens, 0u);
}

// A usage object of many members is read as well as a small one, wherever its counts stand.
TEST(TokenUsage, ReadsUsageObjectsOfAnySize) {
  for (int padding : {0, 15, 16, 40}) {
    SCOPED_TRACE(padding);
    std::string members;
    for (int i = 0; i < padding; ++i) members += "\"pad" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const UsageRecord usage =
        read_answer(R"({"usage":{"input_tokens":3,)" + members + R"("output_tokens":4,"service_tier":"priority"}})");
    EXPECT_EQ(usage.input_tokens, 3u);
    EXPECT_EQ(usage.output_tokens, 4u);
    EXPECT_TRUE(usage.fast);
  }
}

// Each model text is read twice in a row, as answer after answer names the same model.
TEST(TokenUsage, ReadsAPlainAnswersModelAsWrittenAnswerAfterAnswer) {
  struct Case {
    std::string raw;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {R"("claude-sonnet-4-5")", "claude-sonnet-4-5"},
      {R"("claude\u002dsonnet")", "claude-sonnet"},
      {"\"bad\xff\"", std::nullopt},  // not UTF-8
      {"\"a\tb\"", std::nullopt},     // a control character
      {R"("claude-sonnet-4-5")", "claude-sonnet-4-5"},
      {R"("")", ""},
      {R"(7)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    for (int again = 0; again < 2; ++again) EXPECT_EQ(read_answer(R"({"model":)" + c.raw + "}").model, c.model);
  }
}

TEST(TokenUsage, KeepsModelNamesOfAtMost128Bytes) {
  EXPECT_EQ(read_answer("{\"model\":\"" + std::string(128, 'm') + "\"}").model, std::string(128, 'm'));
  EXPECT_FALSE(read_answer("{\"model\":\"" + std::string(129, 'm') + "\"}").model.has_value());
}

}  // namespace
}  // namespace lanternwick
