#include "cli/usage_answers.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

namespace lanternwick {
namespace {

// CLI11's help of the root is the help of the deepest command the words reached.
std::string help_of(const CLI::App& root) { return const_cast<CLI::App&>(root).help(); }

// The words of the command line that no command took, leaving out the global options' values.
std::vector<std::string> unknown_words(const CLI::App& root) {
  return root.remaining(true);
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The words a command takes next: its commands' names.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
  return names;
}

std::string not_a_word(const CLI::App& reached, const std::string& word) {
  std::string detail = "\"" + word + "\" is not a word of " + command_path(reached) + ".";
  const std::vector<std::string> near = nearest_words(word, command_names(reached));
  if (!near.empty()) {
    detail += " Did you mean";
    for (size_t i = 0; i < near.size(); ++i) detail += (i == 0 ? " " : i + 1 == near.size() ? " or " : ", ") + near[i];
    detail += "?";
  }
  return detail;
}

}  // namespace

std::vector<std::string> nearest_words(const std::string& typed, const std::vector<std::string>& known) {
  constexpr size_t kAtMost = 3;
  std::vector<std::pair<size_t, std::string>> scored;
  for (const std::string& word : known) {
    if (typed.empty() || word == typed) continue;
    if (word.starts_with(typed) || typed.starts_with(word)) {
      scored.push_back({0, word});
      continue;
    }
    const size_t distance = edit_distance(typed, word);
    if (distance <= std::max<size_t>(2, typed.size() / 3)) scored.push_back({distance, word});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& entry : scored) {
    if (out.size() == kAtMost || entry.first > scored.front().first) break;
    out.push_back(entry.second);
  }
  return out;
}

std::string command_path(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) names.push_back(at->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += " ";
    path += *it;
  }
  return path;
}

const CLI::App& deepest_parsed(const CLI::App& root) {
  const CLI::App* at = &root;
  for (;;) {
    const std::vector<CLI::App*> chosen = at->get_subcommands();
    if (chosen.empty()) return *at;
    at = chosen.front();
  }
}

int usage_error(const CLI::App& app, const std::string& detail, const Output& out) {
  // Another machine or a script reads the sentence alone; the person reads what was wrong too.
  if (out.json) {
    out.refuse(kInvalidArguments);
    return kUsageExit;
  }
  const std::string path = command_path(app);
  // The first sentence already sends the person to the tool's own help.
  const std::string see = app.get_parent() == nullptr ? "" : " See " + path + " --help.";
  const std::string message = std::string(kInvalidArguments) + " " + detail + see;
  out.refuse(message);
  return kUsageExit;
}

int usage_error(const Invocation& in, const std::string& detail) { return usage_error(*in.app, detail, in.out); }

int answer_help_request(const CLI::App& root, const Output& out) {
  const CLI::App& reached = deepest_parsed(root);
  const std::vector<std::string> unknown = unknown_words(root);
  if (!unknown.empty()) {
    return usage_error(reached, not_a_word(reached, unknown.front()), out);
  }
  std::cout << help_of(root);
  return 0;
}

int answer_parse_error(const CLI::App& root, const CLI::ParseError& error, const Output& out) {
  const CLI::App& reached = deepest_parsed(root);
  const std::vector<std::string> unknown = unknown_words(root);
  if (!unknown.empty()) {
    return usage_error(reached, not_a_word(reached, unknown.front()), out);
  }
  // A group named without one of its commands answers with its own help.
  if (!reached.get_subcommands([](const CLI::App*) { return true; }).empty() && reached.get_subcommands().empty() &&
      dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      std::string(error.what()).find("subcommand") != std::string::npos) {
    std::cout << help_of(root);
    return 0;
  }
  std::string detail = error.what();
  if (!detail.empty() && detail.back() != '.') detail += ".";
  return usage_error(reached, command_path(reached) + ": " + detail, out);
}

}  // namespace lanternwick
