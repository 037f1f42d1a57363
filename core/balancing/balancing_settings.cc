#include "core/balancing/balancing_settings.h"

#include <algorithm>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kLoanFields[] = {{"account", true}, {"provider", true}, {"machine", true}, {"group", true},
                                       {"from", true},    {"at", true},       {"lease_until", true}};
constexpr RecordShape kLoanShape{.name = "Loan", .fields = kLoanFields, .unknown = UnknownKeys::skip};
constexpr RecordField kLentToFields[] = {{"account", true}, {"provider", true}, {"borrower", true},
                                         {"from", true},    {"at", true},       {"lease_until", true}};
constexpr RecordShape kLentToShape{.name = "LentTo", .fields = kLentToFields, .unknown = UnknownKeys::skip};
constexpr RecordField kFeedFields[] = {{"on", false},       {"machines", false},  {"never", false},
                                       {"priority", false}, {"organizations", false}, {"lease_hours", false},
                                       {"lent", false},     {"sent_at", false},   {"failed_at", false},
                                       {"borrowers", false}, {"lent_to", false}};
constexpr RecordShape kFeedShape{.name = "MachineFeed", .fields = kFeedFields, .unknown = UnknownKeys::skip};
constexpr RecordField kLendFields[] = {{"account", true}, {"provider", true}, {"from", true}, {"to", true},
                                       {"at", true},      {"feed", false},    {"why", false}};
constexpr RecordShape kLendShape{.name = "Lend", .fields = kLendFields, .unknown = UnknownKeys::skip};
constexpr RecordField kFedFields[] = {{"pool", true}, {"priority", true}};
constexpr RecordShape kFedShape{.name = "Fed", .fields = kFedFields, .unknown = UnknownKeys::skip};
constexpr RecordField kSettingsFields[] = {
    {"groups", false},    {"all_new", false},  {"seen", false},        {"lent", false},
    {"moved", false},     {"backup", false},   {"fed", false},         {"ready", false},
    {"lookahead_minutes", false}, {"critical", false}, {"tracks", false}, {"never_move", false},
    {"personal_serves", false},   {"runway_minutes", false}, {"coverage_grace_minutes", false},
    {"machine_feed", false}};
constexpr RecordShape kSettingsShape{.name = "Settings", .fields = kSettingsFields, .unknown = UnknownKeys::skip};

Result<Loan> read_loan(const json::Value& value) {
  Loan l;
  LW_RETURN_IF_ERROR(records::read_record(value, kLoanShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, l.account);
      case 1: return records::read_text(v, l.provider);
      case 2: return records::read_text(v, l.machine);
      case 3: return records::read_text(v, l.group);
      case 4: return records::read_text(v, l.from);
      case 5: return records::read_i64(v, l.at);
      default: return records::read_i64(v, l.lease_until);
    }
  }));
  return l;
}

Result<LentTo> read_lent_to(const json::Value& value) {
  LentTo l;
  LW_RETURN_IF_ERROR(records::read_record(value, kLentToShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, l.account);
      case 1: return records::read_text(v, l.provider);
      case 2: return records::read_text(v, l.borrower);
      case 3: return records::read_text(v, l.from);
      case 4: return records::read_i64(v, l.at);
      default: return records::read_i64(v, l.lease_until);
    }
  }));
  return l;
}

Result<MachineFeed> read_feed(const json::Value& value) {
  MachineFeed f;
  LW_RETURN_IF_ERROR(records::read_record(value, kFeedShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_bool(v, f.on);
      case 1: return records::read_text_list(v, f.machines);
      case 2: return records::read_text_list(v, f.never);
      case 3: return records::read_text_list(v, f.priority);
      case 4: return records::read_text_map(v, f.organizations);
      case 5: return records::read_optional_u32(v, f.lease_hours);
      case 6: return records::read_list(v, f.lent, read_loan);
      case 7: return records::read_i64_map(v, f.sent_at);
      case 8: return records::read_i64_map(v, f.failed_at);
      case 9: return records::read_text_list(v, f.borrowers);
      default: return records::read_list(v, f.lent_to, read_lent_to);
    }
  }));
  return f;
}

