#include "core/sessions/hosted_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/session_markers.h"
#include "platform/process_facts.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HostedSessions : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& text) {
    const fs::path file = data.path() / "sessions" / name;
    EXPECT_TRUE(write_private_file(file.string(), text).ok());
    return file;
  }
  std::string self = std::to_string(platform::current_process_id());
  testing::TempDir data;
};

TEST_F(HostedSessions, ReadsLiveRecordsOnly) {
  // The viewers as the host wrote them; a record without them has none to tell.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"pid":)" + self + "}", "null"},
      {R"({"pid":)" + self + R"(,"viewers":2})", "2"},
      {R"({"pid":0})", std::nullopt},
      {R"({"pid":-5})", std::nullopt},
      {R"({"pid":2147483648})", std::nullopt},
      {R"({"pid":"123"})", std::nullopt},
      {R"({"pid":)" + self + R"(,"pad":")" + std::string(4097, 'x') + "\"}", std::nullopt},
  };
  for (const auto& [text, viewers] : cases) {
    put("l-1.json", text);
    std::optional<SessionRecordView> view = read_session_record(data.path(), "l-1");
    EXPECT_EQ(view ? std::optional<std::string>(json::write_value(view->viewers)) : std::nullopt, viewers)
        << text.substr(0, 40);
  }
  fs::remove(data.path() / "sessions" / "l-1.json");
  fs::create_symlink(put("real", R"({"pid":)" + self + "}"), data.path() / "sessions" / "l-1.json");
  EXPECT_FALSE(read_session_record(data.path(), "l-1"));
  put("a_b.json", R"({"pid":)" + self + "}");
  EXPECT_FALSE(read_session_record(data.path(), "a_b"));
}

TEST_F(HostedSessions, ListsLiveHostsOfThisBoot) {
  put("live.json", R"({"pid":)" + self + "}");
  put("a_b.json", R"({"pid":)" + self + "}");
  put("live.output", "text");
  put("live.json.bak", R"({"pid":)" + self + "}");
  const fs::path old = put("old.json", R"({"pid":)" + self + "}");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  const std::vector<HostedSession> hosts = list_hosted_sessions(data.path());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].launch_id, "live");
  EXPECT_EQ(hosts[0].pid, platform::current_process_id());
}

TEST_F(HostedSessions, SessionRowsLearnHostsAndOutputs) {
  put("hosted.json", R"({"pid":)" + self + "}");
  put("ended.output", "text");
  fs::create_symlink(data.path() / "sessions" / "ended.output", data.path() / "sessions" / "linked.output");
  SessionsListing listing(data.path());
  auto row_of = [&](const std::string& id) {
    json::Value row = json::Value::object();
    json::put_member(row, "launch_id", json::Value::string(id));
    read_session_markers(data.path(), row, listing);
    return json::write_value(row);
  };
  EXPECT_EQ(row_of("hosted"), R"({"launch_id":"hosted","attachable":true,"viewers":null})");
  EXPECT_EQ(row_of("ended"),
            R"({"launch_id":"ended","output":")" + (data.path() / "sessions" / "ended.output").string() + "\"}");
  EXPECT_EQ(row_of("linked"), R"({"launch_id":"linked"})");

  // Without a sessions folder every name counts as held, and the reads find nothing.
  testing::TempDir empty;
  SessionsListing nothing(empty.path());
  EXPECT_TRUE(nothing.holds("any.json"));
}

}  // namespace
}  // namespace lanternwick
