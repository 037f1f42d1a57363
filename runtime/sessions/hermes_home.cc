#include "runtime/sessions/hermes_home.h"

#include "base/text.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 16> kAuxiliaryTasks = {
    "vision",          "compression",         "skills_hub",     "approval",     "review",
    "mcp",             "title_generation",    "memory_query_rewrite", "tts_audio_tags", "voice_chat",
    "triage_specifier", "kanban_decomposer",  "profile_describer", "goal_judge", "curator",
    "monitor"};

constexpr char kHomeUnavailable[] = "Managed home unavailable.";

std::string auxiliary_lines(std::string_view provider, std::string_view model) {
  std::string text;
  for (const char* task : kAuxiliaryTasks) {
    text += "  " + std::string(task) + ":\n";
    text += "    provider: " + std::string(provider) + "\n";
    text += "    model: \"" + std::string(model) + "\"\n";
  }
  return text;
}

Result<fs::path> write_home(const fs::path& agent_home, const std::string& config) {
  const fs::path home = agent_home / "agent-home";
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  if (!write_private_file((home / "config.yaml").string(), config).ok()) return Error{kHomeUnavailable};
  std::string env;
  for (const char* name : kHermesProviderKeys) env += std::string(name) + "=\n";
  if (!write_private_file((home / ".env").string(), env).ok()) return Error{kHomeUnavailable};
  return home;
}

}  // namespace

const std::array<const char*, 53> kHermesProviderKeys = {
    "OPENROUTER_API_KEY", "NOUS_API_KEY", "NOUS_BASE_URL", "NOUS_INFERENCE_BASE_URL", "NOUS_PORTAL_BASE_URL",
    "ANTHROPIC_TOKEN", "AI_GATEWAY_API_KEY", "ALIBABA_CODING_PLAN_API_KEY", "ARCEEAI_API_KEY",
    "AZURE_FOUNDRY_API_KEY", "COPILOT_GITHUB_TOKEN", "DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY", "GEMINI_API_KEY",
    "GOOGLE_API_KEY", "GLM_API_KEY", "GMI_API_KEY", "KILOCODE_API_KEY", "KIMI_API_KEY", "KIMI_CN_API_KEY",
    "KIMI_CODING_API_KEY", "LM_API_KEY", "MINIMAX_API_KEY", "MINIMAX_CN_API_KEY", "NVIDIA_API_KEY",
    "OLLAMA_API_KEY", "OPENCODE_GO_API_KEY", "OPENCODE_ZEN_API_KEY", "STEPFUN_API_KEY", "TOKENHUB_API_KEY",
    "TOKENPLAN_API_KEY", "XAI_API_KEY", "XIAOMI_API_KEY", "Z_AI_API_KEY", "ZAI_API_KEY", "GROQ_API_KEY",
    "MISTRAL_API_KEY", "TOGETHER_API_KEY", "FIREWORKS_API_KEY", "CEREBRAS_API_KEY", "PERPLEXITY_API_KEY",
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_BEARER_TOKEN_BEDROCK",
    "GOOGLE_APPLICATION_CREDENTIALS", "NEBIUS_API_KEY", "NEBIUS_TOKEN_FACTORY_API_KEY", "UPSTAGE_API_KEY",
    "ACTUAL_API_KEY", "MOA_API_KEY", "HERMES_CUSTOM_LMSTUDIO_API_KEY"};

Result<fs::path> write_hermes_proxy_home(const fs::path& agent_home, std::string_view base_url,
                                         std::string_view model) {
  std::string config =
      "# Written by Orvane Lanternwick for this launch: Hermes on the pay-per-token group, through its proxy.\n"
      "providers:\n"
      "  lanternwick:\n";
  config += "    api: \"" + std::string(base_url) + "\"\n";
  config +=
      "    key_env: LANTERNWICK_AGENT_KEY\n"
      "    transport: anthropic_messages\n"
      "fallback_providers: []\n"
      "auth:\n"
      "  adopt_external_logins: false\n"
      "auxiliary:\n"
      "  free_only: true\n";
  config += auxiliary_lines("lanternwick", model);
  return write_home(agent_home, config);
}

Result<fs::path> write_hermes_key_home(const fs::path& agent_home, std::string_view model) {
  std::string config =
      "# Written by Orvane Lanternwick for this launch: Hermes on a named Anthropic key.\n"
      "fallback_providers: []\n"
      "auth:\n"
      "  adopt_external_logins: false\n"
      "auxiliary:\n";
  config += auxiliary_lines("anthropic", model);
  return write_home(agent_home, config);
}

void add_hermes_unset_names(std::vector<std::string>& names) {
  for (const char* name : kHermesProviderKeys) names.emplace_back(name);
}

std::string insert_unset_names(std::string_view script, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(script);
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return replace_all_text(script, "\nunset ", "\nunset " + joined + " ");
}

}  // namespace lanternwick
