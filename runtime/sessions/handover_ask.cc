#include "runtime/sessions/handover_ask.h"

#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_script.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
namespace msg = handover_ask_message;

constexpr uint64_t kScriptLimit = 262'144;

std::vector<std::string> claude_ask(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool mode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--permission-mode") {
      out.insert(out.end(), {"--permission-mode", "manual"});
      mode = true;
      ++i;
    } else if (arg.rfind("--permission-mode=", 0) == 0) {
      out.push_back("--permission-mode=manual");
      mode = true;
    } else if (arg != "--dangerously-skip-permissions" && arg != "--allow-dangerously-skip-permissions") {
      out.push_back(arg);
    }
  }
  if (!mode) out.insert(out.begin(), {"--permission-mode", "manual"});
  return out;
}

std::string config_key(std::string_view value) {
  const size_t equals = value.find('=');
  return std::string(trim_unicode_white_space(value.substr(0, equals)));
}

Result<std::vector<std::string>> codex_ask(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool approval = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-c") {
      if (i + 1 == args.size()) return Error{msg::kNotPrepared};
      const std::string& value = args[++i];
      if (value == "sandbox_mode=\"danger-full-access\"") continue;
      if (config_key(value) == "approval_policy") {
        out.insert(out.end(), {"-c", "approval_policy=\"on-request\""});
        approval = true;
      } else {
        out.insert(out.end(), {"-c", value});
      }
    } else if (arg == "-a" || arg == "--ask-for-approval") {
      out.insert(out.end(), {arg, "on-request"});
      approval = true;
      ++i;
    } else if (arg.rfind("--ask-for-approval=", 0) == 0) {
      out.push_back("--ask-for-approval=on-request");
      approval = true;
    } else if (arg != "--yolo" && arg != "--dangerously-bypass-approvals-and-sandbox") {
      out.push_back(arg);
    }
  }
  if (!approval) out.insert(out.begin(), {"-c", "approval_policy=\"on-request\""});
  return out;
}

// The words of an exec line written by the script's quoting rule.
std::optional<std::vector<std::string>> split_quoted(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
      started = true;
    } else if (c == '\\') {
      if (i + 1 == text.size() || text[i + 1] != '\'') return std::nullopt;
      word.push_back('\'');
      ++i;
      started = true;
    } else if (c == ' ') {
      if (!started) return std::nullopt;
      words.push_back(std::move(word));
      word.clear();
      started = false;
    } else {
      return std::nullopt;
    }
  }
  if (!started) return std::nullopt;
  words.push_back(std::move(word));
  return words;
}

}  // namespace

Result<std::vector<std::string>> ask_permission_arguments(std::string_view agent, const std::vector<std::string>& args) {
  if (agent == "claude-code") return claude_ask(args);
  if (agent == "codex") return codex_ask(args);
  return Error{msg::kOtherAgent};
}

Result<fs::path> start_handover_launch(const fs::path& script, std::string_view agent) {
  if (agent != "claude-code" && agent != "codex") return Error{msg::kOtherAgent};
  // Read as it is, without the mode repair of a private read: the offer still waits, and its
  // script must stay executable for a later take or for Terminal.
  Result<OpenedFile> opened = open_private_regular(script.string());
  if (!opened.ok()) return Error{msg::kNotPrepared};
  Result<std::string> text = read_private_fd(std::move(opened->fd), kScriptLimit);
  if (!text.ok() || !is_valid_utf8(*text)) return Error{msg::kNotPrepared};
  const std::string marker = "rm -f .launch-pending\n";
  const size_t marked = text->find(marker);
  if (marked == std::string::npos) return Error{msg::kNotPrepared};
  const size_t exec_at = text->find("\nexec ", marked + marker.size() - 1);
  if (exec_at == std::string::npos) return Error{msg::kNotPrepared};
  const size_t command_at = exec_at + 6;
  if (text->back() != '\n') return Error{msg::kNotPrepared};
  const std::string_view command = std::string_view(*text).substr(command_at, text->size() - 1 - command_at);
  if (command.empty()) return Error{msg::kNotPrepared};
  std::optional<std::vector<std::string>> words = split_quoted(command);
  if (!words) return Error{msg::kNotPrepared};
  const std::vector<std::string> args(words->begin() + 1, words->end());
  LW_ASSIGN_OR_RETURN(const std::vector<std::string> asked, ask_permission_arguments(agent, args));
  std::string rewritten = text->substr(0, exec_at + 1) + "exec " + shell_quote(words->front());
  for (const std::string& arg : asked) rewritten += " " + shell_quote(arg);
  rewritten += "\n";
  const fs::path ask = script.parent_path() / "launch-ask.command";
  // The mode is set on the file just written, never through a link put in its place since.
  if (!write_private_script(ask.string(), rewritten).ok()) return Error{msg::kNotPrepared};
  return ask;
}

}  // namespace lanternwick
