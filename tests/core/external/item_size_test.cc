#include "core/external/item_size.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class KeychainRecords : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / kKeychainTooLargeFile; }
  void put(const std::string& text) const { dir_.write(kKeychainTooLargeFile, text); }
  std::string stored() const { return testing::TempDir::read(file()); }
  testing::TempDir dir_;
};

TEST_F(KeychainRecords, ReadsOnlyARecordOfExactlyItsShape) {
  const std::string entry = R"({"item":"ordinary","during":"switch","at":5})";
  struct Case {
    const char* name;
    std::string text;
    size_t records;
  } cases[] = {
      {"plain", R"({"items":[)" + entry + "]}", 1},
      {"extra top-level key", R"({"note":1,"items":[)" + entry + "]}", 1},
      {"white space around", " \n{\"items\":[" + entry + "]}\n ", 1},
      {"the items array alone", "[" + entry + "]", 0},
      {"an array holding the items array", "[[" + entry + "]]", 0},
      {"trailing text", R"({"items":[)" + entry + "]}x", 0},
      {"entry without at", R"({"items":[{"item":"ordinary","during":"switch"}]})", 0},
      {"at as a fraction", R"({"items":[{"item":"ordinary","during":"switch","at":1.5}]})", 0},
      {"repeated key in an entry", R"({"items":[{"item":"a","item":"b","during":"switch","at":5}]})", 0},
      {"second items key", R"({"items":[],"items":[)" + entry + "]}", 0},
      {"one good and one bad entry", R"({"items":[)" + entry + R"(,{"item":1,"during":"x","at":2}]})", 0},
      {"not UTF-8", "{\"items\":[{\"item\":\"\xff\",\"during\":\"switch\",\"at\":5}]}", 0},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(read_keychain_too_large(dir_.path()).size(), c.records) << c.name;
  }
}

TEST_F(KeychainRecords, AFileOverSixtyFourKibibytesReadsAsNone) {
  const std::string head = R"({"items":[{"item":"ordinary","during":"switch","at":5}],"pad":")";
  const std::string tail = "\"}";
  put(head + std::string(kKeychainTooLargeLimit - head.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(read_keychain_too_large(dir_.path()).size(), 1u);
  put(head + std::string(kKeychainTooLargeLimit + 1 - head.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(read_keychain_too_large(dir_.path()).empty());
}

TEST_F(KeychainRecords, RecordingKeepsOneRecordPerItemAndSkipsARepeat) {
  ASSERT_TRUE(read_keychain_too_large(dir_.path()).empty());
  ASSERT_TRUE(record_keychain_too_large(dir_.path(), "ordinary", "switch", 10, std::nullopt, "1.0").ok());
  EXPECT_EQ(stored(), R"({"items":[{"item":"ordinary","during":"switch","at":10,"version":"1.0"}]})");

  // The same refusal again touches nothing: the extra key a rewrite would drop stays.
  put(R"({"items":[{"item":"ordinary","during":"switch","at":10,"version":"1.0","note":1}]})");
  ASSERT_TRUE(record_keychain_too_large(dir_.path(), "ordinary", "switch", 99, std::nullopt, "1.0").ok());
  EXPECT_NE(stored().find("note"), std::string::npos);

  ASSERT_TRUE(record_keychain_too_large(dir_.path(), "launch", "launch_copy", 11, std::nullopt, "1.0").ok());
  ASSERT_TRUE(record_keychain_too_large(dir_.path(), "ordinary", "renewal", 12, std::string("s1"), "1.0").ok());
  EXPECT_EQ(stored(), R"({"items":[{"item":"launch","during":"launch_copy","at":11,"version":"1.0"},)"
                      R"({"item":"ordinary","during":"renewal","at":12,"stamp":"s1","version":"1.0"}]})");
}

// A refusal whose record cannot be written is still logged, once.
TEST_F(KeychainRecords, ARefusalIsLoggedThoughItsRecordCannotBeWritten) {
  std::filesystem::create_directories(file());
  const size_t before = testing::logged_count({R"("keychain_too_large")", R"("item":"ordinary")", R"("during":"switch")"});
  EXPECT_FALSE(record_keychain_too_large(dir_.path(), "ordinary", "switch", 10, std::nullopt, "1.0").ok());
  EXPECT_EQ(testing::logged_count({R"("keychain_too_large")", R"("item":"ordinary")", R"("during":"switch")"}),
            before + 1);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(KeychainRecords, ClearingAndTrimmingDeleteTheFileOnceItIsEmpty) {
  put(R"({"items":[{"item":"launch","during":"launch_copy","at":1,"version":"1.0","note":1}]})");
  ASSERT_TRUE(clear_keychain_too_large(dir_.path(), "ordinary").ok());
  EXPECT_NE(stored().find("note"), std::string::npos);  // nothing to clear: not rewritten
  ASSERT_TRUE(clear_keychain_too_large(dir_.path(), "launch").ok());
  EXPECT_FALSE(std::filesystem::exists(file()));

  put(R"({"items":[{"item":"launch","during":"launch_copy","at":1,"version":"0.9"},)"
      R"({"item":"ordinary","during":"switch","at":2},)"
      R"({"item":"other","during":"switch","at":3,"version":"1.0"}]})");
  EXPECT_EQ(trim_keychain_too_large(dir_.path(), "1.0"), 2u);
  EXPECT_EQ(stored(), R"({"items":[{"item":"other","during":"switch","at":3,"version":"1.0"}]})");
  EXPECT_EQ(trim_keychain_too_large(dir_.path(), "1.0"), 0u);
  EXPECT_EQ(trim_keychain_too_large(dir_.path(), "2.0"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace lanternwick
