#include "core/tokens/token_journal.h"

#include <deque>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

Mutex& journal_mutex() {
  static Mutex mutex;
  return mutex;
}

void optional_text(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

}  // namespace

std::string token_journal_line(const TokenJournalEntry& entry, const std::optional<AnswerCost>& cost,
                               uint64_t output_tokens) {
  json::Writer writer;
  writer.begin_object();
  writer.key("at").integer(entry.at);
  writer.key("cost_micros");
  if (cost) {
    writer.unsigned_integer(cost->micros);
  } else {
    writer.null();
  }
  writer.key("decided_by").string(entry.decided_by);
  writer.key("decision").string(entry.decision);
  writer.key("model_asked");
  optional_text(writer, entry.model_asked);
  writer.key("model_sent");
  optional_text(writer, entry.model_sent);
  writer.key("output_tokens").unsigned_integer(output_tokens);
  writer.key("pool").string(entry.pool);
  writer.key("reason").string("no_subscription");
  writer.end_object();
  return std::move(writer).take();
}

void append_token_journal(const std::filesystem::path& data_folder, const TokenJournalEntry& entry,
                          const std::optional<AnswerCost>& cost, uint64_t output_tokens) {
  const std::string line = token_journal_line(entry, cost, output_tokens);
  const std::string path = (data_folder / kTokenJournalFileName).string();
  MutexLock lock(journal_mutex());
  auto existing = read_private_file(path, kTokenJournalMaxBytes);
  std::deque<std::string_view> lines;
  if (existing.ok()) {
    std::string_view rest = *existing;
    while (!rest.empty()) {
      const size_t feed = rest.find('\n');
      std::string_view one = rest.substr(0, feed);
      if (!one.empty()) lines.push_back(one);
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
  }
  lines.push_back(line);
  while (lines.size() > kTokenJournalMaxLines) lines.pop_front();
  size_t size = 0;
  for (std::string_view one : lines) size += one.size() + 1;
  while (size > kTokenJournalMaxBytes && !lines.empty()) {
    size -= lines.front().size() + 1;
    lines.pop_front();
  }
  std::string text;
  text.reserve(size);
  for (std::string_view one : lines) {
    text.append(one);
    text.push_back('\n');
  }
  (void)write_private_file(path, text);
}

}  // namespace lanternwick
