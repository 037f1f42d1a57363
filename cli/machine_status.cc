#include "cli/machine_status.h"

#include <string>
#include <utility>

#include "cli/operation_calls.h"
#include "core/limits/coverage_report.h"

namespace lanternwick {
namespace {

using json::Value;

Value part_or_null(Result<Value> part) { return part.ok() ? std::move(*part) : Value(); }

// The coverage gaps on this computer (a gap on another machine is that machine's to report) and
// the groups at risk, as the asking machine reads them.
std::pair<Value, Value> short_and_at_risk(const std::filesystem::path& dir) {
  const CoverageState coverage = read_coverage_report(dir);
  Value::Items short_groups, at_risk;
  for (const CoverageGap& g : coverage.gaps) {
    if (g.machine) continue;
    short_groups.push_back(Value::object({{"critical", Value::boolean(g.critical)},
                                          {"pool", Value::string(g.pool)},
                                          {"provider", Value::string(g.provider)},
                                          {"since", Value::signed_integer(g.since)}}));
  }
  for (const AtRisk& a : coverage.at_risk) {
    at_risk.push_back(Value::object({{"critical", Value::boolean(a.critical)},
                                     {"pool", Value::string(a.pool)},
                                     {"provider", Value::string(a.provider)}}));
  }
  return {Value::array(std::move(short_groups)), Value::array(std::move(at_risk))};
}

}  // namespace

Result<Value> machine_status_answer(const std::filesystem::path& dir) {
  LW_ASSIGN_OR_RETURN(Value snapshot, owner_or_here(dir, Operation(op::Snapshot{})));
  const Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
  if (accounts == nullptr || !accounts->is_array()) return Error{"The account list could not be read.", "unreadable"};
  Value health = part_or_null(owner_or_here(dir, Operation(op::Health{})));
  Value sessions = part_or_null(owner_or_here(dir, Operation(op::SessionRows{})));
  auto [short_groups, at_risk] = short_and_at_risk(dir);
  return Value::object({{"accounts", *accounts},
                        {"at_risk", std::move(at_risk)},
                        {"health", std::move(health)},
                        {"sessions", std::move(sessions)},
                        {"short", std::move(short_groups)}});
}

}  // namespace lanternwick
