// The limit waits file: what reads as no waits, the exact form written back, and when a save
// leaves the file alone or removes it.
#include "core/sessions/limit_waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& file, const std::string& text) { ASSERT_TRUE(write_private_file(file.string(), text).ok()); }

TEST(LimitWaits, ReadsTheRecordAndWritesItBackExactly) {
  TempDir dir;
  put(dir / "limit-waits.json",
      R"({"waits":[{"session":"s","folder":"/w","scope":"model","stop_at":10,"since":12,"extra":1},)"
      R"(["t","/v","g","account","five_hour",99,20,21]]})");
  std::vector<LimitWait> waits = load_limit_waits(dir.path());
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_FALSE(waits[0].pool || waits[0].limit_type || waits[0].free_at);
  EXPECT_EQ(waits[1].pool, "g");
  EXPECT_EQ(waits[1].free_at, 99);

  waits[1].since = 22;
  save_limit_waits(dir.path(), waits);
  EXPECT_EQ(TempDir::read(dir / "limit-waits.json"),
            R"({"waits":[{"session":"s","folder":"/w","pool":null,"scope":"model","limit_type":null,"free_at":null,)"
            R"("stop_at":10,"since":12},{"session":"t","folder":"/v","pool":"g","scope":"account",)"
            R"("limit_type":"five_hour","free_at":99,"stop_at":20,"since":22}]})");

  // The same list in another form on disk is not rewritten.
  const std::string spaced = R"( [ [ ["s","/w",null,"model",null,null,10,12] ] ] )";
  put(dir / "limit-waits.json", spaced);
  save_limit_waits(dir.path(), {waits[0]});
  EXPECT_EQ(TempDir::read(dir / "limit-waits.json"), spaced);

  std::vector<LimitWait> many(201, waits[0]);
  for (size_t i = 0; i < many.size(); ++i) many[i].session = "s" + std::to_string(i);
  save_limit_waits(dir.path(), many);
  waits = load_limit_waits(dir.path());
  ASSERT_EQ(waits.size(), 200u);
  EXPECT_EQ(waits.back().session, "s199");

  save_limit_waits(dir.path(), {});
  EXPECT_FALSE(fs::exists(dir / "limit-waits.json"));
}

TEST(LimitWaits, OneBadWaitOrAnOversizedFileReadsAsNone) {
  TempDir dir;
  const std::string good = R"({"session":"s","folder":"/w","scope":"account","stop_at":10,"since":12})";
  const std::vector<std::string> files = {
      R"({"waits":[)" + good + R"(,{"session":"s","folder":"/w","scope":"session","stop_at":10,"since":12}]})",
      R"({"waits":[)" + good + "]}x",
      R"({"waits":[{"session":"s","folder":"/w","scope":"account","stop_at":1.5,"since":12}]})",
      R"({"waits":[{"session":"s","folder":"/w","scope":"account","stop_at":"10","since":12}]})",
      R"({"waits":[)" + good + "]}" + std::string(262'145 - good.size() - 12, ' '),
      "{}",
  };
  for (const std::string& file : files) {
    put(dir / "limit-waits.json", file);
    EXPECT_TRUE(load_limit_waits(dir.path()).empty()) << file.substr(0, 120);
  }
  // An empty save leaves an unreadable file in place; a real one replaces it.
  save_limit_waits(dir.path(), {});
  EXPECT_TRUE(fs::exists(dir / "limit-waits.json"));
  LimitWait wait;
  wait.session = "s";
  save_limit_waits(dir.path(), {wait});
  EXPECT_EQ(load_limit_waits(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace lanternwick
