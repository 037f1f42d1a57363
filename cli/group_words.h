// What the tool adds to a refusal about groups: when a person named a group by its name where its
// id belongs (`--pool "My team"` for the group whose id is my-team), the id to use; when a new
// group would be one past the most a store keeps, how to make room. The store and the operations
// refuse as they do anything else, and the tool adds its line beside their message.
// Called from the tool's main thread; it asks the owner (or the store here) for the groups.
#pragma once

#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace lanternwick {

// The line that names the id of the group or groups called `word`, such as
// "My team is a group's name; its id is my-team: give --pool my-team." (without `as_option`,
// for a command that takes the id as a word: "...: give my-team."); empty when `word` is a
// group's id, names no group, or the groups cannot be read.
std::string group_name_line(const std::filesystem::path& dir, const std::string& word, bool as_option = true);

// After a refusal of `command`: the line of the word its --pool option (or its pool word) was
// given, if any; in the form of --pool when the command takes that option.
std::string group_name_line_of(const std::filesystem::path& dir, const CLI::App& command);

// When the groups of the store number the most it keeps (and, with `unless_pay_per_token`, none of
// them is the pay-per-token group), the line that says so, with `why` after it, and how to make
// room, ending "then " and `then`: "This computer holds 64 groups, the most it keeps: remove one
// first with lanternwick project remove G (...), then save this group again."; empty otherwise or
// when the groups cannot be read.
std::string group_limit_line(const std::filesystem::path& dir, const std::string& why, const std::string& then,
                             bool unless_pay_per_token = false);

}  // namespace lanternwick
