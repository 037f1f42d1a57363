#include "core/balancing/balancing_journal.h"

#include <cmath>
#include <system_error>

#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

Mutex& journal_mutex() {
  static Mutex* mutex = new Mutex;
  return *mutex;
}

json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value::floating(d) : json::Value(); }

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

json::Value group_figures_value(const GroupFigures& f) {
  return json::Value::object({{"hourly_7d", finite_or_null(f.hourly_7d)},
                              {"refusals_2h", json::Value::unsigned_integer(f.refusals_2h)},
                              {"refusals_6h", json::Value::unsigned_integer(f.refusals_6h)},
                              {"requests_6h", json::Value::unsigned_integer(f.requests_6h)}});
}

json::Value move_figures_value(const MoveFigures& f) {
  json::Value::Members members{{"borrower", group_figures_value(f.borrower)},
                               {"borrower_room", json::Value::unsigned_integer(f.borrower_room)}};
  if (f.lender) members.push_back({"lender", group_figures_value(*f.lender)});
  if (f.lender_room) members.push_back({"lender_room", json::Value::unsigned_integer(*f.lender_room)});
  if (f.used_percent) members.push_back({"used_percent", finite_or_null(*f.used_percent)});
  return json::Value::object(std::move(members));
}

json::Value feed_figures_value(const FeedFigures& f) {
  json::Value::Members members{{"priority", json::Value::unsigned_integer(f.priority)},
                               {"ready", json::Value::unsigned_integer(f.ready)},
                               {"want", json::Value::unsigned_integer(f.want)}};
  if (f.used_percent) members.push_back({"used_percent", finite_or_null(*f.used_percent)});
  if (f.resets_in) members.push_back({"resets_in", json::Value::signed_integer(*f.resets_in)});
  if (f.source) members.push_back({"source", json::Value::string(*f.source)});
  if (f.source_ready) members.push_back({"source_ready", json::Value::unsigned_integer(*f.source_ready)});
  if (f.source_ready_after) {
    members.push_back({"source_ready_after", json::Value::unsigned_integer(*f.source_ready_after)});
  }
  if (f.ready_after) members.push_back({"ready_after", json::Value::unsigned_integer(*f.ready_after)});
  return json::Value::object(std::move(members));
}

std::vector<std::string> read_balancing_journal(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kBalancingJournal;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  auto bytes = read_private_file(path.string(), kBalancingJournalLimit);
  if (!bytes.ok()) return {};
  const std::string text = utf8_lossy(*bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!blank(line)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Status append_balancing_log(const std::filesystem::path& data_dir, const std::vector<json::Value>& entries) {
  MutexLock lock(journal_mutex());
  std::vector<std::string> lines = read_balancing_journal(data_dir);
  for (const json::Value& entry : entries) lines.push_back(json::write_value(entry));
  const size_t skip = lines.size() > kBalancingJournalLines ? lines.size() - kBalancingJournalLines : 0;
  std::string text;
  for (size_t i = skip; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  return write_private_file((data_dir / kBalancingJournal).string(), text);
}

}  // namespace lanternwick
