// Whether a text may carry a key or a token, so that a message never shows one: text that an
// outside tool printed is shown to the person only when this says no.
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <string_view>

namespace lanternwick {

// True when the text holds, anywhere and in any letter case, the prefix that providers' secret
// API keys begin with ("sk-", also inside a longer word: "desk-app"), a vendor's access token
// of a known form after a character that is no letter or digit (GitHub's "ghp_" kin, Slack's
// "xoxb-" kin, an AWS "AKIA" key id, a GitLab "glpat-" token, a JSON Web Token), or a token (a maximal run
// of ASCII letters, digits, "+", "-", "=" and "_") of 24 characters or more that is not an
// identifier (UPPER_SNAKE or lower-kebab words of at most 16 characters each) and is 40
// characters or longer or mixes upper-case letters, lower-case letters and digits. Where a text
// lies (a file's path, a URL, an option) changes nothing: a text that must show a known folder
// whole sets that value apart before it asks.
bool looks_like_secret(std::string_view text);

}  // namespace lanternwick
