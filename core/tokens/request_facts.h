// Two fields of a request's statistics key that the request itself tells: the agent session id
// from its headers and the working folder from its body.
//
//   std::optional<std::string> session = session_id_from_header_values(
//       request.headers.first("x-claude-code-session-id"), request.headers.first("session_id"));
//   std::string folder = working_folder_from_text(body).value_or("");
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The value of "x-claude-code-session-id", or when that is absent or blank that of "session_id",
// white space trimmed; none unless it is 1 to 128 ASCII letters, digits, ".", "_" and "-" (the
// second header is not tried when the first was present but invalid).
std::optional<std::string> session_id_from_header_values(std::optional<std::string_view> claude_code_session,
                                                         std::optional<std::string_view> session_id);

// The folder named by the body's last "<cwd>…</cwd>", else by the first "Working directory: " or
// "working directory: " label within the first 1 MiB. Only valid UTF-8, at most 4,096 bytes,
// absolute ("/…" or a drive letter "C:…"); a JSON-escaped slash counts as a slash.
std::optional<std::string> working_folder_from_text(std::string_view body);

}  // namespace lanternwick
