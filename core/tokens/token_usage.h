// What one proxied answer used: the `UsageRecord` that the answer tap fills while the answer
// streams through. It reads three forms without changing a byte of them: a Claude Messages event
// stream ("message_start", "message_delta"), an OpenAI Responses event stream
// ("response.completed"), and a plain JSON answer with a top-level "usage" (Claude form, or the
// OpenAI chat form with "prompt_tokens" and "completion_tokens"). Anything else only counts bytes.
//
//   UsageRecord usage;
//   for (const std::string& frame : frames) feed_answer_chunk(usage, frame);  // frame by frame
//   finish_usage(usage);                                                      // at the end
//   // usage.input_tokens, usage.output_tokens, usage.model, ... are now final
//
// Memory: at most 4 MiB of body (only until the answer shows it is an event stream; an event
// stream's body is never kept) and 1 MiB of the current line per answer, whatever its size.
// Malformed JSON, unknown events and wrong member types are skipped without a trace.
// Thread-safety: a record belongs to the one task that polls its answer; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

namespace json {
class Value;
}

inline constexpr size_t kUsageBodyLimit = 4'194'304;
inline constexpr size_t kUsageLineLimit = 1'048'576;
inline constexpr size_t kUsageModelLimit = 128;

struct UsageRecord {
  // The current event-stream line, without its line feed: only while it may still be a "data:"
  // line, the one kind read; `line_size` counts its bytes either way.
  std::string line;
  size_t line_size = 0;
  std::string body;  // the answer so far, for the plain-JSON form; a lone zero byte once unusable
  std::optional<std::string> model;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_creation_tokens = 0;  // every cache write, all lifetimes together
  uint64_t cache_5m_tokens = 0;
  uint64_t cache_1h_tokens = 0;
  uint64_t bytes_seen = 0;  // saturating
  uint64_t web_search_requests = 0;
  bool saw_data_line = false;
  bool overflowed = false;  // bytes had to be dropped; the cost then estimates output from bytes
  bool saw_message_start = false;
  bool output_final = false;
  bool fast = false;
};

// One data frame of the answer, of any length.
void feed_answer_chunk(UsageRecord& usage, std::string_view frame);
// One event-stream line without its line feed; only "data:" lines are read.
void read_stream_line(UsageRecord& usage, std::string_view line);
// Takes "model" of an object when it is a text of at most 128 bytes.
void read_answer_model(UsageRecord& usage, const json::Value& value);
// A whole usage object (Claude or OpenAI names), then `read_usage_extras` on it.
void read_usage_object(UsageRecord& usage, const json::Value& value);
// Web searches and the fast or priority mode of a usage object.
void read_usage_extras(UsageRecord& usage, const json::Value& value);
// The answer ended: reads a last line that had no line feed and, when the answer was no event
// stream, the whole body as one JSON document; then lets the buffers go.
void finish_usage(UsageRecord& usage);

}  // namespace lanternwick
