// The Codex route in Codex's own "config.toml": two marked blocks that send Codex's API traffic to
// the local proxy under the automatic group "_auto". Block A, at the very top, chooses the
// provider "lanternwick-auto"; block B, at the end, defines it (the proxy's address, the
// capability header). Everything else in the file is the person's and is kept byte for byte; a
// model provider the person chose is never replaced.
// A marked region starts at a line equal to either begin marker and ends with the next line equal
// to the end marker (both compared without trailing white space, a carriage return included; an
// indented marker is not one); a begin marker without an end runs to the end of the file.
// The file is read through the guarded read of other tools' files (a link, another owner or a
// second hard link make it unreadable) and replaced only while it still holds the bytes that were
// read, so an edit made meanwhile is never lost.
// Thread-safety: no state; any thread. Every call but the two text functions blocks on the file
// system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

namespace codex_route_message {
inline constexpr char kUnreadable[] =
    "Codex's config.toml could not be read or would not stay valid. Nothing was changed.";
inline constexpr char kForeignProvider[] =
    "Codex already uses another model provider (model_provider in its config.toml). Lanternwick leaves it as it "
    "is; remove that line to let project folders use their Codex accounts.";
}  // namespace codex_route_message

// Machine words of the failures above.
inline constexpr char kCodexConfigUnreadableCode[] = "codex_config_unreadable";
inline constexpr char kCodexForeignProviderCode[] = "codex_foreign_provider";

enum class CodexRouteChange { changed, unchanged };

// The text with every marked region removed; every other line keeps its own line end.
std::string strip_route_blocks(std::string_view text);

// The file's new text: block A, the person's text without marked regions (a line feed added when
// it does not end with one), then block B for `proxy_address` ("127.0.0.1:<port>") and the
// capability value of "_auto". Fails with kUnreadable when the person's text or the result is not
// TOML, and with kForeignProvider when the person's text sets a top-level "model_provider" other
// than the string "lanternwick-auto".
Result<std::string> codex_route_text(std::string_view old_text, std::string_view proxy_address,
                                     std::string_view capability, bool requires_openai_auth);

// Writes the route into the file at `path` (a missing file counts as empty). A refused read, text
// that is not UTF-8, and a file changed before the write all fail with kUnreadable; the failures
// of codex_route_text and write_codex_config pass through.
Result<CodexRouteChange> apply_codex_route(std::string_view path, std::string_view proxy_address,
                                           std::string_view capability);

// Removes the marked regions from the file. A missing or unreadable file, or one that is not
// UTF-8, is unchanged; a file changed before the write fails with kUnreadable.
Result<CodexRouteChange> remove_codex_route(std::string_view path);

// What the route state reports of a configuration: whether it holds the provider block's start
// line, and whether the text outside the marked blocks parses and sets a top-level
// "model_provider" other than "lanternwick-auto" (a text that does not parse is no conflict).
struct CodexConfigState {
  bool applied = false;
  bool conflict = false;
};
CodexConfigState codex_config_state(std::string_view text);

// The state of the file at `path` (none: no configuration); a file that cannot be read reads as
// empty.
CodexConfigState read_codex_config_state(const std::optional<std::string>& path);

// Replaces the file with `text` while it still holds `read` (none: while it is still missing):
// creates the missing folders of the path (mode 0777 less the umask), reads the file again
// through the guarded read and writes through `write_external_file` only when the bytes are the
// same. A folder that cannot be made or a changed or unreadable file fail with kUnreadable; a
// failed write keeps its own message.
Status write_codex_config(std::string_view path, const std::optional<std::string>& read, const std::string& text);

}  // namespace lanternwick
