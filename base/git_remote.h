// The normal form of a git remote: one lower-case text of host and repository path, so that the
// different ways of writing one remote (scp-like user@host:path, ssh or https addresses with a
// user, a port, a query, upper case, a trailing ".git") compare equal. The text up to its last
// "/" names the host and owner.
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The normal form of `remote`, or nothing for a local path, a scheme other than ssh, git, http,
// https, git+ssh and git+https, a host without a dot, a path of fewer than two parts, or a text
// over 4096 bytes after trimming.
std::optional<std::string> parse_git_remote(std::string_view remote);

// The key two machines compare a repository's origin by: the normal form above, or for a
// "file://" URL (a local bare repository both reach at one path) the URL itself, trimmed and
// without trailing "/", kept case and all. Nothing for anything else, a "file://" URL without an
// absolute path, one holding control characters, or a text over 4096 bytes.
std::optional<std::string> repository_origin_key(std::string_view remote);

}  // namespace lanternwick