Result<Lend> read_lend(const json::Value& value) {
  Lend l;
  LW_RETURN_IF_ERROR(records::read_record(value, kLendShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, l.account);
      case 1: {
        // The word alone, as the file is written.
        if (!v.is_string()) return records::type_error(v, "enum Provider");
        LW_ASSIGN_OR_RETURN(l.provider, read_provider(v));
        return {};
      }
      case 2: return records::read_text(v, l.from);
      case 3: return records::read_text(v, l.to);
      case 4: return records::read_i64(v, l.at);
      case 5: return records::read_bool(v, l.feed);
      default: return records::read_optional_text(v, l.why);
    }
  }));
  return l;
}

Result<Fed> read_fed(const json::Value& value) {
  Fed f;
  LW_RETURN_IF_ERROR(records::read_record(value, kFedShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_text(v, f.pool);
    return records::read_u32(v, f.priority);
  }));
  return f;
}

void list_if_any(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) records::write_text_list_entry(w, key, list);
}
void i64_map_if_any(json::Writer& w, std::string_view key, const std::map<std::string, int64_t>& map) {
  if (!map.empty()) records::write_i64_map_entry(w, key, map);
}
void u32_if_present(json::Writer& w, std::string_view key, const std::optional<uint32_t>& n) {
  if (n) w.key(key).unsigned_integer(*n);
}

void write_feed(json::Writer& w, const MachineFeed& f) {
  w.begin_object();
  w.key("on").boolean(f.on);
  list_if_any(w, "machines", f.machines);
  list_if_any(w, "never", f.never);
  list_if_any(w, "priority", f.priority);
  if (!f.organizations.empty()) records::write_text_map_entry(w, "organizations", f.organizations);
  u32_if_present(w, "lease_hours", f.lease_hours);
  if (!f.lent.empty()) {
    w.key("lent").begin_array();
    for (const Loan& l : f.lent) {
      w.begin_object().key("account").string(l.account).key("provider").string(l.provider);
      w.key("machine").string(l.machine).key("group").string(l.group).key("from").string(l.from);
      w.key("at").integer(l.at).key("lease_until").integer(l.lease_until).end_object();
    }
    w.end_array();
  }
  i64_map_if_any(w, "sent_at", f.sent_at);
  i64_map_if_any(w, "failed_at", f.failed_at);
  list_if_any(w, "borrowers", f.borrowers);
  if (!f.lent_to.empty()) {
    w.key("lent_to").begin_array();
    for (const LentTo& l : f.lent_to) {
      w.begin_object().key("account").string(l.account).key("provider").string(l.provider);
      w.key("borrower").string(l.borrower).key("from").string(l.from);
      w.key("at").integer(l.at).key("lease_until").integer(l.lease_until).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

uint32_t clamp(std::optional<uint32_t> n, uint32_t absent, uint32_t low, uint32_t high) {
  if (!n) return absent;
  return std::clamp(*n, low, high);
}

}  // namespace

uint32_t effective_ready(const BalancingSettings& s) { return clamp(s.ready, 2, 1, 10); }
uint32_t effective_lookahead_minutes(const BalancingSettings& s) { return clamp(s.lookahead_minutes, 30, 0, 720); }
uint32_t effective_runway_minutes(const BalancingSettings& s) { return clamp(s.runway_minutes, 180, 0, 720); }
uint32_t effective_coverage_grace_minutes(const BalancingSettings& s) {
  return clamp(s.coverage_grace_minutes, 10, 1, 240);
}
uint32_t effective_lease_hours(const MachineFeed& feed) { return clamp(feed.lease_hours, 6, 1, 72); }

Result<BalancingSettings> read_balancing_settings_value(const json::Value& value) {
  BalancingSettings s;
  LW_RETURN_IF_ERROR(records::read_record(value, kSettingsShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text_list(v, s.groups);
      case 1: return records::read_bool(v, s.all_new);
      case 2: return records::read_text_list(v, s.seen);
      case 3: return records::read_list(v, s.lent, read_lend);
      case 4: return records::read_i64_map(v, s.moved);
      case 5: return records::read_text_list(v, s.backup);
      case 6: return records::read_list(v, s.fed, read_fed);
      case 7: return records::read_optional_u32(v, s.ready);
      case 8: return records::read_optional_u32(v, s.lookahead_minutes);
      case 9: return records::read_text_list(v, s.critical);
      case 10: return records::read_text_list(v, s.tracks);
      case 11: return records::read_text_list(v, s.never_move);
      case 12: return records::read_text_list(v, s.personal_serves);
      case 13: return records::read_optional_u32(v, s.runway_minutes);
      case 14: return records::read_optional_u32(v, s.coverage_grace_minutes);
      default: {
        LW_ASSIGN_OR_RETURN(s.machine_feed, read_feed(v));
        return {};
      }
    }
  }));
  return s;
}

