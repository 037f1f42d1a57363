// Every command line that a text of the program names (its messages, the scripts it writes, the
// page's texts, the README, and the lines it builds on the tool's own path) answers its own --help,
// whose usage line names the same words: no text may send a person to a word the tool lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// Words that end a command line in running text ("lanternwick continue without an account").
const std::set<std::string> kProse = {
    "a",       "after",  "again",    "already", "an",       "and",   "answers", "app",   "are",     "as",
    "asks",    "at",     "before",   "by",      "can",      "cannot", "command", "command-line", "commands",
    "could",   "does",   "exists",   "first",   "for",      "from",  "gave",    "gives", "hands",   "here",
    "in",      "instead", "into",    "is",      "it",       "its",   "itself",  "lanternwick", "link",
    "lists",   "names",  "not",      "of",      "or",       "printed", "runs",  "serves", "shows", "so", "starts",
    "that",    "the",    "then",     "there",   "this",     "to",    "tool",    "was",   "when",    "which",
    "while",   "will",   "with",     "without", "would",    "you",   "your"};
// Words that are a command's state only at the end of its line ("lanternwick handovers set on"),
// prose elsewhere ("puts lanternwick on your PATH").
const std::set<std::string> kStates = {"on", "off"};

struct Named {
  std::vector<std::string> words;
  std::string where;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-'; }

// The command words after each "lanternwick " in `text`: lower-case words up to an option, a
// placeholder, punctuation or a word of running text.
void command_lines(const std::string& text, const std::string& where, std::vector<Named>& found) {
  static const std::string kName = "lanternwick ";
  for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    const size_t start = at + kName.size();
    const size_t stop = text.find_first_of("\n\"'`<>{}[]|$=&(", start);
    std::istringstream stream(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(stream), {}};
    std::vector<std::string> words;
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string token = tokens[i];
      const size_t end = token.find_last_not_of(".,;:!?)");
      const bool last = end + 1 != token.size();
      token.resize(end == std::string::npos ? 0 : end + 1);
      const bool word = !token.empty() && std::islower(static_cast<unsigned char>(token[0])) &&
                        std::all_of(token.begin(), token.end(), [](char c) {
                          return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
                        });
      const bool state_at_end = words.empty() || (!last && i + 1 < tokens.size() && std::islower(static_cast<unsigned char>(tokens[i + 1][0])));
      if (!word || kProse.count(token) > 0 || (kStates.count(token) > 0 && state_at_end)) break;
      words.push_back(token);
      if (last) break;
    }
    if (!words.empty()) found.push_back({words, where});
  }
}

// The names under which a source holds this tool's own path when it builds a command line on it
// (program + " shell status"): such a line reads as one of "lanternwick".
const std::set<std::string> kToolNames = {"program", "word", "cli"};

// Whether the literal that opens at `quote` follows "NAME +" with NAME one of kToolNames (a
// member's name too: request.cli).
bool follows_tool_name(const std::string& source, size_t quote) {
  const auto before = [&](size_t end) { return end == 0 ? std::string::npos : source.find_last_not_of(" \t\n", end - 1); };
  const size_t plus = before(quote);
  if (plus == std::string::npos || source[plus] != '+') return false;
  const size_t last = before(plus);
  if (last == std::string::npos) return false;
  size_t first = last + 1;
  while (first > 0 && (std::isalnum(static_cast<unsigned char>(source[first - 1])) || source[first - 1] == '_')) --first;
  return kToolNames.count(source.substr(first, last + 1 - first)) > 0;
}

// The texts of a C++ or JavaScript source: its string literals, escapes read, each on a line of its own, with a
// literal that the next one continues ("... run lanternwick " "agents list") joined to it.
std::string literals(const std::string& source) {
  std::string out;
  bool joining = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const char quote = source[i];
    if (quote == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (quote != '"' && quote != '\'' && quote != '`') {
      if (!std::isspace(static_cast<unsigned char>(quote)) && quote != '+') joining = false;
      continue;
    }
    if (!joining && !out.empty()) out += "\n";
    if (follows_tool_name(source, i)) out += "lanternwick";
    size_t j = i + 1;
    for (; j < source.size() && source[j] != quote && (quote == '`' || source[j] != '\n'); ++j) {
      if (source[j] == '\\' && j + 1 < source.size()) {
        // An escaped character is the character itself ("\"lanternwick\" whose" names no command);
        // an escaped line break ends the line and an escaped tab is a blank, as in the text.
        ++j;
        out += source[j] == 'n' ? '\n' : source[j] == 't' ? ' ' : source[j];
        continue;
      }
      out += source[j];
    }
    i = j;
    joining = true;
  }
  return out;
}

std::vector<Named> named_command_lines() {
  const fs::path root = testing::kSourceDir;
  std::vector<Named> found;
  command_lines(read_file(root / "README.md"), "README.md", found);
  for (const char* area : {"app", "async", "base", "cli", "core", "platform", "proxy", "runtime", "web/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / area)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".js")) continue;
      command_lines(literals(read_file(entry.path())), fs::relative(entry.path(), root).string(), found);
    }
  }
  return found;
}

// "Usage: lanternwick accounts add [OPTIONS]" gives {"accounts", "add"}.
std::vector<std::string> usage_words(const std::string& help) {
  const size_t at = help.find("Usage: lanternwick");
  if (at == std::string::npos) return {};
  std::istringstream line(help.substr(at + 18, help.find('\n', at) - at - 18));
  std::vector<std::string> words;
  for (std::string word; line >> word && word.front() != '[';) words.push_back(word);
  return words;
}

// The lines are checked in shards, each a test of its own, so that no test runs the tool too often.
constexpr size_t kShards = 12;

class NamedCommands : public testing::Tool, public ::testing::WithParamInterface<size_t> {};

TEST_P(NamedCommands, EveryNamedCommandLineAnswersItsOwnHelp) {
  const std::vector<Named> named = named_command_lines();
  ASSERT_GT(named.size(), 50u) << "the texts were not found under " << testing::kSourceDir;
  std::map<std::vector<std::string>, std::string> all;
  for (const Named& n : named) all.emplace(n.words, n.where);
  std::map<std::vector<std::string>, std::string> lines;
  size_t index = 0;
  for (const auto& line : all) {
    if (index++ % kShards == GetParam()) lines.insert(line);
  }
  std::vector<std::string> wrong;
  for (const auto& [words, where] : lines) {
    std::vector<std::string> argv = words;
    argv.push_back("--help");
    const testing::ChildResult r = tool(argv);
    std::vector<std::string> usage = usage_words(r.out);
    // The words past the usage line's are the command's own arguments, taken without complaint.
    const bool prefix = !usage.empty() && usage.size() <= words.size() &&
                        std::equal(usage.begin(), usage.end(), words.begin());
    if (r.exit_code != 0 || !prefix) {
      std::string line = "lanternwick";
      for (const std::string& w : words) line += " " + w;
      wrong.push_back(line + " (" + where + "): exit " + std::to_string(r.exit_code) + ", " +
                      (r.err.empty() ? r.out.substr(0, r.out.find('\n')) : r.err));
    }
  }
  std::string report;
  for (const std::string& w : wrong) report += w + "\n";
  EXPECT_TRUE(wrong.empty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Shards, NamedCommands, ::testing::Range<size_t>(0, kShards));

}  // namespace
}  // namespace lanternwick
