#include "core/credentials/proxy_capabilities.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/credentials/digest_names.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

TEST(PoolSalts, ReadOnlyAWellFormedPrivateMap) {
  testing::TempDir dir;
  EXPECT_TRUE(read_pool_salts(dir.path()).empty());  // missing
  dir.write(kPoolSaltsFile, R"({"g1":"s1","default":"s2","g1":"s3"})");
  EXPECT_EQ(read_pool_salts(dir.path()), (PoolSalts{{"g1", "s3"}, {"default", "s2"}}));

  for (const std::string& text : {std::string(R"({"g1":5})"), std::string("[]"), std::string("{"),
                                  "{\"g\":\"" + std::string(70'000, 'a') + "\"}"}) {
    dir.write(kPoolSaltsFile, text);
    EXPECT_TRUE(read_pool_salts(dir.path()).empty()) << text.substr(0, 20);
  }
  fs::remove(dir / kPoolSaltsFile);
  fs::create_symlink(dir.write("elsewhere.json", R"({"g1":"s1"})"), dir / kPoolSaltsFile);
  EXPECT_TRUE(read_pool_salts(dir.path()).empty());
}

TEST(LegacyDeadline, KeepsAWholeNumberAndReplacesAnythingElse) {
  const int64_t fresh = kNow + kLegacyCapabilitySeconds;
  struct Case {
    std::optional<std::string> file;
    int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, fresh},
      {R"({"legacy_until":1700000123})", 1'700'000'123},
      {R"({"legacy_until":0})", 0},
      {R"({"legacy_until":-5})", fresh},
      {R"({"legacy_until":17.5})", fresh},
      {R"({"legacy_until":"1700000123"})", fresh},
      {R"({"legacy_until":18446744073709551615})", fresh},
      {R"({"other":1})", fresh},
      {"not json", fresh},
      {"{\"legacy_until\":1,\"pad\":\"" + std::string(5000, 'a') + "\"}", fresh},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.file) dir.write(kCapabilityMigrationFile, *c.file);
    const LegacyDeadline deadline = settle_legacy_deadline(dir.path(), kNow);
    EXPECT_EQ(deadline.legacy_until, c.expected) << c.file.value_or("(missing)").substr(0, 40);
    EXPECT_TRUE(deadline.saved);
    const std::string after = testing::TempDir::read(dir / kCapabilityMigrationFile);
    if (c.expected == fresh) {
      EXPECT_EQ(after, R"({"legacy_until":)" + std::to_string(fresh) + "}");
    } else {
      EXPECT_EQ(after, *c.file);  // a usable deadline is never rewritten
    }
  }
  // A clock before 1970 counts as 0.
  testing::TempDir dir;
  EXPECT_EQ(settle_legacy_deadline(dir.path(), -100).legacy_until, kLegacyCapabilitySeconds);
}

TEST(LegacyDeadline, AnUnwritableFileStillGivesTheNewDeadline) {
  testing::TempDir dir;
  fs::create_directory(dir / kCapabilityMigrationFile);
  const LegacyDeadline deadline = settle_legacy_deadline(dir.path(), kNow);
  EXPECT_EQ(deadline.legacy_until, kNow + kLegacyCapabilitySeconds);
  EXPECT_FALSE(deadline.saved);
}

TEST(RotationRecords, RequestIsTakenOnceAndTheRotationReadsBack) {
  testing::TempDir dir;
  EXPECT_FALSE(take_rotate_request(dir.path()));
  dir.write(kProxyRotateRequestFile, "anything");
  EXPECT_TRUE(take_rotate_request(dir.path()));
  EXPECT_FALSE(fs::exists(dir / kProxyRotateRequestFile));
  EXPECT_FALSE(take_rotate_request(dir.path()));

  EXPECT_EQ(read_proxy_rotated(dir.path()), std::nullopt);
  ASSERT_TRUE(write_proxy_rotated(dir.path(), kNow).ok());
  EXPECT_EQ(testing::TempDir::read(dir / kProxyRotatedFile), R"({"at":1700000000})");
  struct stat info {};
  ASSERT_EQ(stat((dir / kProxyRotatedFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto rotated = read_proxy_rotated(dir.path());
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->at, kNow);
  EXPECT_FALSE(rotated->taken);

  dir.write(kProxyRotatedFile, R"({"at":5,"taken":true,"wave":null})");
  rotated = read_proxy_rotated(dir.path());
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(rotated->taken);
  for (const char* text : {R"({"at":5.0})", R"({"at":"5"})", R"({"at":9223372036854775808})", R"([5])"}) {
    dir.write(kProxyRotatedFile, text);
    EXPECT_EQ(read_proxy_rotated(dir.path()), std::nullopt) << text;
  }
}

TEST(CapabilityReplacements, CarryEveryCapabilityOfTheOldTokenInOrder) {
  const std::string old_token(64, 'a'), new_token(64, 'b');
  Snapshot s;
  s.projects = {testing::group("g1", "/w/one"), testing::group("g2", "/w/two")};
  s.accounts = {testing::account(1), testing::account(2, "g1")};
  const PoolSalts salts{{"g2", "salt-2"}, {"_auto", "salt-auto"}};

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto pool_pair = [&](const std::string& pool, std::optional<std::string> salt) {
    return std::pair(pool_digest_name(old_token, pool, salt), pool_digest_name(new_token, pool, salt));
  };
  const Pairs head = {{old_token, new_token}, {agents_digest_name(old_token), agents_digest_name(new_token)}};
  Pairs full = head;
  full.push_back(pool_pair("g1", std::nullopt));
  full.push_back(pool_pair("g2", "salt-2"));
  full.push_back(pool_pair("default", std::nullopt));
  full.push_back(pool_pair("_auto", "salt-auto"));
  for (const auto& a : s.accounts) {
    full.emplace_back(account_digest_name(old_token, a.id), account_digest_name(new_token, a.id));
  }
  EXPECT_EQ(capability_replacements(old_token, new_token, salts, &s), full);
  EXPECT_EQ(capability_replacements(old_token, new_token, salts, nullptr), head);
}

}  // namespace
}  // namespace lanternwick
