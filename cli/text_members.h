// How one member of an answer reads in the person's form, told by its name alone: whether its
// text is always hidden (credentials, tokens, a key's secret half, capabilities), always shown
// (public keys, signers, file names, names, groups, folders, sign-in addresses, ids) or shown
// only when it does not look like a secret; whether its number is a time or an amount of money;
// and the label a line gives it. A name in camelCase reads as its snake_case words; a name in
// capitals (an environment variable's) shows its text unless it looks like a key. A text judged by
// its shape shows the tool's own folders whole (see `set_shown_folders`).
// Thread-safety: callable from any thread once `set_shown_folders` has run, which the tool calls
// once at its start, before it reads any answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

enum class MemberShown {
  hidden,    // never shown: "(hidden)"
  shown,     // shown as it is
  by_shape,  // shown unless it looks like a key or a token
};

MemberShown member_shown(std::string_view name);

// The folders and files a text judged by its shape shows as they are, by their value: this tool's
// own path, the data folder and the folders the person named to the tool. Each absolute path,
// where a text holds it whole (followed by its end, a "/" or a character no token holds), is set
// apart before the shape check, and the rest of the text is judged as ever: a token beside it
// that looks like a key still hides the text.
void set_shown_folders(std::vector<std::string> paths);

// Whether a text of a member shown by its shape is hidden: it looks like a key or a token once
// the shown folders are set apart.
bool hidden_by_shape(std::string_view text);

// The text of `value` as the member `name` shows it (an empty name: a value of no member).
std::string member_text(std::string_view name, const json::Value& value);

// `value` as the member `name` may be handed to another program: its members that are always
// hidden left out, and its texts that look like a key or a token replaced by "(hidden)".
json::Value without_secrets(std::string_view name, const json::Value& value);

// The label of a member in a line or a column: a money member's name without its unit ("cost"
// for "cost_micros"), "amount" for one named by its unit alone ("cents").
std::string member_label(std::string_view name);

// Seconds since 1970 as "2026-12-29 14:03 UTC".
std::string utc_time_text(int64_t seconds);

// One line of text: control characters become spaces, so that a value cannot move the cursor.
std::string one_line(std::string_view text);

}  // namespace lanternwick
