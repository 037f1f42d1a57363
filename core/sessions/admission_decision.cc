#include "core/sessions/admission_decision.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/records/record_reader.h"
#include "platform/child_processes.h"
#include "platform/tool_run.h"

namespace lanternwick {
namespace {

constexpr uint64_t kAdmissionFileLimit = 16'384;
constexpr size_t kAnswerLimit = 4'096;

using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kConfigFields[] = {{"command", true}, {"timeout_seconds", false}, {"on_error", false}};
constexpr RecordShape kConfigShape{.name = "Config", .fields = kConfigFields, .unknown = UnknownKeys::refuse};

void log_outcome(const char* outcome) { log_event("admission", {{"outcome", outcome}}); }

}  // namespace

std::optional<AdmissionHook> read_admission_hook(std::string_view bytes) {
  Result<json::Value> parsed = json::read_strict(bytes);
  if (!parsed.ok()) return std::nullopt;
  AdmissionHook config;
  const Status read = records::read_record(*parsed, kConfigShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text_list(v, config.command);
      case 1: {
        // Any whole number is taken; the run brings it into 1 to 30 seconds.
        uint64_t seconds = 0;
        if (!v.is_integer() || !v.get_u64(seconds)) return records::type_error(v, "u64");
        config.timeout_seconds = seconds;
        return {};
      }
      default: return records::read_text(v, config.on_error);
    }
  });
  if (!read.ok() || config.command.empty() || config.command[0].empty() || config.command[0][0] != '/') {
    return std::nullopt;
  }
  if (config.on_error != "start" && config.on_error != "defer") return std::nullopt;
  return config;
}

std::optional<AdmissionDecision> read_admission_answer(std::string_view output) {
  if (output.size() > kAnswerLimit) return std::nullopt;
  Result<json::Value> parsed = json::read_strict(output.substr(0, output.find_last_not_of(" \t\r\n") + 1));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value* decision = parsed->find("decision");
  if (decision == nullptr || !decision->is_string()) return std::nullopt;
  if (decision->as_string() == "start") return AdmissionDecision{};
  if (decision->as_string() != "defer") return std::nullopt;
  // A whole number above the hour (past the signed range too) waits the hour; anything else waits
  // none.
  uint64_t seconds = 0;
  const json::Value* retry = parsed->find("retry_after_seconds");
  if (retry == nullptr || !retry->is_integer() || !retry->get_u64(seconds)) seconds = 0;
  return AdmissionDecision{AdmissionDecision::Kind::defer, static_cast<uint32_t>(std::min<uint64_t>(seconds, 3600))};
}

std::optional<AdmissionDecision> read_admission_decision(const std::filesystem::path& data_dir,
                                                         const std::string& lane, const std::string& session,
                                                         const std::string& kind) {
  if (lane == "protected" || lane == "hotfix") return AdmissionDecision{};
  const std::filesystem::path path = data_dir / kAdmissionFile;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  Result<std::string> bytes = status.type() == std::filesystem::file_type::regular
                                  ? read_private_file(path.string(), kAdmissionFileLimit)
                                  : Result<std::string>(Error{"no regular file"});
  if (!bytes.ok()) {
    log_outcome("unreadable");
    return std::nullopt;
  }
  const std::optional<AdmissionHook> config = read_admission_hook(*bytes);
  if (!config) {
    log_outcome("invalid");
    return std::nullopt;
  }
  platform::ToolCommand command;
  command.argv = config->command;
  for (const std::string& arg : {std::string("--lane"), lane, std::string("--session"), session, std::string("--kind"),
                                 kind, std::string("--json")}) {
    command.argv.push_back(arg);
  }
  command.env = platform::current_environment();
  const std::chrono::milliseconds timeout = std::chrono::seconds(std::clamp<uint64_t>(config->timeout_seconds, 1, 30));
  // One byte over the answer's limit tells an overlong answer from a full one.
  // The hook's end is looked for every 20 ms: a start waits on it.
  const platform::ToolRun run =
      platform::run_tool(command, timeout, kAnswerLimit + 1, timeout, true, std::chrono::milliseconds(20));
  std::optional<AdmissionDecision> answer;
  if (run.started && !run.killed_at_deadline && run.exit_status == 0) answer = read_admission_answer(run.output);
  if (!answer) {
    log_outcome("error");
    if (config->on_error == "defer") return AdmissionDecision{AdmissionDecision::Kind::defer, 0};
    return AdmissionDecision{};
  }
  log_outcome(answer->kind == AdmissionDecision::Kind::start ? "start" : "defer");
  return answer;
}

}  // namespace lanternwick
