#include "core/tokens/token_usage.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_skim.h"
#include "base/json/json_value.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

// Keeps the answer's model name unless it is longer than a model name can be.
void keep_model(UsageRecord& usage, std::string model) {
  if (model.size() <= kUsageModelLimit) usage.model = std::move(model);
}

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

constexpr std::string_view kUsageEvents[] = {"message_start", "message_delta", "response.completed"};

// Whether a data line may be an event this reader takes. Events name their type first, so a
// line that opens with a plain "type" of another kind (a text delta, the bulk of a long answer)
// is passed over without a look at the rest. Otherwise JSON can spell the type only literally or
// with \u escapes, so a line holding neither one of the names nor an escape is skipped too.
bool may_carry_usage(std::string_view data) {
  constexpr std::string_view kTypeFirst = "{\"type\":\"";
  while (!data.empty() && is_ascii_space(data.front())) data.remove_prefix(1);
  if (data.starts_with(kTypeFirst)) {
    const std::string_view rest = data.substr(kTypeFirst.size());
    const size_t end = rest.find_first_of("\"\\");
    if (end != std::string_view::npos && rest[end] == '"') {
      const std::string_view type = rest.substr(0, end);
      return std::find(std::begin(kUsageEvents), std::end(kUsageEvents), type) != std::end(kUsageEvents);
    }
  }
  for (std::string_view name : kUsageEvents) {
    if (data.find(name) != std::string_view::npos) return true;
  }
  return data.find("\\u") != std::string_view::npos;
}

// A usage object as the readers below ask it: counts and texts at paths of one or two keys.
// `ValueObject` answers from a read tree; `SkimmedObject` from an object's raw text, for the plain
// answer whose whole text is never read.
class ValueObject {
 public:
  explicit ValueObject(const json::Value& value) : value_(value) {}
  std::optional<uint64_t> count(std::string_view key, std::string_view inner) const {
    return inner.empty() ? count_at(value_, {key}) : count_at(value_, {key, inner});
  }
  bool text_is(std::string_view key, std::string_view expected) const { return text_at(value_, key, expected); }

 private:
  const json::Value& value_;
};

class SkimmedObject {
 public:
  // False when the text is no object the skim settles, or holds more members than are kept (a
  // usage object has a handful; a larger one is read whole).
  bool skim(std::string_view text) {
    size_ = 0;
    bool fits = true;
    const bool framed = json::skim_members(text, [&](const json::SkimmedMember& member) {
      if (size_ == members_.size()) {
        fits = false;
      } else {
        members_[size_++] = member;
      }
    });
    return framed && fits;
  }
  std::optional<uint64_t> count(std::string_view key, std::string_view inner) const {
    const std::optional<std::string_view> value = member(key);
    if (!value) return std::nullopt;
    if (inner.empty()) return json::skimmed_count(*value);
    std::optional<std::string_view> nested;
    const bool framed = json::skim_members(*value, [&](const json::SkimmedMember& m) {
      if (!nested && m.name == inner) nested = m.value;
    });
    return framed && nested ? json::skimmed_count(*nested) : std::nullopt;
  }
  bool text_is(std::string_view key, std::string_view expected) const {
    const std::optional<std::string_view> value = member(key);
    return value && json::skimmed_plain_string(*value) == expected;
  }

 private:
  // The first member of the name, as a full reading finds it.
  std::optional<std::string_view> member(std::string_view name) const {
    for (size_t i = 0; i < size_; ++i) {
      if (members_[i].name == name) return members_[i].value;
    }
    return std::nullopt;
  }
  std::array<json::SkimmedMember, 16> members_;
  size_t size_ = 0;
};

template <class Object>
void read_extras_from(UsageRecord& usage, const Object& object) {
  if (auto searches = object.count("server_tool_use", "web_search_requests")) usage.web_search_requests = *searches;
  if (object.text_is("service_tier", "priority") || object.text_is("speed", "fast")) usage.fast = true;
}

template <class Object>
void read_usage_from(UsageRecord& usage, const Object& object) {
  for (const UsageSource& source : kUsageSources) {
    for (const auto& path : source.paths) {
      if (path[0].empty()) break;
      if (auto count = object.count(path[0], path[1])) {
        usage.*source.field = *count;
        break;
      }
    }
  }
  read_extras_from(usage, object);
}

