// Why a sign-in program ended without signing in, as the program itself said it: Claude Code's
// own error line in the sign-in's "login.log" ("Couldn't log in: getaddrinfo ENOTFOUND
// platform.claude.com"), cleaned so that it can be shown to the person whole.
// Thread-safety: no state; any thread. `read_sign_in_failure` blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// What the program's error line starts with.
inline constexpr std::string_view kSignInFailurePrefix = "Couldn't log in: ";
// The longest line given, in characters.
inline constexpr size_t kSignInFailureLimit = 200;

// The program's last error line in `log`, or none. A line counts only in the program's own form:
// it begins with kSignInFailurePrefix, or that prefix follows the program's code prompt ("Paste
// code here if prompted > ") directly; lines end at a line feed or a carriage return, and
// terminal escape sequences are taken out before a line is looked at. The line given is that
// prefix and the reason after it, with every control character taken out, white space runs made
// one space, and each word that may be an address or a secret replaced by "[hidden]": a web or
// mail address, a path, an IP address or a host with a port, a word holding "#" or "=" (a code
// with its state, a query), and a key or token by its shape (`looks_like_secret`, or 16
// characters or more mixing letters and digits). Host names stay ("platform.claude.com"). A line
// longer than kSignInFailureLimit characters ends in "…" at that length; a line with no reason
// left is none.
std::optional<std::string> sign_in_failure_line(std::string_view log);

// The error line of the "login.log" in the sign-in folder `folder`, read as a private file of at
// most 1 MiB; none when it cannot be read or holds no such line.
std::optional<std::string> read_sign_in_failure(const std::filesystem::path& folder);

}  // namespace lanternwick
