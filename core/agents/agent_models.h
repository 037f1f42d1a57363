// How a chosen model enters the command line of an agent started on the OpenRouter key: the
// placeholder "{model}" of the agent's OpenRouter launch description is replaced, every
// occurrence, by the model id; the text around it stays.
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/catalog_launch.h"

namespace lanternwick {

// `text` with every "{model}" replaced by `model`.
std::string fill_model_placeholder(std::string_view text, std::string_view model);

// The command line: `binary`, then `args` unchanged, then, with a model, every element of
// `model_flag` with the model put in. Without a model no model flag is passed.
std::vector<std::string> openrouter_command_line(const OpenRouterLaunch& launch,
                                                 const std::optional<std::string>& model);

}  // namespace lanternwick
