#include "core/programs/remote_command.h"

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/programs/program_lookup.h"
#include "platform/piped_run.h"

namespace lanternwick {
namespace {

constexpr std::string_view kMachineMessage =
    "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.";
constexpr std::string_view kProgramMessage = "Give the other machine's lanternwick as an absolute path without quotes.";
constexpr std::string_view kDataDirMessage = "Give the other machine's data folder as an absolute path without quotes.";

bool machine_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '@' || c == '_';
}

bool plain_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find_first_of("\n\"'") == std::string_view::npos;
}

// The first line that, less its leading blanks, begins with an opening brace; empty when none.
std::string_view first_brace_line(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (!trimmed.empty() && trimmed.front() == '{') return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

RemoteTool locate_machine_tool(std::optional<std::string> program, std::optional<std::string> data_dir) {
  return RemoteTool{program ? std::move(*program) : std::string(kDefaultRemoteProgram), std::move(data_dir)};
}

std::string quote_remote_word(std::string_view word) {
  return "'" + replace_all_text(word, "'", "'\\''") + "'";
}

std::string remote_command_line(const RemoteTool& tool, const std::vector<std::string>& args) {
  std::string line = quote_remote_word(tool.program);
  if (tool.data_dir) line += " '--data-dir' " + quote_remote_word(*tool.data_dir);
  for (const auto& word : args) line += " " + quote_remote_word(word);
  return line;
}

std::vector<std::string> ssh_args(const std::string& machine, const std::string& command_line) {
  return {machine, "--", command_line};
}

std::optional<std::string> check_machine_name(std::string_view machine) {
  if (machine.empty() || machine.size() > 255 || machine.front() == '-') return std::string(kMachineMessage);
  for (const char c : machine) {
    if (!machine_char(c)) return std::string(kMachineMessage);
  }
  return std::nullopt;
}

std::optional<std::string> check_remote_paths(const RemoteTool& tool) {
  if (tool.program != kDefaultRemoteProgram && !plain_absolute(tool.program)) return std::string(kProgramMessage);
  if (tool.data_dir && !plain_absolute(*tool.data_dir)) return std::string(kDataDirMessage);
  return std::nullopt;
}

std::string build_ssh_serve_line(const std::string& wrapped, const RemoteTool& tool, const std::string& sender_key,
                                 const std::string& pool, const std::optional<std::string>& proof) {
  std::vector<std::string> words{"ssh-serve", "--sender-key", sender_key, "--pool", pool};
  if (proof) {
    words.emplace_back("--proof");
    words.push_back(*proof);
  }
  return "/usr/bin/env SSH_ORIGINAL_COMMAND=" + quote_remote_word(wrapped) + " " + remote_command_line(tool, words);
}

std::optional<std::vector<std::string>> split_remote_command_line(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    if (i >= line.size() || line[i] != '\'') return std::nullopt;
    std::string word;
    ++i;
    while (true) {
      const size_t quote = line.find('\'', i);
      if (quote == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i, quote - i));
      i = quote + 1;
      // '\'' stands for one quote inside the word; any other quote ends it.
      if (line.substr(i, 3) == "\\''") {
        word.push_back('\'');
        i += 3;
        continue;
      }
      break;
    }
    words.push_back(std::move(word));
    if (i == line.size()) return words;
    if (line[i] != ' ') return std::nullopt;
    ++i;
  }
}

std::string_view last_reply_line(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  const size_t before = text.rfind('\n');
  return before == std::string_view::npos ? text : text.substr(before + 1);
}

std::optional<json::Value> read_remote_answer(std::string_view text) {
  auto value = json::read_strict(trim_unicode_white_space(last_reply_line(text)));
  if (!value.ok()) return std::nullopt;
  const json::Value* ok = value->is_object() ? value->find("ok") : nullptr;
  if (ok == nullptr) return std::move(value).value();
  if (!ok->is_bool() || !ok->as_bool()) return std::nullopt;
  const json::Value* data = value->find("data");
  return data ? *data : json::Value();
}

std::optional<std::string> parse_remote_reply_line(std::string_view text) {
  auto value = json::read_strict(trim_unicode_white_space(last_reply_line(text)));
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* ok = value->find("ok");
  const json::Value* error = value->find("error");
  if (ok == nullptr || !ok->is_bool() || ok->as_bool() || error == nullptr || !error->is_string()) return std::nullopt;
  return error->as_string();
}

Result<std::string> run_ssh(const std::vector<std::string>& args, const std::optional<std::string>& input,
                            std::chrono::seconds limit, const platform::EnvLookup& env) {
  // The machine stands first; one that reads as an option would change what ssh does.
  if (!args.empty() && check_machine_name(args.front())) {
    return Error{std::string(kMachineMessage), std::string(kSshBadMachine)};
  }
  const auto ssh = find_program("ssh", env);
  if (!ssh) return Error{"ssh is not installed here.", std::string(kSshMissing)};
  platform::PipedCommand command;
  command.argv = {ssh->string(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=15"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.input = input;
  command.output_cap = kSshOutputCap;
  command.errors_cap = kSshErrorsCap;
  const platform::PipedRun run = platform::run_piped(command, limit);
  switch (run.end) {
    case platform::PipedRun::End::not_started:
      return Error{"ssh could not start.", std::string(kSshNotStarted)};
    case platform::PipedRun::End::wait_failed:
      return Error{"ssh failed.", std::string(kSshFailed)};
    case platform::PipedRun::End::timed_out:
      return Error{"ssh timed out.", std::string(kSshTimedOut)};
    case platform::PipedRun::End::exited:
      break;
  }
  const std::string output = utf8_lossy(run.output);
  if (run.exit_status == 0) return output;
  const std::string both = output + "\n" + utf8_lossy(run.errors);
  const std::string_view line = first_brace_line(both);
  if (parse_remote_reply_line(line)) return Error{std::string(line), std::string(kSshRefused)};
  return Error{"ssh failed.", std::string(kSshFailed)};
}

std::chrono::seconds ssh_limit(std::chrono::seconds limit, const platform::EnvLookup& env) {
#ifdef LANTERNWICK_TEST_HOOKS
  const auto set = env(kSshLimitVariable);
  if (!set || set->empty() || set->size() > 3 || set->find_first_not_of("0123456789") != std::string::npos) return limit;
  const long seconds = std::stol(*set);
  if (seconds < 1 || seconds > limit.count()) return limit;
  return std::chrono::seconds(seconds);
#else
  (void)env;
  return limit;
#endif
}

SshRunner ssh_runner(std::chrono::seconds limit) {
  return [limit](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return run_ssh(args, input, limit);
  };
}

}  // namespace lanternwick
