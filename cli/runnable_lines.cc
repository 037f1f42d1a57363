#include "cli/runnable_lines.h"

#include <algorithm>
#include <array>
#include <vector>

namespace lanternwick {
namespace {

// A command a sentence names by the tool's bare name: the text that names it (the bare name and
// the command's words, with a word or two before them where the same words stand elsewhere for
// something else), and the command's words as the line repeats them. A placeholder the sentence
// gives after them ("<name>") is left out: a shell would read it as a redirection.
struct NamedCommand {
  std::string_view named;
  std::string_view words;
};

// Every command this computer's sentences name for a person to run here. Those that name the
// command of another machine (its key, its organizations, its model) or a process rather than a
// step ("Lanternwick runs here as lanternwick serve") are not among them.
constexpr std::array<NamedCommand, 25> kNamedCommands{{
    {"lanternwick handovers set on", "handovers set on"},
    {"Run lanternwick project list", "project list"},
    {"lanternwick projects", "projects"},
    {"lanternwick project move-root", "project move-root"},
    {"lanternwick vault use file", "vault use file"},
    {"lanternwick vault use", "vault use"},
    {"lanternwick own-sign-in on", "own-sign-in on"},
    {"lanternwick agents list", "agents list"},
    {"lanternwick agents connect", "agents connect"},
    {"lanternwick agents openrouter set", "agents openrouter set"},
    {"lanternwick agents openrouter model", "agents openrouter model"},
    {"lanternwick agents anthropic set", "agents anthropic set"},
    {"lanternwick agents anthropic model", "agents anthropic model"},
    {"lanternwick agents zai set", "agents zai set"},
    {"lanternwick sessions --history", "sessions --history"},
    {"lanternwick parking", "parking"},
    {"lanternwick capacity queue", "capacity queue"},
    {"lanternwick org list", "org list"},
    {"with lanternwick machines trust", "machines trust"},
    {"(lanternwick machines trust)", "machines trust"},
    {"lanternwick accounts select", "accounts select"},
    {"lanternwick accounts capture --provider claude", "accounts capture --provider claude"},
    {"lanternwick keys brindlepost", "keys brindlepost"},
    {"lanternwick kimi remove", "kimi remove"},
    {"the desktop app or 'lanternwick serve'", "serve"},
}};

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The named text stands at `at` as a phrase of its own: not the end of a path or of a longer
// word before it, nor the start of a longer word after it.
bool stands_alone(std::string_view message, size_t at, std::string_view named) {
  const size_t end = at + named.size();
  const bool after = end == message.size() || !word_character(message[end]);
  const bool before = at == 0 || !(word_character(message[at - 1]) || message[at - 1] == '/');
  return after && before;
}

struct Found {
  size_t at = 0;
  size_t length = 0;
  std::string_view words;
};

}  // namespace

std::string runnable_lines(std::string_view message, std::string_view tool) {
  if (tool.empty()) return {};
  std::vector<Found> found;
  for (const NamedCommand& command : kNamedCommands) {
    for (size_t at = message.find(command.named); at != std::string_view::npos;
         at = message.find(command.named, at + 1)) {
      if (stands_alone(message, at, command.named)) found.push_back({at, command.named.size(), command.words});
    }
  }
  // In the message's order; of two that start together, the longer, which names more of it.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.at != b.at ? a.at < b.at : a.length > b.length; });
  std::string lines;
  std::vector<std::string_view> printed;
  size_t covered = 0;
  for (const Found& f : found) {
    if (f.at < covered) continue;
    covered = f.at + f.length;
    if (std::find(printed.begin(), printed.end(), f.words) != printed.end()) continue;
    printed.push_back(f.words);
    lines += std::string(tool) + " " + std::string(f.words) + "\n";
  }
  return lines;
}

}  // namespace lanternwick
