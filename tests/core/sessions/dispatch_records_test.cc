// The dispatched runs' work list as a real private file in a test data folder: what the reader
// accepts, what a write leaves, and how recording and forgetting keep one record per launch.
#include "core/sessions/dispatch_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(DispatchRecords, ReadsBothFormsAndRefusesAnyMalformedRecord) {
  const std::vector<DispatchRecord> two = {{"a", 5}, {"b", -7}};
  const struct {
    std::string text;
    std::vector<DispatchRecord> expected;
  } cases[] = {
      {R"([{"launch_id":"a","deadline":5},{"deadline":-7,"note":{"x":1},"launch_id":"b"}])", two},
      {" [ [\"a\", 5] ,\n\t{\"launch_id\":\"b\",\"deadline\":-7} ]\r\n", two},
      {"[]", {}},
      {R"([{"launch_id":"a","deadline":5.0}])", {}},
      {R"([{"launch_id":"a","deadline":"5"}])", {}},
      {R"([{"launch_id":"a","deadline":9223372036854775808}])", {}},
      {R"([{"launch_id":"a","deadline":5,"deadline":6}])", {}},
      {R"([{"launch_id":1,"deadline":5}])", {}},
      {R"([["a",5,6]])", {}},
      {R"([{"launch_id":"a","deadline":5}] x)", {}},
      {R"({"launch_id":"a","deadline":5})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dispatch_records(c.text), c.expected) << c.text;
}

TEST(DispatchRecords, RecordsOncePerLaunchAndRemovesTheEmptiedFile) {
  TempDir data;
  const std::filesystem::path file = dispatch_records_path(data.path());
  ASSERT_TRUE(write_private_file(file.string(), "[]").ok());
  forget_dispatch(data.path(), "x");
  EXPECT_EQ(TempDir::read(file), "[]");  // nothing removed: untouched

  // An extra key and the array form are read, and gone after the next write.
  ASSERT_TRUE(write_private_file(file.string(), R"([["a\"\\",1],{"launch_id":"b","deadline":2,"note":"n"}])").ok());
  record_dispatch(data.path(), "a\"\\", 30);
  EXPECT_EQ(TempDir::read(file), R"([{"launch_id":"b","deadline":2},{"launch_id":"a\"\\","deadline":30}])");
  EXPECT_EQ(read_dispatch_records(data.path()), (std::vector<DispatchRecord>{{"b", 2}, {"a\"\\", 30}}));

  forget_dispatch(data.path(), "b");
  forget_dispatch(data.path(), "a\"\\");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A file past 64 KiB reads as empty, and the next record replaces it.
  ASSERT_TRUE(write_private_file(file.string(), "[" + std::string(65536, ' ') + "]").ok());
  EXPECT_TRUE(read_dispatch_records(data.path()).empty());
  record_dispatch(data.path(), "c", 3);
  EXPECT_EQ(TempDir::read(file), R"([{"launch_id":"c","deadline":3}])");
}

}  // namespace
}  // namespace lanternwick
