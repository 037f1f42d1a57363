#include "core/sessions/terminal_opener.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/identifiers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_command_line.h"
#include "platform/child_processes.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLaunchIdPrefix = "export LANTERNWICK_LAUNCH_ID='";
constexpr int kFoldersSearched = 4;
constexpr char kDefaultTerminal[] = "x-terminal-emulator -e";
constexpr std::string_view kScriptPlaceholder = "{script}";
// A launch's terminal is watched for an exit before its script starts in steps of 20 ms, ten
// seconds at most: a terminal that lives on without starting it is left to itself. Any other
// open has no start to see, so its terminal is watched for one second, for an exit at once.
constexpr std::chrono::milliseconds kStartWatchStep{20};
constexpr int kStartWatchSteps = 500;
constexpr int kExitWatchSteps = 50;

// The labels in the order they are tried, each with the text that marks it.
constexpr std::pair<const char*, const char*> kTerminalLabels[] = {
    {"Orvane Dashboards", "dashboards"}, {"/orca/", "orca"}, {"Terminal.app", "terminal"}, {"iTerm", "iterm"}};

std::optional<std::string> script_launch_id(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= kLaunchIdPrefix.size() || !line.starts_with(kLaunchIdPrefix) || !line.ends_with('\'')) continue;
    const std::string_view id = line.substr(kLaunchIdPrefix.size(), line.size() - kLaunchIdPrefix.size() - 1);
    if (!valid_short_id(id)) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

std::optional<fs::path> data_folder_above(const fs::path& folder) {
  fs::path candidate = folder;
  for (int i = 0; i < kFoldersSearched; ++i) {
    platform::OsResult<platform::FileStatus> accounts = platform::file_status((candidate / "accounts.json").string());
    if (accounts.ok() && accounts->is_regular()) return candidate;
    if (!candidate.has_relative_path()) break;
    candidate = candidate.parent_path();
  }
  return std::nullopt;
}

std::string attach_script(const fs::path& tool, const LaunchIdentity& identity, const fs::path& script) {
  const auto quoted = [](const fs::path& path) { return shell_quote(utf8_lossy(path.string())); };
  return "#!/bin/sh\nexec " + quoted(tool) + " --data-dir " + quoted(identity.data_folder) +
         " session-open --launch-id " + shell_quote(identity.launch_id) + " --program " + quoted(script) + "\n";
}

// "attach.command" beside the script when the launch can be attached to; none otherwise.
std::optional<fs::path> write_attach_script(const fs::path& script, const platform::EnvLookup& env) {
  std::optional<LaunchIdentity> identity = read_launch_identity(script);
  if (!identity) return std::nullopt;
  std::optional<fs::path> tool = locate_cli_binary(env);
  if (!tool) return std::nullopt;
  const fs::path attach = script.parent_path() / "attach.command";
  if (!write_private_script(attach.string(), attach_script(*tool, *identity, script)).ok()) return std::nullopt;
  return attach;
}

std::vector<std::string> terminal_words(const platform::EnvLookup& env) {
  const std::optional<std::string> setting = env("LANTERNWICK_TERMINAL");
  const std::string text = setting && !trim_unicode_white_space(*setting).empty() ? *setting : kDefaultTerminal;
  std::vector<std::string> words = split_text(text, ' ');
  std::erase_if(words, [](const std::string& word) { return word.empty(); });
  return words;
}

// The terminal's command line for `target`: each "{script}" in a word stands for the target's
// path quoted for a shell (a terminal that hands its command to one); without a placeholder the
// path is one more argument, as it is.
std::vector<std::string> terminal_command(const platform::EnvLookup& env, const fs::path& target) {
  std::vector<std::string> words = terminal_words(env);
  const std::string path = utf8_lossy(target.string());
  bool placed = false;
  for (std::string& word : words) {
    if (word.find(kScriptPlaceholder) == std::string::npos) continue;
    word = replace_all_text(word, kScriptPlaceholder, shell_quote(path));
    placed = true;
  }
  if (!placed) words.push_back(path);
  return words;
}

bool is_there(const fs::path& path) { return platform::link_status(path.string()).ok(); }

std::string died_message(const std::string& program, int code) {
  const std::string how = code < 0 ? "was ended by a signal" : "exited at once with status " + std::to_string(code);
  return std::string(terminal_message::kDiedPrefix) + program + " " + how + terminal_message::kDiedEnd;
}

// Waits until a launch's script starts (its folder's `reservation` is given up), the terminal
// exits or the watch ends. A terminal that failed before the script started, or for an open
// without a reservation within the watch, opened nothing.
Status watch_terminal(const std::optional<fs::path>& reservation, std::future<std::optional<int>> exited,
                      const std::string& program) {
  const int steps = reservation ? kStartWatchSteps : kExitWatchSteps;
  const auto started = [&] { return reservation && !is_there(*reservation); };
  for (int step = 0; step < steps; ++step) {
    if (exited.wait_for(kStartWatchStep) == std::future_status::ready) {
      const std::optional<int> code = exited.get();
      if (!code || *code == 0 || started()) return {};
      return Error{died_message(program, *code)};
    }
    if (started()) return {};
  }
  return {};
}

}  // namespace

std::optional<LaunchIdentity> read_launch_identity(const fs::path& script) {
  // Opened as it is, without the mode repair of a private read: the script stays executable.
  Result<OpenedFile> opened = open_private_regular(script.string());
  if (!opened.ok()) return std::nullopt;
  Result<std::string> text = read_private_fd(std::move(opened->fd), kLaunchScriptReadLimit);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> id = script_launch_id(*text);
  if (!id) return std::nullopt;
  std::optional<fs::path> data_folder = data_folder_above(script.parent_path());
  if (!data_folder) return std::nullopt;
  return LaunchIdentity{std::move(*data_folder), std::move(*id)};
}

Status open_terminal(const fs::path& script, const platform::EnvLookup& env) {
  const fs::path target = write_attach_script(script, env).value_or(script);
  const fs::path reservation = script.parent_path() / ".launch-pending";
  const bool launching = is_there(reservation);
  platform::ChildSpawn spawn;
  spawn.argv = terminal_command(env, target);
  spawn.own_group = true;
  spawn.inherit_streams = true;  // a terminal that fails says why where this process does
  platform::OsResult<platform::SpawnedChild> terminal = platform::spawn_child(spawn);
  if (!terminal.ok()) return Error{terminal_message::kCouldNotOpen};
  auto ended = std::make_shared<std::promise<std::optional<int>>>();
  std::future<std::optional<int>> exited = ended->get_future();
  std::thread([pid = terminal->pid, ended] { ended->set_value(platform::reap_child(pid, true)); }).detach();
  return watch_terminal(launching ? std::optional<fs::path>(reservation) : std::nullopt, std::move(exited),
                        spawn.argv.front());
}

std::string terminal_app_names(const std::vector<std::string>& paths) {
  for (const auto& entry : kTerminalLabels) {
    const auto& mark = entry.first;
    if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(mark) != std::string::npos; })) {
      return std::string(entry.second);
    }
  }
  return "other";
}

}  // namespace lanternwick
