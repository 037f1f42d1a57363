#include "core/agents/agent_models.h"

namespace lanternwick {

std::string fill_model_placeholder(std::string_view text, std::string_view model) {
  constexpr std::string_view kPlaceholder = "{model}";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder, from)) {
    out.append(text.substr(from, at - from)).append(model);
    from = at + kPlaceholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::vector<std::string> openrouter_command_line(const OpenRouterLaunch& launch,
                                                 const std::optional<std::string>& model) {
  std::vector<std::string> argv = {launch.binary};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  if (model) {
    for (const std::string& flag : launch.model_flag) argv.push_back(fill_model_placeholder(flag, *model));
  }
  return argv;
}

}  // namespace lanternwick
