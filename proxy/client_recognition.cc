#include "proxy/client_recognition.h"

#include <utility>

namespace lanternwick {

namespace {

// Tried in order: a value naming two clients gets the earlier row.
constexpr std::pair<std::string_view, std::string_view> kClientMarks[] = {
    {"claude-cli", "claude-code"}, {"claude-code", "claude-code"}, {"codex", "codex"},
    {"opencode", "opencode"},      {"hermes", "hermes"},           {"kilo", "kilo"},
    {"goose", "goose"},            {"aider", "aider"},             {"crush", "crush"},
    {"qwen", "qwen-code"},         {"kimi", "kimi"},               {"pi-coding", "pi"},
    {"anthropic/", "anthropic-sdk"}, {"openai/", "openai-sdk"},
};

}  // namespace

std::string client_from_user_agent(std::optional<std::string_view> user_agent) {
  if (!user_agent) return "other";
  std::string lowered;
  lowered.reserve(user_agent->size());
  for (char c : *user_agent) {
    if (c != '\t' && (c < 32 || c > 126)) return "other";
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const auto& [mark, client] : kClientMarks) {
    if (lowered.find(mark) != std::string::npos) return std::string(client);
  }
  return "other";
}

}  // namespace lanternwick
