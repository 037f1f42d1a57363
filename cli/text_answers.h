// The person's form of an answer, for the tool without --json: aligned tables for lists,
// "key: value" lines for a record, and a sentence for a change done. A member's name decides
// whether its text shows (cli/text_members): credentials, tokens and capabilities never do, and
// any other text that looks like a key or a token does not either. Times read as UTC dates and
// money in dollars. No value is cut: a table cell too long for a column moves whole to a line of
// its own under its row, and the columns of a table wider than the screen follow each row as
// "key: value" lines. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// A column of a table: its header and the dotted path of its value within a row.
struct TextColumn {
  std::string header;
  std::string path;
  bool time = false;  // seconds since 1970, shown as a UTC date and time, whatever the member's name
  std::function<std::string(const json::Value&)> show;  // the cell's text, when the member's name does not tell
};

// A table drawn from the array at `items` (a dotted path; empty: the answer itself).
// Without columns, the rows' plain members are the columns. A keyed list is an object whose
// members are the rows, the first column showing each member's key under `key_header`.
struct TextList {
  std::string items;
  std::vector<TextColumn> columns;
  std::string empty;  // the line shown for an empty list
  std::string key_header;  // set for a keyed list
};

// How a command's answer reads. Without a form the answer is laid out whole: its plain members
// as lines, its lists as tables of their plain members.
struct TextForm {
  std::vector<TextColumn> fields;  // "header: value" lines, before the lists
  std::vector<TextList> lists;
  std::function<std::string(const json::Value&)> sentence;  // a change done, in one line
  std::function<std::string(const json::Value&)> next;  // the line to act on next, last; none when empty
};

// A table cell longer than this many characters moves to a line of its own under its row.
inline constexpr size_t kTextCellLimit = 48;

// `screen_width`: the characters a line of the screen holds; 0 when there is no screen.
std::string render_text(const json::Value& answer, const TextForm* form, size_t screen_width = 0);

// One value as a line shows it, as a member of no telling name.
std::string text_of(const json::Value& value);

// The member `key` of `object` as a line shows it; "-" when it is missing.
std::string member_text_at(const json::Value& object, const std::string& key);

// The items of `list` when it is an array, else none.
const json::Value::Items& items_of(const json::Value* list);

// The value at a dotted path, or null when a step is missing.
const json::Value* value_at(const json::Value& value, const std::string& path);

}  // namespace lanternwick
