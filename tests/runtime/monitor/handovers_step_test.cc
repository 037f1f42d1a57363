// The pass's sweep of the hand-over folder and its opening of offers nobody took, against a real
// data folder and a terminal stand-in that notes the scripts it was given.
#include "runtime/monitor/handovers_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sessions/handover_records.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HandoversStep : public testing::ProviderStoreTest {
 protected:
  HandoversStep() : terminal_("LANTERNWICK_TERMINAL", (dir_.path() / "terminal").string()) {
    fs::permissions(dir_.write("terminal", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n"), fs::perms::owner_all);
    without_disk_floor();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    subscription_ = testing::account(1, "default");
    EXPECT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription_); }).ok());
    log_start_ = testing::process_log_text().size();
  }
  std::string offer(const std::string& id, int64_t created_at, const std::string& until = "2099-01-01T00:00:00Z") {
    HandoverOffer o;
    o.id = id;
    o.workflow = "wf_0123456789abcdef";
    o.agent = "claude-code";
    o.dir = dir_.path().string();
    o.script = dir_.write(id + ".command", "#!/bin/sh\n").string();
    o.offered_until = until;
    o.created_at = created_at;
    o.account = subscription_.id;
    EXPECT_TRUE(write_handover(dir_.path(), o).ok());
    return o.script;
  }
  fs::path handovers() const { return dir_.path() / "handovers"; }
  // `at`, or a time past the console's last poll (process-wide, noted by any test) when that is later.
  static int64_t pass_after_console(int64_t at) { return std::max<int64_t>(at, console_seen_at() + 1000); }
  static fs::file_time_type file_time(int64_t unix_secs) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_secs)));
  }
  std::string terminal_log() {
    std::string log;
    while (log.empty()) {
      log = testing::TempDir::read(dir_.path() / "terminal.log");
      if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }
  std::string log() { return testing::process_log_text().substr(log_start_); }
  // Until the log holds `text`; its lines are written aside.
  void wait_logged(const std::string& text) {
    while (log().find(text) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testing::ScopedEnv terminal_;
  std::shared_ptr<RuntimeState> state_;
  Account subscription_;
  size_t log_start_ = 0;
};

TEST_F(HandoversStep, SweepsTheFolderAndOpensWhatWaitedTwoMinutes) {
  // A pass on the test's own clock, well past any console time another test of this process noted
  // (that time only moves forward), so that no console counts whatever ran before.
  const int64_t now = pass_after_console(2'000'000'000);
  const std::string old_script = offer("ho-000000000001", now - 121);
  offer("ho-000000000002", now - 100);
  offer("ho-000000000003", now - 500, "2001-01-01T00:00:00Z");
  dir_.write("handovers/ho-00000000000a.json", "not an offer");
  dir_.write("handovers/notes.txt", "kept");
  // An offer under another extension is swept by its own time, like a record.
  offer("ho-00000000000d", now - 500, "2001-01-01T00:00:00Z");
  fs::rename(handovers() / "ho-00000000000d.json", handovers() / "ho-00000000000d.bak");
  offer("ho-00000000000e", now - 500);
  fs::rename(handovers() / "ho-00000000000e.json", handovers() / "ho-00000000000e.bak");
  // Taken markers stay whatever their age, even with their record gone.
  const fs::path stale = dir_.write("handovers/ho-00000000000b.taken", "");
  fs::last_write_time(stale, file_time(now) - std::chrono::hours(48));
  const fs::path recent = dir_.write("handovers/ho-00000000000c.taken", "");
  fs::last_write_time(recent, file_time(now));

  runtime_->block_on(open_waiting_handovers(state_, now));

  EXPECT_NE(terminal_log().find(old_script), std::string::npos);
  wait_logged(R"("outcome":"terminal")");
  EXPECT_TRUE(fs::exists(handovers() / "ho-000000000001.taken"));
  EXPECT_FALSE(fs::exists(handovers() / "ho-000000000001.json"));
  EXPECT_TRUE(fs::exists(handovers() / "ho-000000000002.json"));
  EXPECT_FALSE(fs::exists(handovers() / "ho-000000000003.json"));
  EXPECT_FALSE(fs::exists(handovers() / "ho-00000000000a.json"));
  EXPECT_TRUE(fs::exists(handovers() / "notes.txt"));
  EXPECT_FALSE(fs::exists(handovers() / "ho-00000000000d.bak"));
  EXPECT_TRUE(fs::exists(handovers() / "ho-00000000000e.bak"));
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
}

TEST_F(HandoversStep, BeyondTheNewestSixteenTheOldestYoungOffersOpenAtOnce) {
  // Twenty offers, none two minutes old: the four oldest open now, the newest sixteen wait.
  const int64_t now = pass_after_console(3'000'000'000);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "ho-%012x", 0x100 + i);
    ids.emplace_back(id);
    offer(ids.back(), now - 60 + i);
  }
  runtime_->block_on(open_waiting_handovers(state_, now));

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(fs::exists(handovers() / (ids[i] + ".json")), i >= 4);
    EXPECT_EQ(fs::exists(handovers() / (ids[i] + ".taken")), i < 4);
  }
  // The four Terminals have all noted their scripts before the folder goes.
  for (;;) {
    const std::string noted = testing::TempDir::read(dir_.path() / "terminal.log");
    if (std::count(noted.begin(), noted.end(), '\n') >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(HandoversStep, AnOfferThatSpendsNothingOpensWhileAPaidStartHoldsTheGate) {
  const int64_t now = pass_after_console(4'000'000'000);
  const std::string script = offer("ho-000000000201", now - 500);
  std::optional<AsyncMutex::Guard> elsewhere = state_->paid_start_lock().try_lock();
  ASSERT_TRUE(elsewhere);
  runtime_->block_on(open_waiting_handovers(state_, now));
  EXPECT_TRUE(fs::exists(handovers() / "ho-000000000201.taken"));
  EXPECT_NE(terminal_log().find(script), std::string::npos);
  wait_logged(R"("outcome":"terminal")");
}

TEST_F(HandoversStep, AWatchingConsoleKeepsEveryOfferWaiting) {
  // The console polled half a minute before the pass; a console time another test noted earlier
  // does not stand in for it, since the pass lies past that too.
  const int64_t now = pass_after_console(10'000);
  offer("ho-000000000004", now - 500);
  note_console_seen(now - 30);
  runtime_->block_on(open_waiting_handovers(state_, now));
  EXPECT_TRUE(fs::exists(handovers() / "ho-000000000004.json"));
  wait_logged(R"("outcome":"held_for_console")");
}

}  // namespace
}  // namespace lanternwick
