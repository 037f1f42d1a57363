#include "core/log/digest_files.h"

#include <charconv>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using Value = json::Value;

constexpr int64_t kDaySecs = 86'400;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; months outside 1..12 carry into the year.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y += floor_div(m - 1, 12);
  m = m - 1 - floor_div(m - 1, 12) * 12 + 1;
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

const int64_t kFirstDay = days_from_civil(-9999, 1, 1);
const int64_t kLastDay = days_from_civil(9999, 12, 31);

std::string padded(int64_t n, int width) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  const int room = width - (n < 0 ? 1 : 0);
  if (static_cast<int>(digits.size()) < room) digits.insert(0, room - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

// A decimal integer of at least one digit, with the optional signs allowed.
std::optional<int64_t> signed_decimal(std::string_view text, bool plus, bool minus) {
  bool negative = false;
  if (!text.empty() && ((text[0] == '+' && plus) || (text[0] == '-' && minus))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A field of a record given as an object (by name) or as an array (by position).
const Value* field(const Value& record, std::string_view name, size_t position) {
  if (record.is_object()) return record.find(name);
  if (record.is_array()) return position < record.items().size() ? &record.items()[position] : nullptr;
  return nullptr;
}

bool read_count(const Value* v, uint64_t& out) { return v != nullptr && v->is_integer() && v->get_u64(out); }

bool read_text(const Value* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool read_counts(const Value& v, OutcomeCounts& out) {
  return (v.is_object() || v.is_array()) && read_count(field(v, "ok", 0), out.ok) &&
         read_count(field(v, "failed", 1), out.failed) && read_count(field(v, "unknown", 2), out.unknown);
}

bool read_op_count(const Value& v, OpCount& out) {
  return (v.is_object() || v.is_array()) && read_text(field(v, "op", 0), out.op) &&
         read_count(field(v, "ok", 1), out.counts.ok) && read_count(field(v, "failed", 2), out.counts.failed) &&
         read_count(field(v, "unknown", 3), out.counts.unknown);
}

template <class T, class Read>
bool read_list(const Value* v, std::vector<T>& out, Read read) {
  if (v == nullptr || !v->is_array()) return false;
  for (const Value& item : v->items()) {
    T element;
    if (!read(item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

void write_counts(json::Writer& w, const OutcomeCounts& c) {
  w.key("ok").unsigned_integer(c.ok).key("failed").unsigned_integer(c.failed).key("unknown").unsigned_integer(c.unknown);
}

void write_ops(json::Writer& w, const std::vector<OpCount>& ops) {
  w.key("ops").begin_array();
  for (const OpCount& op : ops) {
    w.begin_object().key("op").string(op.op);
    write_counts(w, op.counts);
    w.end_object();
  }
  w.end_array();
  w.key("total").begin_object();
  write_counts(w, sum_counts(ops));
  w.end_object();
}

// Only a regular file is read, opened without blocking: a pipe at the name would stall the pass.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  auto fd = platform::open_file(file.string(), {.access = platform::Access::read, .non_blocking = true});
  if (!fd.ok()) return std::nullopt;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  auto text = platform::read_up_to(fd->get(), std::numeric_limits<uint64_t>::max());
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

template <class T, class Read>
std::vector<T> read_lines(const std::filesystem::path& file, Read read) {
  std::vector<T> records;
  const std::optional<std::string> text = read_whole(file);
  if (!text) return records;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto value = json::read_strict(line);
    if (!value.ok()) continue;
    if (std::optional<T> record = read(*value)) records.push_back(std::move(*record));
  }
  return records;
}

// The digest folder, made as the append and "open.json" need it.
bool make_digest_folder(const std::filesystem::path& folder) {
  if (!create_folders(folder.string(), 0777)) return false;
  (void)platform::change_mode(folder.string(), 0700);
  return true;
}

}  // namespace

int64_t digest_day_number(int64_t unix_secs) { return floor_div(unix_secs, kDaySecs); }

std::string digest_day_text(int64_t day_number) {
  if (day_number < kFirstDay || day_number > kLastDay) return {};
  const Civil c = civil_from_days(day_number);
  return padded(c.year, 4) + "-" + padded(c.month, 2) + "-" + padded(c.day, 2);
}

std::optional<int64_t> day_number_of_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int64_t parts[3] = {0, 0, 0};
  constexpr size_t kStarts[3] = {0, 5, 8}, kLengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = kStarts[i]; k < kStarts[i] + kLengths[i]; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[k] - '0');
    }
  }
  constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t y = parts[0], m = parts[1], d = parts[2];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(y, m, d);
}

std::optional<std::string> month_key(int64_t unix_secs) {
  const std::string day = digest_day_text(digest_day_number(unix_secs));
  if (day.empty()) return std::nullopt;
  return day.substr(0, day.size() - 3);
}

std::optional<int64_t> month_number(std::string_view key) {
  const size_t hyphen = key.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return std::nullopt;
  const auto year = signed_decimal(key.substr(0, hyphen), true, false);
  const auto month = signed_decimal(key.substr(hyphen + 1), true, true);
  if (!year || !month) return std::nullopt;
  // Worked in 128 bits: the number may fit where a step of it would not (a month of -2^63).
  const __int128 number = static_cast<__int128>(*year) * 12 + *month - 1;
  if (number < std::numeric_limits<int64_t>::min() || number > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(number);
}

std::string digest_hour_text(int64_t unix_secs) {
  const int64_t day = digest_day_number(unix_secs);
  return digest_day_text(day) + "T" + padded((unix_secs - day * kDaySecs) / 3600, 2) + ":00:00Z";
}

std::optional<int64_t> hour_start_of(const Hourly& record) {
  const std::string& from = record.from;
  if (from.size() < 13) return std::nullopt;
  const auto year = signed_decimal(std::string_view(from).substr(0, 4), true, true);
  const auto month = signed_decimal(std::string_view(from).substr(5, 2), true, true);
  const auto day = signed_decimal(std::string_view(from).substr(8, 2), true, true);
  const auto hour = signed_decimal(std::string_view(from).substr(11, 2), true, true);
  if (!year || !month || !day || !hour) return std::nullopt;
  return days_from_civil(*year, *month, *day) * kDaySecs + *hour * 3600;
}

OutcomeCounts sum_counts(const std::vector<OpCount>& ops) {
  OutcomeCounts total;
  for (const OpCount& op : ops) {
    total.ok += op.counts.ok;
    total.failed += op.counts.failed;
    total.unknown += op.counts.unknown;
  }
  return total;
}

bool is_operation_name(std::string_view name) {
  if (name.empty() || name.size() > 48 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::filesystem::path digest_folder(const std::filesystem::path& data_dir) { return data_dir / kDigestFolder; }
std::filesystem::path hourly_file(const std::filesystem::path& data_dir, const std::string& month) {
  return digest_folder(data_dir) / ("hourly-" + month + ".jsonl");
}
std::filesystem::path daily_file(const std::filesystem::path& data_dir, const std::string& month) {
  return digest_folder(data_dir) / ("daily-" + month + ".jsonl");
}

std::string hourly_json(const Hourly& r) {
  json::Writer w;
  w.begin_object().key("schema").string(kHourlySchema).key("from").string(r.from).key("to").string(r.to);
  write_ops(w, r.ops);
  w.key("risen").begin_array();
  for (const Risen& risen : r.risen) {
    w.begin_object().key("op").string(risen.op).key("failed").unsigned_integer(risen.failed);
    w.key("previous").unsigned_integer(risen.previous).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

std::string daily_json(const Daily& r) {
  json::Writer w;
  w.begin_object().key("schema").string(kDailySchema).key("day").string(r.day).key("hours").unsigned_integer(r.hours);
  write_ops(w, r.ops);
  w.key("risen").begin_array();
  for (const DailyRisen& risen : r.risen) {
    w.begin_object().key("op").string(risen.op).key("hours").unsigned_integer(risen.hours);
    w.key("failed").unsigned_integer(risen.failed).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

std::optional<Hourly> read_hourly(const Value& v) {
  Hourly r;
  std::string schema;
  if (!(v.is_object() || v.is_array()) || !read_text(field(v, "schema", 0), schema) ||
      !read_text(field(v, "from", 1), r.from) || !read_text(field(v, "to", 2), r.to) ||
      !read_list(field(v, "ops", 3), r.ops, read_op_count)) {
    return std::nullopt;
  }
  const Value* total = field(v, "total", 4);
  if (total == nullptr || !read_counts(*total, r.total)) return std::nullopt;
  const bool risen = read_list(field(v, "risen", 5), r.risen, [](const Value& item, Risen& out) {
    return (item.is_object() || item.is_array()) && read_text(field(item, "op", 0), out.op) &&
           read_count(field(item, "failed", 1), out.failed) && read_count(field(item, "previous", 2), out.previous);
  });
  if (!risen) return std::nullopt;
  return r;
}

std::optional<Daily> read_daily(const Value& v) {
  Daily r;
  std::string schema;
  if (!(v.is_object() || v.is_array()) || !read_text(field(v, "schema", 0), schema) ||
      !read_text(field(v, "day", 1), r.day) || !read_count(field(v, "hours", 2), r.hours) ||
      !read_list(field(v, "ops", 3), r.ops, read_op_count)) {
    return std::nullopt;
  }
  const Value* total = field(v, "total", 4);
  if (total == nullptr || !read_counts(*total, r.total)) return std::nullopt;
  const bool risen = read_list(field(v, "risen", 5), r.risen, [](const Value& item, DailyRisen& out) {
    return (item.is_object() || item.is_array()) && read_text(field(item, "op", 0), out.op) &&
           read_count(field(item, "hours", 1), out.hours) && read_count(field(item, "failed", 2), out.failed);
  });
  if (!risen) return std::nullopt;
  return r;
}

std::vector<Hourly> read_hourly_lines(const std::filesystem::path& file) {
  return read_lines<Hourly>(file, [](const Value& v) { return read_hourly(v); });
}

std::vector<Daily> read_daily_lines(const std::filesystem::path& file) {
  return read_lines<Daily>(file, [](const Value& v) { return read_daily(v); });
}

std::vector<Hourly> read_hourly_month(const std::filesystem::path& data_dir, const std::string& month) {
  return read_hourly_lines(hourly_file(data_dir, month));
}

void append_record_line(const std::filesystem::path& file, std::string_view record_json) {
  if (!make_digest_folder(file.parent_path())) return;
  auto fd = platform::open_file(file.string(), {.access = platform::Access::read_write,
                                                .create = true,
                                                .append = true,
                                                .follow_links = false,
                                                .non_blocking = true,
                                                .mode = 0600});
  if (!fd.ok()) return;
  std::string line;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return;
  if (status->size > 0 && platform::seek_to(fd->get(), status->size - 1).ok()) {
    auto last = platform::read_up_to(fd->get(), 1);
    if (last.ok() && *last != "\n") line.push_back('\n');
  }
  line.append(record_json).push_back('\n');
  (void)platform::write_all(fd->get(), line);
}

void write_open_hours(const std::filesystem::path& data_dir, const std::vector<OpenHour>& hours) {
  const std::filesystem::path folder = digest_folder(data_dir);
  if (!make_digest_folder(folder)) return;
  json::Writer w;
  w.begin_array();
  for (const OpenHour& hour : hours) {
    w.begin_object().key("hour").integer(hour.hour).key("ops").begin_object();
    for (const auto& [name, counts] : hour.ops) {
      w.key(name).begin_object();
      write_counts(w, counts);
      w.end_object();
    }
    w.end_object().end_object();
  }
  w.end_array();
  const std::string temporary = (folder / "open.json.tmp").string();
  auto fd = platform::open_file(temporary, {.access = platform::Access::write,
                                            .create = true,
                                            .truncate = true,
                                            .follow_links = false,
                                            .mode = 0600});
  bool written = fd.ok() && platform::write_all(fd->get(), w.text()).ok();
  if (fd.ok()) written = fd->reset() && written;
  if (!written || !platform::rename_file(temporary, (folder / "open.json").string()).ok()) {
    (void)platform::remove_file(temporary);
  }
}

std::vector<OpenHour> read_open_hours(const std::filesystem::path& data_dir) {
  const std::optional<std::string> text = read_whole(digest_folder(data_dir) / "open.json");
  if (!text) return {};
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<OpenHour> hours;
  for (const Value& item : value->items()) {
    OpenHour hour;
    const Value* start = field(item, "hour", 0);
    const Value* ops = field(item, "ops", 1);
    if (start == nullptr || !start->is_integer() || !start->get_i64(hour.hour) || ops == nullptr || !ops->is_object()) {
      return {};
    }
    for (const json::Member& m : ops->members()) {
      OutcomeCounts counts;
      if (!read_counts(m.value, counts)) return {};
      hour.ops.insert_or_assign(m.key, counts);
    }
    hours.push_back(std::move(hour));
  }
  return hours;
}

}  // namespace lanternwick
