// Hand-over offers written to a real data folder: what the record says of its account, the road
// straight to a Terminal window when the folder is full or the folder is not text, and the launch
// records it relinks.
#include "runtime/sessions/handover_offers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/sessions/handover_launch_links.h"
#include "core/sessions/launch_records.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HandoverOffers : public testing::StoreTest {
 protected:
  HandoverOffers() {
    open();
    without_disk_floor();
    fs::create_directories(dir_ / "work");
    script_ = dir_.write("session.command", "#!/bin/sh\n");
    // The terminal stand-in notes the script it was given.
    fs::permissions(dir_.write("terminal", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n"), fs::perms::owner_all);
  }
  HandoverRequest request(const std::string& account, const std::string& extra = "") {
    HandoverRequest r;
    r.data_dir = dir_.path();
    r.snapshot = current();
    r.workflow = "wf_0123456789abcdef";
    r.account = account;
    r.folder = (dir_ / "work").string();
    r.answer = json::read_strict(R"({"script":")" + script_.string() +
                                 R"(","offeredUntil":"2099-01-01T00:00:00Z")" + extra + "}")
                   .value();
    r.created_at = 1'700'000'000;
    return r;
  }
  fs::path script_;
};

TEST_F(HandoverOffers, RecordsWhoTakesTheWorkAndHowItIsPaid) {
  Account api = testing::account(1, "default", Provider::claude, AccountKind::api_key);
  api.label = "Team key";
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(api); }).ok());
  const struct {
    std::string account;
    bool snapshot;
    std::string agent;
    std::string label;
    std::optional<std::string> paid;
  } cases[] = {
      {"hermes", true, "hermes", "Hermes Agent", "openrouter"},
      {"hermes", false, "hermes", "Hermes Agent", std::nullopt},
      {api.id, true, "claude-code", "Team key", "api_key_account"},
      {"nobody", true, "unknown", "", std::nullopt},
  };
  for (const auto& c : cases) {
    HandoverRequest r = request(c.account, R"(,"keySlot":"group")");
    if (!c.snapshot) r.snapshot.reset();
    Result<HandoverOffer> offer = offer_handover(r, clock_);
    ASSERT_TRUE(offer.ok()) << offer.message();
    EXPECT_TRUE(is_handover_id(offer->id)) << offer->id;
    EXPECT_EQ(offer->agent, c.agent) << c.account;
    EXPECT_EQ(offer->account_label, c.label) << c.account;
    EXPECT_EQ(offer->paid, c.paid) << c.account;
    EXPECT_EQ(offer->account, c.account);
    EXPECT_EQ(offer->key, std::nullopt);
    EXPECT_EQ(offer->dir, fs::canonical(dir_ / "work").string());
    const fs::path file = dir_ / "handovers" / (offer->id + ".json");
    EXPECT_EQ(read_handover(file), *offer);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "handovers").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  HandoverRequest group = request("hermes", R"(,"keySlot":{"group":"g"})");
  EXPECT_EQ(offer_handover(group, clock_)->key, HandoverKey{"g"});
  HandoverRequest bare = request("hermes");
  bare.answer = json::read_strict(R"({"script":7})").value();
  EXPECT_EQ(offer_handover(bare, clock_).message(), offer_message::kNoScript);
}

TEST_F(HandoverOffers, AFullFolderOpensTheSessionAtOnceWhileTheOfferStands) {
  testing::ScopedEnv terminal("LANTERNWICK_TERMINAL", (dir_ / "terminal").string());
  fs::create_directories(dir_ / "handovers");
  fs::permissions(dir_ / "handovers", fs::perms::owner_all, fs::perm_options::replace);
  for (int i = 0; i < 256; ++i) dir_.write("handovers/ho-" + std::to_string(100000000000 + i) + ".taken", "");
  Result<HandoverOffer> opened = offer_handover(request("hermes"), clock_);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_FALSE(fs::exists(dir_ / "handovers" / (opened->id + ".json")));
  std::string log;
  while (log.empty()) {
    log = testing::TempDir::read(dir_ / "terminal.log");
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log.find(script_.string()), std::string::npos) << log;
  // Without room on the disk the session waits for none.
  const fs::path disk = dir_.write("disk.json", R"({"floor_gb":1000000})");
  EXPECT_EQ(offer_handover(request("hermes"), clock_).message(), offer_message::kAtCapacity);
  fs::remove(disk);
  // An offer without its time cannot be opened either.
  HandoverRequest lapsed = request("hermes");
  lapsed.answer = json::read_strict(R"({"script":")" + script_.string() + R"("})").value();
  EXPECT_EQ(offer_handover(lapsed, clock_).message(), offer_message::kExpired);
}

TEST_F(HandoverOffers, AFolderWhoseRealPathIsNotTextOpensTheSessionAtOnce) {
  testing::ScopedEnv terminal("LANTERNWICK_TERMINAL", (dir_ / "terminal").string());
  const fs::path raw = dir_ / "caf\xff";
  fs::create_directories(raw);
  fs::create_directory_symlink(raw, dir_ / "work-link");
  HandoverRequest r = request("hermes");
  r.folder = (dir_ / "work-link").string();
  Result<HandoverOffer> opened = offer_handover(r, clock_);
  ASSERT_TRUE(opened.ok()) << opened.message();
  // No record names a folder of another name; the session opened straight away.
  ASSERT_FALSE(fs::exists(dir_ / "handovers" / (opened->id + ".json")));
  EXPECT_EQ(opened->dir, fs::canonical(raw).native());
  std::string log;
  while (log.empty()) {
    log = testing::TempDir::read(dir_ / "terminal.log");
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log.find(script_.string()), std::string::npos) << log;
}

TEST_F(HandoverOffers, TheLaunchAndItsPredecessorPointAtTheOffer) {
  const auto write = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_launch_record(dir_.path(), id, json::read_strict(text).value()).ok());
  };
  write("next", R"({"agent":"hermes"})");
  write("first", R"({"continued_as":{"kind":"launch","id":"next"}})");
  write("second", R"({"continued_as":{"kind":"launch","id":"next"}})");
  HandoverRequest r = request("hermes", R"(,"launch_id":"next")");
  Result<HandoverOffer> offer = offer_handover(r, clock_);
  ASSERT_TRUE(offer.ok()) << offer.message();
  EXPECT_EQ(json::write_value(*read_launch_record(dir_.path(), "next")->find("handover")), "\"" + offer->id + "\"");
  EXPECT_EQ(json::write_value(*read_launch_record(dir_.path(), "first")->find("continued_as")),
            R"({"id":")" + offer->id + R"(","kind":"handover","launch_id":"next"})");
  // Only the first predecessor in order is relinked.
  EXPECT_EQ(json::write_value(*read_launch_record(dir_.path(), "second")->find("continued_as")),
            R"({"id":"next","kind":"launch"})");
  // A launch whose list of predecessors is empty relinks none.
  write("lonely", R"({"continued_from":[]})");
  write("third", R"({"continued_as":{"kind":"launch","id":"lonely"}})");
  record_handover_launch(dir_.path(), "lonely", "ho-000000000001", clock_);
  EXPECT_EQ(json::write_value(*read_launch_record(dir_.path(), "third")->find("continued_as")),
            R"({"id":"lonely","kind":"launch"})");
}

}  // namespace
}  // namespace lanternwick
