// Small text helpers every subsystem shares: quoting for a POSIX shell, the argument list of a
// command run on another computer over ssh, the "default" fallback for an optional name, and
// plain replace, compare and search operations.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace lanternwick {

enum class ShellQuote {
  always,      // every text wrapped in single quotes
  when_needed  // a non-empty text of ASCII letters, digits and "/._-+:@" stands as it is
};

// `text` as one word for any POSIX shell: wrapped in single quotes, each single quote inside
// written as '\''. The empty text gives ''.
std::string shell_quote(std::string_view text, ShellQuote form = ShellQuote::always);

// The arguments that make ssh run `command` under /bin/sh on `target`: the target, "--", and
// "exec /bin/sh -c " followed by the quoted command. Callers put them after their own ssh options.
// A target that begins with "-" would be read by ssh as an option, so it is refused.
Result<std::array<std::string, 3>> ssh_command_args(std::string_view target, std::string_view command);

// The name when present, else "default".
std::string string_or_default(const std::optional<std::string>& name);

// Every occurrence of `from` replaced by `to`, scanning left to right and never rescanning
// inserted text. An empty `from` leaves the text as it is.
std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to);

// The pieces of `text` between the separators, empty pieces included ("a::b" gives "a", "", "b";
// the empty text gives one empty piece).
std::vector<std::string> split_text(std::string_view text, char separator);

// The lines of `text` as views into it: split at "\n", a final "\r" of each line dropped, and no
// line after a final line break.
std::vector<std::string_view> text_lines(std::string_view text);

// True when the texts differ only in the case of ASCII letters.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// `text` with the ASCII letters A to Z lowered; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// 0-9, a-f or A-F.
bool is_ascii_hex_digit(char c);

// 0-9, a-z or A-Z, whatever the process's locale (which the desktop toolkit sets from the person's
// settings, where `std::isalnum` may take bytes above 127).
bool is_ascii_alnum(char c);

// The value (0 to 63) of one base64 digit, or -1: the standard alphabet ends "+/", the URL-safe
// one "-_".
int base64_digit_value(char c, bool url_safe);

// True when every byte is printable ASCII (space to '~') or a tab: the text a header value may
// carry as it is.
bool is_visible_ascii(std::string_view text);

// The white space of C's isspace in the "C" locale: space, \t, \n, \v, \f, \r.
bool is_ascii_space(char c);

// `text` without that white space at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` without the spaces and tabs at either end (HTTP's optional white space); other white
// space stays.
std::string_view trim_blanks(std::string_view text);

// True when `list` holds a text exactly equal to `text`.
bool list_contains_text(const std::vector<std::string>& list, std::string_view text);

// Every byte but the unreserved ones (ASCII letters, digits, '-', '.', '_', '~') as "%XX" with
// upper-case digits: a safe value of a query or of an application/x-www-form-urlencoded body.
std::string percent_encode(std::string_view text);

// "name=value" pairs, each side percent-encoded, joined by '&' in the order given.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace lanternwick