std::string balancing_settings_text(const BalancingSettings& s) {
  json::Writer w;
  w.begin_object();
  records::write_text_list_entry(w, "groups", s.groups);
  w.key("all_new").boolean(s.all_new);
  list_if_any(w, "seen", s.seen);
  if (!s.lent.empty()) {
    w.key("lent").begin_array();
    for (const Lend& l : s.lent) {
      w.begin_object().key("account").string(l.account).key("provider").string(provider_name(l.provider));
      w.key("from").string(l.from).key("to").string(l.to).key("at").integer(l.at);
      if (l.feed) w.key("feed").boolean(true);
      records::write_text_if_present(w, "why", l.why);
      w.end_object();
    }
    w.end_array();
  }
  i64_map_if_any(w, "moved", s.moved);
  list_if_any(w, "backup", s.backup);
  if (!s.fed.empty()) {
    w.key("fed").begin_array();
    for (const Fed& f : s.fed) w.begin_object().key("pool").string(f.pool).key("priority").unsigned_integer(f.priority).end_object();
    w.end_array();
  }
  u32_if_present(w, "ready", s.ready);
  u32_if_present(w, "lookahead_minutes", s.lookahead_minutes);
  list_if_any(w, "critical", s.critical);
  list_if_any(w, "tracks", s.tracks);
  list_if_any(w, "never_move", s.never_move);
  list_if_any(w, "personal_serves", s.personal_serves);
  u32_if_present(w, "runway_minutes", s.runway_minutes);
  u32_if_present(w, "coverage_grace_minutes", s.coverage_grace_minutes);
  if (!(s.machine_feed == MachineFeed{})) {
    w.key("machine_feed");
    write_feed(w, s.machine_feed);
  }
  w.end_object();
  return std::move(w).take();
}

Result<BalancingSettings> load_balancing_settings(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kBalancingFile;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return default_balancing_settings();
  if (ec || status.type() != std::filesystem::file_type::regular) return Error{kBalancingUnreadable};
  auto bytes = read_private_file(path.string(), kBalancingFileLimit);
  if (!bytes.ok()) return Error{kBalancingUnreadable};
  auto parsed = json::read_strict(*bytes);
  if (!parsed.ok()) return Error{kBalancingUnreadable};
  auto settings = read_balancing_settings_value(*parsed);
  if (!settings.ok()) return Error{kBalancingUnreadable};
  return std::move(*settings);
}

Status save_balancing_settings(const std::filesystem::path& data_dir, const BalancingSettings& settings) {
  if (!write_private_file((data_dir / kBalancingFile).string(), balancing_settings_text(settings)).ok()) {
    return Error{kBalancingUnsaved};
  }
  return {};
}

}  // namespace lanternwick
