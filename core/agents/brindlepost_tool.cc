#include "core/agents/brindlepost_tool.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"
#include "base/secret_shape.h"
#include "base/utf8.h"
#include "core/programs/program_lookup.h"
#include "platform/capped_run.h"
#include "platform/child_processes.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

constexpr char kBinaryVariable[] = "LANTERNWICK_BRINDLEPOST_BIN";
constexpr auto kHomeLimit = 5s;
constexpr auto kListingLimit = 15s;
// Each stream keeps one byte past this, so that more than it is known as too much.
constexpr size_t kMaxStream = size_t{4} << 20;
constexpr size_t kMaxErrorText = 400;
constexpr size_t kMaxReason = 300;
constexpr std::string_view kReasonPrefix = "use_secret: ";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool is_project(std::string_view p) {
  if (p.empty() || p.size() > 128 || !(is_ascii_letter(p[0]) || is_ascii_digit(p[0]))) return false;
  return std::all_of(p.begin(), p.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_env(std::string_view e) { return e == "local" || e == "stage" || e == "prod"; }

bool is_name(std::string_view n) {
  if (n.empty() || n.size() > 64 || !is_upper(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_upper(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_regular_file(const std::string& path) {
  auto status = platform::file_status(path);
  return status.ok() && status->is_regular();
}

std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The lines of `text`, each without its line end and trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(trim_unicode_white_space(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One run of the tool with both streams piped and read to their ends, each kept up to the cap, as
// every run of it is: a run that says more than kMaxStream on either stream fails like one that
// did not end well.
std::optional<std::string> answer_of(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  platform::CappedCommand command;
  command.argv = std::move(argv);
  command.capture_errors = true;
  command.drain = true;
  const platform::CappedRun run = platform::run_capped(command, limit, kMaxStream + 1);
  if (run.exit_status != 0 || run.output.size() > kMaxStream || run.errors.size() > kMaxStream) return std::nullopt;
  return utf8_lossy(run.output);
}

std::optional<std::string> interpreter_for(const std::string& program, const std::string& home,
                                           const platform::EnvLookup& env) {
  if (auto real = platform::real_path(program)) {
    const std::string beside = parent_of(*real) + "/python3";
    if (is_regular_file(beside)) return beside;
  }
  for (std::string folder = home;; folder = parent_of(folder)) {
    if (is_regular_file(folder + (folder == "/" ? "" : "/") + "pyvenv.cfg")) {
      const std::string venv_python = folder + (folder == "/" ? "" : "/") + "bin/python3";
      if (is_regular_file(venv_python)) return venv_python;
      break;
    }
    if (folder == "/") break;
  }
  if (auto found = find_program("python3", env)) return found->string();
  return std::nullopt;
}

std::optional<std::string> listed_kind_and_date(std::string_view piece, std::string_view word) {
  if (piece.substr(0, word.size()) != word) return std::nullopt;
  const std::string_view date = piece.substr(word.size(), 10);
  if (date.size() != 10 || !std::all_of(date.begin(), date.end(), [](char c) { return is_ascii_digit(c) || c == '-'; })) {
    return std::nullopt;
  }
  return std::string(date);
}

std::optional<VaultKeyKind> kind_of(std::string_view name) {
  if (name.starts_with("ANTHROPIC_")) return VaultKeyKind::anthropic;
  if (name.starts_with("OPENAI_")) return VaultKeyKind::openai;
  if (name.starts_with("OPENROUTER_")) return VaultKeyKind::openrouter;
  return std::nullopt;
}

// A name with a word "KEY" or "TOKEN" and none that marks a management or old key.
bool names_usable_key(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kExcluded = {"MGMT",     "BYOK",       "ADMIN",
                                                                "PREVIOUS", "MANAGEMENT", "PROVISIONING"};
  bool credential = false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('_', start);
    const std::string_view word = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (std::find(kExcluded.begin(), kExcluded.end(), word) != kExcluded.end()) return false;
    credential = credential || word == "KEY" || word == "TOKEN";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return credential;
}

std::optional<VaultKey> read_listing_line(std::string_view line) {
  const size_t open = line.find("  (");
  auto name = check_brindlepost_key_name(line.substr(0, open));
  if (!name.ok()) return std::nullopt;
  const std::optional<VaultKeyKind> kind = kind_of(name->name);
  if (!kind || !names_usable_key(name->name)) return std::nullopt;
  VaultKey key{std::move(*name), std::nullopt, std::nullopt, false, *kind};
  if (open == std::string_view::npos) return key;
  std::string_view rest = line.substr(open);
  if (rest.ends_with(')')) rest.remove_suffix(1);
  if (rest.find("not a credential") != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find(", ", start);
    const std::string_view piece = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto date = listed_kind_and_date(piece, "expires ")) {
      key.expires = std::move(date);
    } else if (auto expired = listed_kind_and_date(piece, "EXPIRED ")) {
      key.expires = std::move(expired);
      key.expired = true;
    } else if (auto rotated = listed_kind_and_date(piece, "rotated ")) {
      key.rotated = std::move(rotated);
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return key;
}

// The environment of the secret run: this process's, less what could make the shell trace or run
// code of its own, with the vault told to take the secret from its own store only.
std::vector<std::string> secret_run_environment() {
  static constexpr std::array<std::string_view, 5> kRemoved = {"SHELLOPTS=", "BASHOPTS=", "ENV=", "BASH_ENV=", "PS4="};
  std::vector<std::string> env;
  for (std::string& entry : platform::current_environment()) {
    const bool removed = entry.starts_with("BASH_FUNC_") || entry.starts_with("BRINDLEPOST_VAULT_ONLY=") ||
                         std::any_of(kRemoved.begin(), kRemoved.end(),
                                     [&](std::string_view prefix) { return entry.starts_with(prefix); });
    if (!removed) env.push_back(std::move(entry));
  }
  env.push_back("BRINDLEPOST_VAULT_ONLY=1");
  return env;
}

// The "error" text of the first JSON object with one among `lines`, when it may be shown.
std::optional<std::string> shown_error(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    auto value = json::read_strict(line);
    if (!value.ok() || !value->is_object()) continue;
    const json::Value* error = value->find("error");
    if (error == nullptr || !error->is_string()) continue;
    const std::string& text = error->as_string();
    if (text.size() <= kMaxErrorText && !looks_like_secret(text)) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

// The vault's own reason from its "use_secret: " line, as it may be shown, trimmed.
std::optional<std::string> vault_reason(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.size() < kReasonPrefix.size() || !line.starts_with(kReasonPrefix)) continue;
    const std::optional<std::string> reason = vault_text_to_show(line.substr(kReasonPrefix.size()));
    if (!reason) return std::nullopt;
    const std::string trimmed(trim_unicode_white_space(*reason));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

Error refusal(const std::string& output, const std::string& errors) {
  // The tool's --json refusal goes to its standard output; other failures write standard error.
  std::vector<std::string_view> lines = trimmed_lines(output);
  const std::vector<std::string_view> error_lines = trimmed_lines(errors);
  lines.insert(lines.end(), error_lines.begin(), error_lines.end());
  if (auto text = shown_error(lines)) return Error{*text};
  if (auto reason = vault_reason(error_lines)) return Error{kBrindlepostRefusedPrefix + *reason};
  return Error{kBrindlepostNotSaved};
}

}  // namespace

std::optional<std::string> vault_text_to_show(std::string_view text) {
  std::string shown;
  size_t kept = 0;
  for (char32_t c : decode_utf8(text).value_or(std::u32string())) {
    if (is_control_char(c)) continue;
    if (kept++ == kMaxReason) break;
    append_utf8(shown, c);
  }
  if (looks_like_secret(shown)) return std::nullopt;
  return shown;
}

Result<VaultKeyName> check_brindlepost_key_name(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const size_t first = trimmed.find('/');
  const size_t second = first == std::string_view::npos ? first : trimmed.find('/', first + 1);
  if (second == std::string_view::npos || trimmed.find('/', second + 1) != std::string_view::npos) {
    return Error{kBrindlepostBadName};
  }
  VaultKeyName name{std::string(trimmed.substr(0, first)), std::string(trimmed.substr(first + 1, second - first - 1)),
                    std::string(trimmed.substr(second + 1))};
  if (!is_project(name.project) || !is_env(name.env) || !is_name(name.name)) return Error{kBrindlepostBadName};
  return name;
}

std::string_view vault_key_kind_name(VaultKeyKind kind) {
  switch (kind) {
    case VaultKeyKind::anthropic:
      return "anthropic";
    case VaultKeyKind::openai:
      return "openai";
    case VaultKeyKind::openrouter:
      return "openrouter";
  }
  return "anthropic";
}

Result<std::string> locate_brindlepost_binary(const platform::EnvLookup& env) {
  if (std::optional<std::string> given = env(kBinaryVariable)) {
    if (given->empty() || given->front() != '/' || !is_regular_file(*given)) return Error{kBrindlepostBinaryMissing};
    return *given;
  }
  if (auto found = find_program("project-brindlepost", env)) return found->string();
  return Error{kBrindlepostBinaryMissing};
}

Result<BrindlepostTool> find_brindlepost_home(const platform::EnvLookup& env) {
  const Error not_installed{kBrindlepostNotInstalled};
  auto program = locate_brindlepost_binary(env);
  if (!program.ok()) return not_installed;
  const std::optional<std::string> answer = answer_of({*program, "full-path"}, kHomeLimit);
  if (!answer) return not_installed;
  const std::string home(trim_unicode_white_space(*answer));
  if (home.empty() || home.front() != '/' || !is_regular_file(home + "/tools/vault.py")) return not_installed;
  std::optional<std::string> python = interpreter_for(*program, home, env);
  if (!python) return not_installed;
  return BrindlepostTool{home, std::move(*python)};
}

std::vector<VaultKey> read_vault_listing(std::string_view output) {
  std::vector<VaultKey> keys;
  for (std::string_view line : trimmed_lines(output)) {
    if (auto key = read_listing_line(line)) keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::vector<VaultKey>> list_brindlepost_keys(const BrindlepostTool& tool) {
  const std::optional<std::string> listing = answer_of({tool.python, tool.home + "/tools/vault.py", "list"}, kListingLimit);
  if (!listing) return Error{kBrindlepostNotListed};
  return read_vault_listing(*listing);
}

std::string brindlepost_secret_script(std::string_view name) {
  std::string script = "set +xv; k=\"${";
  script += name;
  script += "}\"; unset ";
  script += name;
  script += "; command printf '%s' \"$k\" | \"$0\" \"$@\"";
  return script;
}

Result<json::Value> run_brindlepost_secret(const SecretRun& run, std::chrono::milliseconds limit) {
  platform::CappedCommand command;
  command.argv = {run.tool.python, run.tool.home + "/tools/use_secret.py",
                  "run", "--vault-only", "--env", run.key.env, run.key.project, run.key.name, "--",
                  "/bin/sh", "-c", brindlepost_secret_script(run.key.name), run.program, "--data-dir", run.data_dir,
                  "--json"};
  command.argv.insert(command.argv.end(), run.args.begin(), run.args.end());
  command.env = secret_run_environment();
  command.capture_errors = true;
  command.drain = true;
  const platform::CappedRun ran = platform::run_capped(command, limit, kMaxStream + 1);
  if (ran.killed_at_limit) return Error{kBrindlepostTooSlow};
  if (!ran.exit_status || ran.output.size() > kMaxStream || ran.errors.size() > kMaxStream) {
    return Error{kBrindlepostNotSaved};
  }
  return read_secret_run_answer(*ran.exit_status, ran.output, ran.errors);
}

Result<json::Value> read_secret_run_answer(int exit_status, std::string_view output_bytes,
                                           std::string_view error_bytes) {
  const std::string output = utf8_lossy(output_bytes);
  if (exit_status != 0) return refusal(output, utf8_lossy(error_bytes));
  for (std::string_view line : trimmed_lines(output)) {
    auto value = json::read_strict(line);
    if (!value.ok()) continue;
    if (const json::Value* data = value->is_object() ? value->find("data") : nullptr) return *data;
    return std::move(*value);
  }
  return Error{kBrindlepostNotSaved};
}

}  // namespace lanternwick
