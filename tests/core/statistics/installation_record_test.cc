// The installation record: made once with a fresh version-4 id, then only read; strict about
// what it reads.
#include "core/statistics/installation_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallationRecord, MadeOnceThenRead) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "data";
  ManualClock clock;
  clock.set_unix_secs(1'700'000'000);
  auto first = load_installation(folder, clock);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(is_canonical_uuid(first->installation.id));
  EXPECT_EQ(first->installation.id[14], '4');
  EXPECT_EQ(file_text(folder / "installation.json"),
            "{\n  \"version\": 1,\n  \"id\": \"" + first->installation.id +
                "\",\n  \"analytics\": true,\n  \"created_at\": 1700000000\n}");
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  clock.set_unix_secs(1'800'000'000);
  auto second = load_installation(folder, clock);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->installation.id, first->installation.id);
  EXPECT_EQ(second->installation.created_at, 1'700'000'000);
  EXPECT_EQ(read_installation_id(folder).value(), first->installation.id);
}

TEST(InstallationRecord, ReadsStrictly) {
  const std::string id = "0f8b7c2e-4a1d-4b6e-9c3f-2d5e8a1b7c40";
  auto plain = parse_installation(R"( {"version":7,"id":")" + id + R"(","extra":[1]} )");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->version, 7u);
  EXPECT_TRUE(plain->analytics);
  EXPECT_EQ(plain->created_at, 0);
  ASSERT_EQ(plain->others.size(), 1u);
  EXPECT_EQ(plain->others[0].key, "extra");

  for (const std::string& bad : {
           std::string(R"({"version":1,"id":"not-a-uuid"})"),
           R"({"version":1,"id":")" + id + R"(","created_at":null})",
           R"({"id":")" + id + R"("})",
           std::string(R"({"version":1})"),
           R"({"version":-1,"id":")" + id + R"("})",
           R"({"version":1,"id":")" + id + R"(","analytics":"no"})",
           R"({"version":1,"version":1,"id":")" + id + R"("})",
           R"({"version":1,"id":")" + id + R"("} x)",
           std::string("[]"),
       }) {
    auto r = parse_installation(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "Installation file unreadable.") << bad;
  }
}

TEST(InstallationRecord, AnOversizedOrUnreadableFileIsNeverReplaced) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "installation.json";
  const std::string id = "0f8b7c2e-4a1d-4b6e-9c3f-2d5e8a1b7c40";
  std::string big = R"({"version":1,"id":")" + id + R"(","pad":")" + std::string(70 * 1024, 'x') + "\"}";
  std::ofstream(file) << big;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ManualClock clock;
  auto loaded = load_installation(dir.path(), clock);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message(), "Installation file unreadable.");
  EXPECT_EQ(file_text(file), big);
  EXPECT_FALSE(read_installation_id(dir.path()).ok());
  fs::remove(file);
  EXPECT_EQ(read_installation_id(dir.path()).value(), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
