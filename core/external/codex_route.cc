#include "core/external/codex_route.h"

#include "base/path_components.h"
#include "base/toml_text.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/external/tool_files.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

constexpr char kProvider[] = "lanternwick-auto";
constexpr std::string_view kBeginTop = "# >>> Orvane Lanternwick: Codex in project folders (LW-143) >>>";
constexpr std::string_view kBeginProvider = "# >>> Orvane Lanternwick: provider (LW-143) >>>";
constexpr std::string_view kEnd = "# <<< Orvane Lanternwick <<<";

Error unreadable() { return Error{codex_route_message::kUnreadable, kCodexConfigUnreadableCode}; }

// A line as the markers are compared: without its trailing white space and line end.
std::string_view without_trailing_space(std::string_view line) {
  const size_t end = line.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// Block A: Codex's provider is ours.
std::string top_block() {
  return std::string(kBeginTop) + "\nmodel_provider = " + toml_string_literal(kProvider) + "\n" + std::string(kEnd) +
         "\n";
}

// Block B: our provider, reached at the proxy's automatic route with the capability of "_auto".
std::string provider_block(std::string_view proxy_address, std::string_view capability, bool requires_openai_auth) {
  const std::string base_url = "http://" + std::string(proxy_address) + "/codex/_auto/v1";
  return std::string(kBeginProvider) + "\n[model_providers." + kProvider + "]\nname = " +
         toml_string_literal("Orvane Lanternwick") + "\nbase_url = " + toml_string_literal(base_url) +
         "\nwire_api = " + toml_string_literal("responses") +
         "\nrequires_openai_auth = " + (requires_openai_auth ? "true" : "false") +
         "\nsupports_websockets = false\nhttp_headers = { " + toml_string_literal("X-Lanternwick-Capability") + " = " +
         toml_string_literal(capability) + " }\n" + std::string(kEnd) + "\n";
}

// The file's bytes (none when it is missing), or kUnreadable for any refusal of the guarded read.
Result<std::optional<std::string>> read_codex_config(std::string_view path) {
  Result<std::optional<std::string>> read = read_tool_file(path, kSettingsLimit);
  if (!read.ok()) return unreadable();
  return std::move(*read);
}

}  // namespace

std::string strip_route_blocks(std::string_view text) {
  std::string kept;
  bool inside = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::string_view bare = without_trailing_space(line);
    if (!inside && (bare == kBeginTop || bare == kBeginProvider)) {
      inside = true;
    } else if (inside && bare == kEnd) {
      inside = false;
    } else if (!inside) {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

Result<std::string> codex_route_text(std::string_view old_text, std::string_view proxy_address,
                                     std::string_view capability, bool requires_openai_auth) {
  std::string rest = strip_route_blocks(old_text);
  const std::optional<toml::table> person = parse_toml(rest);
  if (!person) return unreadable();
  if (const toml::node* provider = person->get("model_provider")) {
    // Another type is as foreign as another name.
    if (provider->value<std::string_view>() != std::string_view(kProvider)) {
      return Error{codex_route_message::kForeignProvider, kCodexForeignProviderCode};
    }
  }
  if (!rest.empty() && rest.back() != '\n') rest.push_back('\n');
  std::string text = top_block() + rest + provider_block(proxy_address, capability, requires_openai_auth);
  if (!parse_toml(text)) return unreadable();
  return text;
}

Result<CodexRouteChange> apply_codex_route(std::string_view path, std::string_view proxy_address,
                                           std::string_view capability) {
  LW_ASSIGN_OR_RETURN(std::optional<std::string> read, read_codex_config(path));
  const std::string old_text = read.value_or(std::string());
  if (!is_valid_utf8(old_text)) return unreadable();
  LW_ASSIGN_OR_RETURN(std::string text, codex_route_text(old_text, proxy_address, capability, true));
  if (text == old_text) return CodexRouteChange::unchanged;
  LW_RETURN_IF_ERROR(write_codex_config(path, read, text));
  return CodexRouteChange::changed;
}

Result<CodexRouteChange> remove_codex_route(std::string_view path) {
  Result<std::optional<std::string>> read = read_codex_config(path);
  // A file that is not text is not ours to edit, whatever marked lines it seems to hold.
  if (!read.ok() || !read->has_value() || !is_valid_utf8(**read)) return CodexRouteChange::unchanged;
  const std::string text = strip_route_blocks(**read);
  if (text == **read) return CodexRouteChange::unchanged;
  LW_RETURN_IF_ERROR(write_codex_config(path, *read, text));
  return CodexRouteChange::changed;
}

CodexConfigState codex_config_state(std::string_view text) {
  CodexConfigState state;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (without_trailing_space(text.substr(start, end - start)) == kBeginProvider) state.applied = true;
    start = end;
  }
  const std::optional<toml::table> person = parse_toml(strip_route_blocks(text));
  if (person) {
    if (const toml::node* provider = person->get("model_provider")) {
      const std::optional<std::string_view> name = provider->value<std::string_view>();
      state.conflict = name && *name != std::string_view(kProvider);
    }
  }
  return state;
}

CodexConfigState read_codex_config_state(const std::optional<std::string>& path) {
  if (!path) return {};
  Result<std::optional<std::string>> read = read_codex_config(*path);
  if (!read.ok() || !read->has_value() || !is_valid_utf8(**read)) return codex_config_state("");
  return codex_config_state(**read);
}

Status write_codex_config(std::string_view path, const std::optional<std::string>& read, const std::string& text) {
  const std::optional<std::string> folder = path_parent(path);
  if (!folder || !create_folders(*folder, 0777)) return unreadable();
  LW_ASSIGN_OR_RETURN(std::optional<std::string> current, read_codex_config(path));
  if (current != read) return unreadable();
  return write_external_file(path, text);
}

}  // namespace lanternwick
