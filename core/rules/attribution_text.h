// The one gate for a git remote before it enters an attribution's evidence: it gives back the
// same repository without password, query or fragment (and without any user part for web
// remotes), or nothing when the text shows any sign of a secret. Nothing is masked inside a text:
// a text that looks like it carries a secret is dropped whole.
// The patterns run on RE2 (linear time, leftmost-first, no look-around); each is compiled once,
// on its first use, and only read afterwards. "\s" and "\b" follow Unicode white space and
// Unicode word characters.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The clean remote of `origin` (the origin remote exactly as git reports it), or nothing.
std::optional<std::string> classify_text_for_attribution(const std::optional<std::string>& origin);

// At least 40 characters, each an ASCII letter, digit, underscore or hyphen, with at least one
// digit and one letter.
bool looks_like_token(std::string_view text);

// Some run of 40 or more base64 or base64url characters holds a lower-case and an upper-case
// ASCII letter and an ASCII digit.
bool has_mixed_long_run(std::string_view text);

}  // namespace lanternwick