// The raw "model" member: a plain string as it stands, one with escapes read whole. Answer after
// answer names the same model, so the last raw text found plain is kept and the same text again
// is taken without a look at its bytes.
void read_model_text(UsageRecord& usage, std::string_view text) {
  thread_local std::string kept_plain;  // quotes included
  if (!kept_plain.empty() && text == kept_plain) {
    keep_model(usage, std::string(text.substr(1, text.size() - 2)));
  } else if (auto plain = json::skimmed_plain_string(text); plain && is_valid_utf8(*plain)) {
    kept_plain.assign(text);
    keep_model(usage, std::string(*plain));
  } else if (auto read = json::read_strict(text); read.ok() && read->is_string()) {
    keep_model(usage, read->as_string());
  }
}

// The raw "usage" member: skimmed when it holds no escape, since an escaped name or text (a
// "service_tier" spelled with \u) is only known after a full reading; read whole otherwise.
void read_usage_text(UsageRecord& usage, std::string_view text) {
  if (text.find('\\') == std::string_view::npos) {
    if (SkimmedObject object; object.skim(text)) return read_usage_from(usage, object);
  }
  if (auto read = json::read_strict(text); read.ok()) read_usage_object(usage, *read);
}

// Reads the model and usage of a plain JSON answer; a body that is no JSON gives nothing. The
// answer's bulk is the model's text, so once its grammar is checked its top-level members are
// skimmed and only "model" and "usage" are read; an answer the skim cannot settle (it names a
// member twice or with an escape) is read whole.
void read_plain_answer(UsageRecord& usage, std::string_view body) {
  if (!json::accepts_strict(body)) return;
  struct {
    std::optional<std::string_view> model, usage;
    bool repeated = false;
  } found;
  const bool framed = json::skim_members(body, [&found](const json::SkimmedMember& member) {
    for (auto [key, slot] : {std::pair{std::string_view("model"), &found.model},
                             std::pair{std::string_view("usage"), &found.usage}}) {
      if (member.name != key) continue;
      if (*slot) found.repeated = true;
      *slot = member.value;
    }
  });
  if (framed && !found.repeated) {
    if (found.model) read_model_text(usage, *found.model);
    if (found.usage) read_usage_text(usage, *found.usage);
    return;
  }
  auto parsed = json::read_strict(body);
  if (!parsed.ok()) return;
  read_answer_model(usage, *parsed);
  if (parsed->is_object()) {
    if (const json::Value* inner = parsed->find("usage")) read_usage_object(usage, *inner);
  }
}

// Adds a piece to the current line. Only a "data:" line is ever read, so a line whose first bytes
// rule that out keeps none of them (a plain answer is one long line): only its size is counted.
void extend_line(UsageRecord& usage, std::string_view piece) {
  constexpr std::string_view kData = "data:";
  const bool kept_so_far = usage.line.size() == usage.line_size;
  usage.line_size += piece.size();
  if (!kept_so_far) return;
  const size_t held = usage.line.size();
  if (held < kData.size()) {
    const std::string_view start = piece.substr(0, kData.size() - held);
    if (start != kData.substr(held, start.size())) {
      usage.line.clear();
      return;
    }
  }
  usage.line.append(piece);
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
    const size_t room = kUsageLineLimit - usage.line_size;
    if (piece.size() > room) usage.overflowed = true;
    if (feed != std::string_view::npos && usage.line_size == 0) {
      read_stream_line(usage, piece.substr(0, room));  // a whole line of this frame, read in place
    } else {
      extend_line(usage, piece.substr(0, room));
      if (feed == std::string_view::npos) break;
      std::string line;
      line.swap(usage.line);
      usage.line_size = 0;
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
  if (model != nullptr && model->is_string()) keep_model(usage, model->as_string());
}

void read_usage_object(UsageRecord& usage, const json::Value& value) {
  if (value.is_object()) read_usage_from(usage, ValueObject(value));
}

void read_usage_extras(UsageRecord& usage, const json::Value& value) {
  if (value.is_object()) read_extras_from(usage, ValueObject(value));
}

void finish_usage(UsageRecord& usage) {
  if (!usage.line.empty()) {
    std::string line;
    line.swap(usage.line);
    read_stream_line(usage, line);
  }
  usage.line_size = 0;
  if (!usage.saw_data_line && !(usage.body.size() > 0 && usage.body[0] == '\0')) {
    read_plain_answer(usage, usage.body);
  }
  std::string().swap(usage.body);
  std::string().swap(usage.line);
}

}  // namespace lanternwick
