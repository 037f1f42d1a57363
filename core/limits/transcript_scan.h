// Rate-limit errors in agent transcripts (JSON Lines, one file per session). The scan keeps one
// cursor per watched transcript between calls, reads only what was appended (at most the last
// 256 KiB of a file, and a new file's first 64 KiB once for the session's start), remembers up to
// 64 lines per transcript that may be rate-limit errors, and on every call reports each of them
// whose time lies in the caller's window.
//
//   std::vector<RateLimitHit> hits = detect_transcript_rate_limits(scan, paths, since, now);
//
// A transcript is opened without following a symbolic link and without blocking, and read only
// when the open descriptor is a regular file, so a named pipe or a link under "projects" cannot
// stall or redirect a pass. The cursor survives while the file keeps its birth time (when the
// file system gives one), its modification time does not go back and it did not shrink below what
// was read. Nothing is reported or logged for a file that cannot be read.
// Thread-safety: the scan is plain data; the caller holds its lock for a whole call. Blocks on the
// file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace lanternwick {

inline constexpr uint64_t kTranscriptReadWindow = 262'144;
inline constexpr uint64_t kTranscriptHeadBytes = 65'536;
inline constexpr size_t kTranscriptLinesKept = 64;

struct TranscriptCursor {
  std::optional<int64_t> started;  // the session's first "timestamp", Unix seconds
  std::string session;
  std::vector<std::string> lines;  // candidate lines, oldest first
  std::optional<std::string> pending;
  std::optional<platform::FileTime> created;
  std::optional<platform::FileTime> modified;
  uint64_t size = 0;
  uint64_t offset = 0;  // just after the last complete line consumed
};

// Paths compare component by component ("a//b" is "a/b").
using TranscriptScan = std::map<std::filesystem::path, TranscriptCursor>;

struct RateLimitHit {
  std::optional<int64_t> started;
  std::string session;
  int64_t at = 0;
  std::optional<int64_t> resets_at;
  bool reset_known = false;
  int64_t until = 0;
  std::optional<std::string> limit_type;
  std::optional<std::string> overage_disabled_reason;
};

// The hits of the watched `paths` (in their order, then line order, the pending line last) whose
// time lies in [since, now + 60]. Cursors of paths no longer watched are dropped.
std::vector<RateLimitHit> detect_transcript_rate_limits(TranscriptScan& scan, const std::vector<std::string>& paths,
                                                        int64_t since, int64_t now);

// The session id of a transcript: its stem when that is 1 to 64 letters, digits, "-" or "_",
// else the first 32 hex digits of the SHA-256 of the path.
std::string transcript_session(const std::filesystem::path& path);

// a + b, saturating at the limits of the type.
int64_t saturating_add_seconds(int64_t a, int64_t b);

// A text of 1 to 32 lowercase ASCII letters, digits or "_".
bool is_limit_word(std::string_view text);

}  // namespace lanternwick
