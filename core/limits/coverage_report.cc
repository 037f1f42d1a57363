#include "core/limits/coverage_report.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kStateFields[] = {{"gaps", false}, {"at_risk", false}};
constexpr RecordShape kStateShape{.name = "CoverageState", .fields = kStateFields, .unknown = UnknownKeys::skip};

constexpr RecordField kGapFields[] = {{"pool", true},     {"provider", true}, {"machine", false},  {"since", true},
                                      {"critical", false}, {"layer", false},  {"accounts", false}, {"fed", false}};
constexpr RecordShape kGapShape{.name = "Gap", .fields = kGapFields, .unknown = UnknownKeys::skip};

constexpr RecordField kAtRiskFields[] = {{"pool", true}, {"provider", true}, {"critical", false}};
constexpr RecordShape kAtRiskShape{.name = "AtRisk", .fields = kAtRiskFields, .unknown = UnknownKeys::skip};

Status read_layer(const json::Value& v, uint8_t& out) {
  uint64_t n = 0;
  if (!v.is_integer() || !v.get_u64(n) || n > 255) return records::type_error(v, "u8");
  out = static_cast<uint8_t>(n);
  return {};
}

Status read_count(const json::Value& v, uint64_t& out) {
  if (!v.is_integer() || !v.get_u64(out)) return records::type_error(v, "u64");
  return {};
}

Result<CoverageGap> read_gap(const json::Value& value) {
  if (!value.is_object()) return records::type_error(value, "struct Gap");
  CoverageGap g;
  LW_RETURN_IF_ERROR(records::read_record(value, kGapShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, g.pool);
      case 1: return records::read_text(v, g.provider);
      case 2: return records::read_optional_text(v, g.machine);
      case 3: return records::read_i64(v, g.since);
      case 4: return records::read_bool(v, g.critical);
      case 5: return read_layer(v, g.layer);
      case 6: return read_count(v, g.accounts);
      default: return records::read_bool(v, g.fed);
    }
  }));
  return g;
}

Result<AtRisk> read_at_risk(const json::Value& value) {
  if (!value.is_object()) return records::type_error(value, "struct AtRisk");
  AtRisk a;
  LW_RETURN_IF_ERROR(records::read_record(value, kAtRiskShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, a.pool);
      case 1: return records::read_text(v, a.provider);
      default: return records::read_bool(v, a.critical);
    }
  }));
  return a;
}

}  // namespace

Result<CoverageState> parse_coverage_report(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value top, json::read_strict(text));
  // The file and its entries are objects; the list form of records is not read here.
  if (!top.is_object()) return records::type_error(top, "struct CoverageState");
  CoverageState state;
  LW_RETURN_IF_ERROR(records::read_record(top, kStateShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_list(v, state.gaps, read_gap);
    return records::read_list(v, state.at_risk, read_at_risk);
  }));
  return state;
}

CoverageState read_coverage_report(const std::filesystem::path& data_dir) {
  auto text = read_private_file((data_dir / kCoverageFile).string(), kCoverageLimit);
  if (!text.ok()) return {};
  auto state = parse_coverage_report(*text);
  if (!state.ok()) return {};
  return std::move(state).value();
}

std::string coverage_report_text(const CoverageState& state) {
  json::Writer w;
  w.begin_object();
  w.key("gaps").begin_array();
  for (const CoverageGap& g : state.gaps) {
    w.begin_object();
    w.key("pool").string(g.pool);
    w.key("provider").string(g.provider);
    if (g.machine) w.key("machine").string(*g.machine);
    w.key("since").integer(g.since);
    w.key("critical").boolean(g.critical);
    w.key("layer").unsigned_integer(g.layer);
    w.key("accounts").unsigned_integer(g.accounts);
    w.key("fed").boolean(g.fed);
    w.end_object();
  }
  w.end_array();
  if (!state.at_risk.empty()) {
    w.key("at_risk").begin_array();
    for (const AtRisk& a : state.at_risk) {
      w.begin_object();
      w.key("pool").string(a.pool);
      w.key("provider").string(a.provider);
      w.key("critical").boolean(a.critical);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace lanternwick
