#include "core/continuity/continuity_journal.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"

namespace lanternwick::continuity {

json::Value sorted_keys(json::Value v) {
  if (v.is_array()) {
    for (json::Value& item : v.items()) item = sorted_keys(std::move(item));
  } else if (v.is_object()) {
    for (json::Member& m : v.members()) m.value = sorted_keys(std::move(m.value));
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return v;
}

std::vector<json::Value> read_continuity_journal(const std::filesystem::path& data_dir) {
  std::vector<json::Value> records;
  auto bytes = read_private_file((data_dir / kContinuityJournalFile).string(), kContinuityJournalLimit);
  if (!bytes.ok()) return records;
  const std::string text = utf8_lossy(*bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = json::read_strict(line);
    if (value.ok()) records.push_back(std::move(value).value());
  }
  return records;
}

Status append_continuity_journal(const std::filesystem::path& data_dir, const std::vector<json::Value>& records) {
  if (records.empty()) return {};
  std::vector<json::Value> all = read_continuity_journal(data_dir);
  all.insert(all.end(), records.begin(), records.end());
  const size_t first = all.size() > kContinuityJournalKeep ? all.size() - kContinuityJournalKeep : 0;
  std::string out;
  for (size_t i = first; i < all.size(); ++i) {
    out += json::write_value(sorted_keys(all[i]));
    out += '\n';
  }
  return write_private_file((data_dir / kContinuityJournalFile).string(), out);
}

}  // namespace lanternwick::continuity
