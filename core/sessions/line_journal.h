// Appending one line to a JSON Lines journal that keeps only its newest lines: "parking.jsonl",
// "resumable.jsonl", "duty.jsonl" and "boot-resume.jsonl". The append reads the old lines, adds the new one, keeps the newest and
// replaces the file with one private write, all under the journal's lock file (when it has one),
// so appends from threads and processes never lose a line between the read and the rewrite.
// A journal that grew past its byte limit keeps its newest lines: the last `byte_limit` bytes are
// taken (the line cut at their start dropped). The lines kept are carried along byte for byte,
// bytes that are not UTF-8 included. One that exists but cannot be opened is set aside as
// "<name>.unreadable", so its records stay for the person to look at instead of being replaced.
// Thread-safety: no state; any thread. Blocks on the file system and on the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

struct LineJournal {
  std::filesystem::path file;
  std::filesystem::path lock;  // empty for a journal with a single writer: no lock is taken
  size_t max_lines = 0;
  uint64_t byte_limit = 0;  // the readers' limit; the rewritten file stays within it
  // When set, an old line it refuses is dropped at the append (a line its reader skips anyway).
  bool (*keeps_line)(std::string_view line) = nullptr;
  // When set, each old line that stays is written back as it gives it (a record in its written
  // form again, say); without it the old lines are carried as they are.
  std::string (*rewrites_line)(std::string_view line) = nullptr;
};

// The journal's lines as text, each without its line feed (and a carriage return before it); the
// empty piece after a final line feed is not a line.
std::vector<std::string> split_journal_lines(std::string_view text);

// The newest lines of the journal at `path` (read privately): all of them when the file is within
// `byte_limit`, else those wholly inside its last `byte_limit` bytes, invalid UTF-8 replaced.
// Empty for a missing file or a failed read; none for a file that exists but cannot be opened
// under the private-file rules (a link, another owner's file).
std::optional<std::vector<std::string>> read_journal_lines(const std::string& path, uint64_t byte_limit);

// Appends `line` (one line, no line feed). Failures of the lock or the write are not reported: a
// journal is a record of what happened, and its writers go on without it.
void append_journal_line(const LineJournal& journal, std::string_view line);

}  // namespace lanternwick
