#include "core/limits/fallback_walk_records.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/agents/agent_catalog.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr size_t kCutChars = 64;

// The first `count` characters (code points) of valid UTF-8 text; the text itself when shorter.
std::string first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

struct ProbeRow {
  std::string_view reason;
  std::string_view probe;
};
constexpr std::array<ProbeRow, 7> kProbes = {{
    {"not_installed", "not-installed"},
    {"spend_unknown", "quota-unknown"},
    {"quota_unknown", "quota-unknown"},
    {"ceilings_unreadable", "quota-unknown"},
    {"launch_failed", "spawn-failed"},
    {"sign_in_required", "not-connected"},
    {"agent_not_automatic_yet", "not-admitted"},
}};

constexpr std::array<records::RecordField, 4> kPassedFields = {{
    {"agent", true}, {"runner_kind", true}, {"probe", true}, {"detail", true}}};
constexpr records::RecordShape kPassedShape{"struct Passed", kPassedFields, records::UnknownKeys::skip};

constexpr std::array<records::RecordField, 4> kSelectedFields = {{
    {"agent", true}, {"runner_kind", true}, {"account_id", true}, {"spawned", true}}};
constexpr records::RecordShape kSelectedShape{"struct Selected", kSelectedFields, records::UnknownKeys::skip};

constexpr std::array<records::RecordField, 7> kWalkFields = {{{"at", true},
                                                              {"event", true},
                                                              {"basis", true},
                                                              {"workflow", true},
                                                              {"unattended", true},
                                                              {"passed_over", true},
                                                              {"selected", false}}};
constexpr records::RecordShape kWalkShape{"struct Walk", kWalkFields, records::UnknownKeys::skip};

Result<PassedStep> read_passed(const Value& value) {
  PassedStep step;
  Status read = records::read_record(value, kPassedShape, [&](size_t field, const Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, step.agent);
      case 1: return records::read_text(v, step.runner_kind);
      case 2: return records::read_text(v, step.probe);
      default: return records::read_text(v, step.detail);
    }
  });
  if (!read.ok()) return read.error();
  return step;
}

Result<SelectedStep> read_selected(const Value& value) {
  SelectedStep step;
  Status read = records::read_record(value, kSelectedShape, [&](size_t field, const Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, step.agent);
      case 1: return records::read_text(v, step.runner_kind);
      case 2: return records::read_text(v, step.account_id);
      default: return records::read_bool(v, step.spawned);
    }
  });
  if (!read.ok()) return read.error();
  return step;
}

}  // namespace

std::string_view walk_probe(std::string_view reason) {
  for (const ProbeRow& row : kProbes) {
    if (row.reason == reason) return row.probe;
  }
  return "refused";
}

FallbackWalk build_fallback_walk(int64_t at, std::string_view workflow,
                                 const std::vector<std::pair<std::string, std::string>>& passed_over,
                                 const std::optional<std::pair<std::string, std::string>>& selected) {
  FallbackWalk walk;
  walk.at = at;
  walk.event = selected ? "runner-selected" : "runner-exhausted";
  walk.workflow = first_chars(workflow, kCutChars);
  for (const auto& [agent, reason] : passed_over) {
    walk.passed_over.push_back(PassedStep{first_chars(agent, kCutChars), std::string(runner_kind_of(agent)),
                                          std::string(walk_probe(reason)), reason});
  }
  if (selected) {
    walk.selected = SelectedStep{selected->first, std::string(runner_kind_of(selected->first)), selected->second, true};
  }
  return walk;
}

Value fallback_walk_value(const FallbackWalk& walk) {
  Value::Items passed;
  for (const PassedStep& step : walk.passed_over) {
    passed.push_back(Value::object({{"agent", Value::string(step.agent)},
                                    {"runner_kind", Value::string(step.runner_kind)},
                                    {"probe", Value::string(step.probe)},
                                    {"detail", Value::string(step.detail)}}));
  }
  Value record = Value::object({{"at", Value::signed_integer(walk.at)},
                                {"event", Value::string(walk.event)},
                                {"basis", Value::string(walk.basis)},
                                {"workflow", Value::string(walk.workflow)},
                                {"unattended", Value::boolean(walk.unattended)},
                                {"passed_over", Value::array(std::move(passed))}});
  if (walk.selected) {
    json::put_member(record, "selected",
                     Value::object({{"agent", Value::string(walk.selected->agent)},
                                    {"runner_kind", Value::string(walk.selected->runner_kind)},
                                    {"account_id", Value::string(walk.selected->account_id)},
                                    {"spawned", Value::boolean(walk.selected->spawned)}}));
  }
  return record;
}

std::string fallback_walk_line(const FallbackWalk& walk) { return json::write_value(fallback_walk_value(walk)); }

std::optional<FallbackWalk> read_fallback_walk_line(std::string_view line) {
  Result<Value> parsed = json::read_strict(trim_unicode_white_space(line));
  if (!parsed.ok()) return std::nullopt;
  FallbackWalk walk;
  Status read = records::read_record(*parsed, kWalkShape, [&](size_t field, const Value& v) -> Status {
    switch (field) {
      case 0: return records::read_i64(v, walk.at);
      case 1: return records::read_text(v, walk.event);
      case 2: return records::read_text(v, walk.basis);
      case 3: return records::read_text(v, walk.workflow);
      case 4: return records::read_bool(v, walk.unattended);
      case 5: return records::read_list(v, walk.passed_over, read_passed);
      default: return records::read_optional(v, walk.selected, read_selected);
    }
  });
  if (!read.ok()) return std::nullopt;
  return walk;
}

std::vector<FallbackWalk> read_fallback_walks(const std::filesystem::path& data_dir, size_t count) {
  Result<UniqueFd> fd = open_private_read((data_dir / kFallbackWalksFile).string());
  if (!fd.ok()) return {};
  Result<std::string> bytes = read_private_fd(std::move(*fd), kFallbackWalksReadLimit);
  if (!bytes.ok()) return {};
  const std::string text = utf8_lossy(*bytes);
  std::vector<FallbackWalk> walks;
  for (std::string_view line : text_lines(text)) {
    if (auto walk = read_fallback_walk_line(line)) walks.push_back(std::move(*walk));
  }
  if (walks.size() > count) walks.erase(walks.begin(), walks.end() - static_cast<std::ptrdiff_t>(count));
  return walks;
}

Status record_fallback_walk(const std::filesystem::path& data_dir, const FallbackWalk& walk) {
  std::vector<FallbackWalk> walks = read_fallback_walks(data_dir, kFallbackWalksKept - 1);
  walks.push_back(walk);
  std::string text;
  for (const FallbackWalk& one : walks) {
    text += fallback_walk_line(one);
    text += '\n';
  }
  return write_private_file((data_dir / kFallbackWalksFile).string(), text);
}

}  // namespace lanternwick
