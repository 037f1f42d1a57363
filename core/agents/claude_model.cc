#include "core/agents/claude_model.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kModelFileLimit = 4096;
// Claude Code's own settings file is the person's; the bound only keeps a runaway file out of
// memory and is far above any real one.
constexpr uint64_t kClaudeSettingsLimit = 16 * 1024 * 1024;

bool is_model_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '[' || c == ']';
}

// The "model" of a JSON object text when it is a string that is a valid model name; with
// `needs_schema`, only in an object whose "schema" is "claude-model/1".
std::optional<std::string> model_member(std::string_view text, bool needs_schema) {
  Result<json::Value> parsed = json::read_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  if (needs_schema) {
    const json::Value* schema = parsed->find("schema");
    if (!schema || !schema->is_string() || schema->as_string() != "claude-model/1") return std::nullopt;
  }
  const json::Value* model = parsed->find("model");
  if (!model || !model->is_string() || !is_valid_claude_model_name(model->as_string())) return std::nullopt;
  return model->as_string();
}

// The configuration folder's "settings.json" as it stands (links followed, as Claude Code reads
// it); none when it cannot be read.
std::optional<std::string> read_claude_settings(const std::string& config_dir) {
  const std::string path = join_path(config_dir, "settings.json");
  platform::OpenOptions options;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> file = platform::open_file(path, options);
  if (!file.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> status = platform::descriptor_status(file->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  platform::OsResult<std::string> text = platform::read_up_to(file->get(), kClaudeSettingsLimit + 1);
  if (!text.ok() || text->size() > kClaudeSettingsLimit) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool is_valid_claude_model_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!is_model_name_char(c)) return false;
  }
  return true;
}

std::optional<std::string> read_claude_model_file(std::string_view data_dir) {
  Result<std::string> bytes = read_private_file(join_path(data_dir, "claude-model.json"), kModelFileLimit);
  if (!bytes.ok()) return std::nullopt;
  return model_member(*bytes, /*needs_schema=*/true);
}

std::optional<std::string> effective_claude_model(std::string_view data_dir,
                                                  const std::optional<std::string>& config_dir) {
  if (config_dir) {
    if (std::optional<std::string> settings = read_claude_settings(*config_dir)) {
      if (std::optional<std::string> own = model_member(*settings, /*needs_schema=*/false)) return own;
    }
  }
  return read_claude_model_file(data_dir);
}

Result<json::Value> set_claude_model(std::string_view data_dir, std::string_view model, bool if_unset) {
  if (!is_valid_claude_model_name(model)) return Error{kNotAClaudeModel};
  if (if_unset) {
    if (std::optional<std::string> recorded = read_claude_model_file(data_dir)) {
      return json::Value::object({{"model", json::Value::string(*recorded)}, {"set", json::Value::boolean(false)}});
    }
  }
  json::Writer w;
  w.begin_object().key("schema").string("claude-model/1").key("model").string(std::string(model)).end_object();
  LW_RETURN_IF_ERROR(write_private_file(join_path(data_dir, "claude-model.json"), w.text()));
  return json::Value::object({{"model", json::Value::string(std::string(model))}, {"set", json::Value::boolean(true)}});
}

json::Value carry_claude_model(std::string_view data_dir, const std::optional<std::string>& config_dir,
                               const std::string& machine, const RemoteTool& tool, const SshRunner& runner) {
  const std::optional<std::string> model = effective_claude_model(data_dir, config_dir);
  if (!model) return json::Value();
  const std::string line = remote_command_line(tool, {"--json", "claude-model", "set", *model, "--if-unset"});
  Result<std::string> out = runner(ssh_args(machine, line), std::nullopt);
  Result<json::Value> answer = out.ok() ? json::read_strict(*out) : Result<json::Value>(out.error());
  if (!answer.ok()) {
    return json::Value::object({{"carried", json::Value::boolean(false)},
                                {"model", json::Value::string(*model)},
                                {"reason", json::Value::string(kClaudeModelNotCarried)}});
  }
  const json::Value* there = answer->is_object() ? answer->find("model") : nullptr;
  return json::Value::object({{"carried", json::Value::boolean(true)},
                              {"model", json::Value::string(*model)},
                              {"there", there ? *there : json::Value()}});
}

}  // namespace lanternwick
