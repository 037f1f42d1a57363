// Whether a text may carry a key or a token, so that a message never shows one: text that an
// outside tool printed is shown to the person only when this says no.
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <string_view>

namespace lanternwick {

// True when the text holds, in any letter case, the prefix that providers' secret API keys begin
// with ("sk-") at the start of a word (the text's start, or after a character that is not an
// ASCII letter or digit: "desk-app" holds none), or a token (a maximal run of ASCII letters,
// digits, "+", "-", "=" and "_") of 24 characters or more that is not an identifier (UPPER_SNAKE
// or lower-kebab words of at most 16 characters each) and is 40 characters or longer or mixes
// upper-case letters, lower-case letters and digits. A token inside an absolute file path ("/home/a",
// "~/a", "--dir=/home/a"; not a URL) is a folder's or a file's name, not a secret; the key prefix
// is looked for there too.
bool looks_like_secret(std::string_view text);

}  // namespace lanternwick
