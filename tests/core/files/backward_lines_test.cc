#include "core/files/backward_lines.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

struct Walk {
  std::vector<std::string> lines;
  LineWalkEnd end;
};

Walk walk(const std::filesystem::path& file, LineWalkLimits limits, const std::string& stop_at = "\x01") {
  Walk seen;
  seen.end = walk_lines_backward(file.string(), limits, [&](std::string_view line) {
    seen.lines.emplace_back(line);
    return line == stop_at;
  });
  return seen;
}

// Every step size sees the lines a plain split gives, newest first, lines that cross steps joined.
TEST(BackwardLines, SeesEveryLineNewestFirstWhateverTheStep) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string long_line(40'000, 'x');
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"", "one"}},
      {"a\r\nbb\n\nccc", {"ccc", "", "bb", "a"}},
      {"first\n" + long_line + "\nlast\n", {"", "last", long_line, "first"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::filesystem::path file = dir.write("lines.jsonl", c.text);
    for (uint64_t step : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{16384}}) {
      const Walk seen = walk(file, {.first_step = step});
      EXPECT_EQ(seen.lines, c.lines) << c.text.size() << " bytes, step " << step;
      EXPECT_EQ(seen.end, LineWalkEnd::whole_file);
    }
  }
}

TEST(BackwardLines, StopsWhereAskedAndAtTheCap) {
  TempDir dir;
  const std::filesystem::path file = dir.write("lines.jsonl", "aaa\nbbbb\ncc");
  const Walk stopped = walk(file, {.first_step = 2}, "bbbb");
  EXPECT_EQ(stopped.lines, (std::vector<std::string>{"cc", "bbbb"}));
  EXPECT_EQ(stopped.end, LineWalkEnd::stopped);

  struct Case {
    uint64_t cap;
    std::vector<std::string> lines;
    LineWalkEnd end;
  };
  const std::vector<Case> cases = {
      {7, {"cc"}, LineWalkEnd::unfinished},  // "bbbb" is read, but not the feed before it
      {8, {"cc", "bbbb"}, LineWalkEnd::unfinished},
      {11, {"cc", "bbbb", "aaa"}, LineWalkEnd::whole_file},
  };
  for (const Case& c : cases) {
    const Walk seen = walk(file, {.first_step = 3, .cap = c.cap});
    EXPECT_EQ(seen.lines, c.lines) << c.cap;
    EXPECT_EQ(seen.end, c.end) << c.cap;
  }
}

TEST(BackwardLines, MissingFileAndNamedPipeHaveNoLines) {
  TempDir dir;
  EXPECT_EQ(walk(dir / "missing.jsonl", {}).end, LineWalkEnd::whole_file);
  const std::filesystem::path pipe = dir / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const Walk seen = walk(pipe, {});
  EXPECT_TRUE(seen.lines.empty());
  EXPECT_EQ(seen.end, LineWalkEnd::whole_file);
}

}  // namespace
}  // namespace lanternwick
