#include "core/remote/seat_journal.h"

#include "base/text.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "core/log/event_log.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/programs/remote_command.h"
#include "core/records/record_reader.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kSeatFields[] = {
    {"at", true},          {"event", true},       {"account", true},   {"machine", true},
    {"pool", true},        {"remote_account", false}, {"sent", false}, {"program", false},
    {"data_dir", false},   {"lease_hours", false}, {"sender_key", false}, {"ordered_by", true},
    {"decision", false},
};
constexpr RecordShape kSeatShape{.name = "Seat", .fields = kSeatFields, .unknown = UnknownKeys::skip};

constexpr RecordField kDecisionFields[] = {{"by", true}, {"instruction", true}, {"at", true}, {"source", true}};
constexpr RecordShape kDecisionShape{.name = "Decision", .fields = kDecisionFields};

Result<SeatDecision> read_decision(const json::Value& value) {
  SeatDecision d;
  LW_RETURN_IF_ERROR(records::read_record(value, kDecisionShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, d.by);
      case 1: return records::read_text(v, d.instruction);
      case 2: return records::read_text(v, d.at);
      default: return records::read_text(v, d.source);
    }
  }));
  return d;
}

Mutex& seats_mutex() {
  static Mutex mutex;
  return mutex;
}

constexpr size_t kMostSeatRecords = 1000;

// The first `count` characters of the text (invalid bytes replaced first).
std::string first_chars(std::string_view text, size_t count) {
  const std::optional<std::u32string> chars = decode_utf8(utf8_lossy(text));
  if (!chars || chars->size() <= count) return utf8_lossy(text);
  std::string out;
  for (size_t i = 0; i < count; ++i) append_utf8(out, (*chars)[i]);
  return out;
}

std::optional<Seat> newest_grant(const std::vector<Seat>& seats, std::string_view account,
                                 std::optional<std::string_view> machine) {
  for (auto it = seats.rbegin(); it != seats.rend(); ++it) {
    if (it->account != account || (machine && it->machine != *machine)) continue;
    if (it->event == "granted") return *it;
    if (it->event == "recalled") return std::nullopt;
  }
  return std::nullopt;
}

// The last `limit` records among the journal text's lines, oldest first.
std::vector<Seat> seats_of_text(std::string_view bytes, size_t limit) {
  std::vector<Seat> seats;
  const std::string text = utf8_lossy(bytes);
  for (std::string_view line : text_lines(text)) {
    if (auto seat = parse_seat_line(line); seat.ok()) seats.push_back(std::move(seat).value());
  }
  if (seats.size() > limit) seats.erase(seats.begin(), seats.end() - static_cast<std::ptrdiff_t>(limit));
  return seats;
}

}  // namespace

Result<Seat> parse_seat_line(std::string_view line) {
  LW_ASSIGN_OR_RETURN(json::Value value, json::read_strict(line));
  if (!value.is_object()) return Error{"a seat record is an object"};
  Seat seat;
  LW_RETURN_IF_ERROR(records::read_record(value, kSeatShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, seat.at);
      case 1: return records::read_text(v, seat.event);
      case 2: return records::read_text(v, seat.account);
      case 3: return records::read_text(v, seat.machine);
      case 4: return records::read_text(v, seat.pool);
      case 5: return records::read_optional_text(v, seat.remote_account);
      case 6: return records::read_optional_text(v, seat.sent);
      case 7: return records::read_optional_text(v, seat.program);
      case 8: return records::read_optional_text(v, seat.data_dir);
      case 9: return records::read_optional_u32(v, seat.lease_hours);
      case 10: return records::read_optional_text(v, seat.sender_key);
      case 11: return records::read_text(v, seat.ordered_by);
      default: return records::read_optional(v, seat.decision, read_decision);
    }
  }));
  return seat;
}

std::vector<Seat> read_seats(const std::filesystem::path& data_dir, size_t limit) {
  if (limit == 0) return {};
  auto bytes = read_private_file((data_dir / kSeatJournalFile).string(), kSeatJournalLimit);
  if (!bytes.ok()) return {};
  return seats_of_text(*bytes, limit);
}

