// What the end of a Claude Code transcript tells about a usage limit: whether its newest turn is
// an assistant message that reports a rate-limit error (or Lanternwick's own "no account" 409),
// when that happened and when the limit resets, which limit it was, whether it binds one model
// only, and the model the session used before. The limit resume reads it for idle and waiting
// sessions; the duty officer for a session it finds stuck.
// Thread-safety: `scan_transcript_limits` is pure; `read_transcript_tail` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

inline constexpr uint64_t kTranscriptTailBytes = 65'536;

struct LimitHit {
  int64_t at = 0;                     // the error's "timestamp", Unix seconds
  std::optional<int64_t> resets_at;
  std::optional<std::string> limit_type;  // a safe name of 1 to 64 bytes, or "no_account"
  std::optional<std::string> model;       // of the newest earlier assistant turn that was no error
  bool model_limit = false;               // the limit type begins with "seven_day_"
  friend bool operator==(const LimitHit&, const LimitHit&) = default;
};

// The last 64 KiB of the transcript (all of a shorter one), invalid UTF-8 replaced. Only a regular
// file is read, opened without blocking: a named pipe or a device at the path gives none at once.
// None as well when the file cannot be opened, its size read, or the seek or the read fails: a
// tail read from anywhere else is not the newest part of the transcript.
std::optional<std::string> read_transcript_tail(const std::filesystem::path& path);

// The limit the newest turn ("user" or "assistant" line) of the tail reports, or none. The tail
// may begin inside a line; lines that do not parse are passed over.
std::optional<LimitHit> scan_transcript_limits(std::string_view tail);

}  // namespace lanternwick
