#include "core/agents/hermes_model.h"

#include <algorithm>
#include <vector>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/programs/program_lookup.h"
#include "platform/capped_run.h"

namespace lanternwick {
namespace {

// Hermes's answer is accepted up to this many bytes; the reader takes one more to tell a longer one.
constexpr size_t kMaxOutput = 65536;

constexpr std::array<std::string_view, 9> kProviders = {"openrouter", "anthropic", "nous",     "openai-codex", "kimi-coding",
                                                        "deepseek",   "gemini",    "xai",      "auto"};

constexpr char kNameSomething[] = "Name a provider, a model or both.";
constexpr char kBadProvider[] =
    "A Hermes provider is an id such as openrouter, anthropic or nous (lowercase letters, digits and - . _ :).";
constexpr char kBadModel[] =
    "A model is an id such as moonshotai/kimi-k2 or claude-sonnet-4.5 (letters, digits and / . _ : -).";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_letter_or_digit(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// Lowercase letters and digits first, then also - . _ :, 1 to 40 characters. Also `api_mode`'s rule.
bool is_provider_id(std::string_view text) {
  return !text.empty() && text.size() <= 40 && is_lower_or_digit(text[0]) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return is_lower_or_digit(c) || c == '-' || c == '.' || c == '_' || c == ':'; });
}

// A letter or digit first, then letters, digits and - . / _ :, 1 to 120 characters.
bool is_hermes_model_id(std::string_view text) {
  return !text.empty() && text.size() <= 120 && is_letter_or_digit(text[0]) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return is_letter_or_digit(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == ':';
         });
}

// The member as text when it passes `rule`, else none.
template <class Rule>
std::optional<std::string> member_passing(const json::Value& object, std::string_view key, Rule rule) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string() || !rule(v->as_string())) return std::nullopt;
  return v->as_string();
}

bool is_host_char(char c) {
  return is_letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// An http or https address reduced to scheme, host, a port other than the scheme's own, and the
// path without trailing slashes; user name, password, query and fragment dropped. Anything else
// is none.
std::optional<std::string> reduce_base_url(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view inner = authority.substr(1, close - 1);
    if (!std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_hex_digit(c) || c == ':' || c == '.'; })) {
      return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string reduced = scheme + "://" + ascii_lower(host);
  if (!port.empty()) {
    const unsigned number = static_cast<unsigned>(std::stoul(std::string(port)));
    if (number > 65535) return std::nullopt;
    const unsigned scheme_port = scheme == "https" ? 443 : 80;
    if (number != scheme_port) reduced += ":" + std::to_string(number);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  reduced += path;
  return reduced;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value provider_list() {
  json::Value::Items items;
  for (std::string_view p : kProviders) items.push_back(json::Value::string(std::string(p)));
  return json::Value::array(std::move(items));
}

std::optional<std::filesystem::path> find_hermes(const HermesSettings& settings) {
  return find_program("hermes", settings.env);
}

// Steps after the program is found: one read, answered with the configuration or the error.
json::Value report_from(const std::filesystem::path& hermes, const HermesSettings& settings) {
  Result<std::string> output = run_hermes(hermes, {"config", "get", "model", "--json"}, settings.run_limit);
  if (!output.ok()) {
    return json::Value::object({{"configured", json::Value::boolean(false)},
                                {"error", json::Value::string(kHermesDidNotAnswer)},
                                {"installed", json::Value::boolean(true)},
                                {"providers", provider_list()}});
  }
  json::Value config = read_hermes_model_config(*output);
  json::Value::Members m = std::move(config.members());
  m.push_back({"error", json::Value()});
  m.push_back({"installed", json::Value::boolean(true)});
  m.push_back({"providers", provider_list()});
  std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::Value::object(std::move(m));
}

// The field trimmed, or none when it is absent or only white space.
std::optional<std::string> trimmed_field(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  const std::string_view t = trim_unicode_white_space(*field);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<std::string> run_hermes(const std::filesystem::path& hermes, const std::array<std::string, 4>& args,
                               std::chrono::milliseconds limit) {
  std::vector<std::string> argv{hermes.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CappedRun run = platform::run_capped(argv, limit, kMaxOutput + 1);
  if (run.exit_status != 0 || run.output.size() > kMaxOutput || !is_valid_utf8(run.output)) {
    return Error{kHermesDidNotAnswer, "unavailable"};
  }
  return std::move(run.output);
}

json::Value read_hermes_model_config(std::string_view output) {
  auto parsed = json::read_strict(trim_unicode_white_space(output));
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> api_mode;
  std::optional<std::string> base_url;
  if (parsed.ok() && parsed->is_object()) {
    const json::Value& answer = *parsed;
    model = member_passing(answer, "default", is_hermes_model_id);
    if (!model) model = member_passing(answer, "model", is_hermes_model_id);
    provider = member_passing(answer, "provider", is_provider_id);
    api_mode = member_passing(answer, "api_mode", is_provider_id);
    if (const json::Value* url = answer.find("base_url"); url != nullptr && url->is_string()) {
      base_url = reduce_base_url(url->as_string());
    }
  }
  const bool configured = model.has_value() || provider.has_value();
  return json::Value::object({{"api_mode", text_or_null(api_mode)},
                              {"base_url", text_or_null(base_url)},
                              {"configured", json::Value::boolean(configured)},
                              {"model", text_or_null(model)},
                              {"provider", text_or_null(provider)}});
}

json::Value hermes_model_report(const HermesSettings& settings) {
  const std::optional<std::filesystem::path> hermes = find_hermes(settings);
  if (!hermes) {
    return json::Value::object({{"configured", json::Value::boolean(false)},
                                {"error", json::Value()},
                                {"installed", json::Value::boolean(false)},
                                {"providers", provider_list()}});
  }
  return report_from(*hermes, settings);
}

Result<json::Value> set_hermes_model(const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                     const HermesSettings& settings) {
  const std::optional<std::filesystem::path> hermes = find_hermes(settings);
  if (!hermes) {
    return Error{std::string("Hermes is not installed. Install it from ") + kHermesAddress + ", then try again.",
                 "not_installed"};
  }
  const std::optional<std::string> new_provider = trimmed_field(provider);
  const std::optional<std::string> new_model = trimmed_field(model);
  if (!new_provider && !new_model) return Error{kNameSomething, "invalid"};
  // Both are checked before Hermes runs, so a bad model leaves the provider as it was.
  if (new_provider && !is_provider_id(*new_provider)) return Error{kBadProvider, "invalid"};
  if (new_model && !is_hermes_model_id(*new_model)) return Error{kBadModel, "invalid"};
  if (new_provider) {
    LW_RETURN_IF_ERROR(run_hermes(*hermes, {"config", "set", "model.provider", *new_provider}, settings.run_limit));
  }
  if (new_model) {
    LW_RETURN_IF_ERROR(run_hermes(*hermes, {"config", "set", "model.default", *new_model}, settings.run_limit));
  }
  return report_from(*hermes, settings);
}

}  // namespace lanternwick
