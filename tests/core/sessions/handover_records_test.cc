// Hand-over offers on disk: the id rule, the record's reading rules, what the list shows and
// hides, and the take that exactly one taker wins.
#include "core/sessions/handover_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

HandoverOffer offer(const std::string& id, int64_t created_at, const std::string& until = "2030-01-01T00:00:00Z") {
  HandoverOffer o;
  o.id = id;
  o.workflow = "wf_0123456789abcdef";
  o.agent = "claude-code";
  o.account_label = "Studio";
  o.dir = "/w/app";
  o.script = "/d/handovers/run.command";
  o.offered_until = until;
  o.created_at = created_at;
  return o;
}

void put(const testing::TempDir& data, const std::string& name, const std::string& text) {
  ASSERT_TRUE(ensure_private_dir((data / "handovers").string()).ok());
  ASSERT_TRUE(write_private_file((data / "handovers" / name).string(), text).ok());
}

TEST(HandoverRecords, IdsAndRecordReadingRules) {
  for (const char* id : {"ho-0123456789ab"}) EXPECT_TRUE(is_handover_id(id)) << id;
  for (const char* id : {"ho-0123456789AB", "ho-0123456789a", "HO-0123456789ab", "ho-0123456789abc", ""}) {
    EXPECT_FALSE(is_handover_id(id)) << id;
  }
  const std::string base =
      R"("id":"ho-0123456789ab","workflow":"w","agent":"codex","account_label":"","dir":"/w","script":"/s",)"
      R"("offered_until":"","created_at":5)";
  struct Case {
    std::string extra;
    bool readable;
  };
  const Case cases[] = {
      {"", true},
      {R"(,"future":{"x":1})", true},
      {R"(,"id":"ho-0123456789ab")", false},
      {R"(,"paid":"openrouter","account":null,"key":"machine")", true},
      {R"(,"paid":{"api_key_account":null},"key":{"machine":null})", true},
      {R"(,"paid":"card")", false},
      {R"(,"key":{"group":"g1"})", true},
      {R"(,"key":"group")", false},
      {R"(,"key":{"group":7})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_handover("{" + base + c.extra + "}").has_value(), c.readable) << c.extra;
  }
  EXPECT_FALSE(parse_handover(R"({"id":"ho-0123456789ab"})").has_value());
  EXPECT_FALSE(parse_handover("[" + base.substr(0, 0) + "]").has_value());

  HandoverOffer full = offer("ho-0123456789ab", 9);
  full.paid = "api_key_account";
  full.key = HandoverKey{"g1"};
  EXPECT_EQ(handover_record_text(full),
            R"({"id":"ho-0123456789ab","workflow":"wf_0123456789abcdef","agent":"claude-code","account_label":"Studio",)"
            R"("dir":"/w/app","script":"/d/handovers/run.command","offered_until":"2030-01-01T00:00:00Z",)"
            R"("created_at":9,"paid":"api_key_account","key":{"group":"g1"}})");
  EXPECT_EQ(parse_handover(handover_record_text(full)), full);
}

TEST(HandoverRecords, TheListShowsWaitingOffersInOrder) {
  testing::TempDir data;
  EXPECT_TRUE(list_handovers(data.path()).empty());
  put(data, "ho-00000000000b.json", handover_record_text(offer("ho-00000000000b", 7)));
  put(data, "ho-00000000000a.json", handover_record_text(offer("ho-00000000000a", 7)));
  put(data, "ho-000000000001.json", handover_record_text(offer("ho-000000000001", 3)));
  // Another id inside, a taken one, an oversized one and a link are no offers.
  put(data, "ho-000000000002.json", handover_record_text(offer("ho-000000000009", 1)));
  put(data, "ho-000000000003.json", handover_record_text(offer("ho-000000000003", 1)));
  put(data, "ho-000000000003.taken", "");
  HandoverOffer big = offer("ho-000000000004", 1);
  big.account_label = std::string(kHandoverRecordLimit, 'x');
  put(data, "ho-000000000004.json", handover_record_text(big));
  fs::create_symlink(data / "handovers" / "ho-000000000001.json", data / "handovers" / "ho-000000000005.json");

  std::vector<std::string> ids;
  for (const HandoverOffer& o : list_handovers(data.path())) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ho-000000000001", "ho-00000000000a", "ho-00000000000b"}));
  EXPECT_TRUE(read_handover_file(data.path(), "ho-00000000000a").has_value());
  EXPECT_FALSE(read_handover_file(data.path(), "ho-000000000003").has_value());

  // A record of exactly the limit is read.
  HandoverOffer at_limit = offer("ho-000000000006", 1);
  at_limit.account_label.clear();
  const size_t room = kHandoverRecordLimit - handover_record_text(at_limit).size();
  at_limit.account_label = std::string(room, 'y');
  ASSERT_EQ(handover_record_text(at_limit).size(), kHandoverRecordLimit);
  put(data, "ho-000000000006.json", handover_record_text(at_limit));
  EXPECT_TRUE(read_handover_file(data.path(), "ho-000000000006").has_value());
}

TEST(HandoverRecords, OneTakerWinsAndALapsedOfferIsRemoved) {
  testing::TempDir data;
  EXPECT_EQ(take_handover(data.path(), "ho-0123456789ab", 100).message(), kHandoverNotWaiting);
  EXPECT_EQ(take_handover(data.path(), "ho-0123456789AB", 100).message(), kNotAHandoverId);

  put(data, "ho-0123456789ab.json", handover_record_text(offer("ho-0123456789ab", 1)));
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&] {
      auto taken = take_handover(data.path(), "ho-0123456789ab", 100);
      if (taken.ok()) ++won;
      else if (taken.message() == kHandoverNotWaiting) ++refused;
    });
  }
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_TRUE(fs::exists(data / "handovers" / "ho-0123456789ab.taken"));
  EXPECT_FALSE(fs::exists(data / "handovers" / "ho-0123456789ab.json"));

  // An offer whose time ends this second is not taken, and its record goes.
  put(data, "ho-000000000001.json", handover_record_text(offer("ho-000000000001", 1, "1970-01-01T00:01:40Z")));
  EXPECT_EQ(take_handover(data.path(), "ho-000000000001", 100).message(), kHandoverNotWaiting);
  EXPECT_FALSE(fs::exists(data / "handovers" / "ho-000000000001.json"));
}

TEST(HandoverRecords, TheConsoleTimeOnlyMovesForward) {
  note_console_seen(2'000'000'000);
  note_console_seen(1'000'000'000);
  EXPECT_EQ(console_seen_at(), 2'000'000'000);
  EXPECT_TRUE(console_present(2'000'000'119));
  EXPECT_FALSE(console_present(2'000'000'120));
}

}  // namespace
}  // namespace lanternwick
