// What the tool answers when its words are not a command, or ask for help: the help of the
// command they reached, or a usage error that begins with kInvalidArguments (other machines match
// that sentence), names the word not understood and the command whose --help to read, and exits 2;
// with --json the error is that sentence alone.
// Called on the tool's main thread after CLI11's parse.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/command_table.h"

namespace lanternwick {

inline constexpr int kUsageExit = 2;

// The words of `known` nearest to `typed`: those it begins, or that begin it, else those within a
// few letters' edit; at most three, nearest first.
std::vector<std::string> nearest_words(const std::string& typed, const std::vector<std::string>& known);

// "lanternwick accounts add": the words that name `app`.
std::string command_path(const CLI::App& app);

// The deepest command the parse reached.
const CLI::App& deepest_parsed(const CLI::App& root);

// --help: the help of the command the words reached; a word no command knows is a usage error.
int answer_help_request(const CLI::App& root, const Output& out);

// A parse that failed: a bare group's own help, or a usage error.
int answer_parse_error(const CLI::App& root, const CLI::ParseError& error, const Output& out);

// A usage error found after the parse: `detail` says what was wrong with the words of `app`.
int usage_error(const CLI::App& app, const std::string& detail, const Output& out);

}  // namespace lanternwick
