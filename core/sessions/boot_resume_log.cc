#include "core/sessions/boot_resume_log.h"

#include <algorithm>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/line_journal.h"

namespace lanternwick {
namespace {

// An old line stays at an append only when the reader takes it: one JSON value once invalid
// UTF-8 is replaced. The others would only use up the journal's room.
bool line_is_read(std::string_view line) { return json::read_strict(utf8_lossy(line)).ok(); }

// A kept line is written back as the reader sees it: compact, invalid UTF-8 replaced.
std::string line_as_read(std::string_view line) { return json::write_value(*json::read_strict(utf8_lossy(line))); }

}  // namespace

std::vector<json::Value> read_boot_resume_log(const std::filesystem::path& data_folder) {
  std::vector<json::Value> records;
  Result<UniqueFd> fd = open_private_read((data_folder / kBootResumeLogFile).string());
  if (!fd.ok()) return records;
  Result<std::string> bytes = read_private_fd(std::move(*fd), kBootResumeLogLimit);
  if (!bytes.ok()) return records;
  const std::string text = utf8_lossy(*bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::read_strict(line);
    if (value.ok()) records.push_back(std::move(*value));
  }
  return records;
}

void append_boot_resume_line(const std::filesystem::path& data_folder, const json::Value& line) {
  // Only the pass appends, once per process, so the journal has no lock file.
  LineJournal journal{data_folder / kBootResumeLogFile, {}, 500, 262144, &line_is_read};
  journal.rewrites_line = &line_as_read;
  append_journal_line(journal, json::write_value(line));
}

BootResumeProgress boot_resume_progress(const std::vector<json::Value>& records, int64_t boot) {
  BootResumeProgress progress;
  for (const json::Value& record : records) {
    if (!record.is_object()) continue;
    const json::Value* line_boot = record.find("boot");
    int64_t value = 0;
    if (line_boot == nullptr || !line_boot->get_i64(value) || value != boot) continue;
    const json::Value* session = record.find("session");
    if (session == nullptr || !session->is_string()) continue;
    const std::string& id = session->as_string();
    progress.sessions.insert(id);
    const json::Value* phase = record.find("phase");
    if (phase != nullptr && phase->is_string() && phase->as_string() == "intent") {
      progress.pending.push_back(record);
      continue;
    }
    std::erase_if(progress.pending, [&](const json::Value& intent) {
      const json::Value* of = intent.find("session");
      return of != nullptr && of->as_string() == id;
    });
  }
  return progress;
}

}  // namespace lanternwick
