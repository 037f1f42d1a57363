#include "cli/command_table.h"

#include <charconv>
#include <iostream>
#include <utility>

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/credentials/keychain_storage.h"
#include "core/files/data_folder.h"
#include "cli/runnable_lines.h"
#include "cli/text_answers.h"
#include "platform/process_facts.h"
#include "platform/terminal_sessions.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

// The characters a line of the screen holds when the answer goes to a terminal: COLUMNS when it
// is set, else the terminal's width; 0 for a pipe or a file, which take any line.
size_t screen_width() {
  constexpr int kStandardOutput = 1;
  if (!platform::is_terminal(kStandardOutput)) return 0;
  if (const std::optional<std::string> columns = platform::process_env("COLUMNS")) {
    size_t width = 0;
    const auto [end, failure] = std::from_chars(columns->data(), columns->data() + columns->size(), width);
    if (failure == std::errc() && end == columns->data() + columns->size() && width > 0) return width;
  }
  const std::optional<platform::TerminalSize> size = platform::terminal_size(kStandardOutput);
  return size ? size->cols : 0;
}

// What the tool adds to a refusal for the person at a terminal: without a Secret Service, the file
// vault is the other way to keep sign-ins.
std::string with_way_out(const std::string& message) {
  if (message != kNoSecretService) return message;
  return message + "\nOr keep the sign-ins in Lanternwick's data folder instead: lanternwick vault use file, then "
                   "start Lanternwick again.";
}

}  // namespace

int Output::value(const json::Value& value, const TextForm* form) const {
  if (json) {
    std::cout << json::write_value(value) << "\n";
  } else {
    std::cout << render_text(value, form, screen_width());
  }
  return 0;
}

int Output::refuse(const std::string& message) const {
  if (json) {
    json::Writer w;
    w.begin_object().key("ok").boolean(false).key("error").string(message).end_object();
    std::cout << w.text() << "\n";
  } else {
    // Only a person reads a terminal: another machine and a script take the sentence alone, as
    // the one line they read.
    constexpr int kStandardError = 2;
    if (!platform::is_terminal(kStandardError)) {
      std::cerr << message << "\n";
    } else {
      const std::string text = with_way_out(message);
      std::cerr << text << "\n" << runnable_lines(text, tool);
    }
  }
  return 1;
}

std::string tool_words(const std::filesystem::path& dir) {
  const std::optional<std::filesystem::path> program = platform::running_executable();
  return tool_words_for_folder(program ? utf8_lossy(program->string()) : "lanternwick", dir);
}

void CommandTable::add(CLI::App* app, std::function<int(const Invocation&)> run, Needs needs) {
  commands_.push_back(Command{app, needs, std::move(run)});
}

const Command* CommandTable::chosen() const {
  const Command* deepest = nullptr;
  size_t deepest_depth = 0;
  for (const Command& command : commands_) {
    if (!command.app->parsed()) continue;
    size_t depth = 0;
    for (const CLI::App* at = command.app; at != nullptr; at = at->get_parent()) ++depth;
    if (deepest == nullptr || depth > deepest_depth) {
      deepest = &command;
      deepest_depth = depth;
    }
  }
  return deepest;
}

}  // namespace lanternwick
