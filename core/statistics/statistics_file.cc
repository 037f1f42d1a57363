#include "core/statistics/statistics_file.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/statistics/tally_counters.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

const Error kInvalid{"Statistics file is not valid"};

void write_tally(json::Writer& out, const Tally& tally) {
  out.begin_object();
  for (const TallyCounter& counter : kTallyCounters) {
    if (counter.always || tally.*counter.field != 0) out.key(counter.name).unsigned_integer(tally.*counter.field);
  }
  out.end_object();
}

void write_tallies(json::Writer& out, const std::map<std::string, Tally>& tallies) {
  out.begin_object();
  for (const auto& [key, tally] : tallies) {
    out.key(key);
    write_tally(out, tally);
  }
  out.end_object();
}

std::string file_text(const StatisticsContent& content) {
  json::Writer out;
  out.begin_object().key("version").unsigned_integer(1).key("tallies");
  write_tallies(out, content.tallies);
  if (!content.names.empty()) {
    out.key("names").begin_object();
    for (const auto& [folder, name] : content.names) out.key(folder).string(name);
    out.end_object();
  }
  if (!content.sessions.empty()) {
    out.key("sessions");
    write_tallies(out, content.sessions);
  }
  out.end_object();
  return std::move(out).take();
}

bool has_repeated_member(const json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& member : object.members()) {
    if (!seen.insert(member.key).second) return true;
  }
  return false;
}

Result<Tally> read_tally(const json::Value& value) {
  if (!value.is_object() || has_repeated_member(value)) return kInvalid;
  Tally tally;
  for (const TallyCounter& counter : kTallyCounters) {
    const json::Value* member = value.find(counter.name);
    if (!member) {
      if (counter.always) return kInvalid;
      continue;
    }
    if (!member->get_u64(tally.*counter.field)) return kInvalid;
  }
  return tally;
}

// Reads a map of tallies, keeping the entries whose key `keep` accepts; a repeated key keeps its
// last value.
template <class Keep>
Result<std::map<std::string, Tally>> read_tallies(const json::Value& value, Keep keep) {
  if (!value.is_object()) return kInvalid;
  std::map<std::string, Tally> tallies;
  for (const auto& member : value.members()) {
    auto tally = read_tally(member.value);
    if (!tally.ok()) return tally.error();
    if (keep(member.key)) tallies[member.key] = *tally;
  }
  return tallies;
}

// The day of a tallies or sessions key: its first field.
std::string_view day_of(const std::string& key) { return std::string_view(key).substr(0, key.find('\t')); }

// Leaves out the oldest day's entries of both maps, about a 32nd of them per round.
void drop_oldest(StatisticsContent& content) {
  const size_t count = std::max<size_t>(1, (content.tallies.size() + content.sessions.size()) / 32);
  for (size_t i = 0; i < count; ++i) {
    auto& tallies = content.tallies;
    auto& sessions = content.sessions;
    if (tallies.empty() && sessions.empty()) return;
    const bool from_tallies =
        !tallies.empty() && (sessions.empty() || day_of(tallies.begin()->first) <= day_of(sessions.begin()->first));
    auto& from = from_tallies ? tallies : sessions;
    from.erase(from.begin());
  }
  std::set<std::string> folders;
  for (const auto& [key, tally] : content.tallies) {
    if (auto fields = split_tab_fields(key)) folders.insert(fields->folder);
  }
  std::erase_if(content.names, [&](const auto& entry) { return !folders.contains(entry.first); });
}

}  // namespace

std::string statistics_file_text(StatisticsContent content, uint64_t limit) {
  std::string text = file_text(content);
  while (text.size() > limit && !(content.tallies.empty() && content.sessions.empty())) {
    drop_oldest(content);
    text = file_text(content);
  }
  return text;
}

Result<StatisticsContent> parse_statistics_file(std::string_view text) {
  auto root = json::read_strict(text);
  if (!root.ok() || !root->is_object() || has_repeated_member(*root)) return kInvalid;
  uint64_t version = 0;
  const json::Value* version_value = root->find("version");
  if (!version_value || !version_value->get_u64(version) || version > 0xFFFF'FFFFull) return kInvalid;
  const json::Value* tallies_value = root->find("tallies");
  if (!tallies_value) return kInvalid;

  StatisticsContent content;
  auto tallies = read_tallies(*tallies_value, [](const std::string& key) {
    auto fields = split_tab_fields(key);
    return fields && fields->session.empty();
  });
  if (!tallies.ok()) return tallies.error();
  content.tallies = std::move(*tallies);
  if (const json::Value* sessions_value = root->find("sessions")) {
    auto sessions = read_tallies(*sessions_value, [](const std::string& key) { return is_session_tally_key(key); });
    if (!sessions.ok()) return sessions.error();
    content.sessions = std::move(*sessions);
  }
  if (const json::Value* names_value = root->find("names")) {
    if (!names_value->is_object()) return kInvalid;
    for (const auto& member : names_value->members()) {
      if (!member.value.is_string()) return kInvalid;
      content.names[member.key] = member.value.as_string();
    }
  }
  return content;
}

std::unique_ptr<Statistics> load_statistics(const std::filesystem::path& data_dir, int64_t now, EventLog& log) {
  now = std::max<int64_t>(now, 0);
  const std::string path = (data_dir / kStatisticsFileName).string();
  // A file that is not ours, or not a plain file, is left where it is: it is not ours to move.
  auto opened = open_private_read(path);
  if (!opened.ok()) return std::make_unique<Statistics>(StatisticsContent{}, now);
  auto text = read_private_fd(std::move(*opened), kStatisticsReadLimit);
  if (text.ok()) {
    if (auto content = parse_statistics_file(*text); content.ok()) {
      return std::make_unique<Statistics>(std::move(*content), now);
    }
  }
  const std::string aside = std::string(kStatisticsFileName) + ".damaged-" + std::to_string(now);
  const bool kept = platform::rename_file(path, (data_dir / aside).string()).ok();
  const EventField fields[] = {{"file", aside}, {"outcome", kept ? "kept" : "failed"}};
  log.log("statistics_set_aside", fields);
  return std::make_unique<Statistics>(StatisticsContent{}, now);
}

void flush_statistics(Statistics& statistics, const std::filesystem::path& data_dir, int64_t now, bool force,
                      EventLog& log) {
  std::lock_guard save(statistics.save_lock());
  auto copy = statistics.copy_for_save(now, force);
  if (!copy) return;
  const auto rows = static_cast<int64_t>(copy->content.tallies.size());
  const std::string text = statistics_file_text(std::move(copy->content));
  const bool written = write_private_file((data_dir / kStatisticsFileName).string(), text).ok();
  const EventField fields[] = {{"outcome", written ? "written" : "failed"},
                               {"rows", rows}};
  log.log("statistics_saved", fields);
  if (written) statistics.mark_saved(copy->changes, now);
}

}  // namespace lanternwick
