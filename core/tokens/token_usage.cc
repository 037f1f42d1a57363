#include "core/tokens/token_usage.h"

#include <initializer_list>
#include <limits>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"

namespace lanternwick {
namespace {

// The member at a path of keys; null when any step is missing or no object.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A token count: a JSON integer that is not negative and fits 64 bits.
std::optional<uint64_t> count_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = member_at(value, path);
  uint64_t out = 0;
  if (at == nullptr || !at->get_u64(out)) return std::nullopt;
  return out;
}

bool text_at(const json::Value& value, std::string_view key, std::string_view expected) {
  const json::Value* at = member_at(value, {key});
  return at != nullptr && at->is_string() && at->as_string() == expected;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Where each field of a usage object is read: up to three paths of one or two keys (an empty
// key ends a path, an empty path the list); the first source holding a count wins.
struct UsageSource {
  uint64_t UsageRecord::*field;
  std::string_view paths[3][2];
};

const UsageSource kUsageSources[] = {
    {&UsageRecord::input_tokens, {{"input_tokens"}, {"prompt_tokens"}}},
    {&UsageRecord::output_tokens, {{"output_tokens"}, {"completion_tokens"}}},
    {&UsageRecord::cache_read_tokens,
     {{"cache_read_input_tokens"}, {"input_tokens_details", "cached_tokens"}, {"prompt_tokens_details", "cached_tokens"}}},
    {&UsageRecord::cache_creation_tokens, {{"cache_creation_input_tokens"}}},
    {&UsageRecord::cache_5m_tokens, {{"cache_creation", "ephemeral_5m_input_tokens"}}},
    {&UsageRecord::cache_1h_tokens, {{"cache_creation", "ephemeral_1h_input_tokens"}}},
};

// Whether a data line may be an event this reader takes. JSON can spell the event's type only
// literally or with \u escapes, so a line holding neither one of the names nor an escape (a text
// delta, the bulk of a long answer) is skipped without being parsed.
bool may_carry_usage(std::string_view data) {
  for (std::string_view name : {"message_start", "message_delta", "response.completed", "\\u"}) {
    if (data.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// A plain answer's top-level "model" and "usage" members as raw JSON texts, found without
// building the rest of the answer, whose bulk is the model's text: strings are passed over to
// their closing quote and nested values by counting brackets. Nothing when the text is not one
// object whose strings and brackets close, or when a member name is escaped or repeated, which
// only a full reading settles.
struct AnswerMembers {
  std::optional<std::string_view> model, usage;
};

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_ascii_space(text[at])) ++at;
  return at;
}

// Just past the string that opens at `at`, or npos when it does not close.
size_t past_string(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') ++i;  // the escaped character is passed with its escape
  }
  return std::string_view::npos;
}

// Just past the value that starts at `at`, or npos when its strings or brackets do not close.
size_t past_value(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return past_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_ascii_space(text[i])) ++i;
    return i == at ? std::string_view::npos : i;
  }
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = past_string(text, i);
        if (i == std::string_view::npos) return i;
        --i;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::optional<AnswerMembers> skim_answer(std::string_view text) {
  size_t at = skip_space(text, 0);
  if (at == text.size() || text[at] != '{') return std::nullopt;
  AnswerMembers found;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return skip_space(text, at + 1) == text.size() ? std::optional(found) : std::nullopt;
  for (;;) {
    if (at == text.size() || text[at] != '"') return std::nullopt;
    const size_t name_end = past_string(text, at);
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(at + 1, name_end - at - 2);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    at = skip_space(text, name_end);
    if (at == text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    const size_t value_end = past_value(text, at);
    if (value_end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(at, value_end - at);
    for (auto [key, slot] : {std::pair{"model", &found.model}, std::pair{"usage", &found.usage}}) {
      if (name != key) continue;
      if (*slot) return std::nullopt;
      *slot = value;
    }
    at = skip_space(text, value_end);
    if (at == text.size()) return std::nullopt;
    if (text[at] == '}') return skip_space(text, at + 1) == text.size() ? std::optional(found) : std::nullopt;
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
}

// Reads the model and usage of a plain JSON answer; the skim first, the whole document when the
// skim cannot settle it.
void read_plain_answer(UsageRecord& usage, std::string_view body) {
  if (auto members = skim_answer(body)) {
    if (members->model) {
      auto model = json::read_strict(*members->model);
      if (model.ok() && model->is_string() && model->as_string().size() <= kUsageModelLimit) {
        usage.model = model->as_string();
      }
    }
    if (members->usage) {
      if (auto inner = json::read_strict(*members->usage); inner.ok()) read_usage_object(usage, *inner);
    }
    return;
  }
  auto parsed = json::read_strict(body);
  if (!parsed.ok()) return;
  read_answer_model(usage, *parsed);
  if (parsed->is_object()) {
    if (const json::Value* inner = parsed->find("usage")) read_usage_object(usage, *inner);
  }
}

}  // namespace

void feed_answer_chunk(UsageRecord& usage, std::string_view frame) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  usage.bytes_seen = usage.bytes_seen > top - frame.size() ? top : usage.bytes_seen + frame.size();
  // An event stream's body is never parsed as one document, so once the answer shows it is one
  // the body is no longer kept.
  if (!usage.saw_data_line) {
    if (usage.body.size() + frame.size() > kUsageBodyLimit) {
      usage.overflowed = true;
      usage.body.assign(1, '\0');
    } else {
      usage.body.append(frame);
    }
  }
  // Lines are cut at line feeds; a line keeps at most 1 MiB, the rest is dropped.
  while (!frame.empty()) {
    const size_t feed = frame.find('\n');
    const std::string_view piece = frame.substr(0, feed);
    const size_t room = kUsageLineLimit - usage.line.size();
    if (piece.size() > room) usage.overflowed = true;
    if (feed != std::string_view::npos && usage.line.empty()) {
      read_stream_line(usage, piece.substr(0, room));  // a whole line of this frame, read in place
    } else {
      usage.line.append(piece.substr(0, room));
      if (feed == std::string_view::npos) break;
      std::string line;
      line.swap(usage.line);
      read_stream_line(usage, line);
    }
    if (usage.saw_data_line && !usage.body.empty()) std::string().swap(usage.body);
    frame.remove_prefix(feed + 1);
  }
}

void read_stream_line(UsageRecord& usage, std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  usage.saw_data_line = true;
  const std::string_view data = line.substr(5);
  if (!may_carry_usage(data)) return;
  auto parsed = json::read_strict(trim_ascii_space(data));
  if (!parsed.ok()) return;
  const json::Value& event = *parsed;
  if (!event.is_object()) return;
  const json::Value* type = event.find("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& kind = type->as_string();
  if (kind == "message_start") {
    usage.saw_message_start = true;
    if (const json::Value* message = event.find("message")) {
      read_answer_model(usage, *message);
      if (const json::Value* inner = member_at(*message, {"usage"})) read_usage_object(usage, *inner);
    }
  } else if (kind == "message_delta") {
    if (auto output = count_at(event, {"usage", "output_tokens"})) {
      usage.output_tokens = *output;
      usage.output_final = true;
    }
    if (const json::Value* inner = event.find("usage")) read_usage_extras(usage, *inner);
  } else if (kind == "response.completed") {
    if (const json::Value* inner = member_at(event, {"response", "usage"})) read_usage_object(usage, *inner);
  }
}

void read_answer_model(UsageRecord& usage, const json::Value& value) {
  const json::Value* model = member_at(value, {"model"});
  if (model == nullptr || !model->is_string() || model->as_string().size() > kUsageModelLimit) return;
  usage.model = model->as_string();
}

void read_usage_object(UsageRecord& usage, const json::Value& value) {
  if (!value.is_object()) return;
  for (const UsageSource& source : kUsageSources) {
    for (const auto& path : source.paths) {
      if (path[0].empty()) break;
      auto count = path[1].empty() ? count_at(value, {path[0]}) : count_at(value, {path[0], path[1]});
      if (count) {
        usage.*source.field = *count;
        break;
      }
    }
  }
  read_usage_extras(usage, value);
}

void read_usage_extras(UsageRecord& usage, const json::Value& value) {
  if (!value.is_object()) return;
  if (auto searches = count_at(value, {"server_tool_use", "web_search_requests"})) {
    usage.web_search_requests = *searches;
  }
  if (text_at(value, "service_tier", "priority") || text_at(value, "speed", "fast")) usage.fast = true;
}

void finish_usage(UsageRecord& usage) {
  if (!usage.line.empty()) {
    std::string line;
    line.swap(usage.line);
    read_stream_line(usage, line);
  }
  if (!usage.saw_data_line && !(usage.body.size() > 0 && usage.body[0] == '\0')) {
    read_plain_answer(usage, usage.body);
  }
  std::string().swap(usage.body);
  std::string().swap(usage.line);
}

}  // namespace lanternwick
