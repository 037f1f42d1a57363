#include "core/agents/brindlepost_workflows.h"

#include <filesystem>
#include <optional>

#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/agents/brindlepost_tool.h"
#include "platform/capped_run.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kMaxProgramHead = 512;
constexpr char kBindingName[] = "orvane-console";

struct ToolHome {
  std::string path;
  bool from_env = false;
};

// An absolute home from the variable, else none (an empty or relative value counts as unset).
std::optional<std::string> absolute_home(const platform::EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<ToolHome> tool_home(const platform::EnvLookup& env) {
  for (const char* name : {"BRINDLEPOST_FULL_HOME", "BRINDLEPOST_HOME"}) {
    if (auto home = absolute_home(env, name)) return ToolHome{utf8_lossy(*home), true};
  }
  std::optional<std::filesystem::path> home = platform::home_folder(env);
  if (!home) return std::nullopt;
  return ToolHome{utf8_lossy((*home / ".local" / "share" / "project-brindlepost-full").string()), false};
}

bool names_regular_file(const std::string& path, bool follow_links) {
  auto status = follow_links ? platform::file_status(path) : platform::link_status(path);
  return status.ok() && status->is_regular();
}

// The interpreter named on the program's "#!" line, judged on the file's first 512 bytes.
std::optional<std::string> interpreter_line(const std::string& program) {
  platform::OpenOptions options;
  options.non_blocking = true;
  auto file = platform::open_file(program, options);
  if (!file.ok()) return std::nullopt;
  auto head = platform::read_up_to(file->get(), kMaxProgramHead);
  if (!head.ok()) return std::nullopt;
  const std::string text = utf8_lossy(*head);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 2 || line.substr(0, 2) != "#!") return std::nullopt;
  const std::string_view interpreter = trim_unicode_white_space(line.substr(2));
  if (interpreter.empty() || interpreter.front() != '/' || interpreter.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(interpreter);
}

}  // namespace

Result<ToolOutput> run_brindlepost_tool(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::seconds timeout, std::chrono::milliseconds release_after_kill) {
  if (program.empty()) return Error{kBrindlepostBinaryMissing};
  platform::CappedCommand command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.capture_errors = true;
  command.release_after_kill = release_after_kill;
  const platform::CappedRun run = platform::run_capped(command, timeout, kMaxToolAnswer + 1);
  if (!run.started) return Error{kBrindlepostBinaryMissing};
  if (run.killed_at_limit || !run.exit_status) return Error{workflow_message::kNoAnswer};
  if (run.output.size() > kMaxToolAnswer || run.errors.size() > kMaxToolAnswer) {
    return Error{workflow_message::kUnreadable};
  }
  return ToolOutput{utf8_lossy(run.output), utf8_lossy(run.errors), *run.exit_status == 0};
}

std::string format_handoff_refusal(std::string_view prefix, std::string_view reason) {
  const std::string text = utf8_lossy(reason);
  std::string_view rest(text);
  std::string_view chosen;
  while (chosen.empty() && !rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    chosen = trim_unicode_white_space(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out(prefix);
  out += ' ';
  if (chosen.empty()) return out + "no reason given";
  if (chosen.substr(0, 10) == "workflow: ") chosen.remove_prefix(10);
  // A reason that may quote a key is left out, as if none was given.
  const std::optional<std::string> shown = vault_text_to_show(chosen);
  return out + (shown ? *shown : "no reason given");
}

bool is_continuation_workflow_id(std::string_view text) {
  if (text.size() != 19 || text.substr(0, 3) != "wf_") return false;
  for (char c : text.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<json::Value> show_workflow(const std::string& program, std::string_view workflow_id,
                                  std::chrono::seconds timeout, std::chrono::milliseconds release_after_kill) {
  if (!is_continuation_workflow_id(workflow_id)) return Error{workflow_message::kNotWorkflowId};
  auto run = run_brindlepost_tool(program, {"full", "workflow", "show", std::string(workflow_id), "--json"}, timeout,
                                  release_after_kill);
  if (!run.ok()) return std::move(run).error();
  return read_workflow_record(*run);
}

Result<json::Value> read_workflow_record(const ToolOutput& output) {
  if (!output.success) return Error{format_handoff_refusal(workflow_message::kReadRefused, output.standard_error)};
  auto record = json::read_strict(output.standard_output);
  if (!record.ok()) return Error{workflow_message::kUnreadable};
  return std::move(*record);
}

Result<McpServerCommand> brindlepost_mcp_command(const std::string& program, const platform::EnvLookup& env,
                                                 std::chrono::seconds timeout,
                                                 std::chrono::milliseconds release_after_kill) {
  const Error unreadable{workflow_message::kUnreadable};
  const std::optional<ToolHome> home = tool_home(env);
  auto run = run_brindlepost_tool(program, {"full-path"}, timeout, release_after_kill);
  if (!run.ok()) return std::move(run).error();
  const std::string_view folder = trim_unicode_white_space(run->standard_output);
  if (!run->success || folder.empty() || folder.front() != '/') return unreadable;
  const std::string script = (std::filesystem::path(folder) / "mcp" / "server.py").string();
  if (!names_regular_file(script, true)) return unreadable;
  std::optional<std::string> interpreter = interpreter_line(program);
  if (!interpreter) return unreadable;

  McpServerCommand command{std::move(*interpreter), {script}};
  if (home) {
    if (home->from_env) command.args.insert(command.args.end(), {"--home", home->path});
    const std::string binding = home->path + "/config/agent-bindings/" + kBindingName + ".token";
    if (names_regular_file(binding, false)) command.args.insert(command.args.end(), {"--agent", kBindingName});
  }
  return command;
}

}  // namespace lanternwick
