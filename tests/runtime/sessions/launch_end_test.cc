#include "runtime/sessions/launch_end.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(MarkLaunchEnded, EndsAnOpenRecordOnceAndDropsTheCachedPictures) {
  testing::TempDir dir;
  const std::string id = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(write_launch_record(dir.path(), id, json::read_strict(R"({"launch_id":")" + id + R"("})").value()).ok());
  EXPECT_FALSE(mark_launch_ended(dir.path(), "no-such-launch", "limit", 100, std::nullopt));

  const uint64_t before = session_cache_generation();
  EXPECT_TRUE(mark_launch_ended(dir.path(), id, "exited", 1'700'000'000, 3));
  EXPECT_GT(session_cache_generation(), before);
  const std::string ended = json::write_value(read_launch_record(dir.path(), id).value());
  EXPECT_EQ(ended, R"({"ended":{"at":1700000000,"exit_code":3,"kind":"exited"},"ended_at":1700000000,"launch_id":")" +
                       id + R"("})");

  EXPECT_FALSE(mark_launch_ended(dir.path(), id, "limit", 1'700'000'500, std::nullopt));
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), id).value()), ended);
}

// A launch that did not start reopens the launch it continued, and leaves an end already recorded
// as it is.
TEST(MarkLaunchNotStarted, ReopensWhatItContinuedAndKeepsAnEarlierEnd) {
  testing::TempDir dir;
  const auto write = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir.path(), id, json::read_strict(text).value()).ok());
  };
  write("a1", R"({"continued_as":{"id":"b2","kind":"launch"},"launch_id":"a1"})");
  write("b2", R"({"continued_from":["a1"],"launch_id":"b2"})");
  const uint64_t before = session_cache_generation();
  EXPECT_TRUE(mark_launch_not_started(dir.path(), "b2", 1'700'000'000, ManualClock(1'700'000'000)));
  EXPECT_GT(session_cache_generation(), before);
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "b2").value()),
            R"({"continued_from":["a1"],"ended":"not_started","ended_at":1700000000,"launch_id":"b2"})");
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a1").value()), R"({"continued_as":null,"launch_id":"a1"})");

  ASSERT_TRUE(mark_launch_ended(dir.path(), "a1", "exited", 1'700'000'100, std::nullopt));
  const std::string ended = json::write_value(read_launch_record(dir.path(), "a1").value());
  EXPECT_FALSE(mark_launch_not_started(dir.path(), "a1", 1'700'000'200, ManualClock(1'700'000'200)));
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a1").value()), ended);
}

// A launch that names no predecessor, or has no record at all, still reopens every launch that
// continues as it: the launch records are searched for them.
TEST(MarkLaunchNotStarted, ReopensWhatContinuesAsItWithoutAList) {
  testing::TempDir dir;
  const auto write = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir.path(), id, json::read_strict(text).value()).ok());
  };
  write("a1", R"({"continued_as":{"id":"b2","kind":"launch"},"launch_id":"a1"})");
  write("a2", R"({"continued_as":{"id":"ho-0123456789ab","kind":"handover","launch_id":"b2"},"launch_id":"a2"})");
  write("a3", R"({"continued_as":{"id":"c3","kind":"launch"},"launch_id":"a3"})");
  write("b2", R"({"launch_id":"b2"})");
  write("x1", R"({"continued_as":{"id":"gone","kind":"launch"},"launch_id":"x1"})");
  EXPECT_TRUE(mark_launch_not_started(dir.path(), "b2", 1'700'000'000, ManualClock(1'700'000'000)));
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a1").value()), R"({"continued_as":null,"launch_id":"a1"})");
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a2").value()), R"({"continued_as":null,"launch_id":"a2"})");
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a3").value()),
            R"({"continued_as":{"id":"c3","kind":"launch"},"launch_id":"a3"})");

  EXPECT_FALSE(mark_launch_not_started(dir.path(), "gone", 1'700'000'100, ManualClock(1'700'000'100)));
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "x1").value()), R"({"continued_as":null,"launch_id":"x1"})");
  EXPECT_FALSE(read_launch_record(dir.path(), "gone"));
}

// Fails the rename that would put a new record of launch "b2" in place.
int refuse_b2(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/b2.json")) {
    errno = EACCES;
    return -1;
  }
  return std::rename(from, to);
}

// A launch whose own record cannot be written still reopens what continued as it; an id outside
// the launch-id rule changes no record, even one that names it.
TEST(MarkLaunchNotStarted, ReopensDespiteAFailedWriteAndIgnoresAMalformedId) {
  testing::TempDir dir;
  const auto write = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir.path(), id, json::read_strict(text).value()).ok());
  };
  write("a1", R"({"continued_as":{"id":"b2","kind":"launch"},"launch_id":"a1"})");
  write("b2", R"({"continued_from":["a1"],"launch_id":"b2"})");
  const RenameHook previous = set_rename_hook_for_testing(refuse_b2);
  EXPECT_FALSE(mark_launch_not_started(dir.path(), "b2", 1'700'000'000, ManualClock(1'700'000'000)));
  set_rename_hook_for_testing(previous);
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "b2").value()),
            R"({"continued_from":["a1"],"launch_id":"b2"})");
  EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "a1").value()), R"({"continued_as":null,"launch_id":"a1"})");

  const std::string too_long(65, 'c');
  for (const std::string& id : {std::string("c.3"), too_long}) {
    const std::string pointing = R"({"continued_as":{"id":")" + id + R"(","kind":"launch"},"launch_id":"x1"})";
    write("x1", pointing);
    EXPECT_FALSE(mark_launch_not_started(dir.path(), id, 1'700'000'100, ManualClock(1'700'000'100))) << id;
    EXPECT_EQ(json::write_value(read_launch_record(dir.path(), "x1").value()), pointing) << id;
  }
}

}  // namespace
}  // namespace lanternwick
