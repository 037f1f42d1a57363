// How one member of an answer reads in the person's form, told by its name alone: whether its
// text is always hidden (credentials, tokens, a key's secret half, capabilities), always shown
// (public keys, signers, file names, names, groups, folders, sign-in addresses, ids) or shown
// only when it does not look like a secret; whether its number is a time or an amount of money;
// and the label a line gives it. A name in camelCase reads as its snake_case words; a name in
// capitals (an environment variable's) shows its text unless it looks like a key.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

enum class MemberShown {
  hidden,    // never shown: "(hidden)"
  shown,     // shown as it is
  by_shape,  // shown unless it looks like a key or a token
};

MemberShown member_shown(std::string_view name);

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
