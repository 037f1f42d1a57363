// The Claude model this computer's Claude Code sessions run: the data folder's
// "claude-model.json" ({"schema":"claude-model/1","model":"opus"}), written by the tool's
// "claude-model set" and by the settings bundle import, and the model a Claude Code
// configuration folder names for itself in its "settings.json", which wins. Without either the
// sessions run on Claude Code's own default. The tool's "claude-model set" records a model here,
// and a send of an account carries the effective model to the other computer, whose own
// recorded model stays ("--if-unset").
// Thread-safety: any thread may call; the readers and the writer block on the file system, the
// carry on ssh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"

namespace lanternwick {

// 1 to 64 bytes, each an ASCII letter or digit or one of - . _ [ ]
bool is_valid_claude_model_name(std::string_view name);

// The recorded model: the file read as a private file of at most 4096 bytes, an object whose
// "schema" is "claude-model/1" and whose "model" is a valid name. Every other case is none.
std::optional<std::string> read_claude_model_file(std::string_view data_dir);

// The valid "model" of `config_dir`'s "settings.json" when there is one; else the recorded
// model.
std::optional<std::string> effective_claude_model(std::string_view data_dir,
                                                  const std::optional<std::string>& config_dir);

// Records `model` ({"schema":"claude-model/1","model":…}, written privately); with `if_unset` a
// model already recorded stays. Answers {"model": the model recorded now, "set": whether it
// changed}.
inline constexpr char kNotAClaudeModel[] =
    "That is not a Claude model name: 1 to 64 letters, digits and - . _ [ ] only.";
Result<json::Value> set_claude_model(std::string_view data_dir, std::string_view model, bool if_unset);

// Carries the effective model to another computer ("claude-model set M --if-unset" there):
// null when there is none to carry, else {"carried": true, "model", "there"} or
// {"carried": false, "model", "reason"}.
inline constexpr char kClaudeModelNotCarried[] =
    "The other computer did not record the Claude model. Its sessions run on their own default until a model is set "
    "there (lanternwick claude-model set).";
json::Value carry_claude_model(std::string_view data_dir, const std::optional<std::string>& config_dir,
                               const std::string& machine, const RemoteTool& tool, const SshRunner& runner);

}  // namespace lanternwick
