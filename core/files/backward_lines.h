// Reading a file's lines newest first, from its end, a step at a time and no further than a cap:
// for journals whose newest lines are long (an agent's transcript writes lines of tens of KB) and
// whose answer lies some way back. A line that crosses a step is joined before it is seen.
// Thread-safety: no state; any thread. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace lanternwick {

struct LineWalkLimits {
  uint64_t first_step = 16384;  // the first read; each next one is twice the last
  uint64_t cap = 8u << 20;      // the most bytes read from the end
};

// Calls `visit` with each line of the regular file at `path`, from the last to the first, until
// it returns true. A line ends at a line feed, which is not part of it, and a carriage return
// before the feed is dropped; the text after the last line feed counts as a line. Invalid UTF-8
// is replaced. Only the lines within the last `limits.cap` bytes whose start is known there too
// (a line feed before them, or the file's start) are seen. A named pipe or device at the path is
// neither waited for nor read; an empty, missing or unreadable file has no lines, and a file that
// shrinks while it is read ends the walk.
void walk_lines_backward(std::string_view path, const LineWalkLimits& limits,
                                const std::function<bool(std::string_view line)>& visit);

}  // namespace lanternwick
