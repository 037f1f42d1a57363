#include "core/agents/open_workflows.h"

#include "base/json/json_reader.h"

namespace lanternwick {

Result<std::vector<json::Value>> read_open_workflows(const ToolOutput& run) {
  if (!run.success) return Error{format_handoff_refusal(workflow_message::kReadRefused, run.standard_error)};
  auto answer = json::read_strict(run.standard_output);
  const json::Value* workflows = answer.ok() && answer->is_object() ? answer->find("workflows") : nullptr;
  if (!workflows || !workflows->is_array()) return Error{workflow_message::kUnreadable};
  return workflows->items();
}

Result<std::vector<json::Value>> list_open_workflows(const std::string& program, std::chrono::seconds timeout,
                                                     std::chrono::milliseconds release_after_kill) {
  auto run = run_brindlepost_tool(program, {"full", "workflow", "list", "--status", "open", "--json"}, timeout,
                                  release_after_kill);
  if (!run.ok()) return std::move(run).error();
  return read_open_workflows(*run);
}

}  // namespace lanternwick
