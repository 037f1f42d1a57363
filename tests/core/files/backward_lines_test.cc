#include "core/files/backward_lines.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

// The lines seen, newest first, up to and with `stop_at`.
std::vector<std::string> walk(const std::filesystem::path& file, LineWalkLimits limits,
                              const std::string& stop_at = "\x01") {
  std::vector<std::string> seen;
  walk_lines_backward(file.string(), limits, [&](std::string_view line) {
    seen.emplace_back(line);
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
      EXPECT_EQ(walk(file, {.first_step = step}), c.lines) << c.text.size() << " bytes, step " << step;
    }
  }
}

TEST(BackwardLines, StopsWhereAskedAndAtTheCap) {
  TempDir dir;
  const std::filesystem::path file = dir.write("lines.jsonl", "aaa\nbbbb\ncc");
  EXPECT_EQ(walk(file, {.first_step = 2}, "bbbb"), (std::vector<std::string>{"cc", "bbbb"}));

  struct Case {
    uint64_t cap;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {7, {"cc"}},  // "bbbb" is read, but not the feed before it
      {8, {"cc", "bbbb"}},
      {11, {"cc", "bbbb", "aaa"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(file, {.first_step = 3, .cap = c.cap}), c.lines) << c.cap;
}

TEST(BackwardLines, MissingFileAndNamedPipeHaveNoLines) {
  TempDir dir;
  EXPECT_TRUE(walk(dir / "missing.jsonl", {}).empty());
  const std::filesystem::path pipe = dir / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(walk(pipe, {}).empty());
}

}  // namespace
}  // namespace lanternwick
