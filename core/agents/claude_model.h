// The Claude model this computer's Claude Code sessions run: the data folder's
// "claude-model.json" ({"schema":"claude-model/1","model":"opus"}), written by the tool's
// "claude-model set" and by the settings bundle import, and the model a Claude Code
// configuration folder names for itself in its "settings.json", which wins. Without either the
// sessions run on Claude Code's own default. Nothing here writes.
// Thread-safety: any thread may call; the readers block on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace lanternwick