std::optional<Seat> last_grant_for_account(const std::filesystem::path& data_dir, std::string_view account) {
  return newest_grant(read_seats(data_dir, kSeatLookback), account, std::nullopt);
}

std::optional<Seat> last_grant_for_account_machine(const std::filesystem::path& data_dir, std::string_view account,
                                                   std::string_view machine) {
  return newest_grant(read_seats(data_dir, kSeatLookback), account, machine);
}

std::map<std::string, std::string> granted_seat_groups(const std::filesystem::path& data_dir,
                                                       std::string_view machine, std::string_view pool,
                                                       const std::vector<Account>& accounts,
                                                       const std::map<std::string, DelegatedOut>& delegated_out) {
  std::map<std::string, std::string> groups;
  const std::vector<Seat> seats = read_seats(data_dir, kSeatLookback);
  for (const Account& account : accounts) {
    if (account.pool != pool) continue;
    std::optional<Seat> grant = newest_grant(seats, account.id, machine);
    if (!grant) continue;
    std::optional<std::string> remote_id = grant->remote_account;
    if (auto out = delegated_out.find(account.id); out != delegated_out.end()) remote_id = out->second.remote_id;
    if (remote_id) groups.insert_or_assign(*remote_id, grant->pool);
  }
  return groups;
}

json::Value seat_records_value(const std::vector<Seat>& seats) {
  json::Value list = json::Value::array();
  for (const Seat& seat : seats) {
    json::Value::Members m;
    m.push_back({"at", json::Value::signed_integer(seat.at)});
    m.push_back({"event", json::Value::string(seat.event)});
    m.push_back({"account", json::Value::string(seat.account)});
    m.push_back({"machine", json::Value::string(seat.machine)});
    m.push_back({"pool", json::Value::string(seat.pool)});
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"remote_account", &seat.remote_account}, {"sent", &seat.sent}, {"program", &seat.program},
        {"data_dir", &seat.data_dir}};
    for (const auto& text : texts) {
      if (*text.second) m.push_back({text.first, json::Value::string(**text.second)});
    }
    if (seat.lease_hours) m.push_back({"lease_hours", json::Value::unsigned_integer(*seat.lease_hours)});
    if (seat.sender_key) m.push_back({"sender_key", json::Value::string(*seat.sender_key)});
    m.push_back({"ordered_by", json::Value::string(seat.ordered_by)});
    if (seat.decision) {
      m.push_back({"decision", json::Value::object({{"by", json::Value::string(seat.decision->by)},
                                                    {"instruction", json::Value::string(seat.decision->instruction)},
                                                    {"at", json::Value::string(seat.decision->at)},
                                                    {"source", json::Value::string(seat.decision->source)}})});
    }
    list.items().push_back(json::Value::object(std::move(m)));
  }
  return list;
}

void append_seat_record(const std::filesystem::path& data_dir, Seat seat) {
  seat.machine = first_chars(seat.machine, 200);
  // The installed tool's own path says nothing a reader would not assume.
  if (seat.program == kDefaultRemoteProgram) seat.program.reset();
  seat.ordered_by = seat.decision ? "operator" : "agent";
  MutexLock lock(seats_mutex());
  // The file is rewritten from what was read, so a journal that is there but cannot be read
  // (too large, not a private file, a read error) is kept as it is and the record is not added.
  const std::string path = (data_dir / kSeatJournalFile).string();
  std::vector<Seat> seats;
  if (auto bytes = read_private_file(path, kSeatJournalLimit); bytes.ok()) {
    seats = seats_of_text(*bytes, kMostSeatRecords - 1);
  } else if (auto there = platform::link_status(path); there.ok() || !there.error().not_found()) {
    log_event("seat_record", {{"result", "unwritten"}, {"journal", "unreadable"}});
    return;
  }
  seats.push_back(std::move(seat));
  std::string text;
  const json::Value records = seat_records_value(seats);
  for (const json::Value& record : records.items()) {
    text += json::write_value(record);
    text += '\n';
  }
  if (!write_private_file((data_dir / kSeatJournalFile).string(), text).ok()) {
    log_event("seat_record", {{"result", "unwritten"}});
  }
}

}  // namespace lanternwick
