// The app's update state against real files and a loopback release feed: the auto-update choice
// and its file, the status object, and a check that downloads and installs a signed tree in
// place, or refuses one whose signature fails and leaves the copy as it was.
#include "app/commands/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/commands/app_door.h"
#include "app/commands/stop_origin.h"
#include "app/commands/update_download.h"
#include "app/commands/update_files.h"
#include "app/commands/window_commands.h"
#include "app/run/app_run.h"
#include "core/programs/bundle_install.h"
#include "runtime/control/owner_run.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/programs/release_feed.h"
#include "platform/child_processes.h"
#include "platform/process_facts.h"
#include "tests/support/fake_provider.h"
#include "tests/support/process_log.h"
#include "tests/support/tar_gz_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_signing_key.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeFrame;
using testing::TarEntry;
using testing::TempDir;

FakeAnswer ok_body(std::string bytes) {
  FakeAnswer answer;
  answer.status = 200;
  answer.frames.push_back(FakeFrame{std::move(bytes)});
  answer.content_length = true;
  return answer;
}

std::string release_archive(const std::string& version) {
  const std::string top = "orvane-lanternwick-" + version;
  return testing::tar_gz({{top + "/", AE_IFDIR, "", 0755},
                          {top + "/orvane-lanternwick", AE_IFREG, "new app", 0755},
                          {top + "/lanternwick", AE_IFREG, "new tool", 0755},
                          {top + "/version", AE_IFREG, version + "\n"}});
}

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    runtime_ = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    fs::create_directories(data_);
    fs::create_directories(copy_);
    dir_.write("lib/orvane-lanternwick/orvane-lanternwick", "old app");
    dir_.write("lib/orvane-lanternwick/lanternwick", "old tool");
    dir_.write("lib/orvane-lanternwick/version", "0.7.173\n");
  }

  Updates::Options options() {
    Updates::Options o;
    o.data_folder = data_;
    o.copy_folder = copy_;
    o.current = "0.7.173";
    o.sources = {fake_->base_url() + "/feed/", fake_->base_url() + "/files/", key_.public_base64()};
    return o;
  }

  // The feed names 0.7.174, whose manifest points at `archive` signed as `signed_archive`.
  void publish(const std::string& archive, const std::string& signed_archive, bool needs_person = false) {
    fake_->set_fallback("GET", "/feed/latest.json", ok_body(R"({"version":"0.7.174"})"));
    const std::string url = fake_->base_url() + "/files/v0.7.174/app.tar.gz";
    std::string manifest = R"({"version":"v0.7.174",)";
    if (needs_person) manifest += R"("needs_migration":"run the converter first",)";
    manifest += R"("platforms":{"linux-x64":{"url":")" + url + R"(","signature":")" +
                key_.sign("0.7.174", signed_archive) + R"("}}})";
    fake_->set_fallback("GET", "/files/v0.7.174/latest.json", ok_body(manifest));
    fake_->set_fallback("GET", "/files/v0.7.174/app.tar.gz", ok_body(archive));
  }

  std::string status_text(Updates& updates) { return json::write_value(updates.status_object()); }

  // An updater on `clock` whose feed names 0.7.174, for the restart waiter's looks.
  std::unique_ptr<Updates> updater_holding_release(const Clock& clock) {
    const std::string archive = release_archive("0.7.174");
    publish(archive, archive);
    Updates::Options o = options();
    o.clock = &clock;
    return std::make_unique<Updates>(std::move(o));
  }
  // A service with every request slot free and its last request at `last_request_at`.
  static QuietFacts idle_facts(int64_t last_request_at) {
    QuietFacts idle;
    idle.service = true;
    idle.free_slots = kServiceRequestSlots;
    idle.last_request_at = last_request_at;
    return idle;
  }

  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path copy_ = dir_.path() / "lib" / "orvane-lanternwick";
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  testing::UpdateSigningKey key_;
};

TEST_F(UpdatesTest, TheChoiceFileReadsOffOnlyForTheExactWord) {
  Updates updates(options());
  const std::pair<std::string, bool> cases[] = {
      {"  off\n", false}, {"off", false}, {"\u00a0off\u3000", false}, {"OFF", true}, {"false", true}, {"0", true},
      {"", true},         {"offf", true},  {"off" + std::string(5000, ' ') + "\n", false}};
  for (const auto& [text, enabled] : cases) {
    dir_.write("data/auto-update", text);
    EXPECT_EQ(updates.auto_update_enabled(), enabled) << '"' << text.substr(0, 16) << '"';
  }
  fs::remove(data_ / "auto-update");
  EXPECT_TRUE(updates.auto_update_enabled());

  const std::pair<const char*, std::optional<int64_t>> markers[] = {
      {"+1700000000", 1700000000}, {" -5\n", -5}, {"1e9", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
      {"+-5", std::nullopt}, {"-+5", std::nullopt}};
  for (const auto& [text, marker] : markers) {
    dir_.write("data/update-restarted-at", text);
    EXPECT_EQ(updates.read_restart_marker(), marker) << '"' << text << '"';
  }
  // Read whole: any amount of white space around the number, and nothing after it.
  dir_.write("data/update-restarted-at", "1700000000" + std::string(5000, ' '));
  EXPECT_EQ(updates.read_restart_marker(), 1700000000);
  dir_.write("data/update-restarted-at", "1700000000" + std::string(5000, ' ') + "x");
  EXPECT_EQ(updates.read_restart_marker(), std::nullopt);
}

TEST_F(UpdatesTest, StoringTheChoiceWritesAPrivateFileAndKeepsTheDataFolderPrivate) {
  fs::permissions(data_, fs::perms(0755));
  Updates updates(options());
  auto answer = runtime_->block_on([&]() -> Task<Result<json::Value>> {
    co_return updates.write_auto_update_setting(false);
  }());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer),
            R"({"available":true,"checked_at":null,"current":"0.7.173","enabled":false,"error":null,)"
            R"("needs_permission":false,"reason":null,"restart_after":null,"state":"idle","version":null})");
  EXPECT_EQ(TempDir::read(data_ / "auto-update"), "off\n");
  EXPECT_EQ(fs::status(data_ / "auto-update").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms(0700));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  Updates::Options dev = options();
  dev.unavailable = UpdatesUnavailable{kUpdatesDevBuild, "dev_build"};
  Updates copy(std::move(dev));
  EXPECT_EQ(copy.write_auto_update_setting(true).message(), kUpdatesDevBuild);
  EXPECT_NE(status_text(copy).find(R"("available":false)"), std::string::npos);
  EXPECT_NE(status_text(copy).find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(TempDir::read(data_ / "auto-update"), "off\n");
}

TEST_F(UpdatesTest, ACheckDownloadsAndInstallsTheSignedTreeInPlace) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  Updates updates(options());
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string text = json::write_value(*answer);
  EXPECT_NE(text.find(R"("state":"ready")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("version":"0.7.174")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("needs_permission":false)"), std::string::npos) << text;
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "new app");
  EXPECT_EQ(bundle_version(copy_), "0.7.174");

  // A second check finds nothing newer than what waits.
  answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(json::write_value(*answer).find(R"("state":"ready")"), std::string::npos) << json::write_value(*answer);
}

// A client that cannot be made for the download fails it as any failed download does: its start
// and its part are written, and the answer names the download.
TEST_F(UpdatesTest, AClientThatCannotBeMadeForTheDownloadStillWritesItsEvents) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  const size_t started = testing::logged_count({"update_download", R"("outcome":"started")"});
  const size_t partial = testing::logged_count({"update_download", R"("outcome":"partial")"});
  Updates::Options o = options();
  int made = 0;
  o.client = [&made]() -> Result<std::shared_ptr<HttpClient>> {
    if (made++ == 0) return HttpClient::create();
    return Error{"no client"};
  };
  Updates updates(std::move(o));
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_NE(json::write_value(*answer).find(json::write_value(json::Value::string(kUpdateDownloadFailed))),
            std::string::npos)
      << json::write_value(*answer);
  EXPECT_EQ(testing::logged_count({"update_download", R"("outcome":"started")"}), started + 1);
  EXPECT_EQ(testing::logged_count({"update_download", R"("outcome":"partial")"}), partial + 1);
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");
}

// Without a data folder the archive is fetched whole and checked in memory: it still installs, a
// changed byte still fails its signature, and nothing is left on disk beside the copy.
TEST_F(UpdatesTest, WithoutADataFolderTheArchiveIsFetchedWholeAndChecked) {
  const std::string archive = release_archive("0.7.174");
  for (const bool tampered : {true, false}) {
    std::string served = archive;
    if (tampered) served[served.size() / 2] ^= 0x01;
    publish(served, archive);
    const size_t started = testing::logged_count({"update_download", R"("outcome":"started")"});
    const size_t done = testing::logged_count({"update_download", R"("outcome":"done")"});
    Updates::Options o = options();
    o.data_folder.reset();
    Updates updates(std::move(o));
    auto answer = runtime_->block_on(updates.check_for_updates());
    ASSERT_TRUE(answer.ok()) << answer.message();
    const std::string text = json::write_value(*answer);
    EXPECT_EQ(testing::logged_count({"update_download", R"("outcome":"started")"}), started + 1) << tampered;
    if (tampered) {
      EXPECT_NE(text.find(json::write_value(json::Value::string(kUpdateSignatureFailed))), std::string::npos) << text;
      EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");
    } else {
      EXPECT_NE(text.find(R"("state":"ready")"), std::string::npos) << text;
      EXPECT_EQ(testing::logged_count({"update_download", R"("outcome":"done")"}), done + 1);
      const std::vector<std::string> lines = testing::process_log_lines();
      const auto last_done = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return line.find(R"("event":"update_download")") != std::string::npos &&
               line.find(R"("outcome":"done")") != std::string::npos;
      });
      ASSERT_NE(last_done, lines.rend());
      // The line past its time.
      EXPECT_EQ(last_done->substr(last_done->find(',') + 1), R"("event":"update_download","outcome":"done"})")
          << *last_done;
      EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "new app");
    }
  }
  EXPECT_FALSE(fs::exists(data_ / "updates"));
}

// With automatic updates off a check only looks: the newer release is told once, nothing is
// downloaded.
TEST_F(UpdatesTest, WhileUpdatesAreOffANewerReleaseIsToldOnceAVersion) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  Updates::Options o = options();
  std::vector<std::string> told;
  o.notice_available = [&](const std::string& version) { told.push_back(version); };
  Updates updates(std::move(o));
  ASSERT_TRUE(updates.write_auto_update_setting(false).ok());
  runtime_->block_on(updates.check(false));
  runtime_->block_on(updates.check(false));
  EXPECT_EQ(told, std::vector<std::string>{"0.7.174"});
  EXPECT_NE(status_text(updates).find(R"("state":"available")"), std::string::npos) << status_text(updates);
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");
  for (const auto& request : fake_->requests()) EXPECT_EQ(request.target.find("app.tar.gz"), std::string::npos);
}

// While updates are off, "current" and "available" are written only when the last word written
// differs; a failure is always written and becomes the last word, and a newer version found after
// another is still "available" repeated.
TEST_F(UpdatesTest, WhileUpdatesAreOffARepeatedOutcomeIsWrittenOnce) {
  Updates updates(options());
  ASSERT_TRUE(updates.write_auto_update_setting(false).ok());
  const auto point_at = [&](const std::string& version) {
    fake_->set_fallback("GET", "/feed/latest.json", ok_body(R"({"version":")" + version + R"("})"));
    fake_->set_fallback("GET", "/files/v" + version + "/latest.json",
                        ok_body(R"({"version":")" + version + R"(","platforms":{"linux-x64":{"url":")" +
                                fake_->base_url() + R"(/a.tar.gz","signature":"c2ln"}}})"));
  };
  FakeAnswer broken;
  broken.status = 500;
  const auto written = [](const char* word) {
    return testing::logged_count({"update_check", std::string(R"("outcome":")") + word + R"(")"});
  };
  const size_t current = written("current");
  const size_t available = written("available");
  const size_t failed = written("check_failed");

  point_at("0.7.173");
  runtime_->block_on(updates.check(false));
  runtime_->block_on(updates.check(false));
  EXPECT_EQ(written("current"), current + 1);
  fake_->set_fallback("GET", "/feed/latest.json", broken);
  runtime_->block_on(updates.check(false));
  point_at("0.7.173");
  runtime_->block_on(updates.check(false));
  EXPECT_EQ(written("current"), current + 2);
  EXPECT_EQ(written("check_failed"), failed + 1);

  point_at("0.7.174");
  runtime_->block_on(updates.check(false));
  point_at("0.7.175");
  runtime_->block_on(updates.check(false));
  EXPECT_EQ(written("available"), available + 1);
  EXPECT_NE(status_text(updates).find(R"("version":"0.7.175")"), std::string::npos) << status_text(updates);
}

TEST_F(UpdatesTest, TheRestartStartsTheHelperOnTheInstalledProgramAndEndsTheRun) {
  Updates::Options none = options();
  Updates nothing(std::move(none));
  EXPECT_EQ(runtime_->block_on(nothing.restart_into_update(RestartLaunch::ordinary)).message(), kNoUpdateReady);

  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  for (const bool helper_starts : {true, false}) {
    std::vector<std::string> helper;
    int exits = 0;
    Updates::Options o = options();
    o.start_helper = [&](const std::vector<std::string>& argv) -> Status {
      helper = argv;
      if (!helper_starts) return Error{"no shell"};
      return {};
    };
    o.exit_for_update = [&] { ++exits; };
    Updates updates(std::move(o));
    ASSERT_TRUE(runtime_->block_on(updates.check_for_updates()).ok());
    auto answer = runtime_->block_on(updates.restart_into_update(RestartLaunch::background));
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(exits, 1);
    const fs::path program = copy_ / "orvane-lanternwick";
    ASSERT_EQ(helper.size(), 7u);
    EXPECT_EQ(helper[0], "/bin/sh");
    EXPECT_EQ(helper[3], "lanternwick-relaunch");
    EXPECT_EQ(helper[5], program.string());
    EXPECT_EQ(helper[6], "--background");
    auto restart = updates.end_of_run();
    ASSERT_TRUE(restart.has_value());
    if (helper_starts) {
      EXPECT_FALSE(restart->relaunch.has_value());
    } else {
      ASSERT_TRUE(restart->relaunch.has_value());
      EXPECT_EQ(*restart->relaunch, (std::vector<std::string>{program.string(), "--background"}));
    }
    EXPECT_FALSE(updates.end_of_run().has_value()) << "the restart is taken once";
    // The new tree is in place for the next check's copy.
    fs::remove_all(copy_);
    fs::create_directories(copy_);
    dir_.write("lib/orvane-lanternwick/orvane-lanternwick", "old app");
    dir_.write("lib/orvane-lanternwick/lanternwick", "old tool");
    dir_.write("lib/orvane-lanternwick/version", "0.7.173\n");
  }
}

// The window's restart and the tool's door answer whatever ends it abnormally as a failed install.
TEST_F(UpdatesTest, ARestartThatThrowsOnItsWayAnswersTheInstallMessage) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  for (const bool through_door : {true, false}) {
    SCOPED_TRACE(through_door ? "door" : "window");
    Updates::Options o = options();
    o.start_helper = [](const std::vector<std::string>&) -> Status { throw std::runtime_error("no helper"); };
    auto updates = std::make_shared<Updates>(std::move(o));
    ASSERT_TRUE(runtime_->block_on(updates->check_for_updates()).ok());
    std::string message;
    if (through_door) {
      auto answer = runtime_->block_on(make_app_door(updates, std::nullopt, nullptr)->restart_to_update());
      ASSERT_FALSE(answer.ok());
      message = answer.message();
    } else {
      AppContext app;
      app.runtime = runtime_.get();
      app.updates = updates;
      const CommandAnswer answer = runtime_->block_on(restart_to_update(app));
      ASSERT_FALSE(answer.ok());
      message = answer.message();
    }
    EXPECT_EQ(message, kInstallFailed);
  }
}

// The run that ends in a restart into the update (its helper waiting) ends with status 0 and
// leaves its end unrecorded: the run record of this process gets no origin.
TEST_F(UpdatesTest, ARunEndingInARestartIntoTheUpdateRecordsNoEnd) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  const uint32_t pid = static_cast<uint32_t>(platform::current_process_id());
  begin_owner_run(data_, pid, {1'800'000'000, std::nullopt, [](int32_t) { return platform::ProbeOutcome::exists; }});
  AppContext app;
  app.runtime = runtime_.get();
  app.stop_origin = std::make_shared<StopOriginCell>();
  Updates::Options o = options();
  o.start_helper = [](const std::vector<std::string>&) -> Status { return {}; };
  o.exit_for_update = [origin = app.stop_origin] { origin->record(StopOrigin::update); };
  app.updates = std::make_shared<Updates>(std::move(o));
  ASSERT_TRUE(runtime_->block_on(app.updates->check_for_updates()).ok());
  ASSERT_TRUE(runtime_->block_on(app.updates->restart_into_update(RestartLaunch::ordinary)).ok());

  EXPECT_EQ(finish_run(app, [](int) {}), 0);
  const std::optional<OwnerRun> run = read_owner_run(data_);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->pid, pid);
  EXPECT_EQ(run->origin, std::nullopt);
}

TEST_F(UpdatesTest, TheWaiterRestartsOnlyAtAQuietMomentAndDrainsWhenOverdue) {
  const int64_t t0 = 1'800'000'000;
  ManualClock clock(t0);
  const std::unique_ptr<Updates> held = updater_holding_release(clock);
  Updates& updates = *held;
  ASSERT_TRUE(runtime_->block_on(updates.check_for_updates()).ok());
  const QuietFacts idle = idle_facts(t0 - 3600);

  // Quiet: the second look restarts, and the marker says when.
  RestartWaiter quiet{t0};
  EXPECT_EQ(updates.waiter_look(quiet, t0 + 300, idle), WaiterStep::wait);
  EXPECT_EQ(updates.waiter_look(quiet, t0 + 600, idle), WaiterStep::restart);
  EXPECT_EQ(updates.read_restart_marker(), t0 + 600);
  // An ordinary file: the mode any new file of this process gets.
  dir_.write("data/plain", "");
  EXPECT_EQ(fs::status(data_ / "update-restarted-at").permissions(), fs::status(data_ / "plain").permissions());
  fs::remove(data_ / "update-restarted-at");
  // A marker the person linked elsewhere is written where the link points, as any plain file.
  fs::create_symlink(data_ / "plain", data_ / "update-restarted-at");
  RestartWaiter linked{t0};
  EXPECT_EQ(updates.waiter_look(linked, t0 + 300, idle), WaiterStep::wait);
  EXPECT_EQ(updates.waiter_look(linked, t0 + 600, idle), WaiterStep::restart);
  EXPECT_EQ(updates.read_restart_marker(), t0 + 600);
  EXPECT_TRUE(fs::is_symlink(data_ / "update-restarted-at"));
  fs::remove(data_ / "update-restarted-at");

  // A request every minute: waits, then drains once 1,800 s past due.
  RestartWaiter busy{t0};
  for (int64_t now = t0 + 300; now < t0 + 1800; now += 300) {
    QuietFacts facts = idle;
    facts.last_request_at = now - 60;
    EXPECT_EQ(updates.waiter_look(busy, now, facts), WaiterStep::wait) << now - t0;
  }
  QuietFacts in_flight = idle;
  in_flight.free_slots = kServiceRequestSlots - 1;
  EXPECT_EQ(updates.waiter_look(busy, t0 + 1800, in_flight), WaiterStep::drain);
  fs::remove(data_ / "update-restarted-at");

  // A sign-in waiting, the window in use, or updates off: never a restart, however long.
  QuietFacts signing = idle;
  signing.sign_in_waiting = true;
  QuietFacts looking = idle;
  looking.window_visible = true;
  looking.window_focused = true;
  for (const QuietFacts& facts : {signing, looking}) {
    RestartWaiter waiter{t0};
    for (int64_t now = t0 + 300; now <= t0 + 7200; now += 300) {
      EXPECT_EQ(updates.waiter_look(waiter, now, facts), WaiterStep::wait) << now - t0;
    }
  }
  dir_.write("data/auto-update", "off\n");
  RestartWaiter off{t0};
  EXPECT_EQ(updates.waiter_look(off, t0 + 300, idle), WaiterStep::wait);
  EXPECT_EQ(updates.waiter_look(off, t0 + 600, idle), WaiterStep::wait);
  fs::remove(data_ / "auto-update");

  // A marker an hour old holds automatic restarts off for five more hours.
  dir_.write("data/update-restarted-at", std::to_string(t0 - 3600));
  RestartWaiter spaced{t0};
  EXPECT_EQ(updates.waiter_look(spaced, t0 + 300, idle), WaiterStep::wait);
  EXPECT_EQ(updates.waiter_look(spaced, t0 + 600, idle), WaiterStep::wait);
  EXPECT_EQ(updates.waiter_look(spaced, t0 + 5 * 3600 - 300, idle), WaiterStep::wait);
  EXPECT_NE(json::write_value(updates.status_object()).find("\"restart_after\":" + std::to_string(t0 - 3600 + 21600)),
            std::string::npos);
}

// A marker holds restarts off for the spacing after it, whatever number the file holds: one as
// far in the past as a marker reaches holds nothing off, and the waiter restarts as without one.
TEST_F(UpdatesTest, AMarkerAsOldAsAMarkerCanBeHoldsNoRestartOff) {
  const int64_t t0 = 1'800'000'000;
  ManualClock clock(t0);
  const std::unique_ptr<Updates> held = updater_holding_release(clock);
  Updates& updates = *held;
  ASSERT_TRUE(runtime_->block_on(updates.check_for_updates()).ok());
  const QuietFacts idle = idle_facts(t0 - 3600);
  for (const char* marker : {"-9223372036854775808", "-9223372036854775000", "-1"}) {
    dir_.write("data/update-restarted-at", marker);
    RestartWaiter waiter{t0};
    EXPECT_EQ(updates.waiter_look(waiter, t0 + 300, idle), WaiterStep::wait) << marker;
    EXPECT_EQ(updates.waiter_look(waiter, t0 + 600, idle), WaiterStep::restart) << marker;
  }

  const int64_t min = std::numeric_limits<int64_t>::min();
  const std::pair<int64_t, std::optional<int64_t>> holds[] = {
      {min, std::nullopt}, {t0 - 21600, std::nullopt}, {t0 - 21599, t0 + 1}, {t0, t0 + 21600},
      {std::numeric_limits<int64_t>::max(), t0 + 21600}};
  for (const auto& [marker, until] : holds) {
    EXPECT_EQ(update_files::restart_held_until(marker, t0), until) << marker;
  }
}

TEST(OwnerCopyRecord, ReducesTheOwnersStatusToWhatTheUpdaterDecidesOn) {
  TempDir dir;
  const fs::path copy = dir.path() / "lib" / "orvane-lanternwick";
  fs::create_directories(copy);
  const auto record = [&](ControlOutcome::Kind kind, const std::string& answer) {
    ControlOutcome outcome;
    outcome.kind = kind;
    if (!answer.empty()) outcome.value = *json::read_strict(answer);
    return json::write_value(owner_copy_record(outcome, copy, "0.7.173"));
  };
  EXPECT_EQ(record(ControlOutcome::Kind::no_owner, ""), "null");
  EXPECT_EQ(record(ControlOutcome::Kind::failed, ""), R"({"unanswered":true})");
  EXPECT_EQ(record(ControlOutcome::Kind::answered,
                   R"({"owner_version":"0.7.180","owner_kind":"serve","owner_copy":")" + copy.string() +
                       R"(/","owner_updates_copy":true})"),
            R"({"copy":")" + copy.string() +
                R"(/","kind":"serve","older":true,"same_copy":true,"updates_copy":true,"version":"0.7.180"})");
  EXPECT_EQ(record(ControlOutcome::Kind::answered, R"({"owner_kind":"app","owner_copy":"/elsewhere","owner_updates_copy":"yes"})"),
            R"({"copy":"/elsewhere","kind":"app","older":false,"same_copy":false,"updates_copy":false,"version":null})");
}

// An owner asked over the control channel that never answers; counts the askings in `asked`.
std::function<Task<std::optional<ControlOutcome>>()> unanswered_owner(int& asked) {
  return [&asked]() -> Task<std::optional<ControlOutcome>> {
    ++asked;
    ControlOutcome outcome;
    outcome.kind = ControlOutcome::Kind::failed;
    co_return outcome;
  };
}

TEST_F(UpdatesTest, TheStatusCarriesTheOwnersRecordAskedOnceInTwoSeconds) {
  ManualClock clock;
  int asked = 0;
  Updates::Options o = options();
  o.clock = &clock;
  o.ask_owner = unanswered_owner(asked);
  Updates updates(std::move(o));
  const std::string first = json::write_value(runtime_->block_on(updates.status_with_owner()));
  EXPECT_NE(first.find(R"("needs_permission":false,"owner":{"unanswered":true},"reason":null)"), std::string::npos)
      << first;
  clock.advance(std::chrono::seconds(1));
  (void)runtime_->block_on(updates.status_with_owner());
  EXPECT_EQ(asked, 1);
  clock.advance(std::chrono::seconds(2));
  (void)runtime_->block_on(updates.status_with_owner());
  EXPECT_EQ(asked, 2);
  // An owner that does not answer keeps this copy from checking on its own.
  (void)runtime_->block_on(updates.check_for_updates());
  EXPECT_TRUE(fake_->requests().empty());
}

// The answer is the state as it stood when asked for, with the owner's record added; two calls
// that come while the owner is still being asked wait for that one answer.
TEST_F(UpdatesTest, TheStatusIsTakenBeforeTheOwnerIsAskedAndOneAskingServesCallsThatCome) {
  {
    Updates::Options o = options();
    o.ask_owner = [this]() -> Task<std::optional<ControlOutcome>> {
      dir_.write("data/auto-update", "off\n");
      ControlOutcome outcome;
      outcome.kind = ControlOutcome::Kind::failed;
      co_return outcome;
    };
    Updates updates(std::move(o));
    const std::string status = json::write_value(runtime_->block_on(updates.status_with_owner()));
    EXPECT_NE(status.find(R"("enabled":true)"), std::string::npos) << status;
  }
  ManualClock clock;
  int asked = 0;
  AsyncGate answer;
  Updates::Options o = options();
  o.clock = &clock;
  o.ask_owner = [&]() -> Task<std::optional<ControlOutcome>> {
    ++asked;
    co_await answer.wait_open();
    ControlOutcome outcome;
    outcome.kind = ControlOutcome::Kind::failed;
    co_return outcome;
  };
  Updates updates(std::move(o));
  std::promise<std::string> first;
  std::promise<std::string> second;
  const auto call = [&updates](std::promise<std::string>& out) -> Task<void> {
    out.set_value(json::write_value(co_await updates.status_with_owner()));
  };
  // One loop runs these in turn: the first call waits on the owner, the second comes while it
  // does, and only then does the owner answer.
  const auto owner_answers = [&answer]() -> Task<void> {
    answer.open();
    co_return;
  };
  runtime_->spawn(call(first));
  runtime_->spawn(call(second));
  runtime_->spawn(owner_answers());
  for (std::promise<std::string>* done : {&first, &second}) {
    const std::string status = done->get_future().get();
    EXPECT_NE(status.find(R"("owner":{"unanswered":true})"), std::string::npos) << status;
  }
  EXPECT_EQ(asked, 1);
}

// The window's process starts its own service: from then on it owns the store, and a record
// kept from the owner before is not shown again, however fresh.
TEST_F(UpdatesTest, AServiceStartedHereTakesTheOwnerOutOfTheStatusAtOnce) {
  ManualClock clock;
  bool service_here = false;
  int asked = 0;
  Updates::Options o = options();
  o.clock = &clock;
  o.store_elsewhere = [&]() -> Task<bool> { co_return !service_here; };
  o.ask_owner = unanswered_owner(asked);
  Updates updates(std::move(o));
  const std::string before = json::write_value(runtime_->block_on(updates.status_with_owner()));
  EXPECT_NE(before.find(R"("owner":{"unanswered":true})"), std::string::npos) << before;

  service_here = true;
  clock.advance(std::chrono::seconds(1));
  const std::string after = json::write_value(runtime_->block_on(updates.status_with_owner()));
  EXPECT_EQ(after.find(R"("owner")"), std::string::npos) << after;
  EXPECT_EQ(after, status_text(updates));
  EXPECT_EQ(asked, 1);
}

TEST(RelaunchHelper, RunsTheProgramWithItsArgumentsOnceTheProcessIsGone) {
  TempDir dir;
  const fs::path record = dir.path() / "ran";
  const fs::path program = dir.write("orvane-lanternwick", "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  // A process that has already ended: the helper does not wait.
  platform::ChildSpawn ended;
  ended.argv = {"/bin/true"};
  auto child = platform::spawn_child(ended);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(platform::reap_child(child->pid, true).has_value());
  platform::ChildSpawn helper;
  helper.argv = relaunch_helper_arguments(program, child->pid, true);
  auto started = platform::spawn_child(helper);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(platform::reap_child(started->pid, true), 0);
  EXPECT_EQ(TempDir::read(record), "--background\n");
}

TEST_F(UpdatesTest, ACopyThatCannotBeReplacedKeepsTheDownloadUntilUpdatesAreTurnedOff) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  std::vector<std::optional<std::string>> announced;
  Updates::Options o = options();
  o.announce = [&](const std::optional<std::string>& waiting) { announced.push_back(waiting); };
  // Nothing can be written beside this copy (its folder's parent is gone).
  o.copy_folder = dir_.path() / "gone" / "orvane-lanternwick";
  Updates updates(std::move(o));
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok());
  std::string text = json::write_value(*answer);
  EXPECT_NE(text.find(R"("needs_permission":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"ready")"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
  EXPECT_EQ(updates.waiting_version(), "0.7.174");

  auto off = runtime_->block_on([&]() -> Task<Result<json::Value>> { co_return updates.write_auto_update_setting(false); }());
  ASSERT_TRUE(off.ok());
  text = json::write_value(*off);
  EXPECT_NE(text.find(R"("needs_permission":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"idle","version":null)"), std::string::npos) << text;
  EXPECT_EQ(announced, (std::vector<std::optional<std::string>>{"0.7.174", std::nullopt}));
}

// An install that throws at the restart is a failed install: the person is told, nothing ends,
// and the update still waits for a later restart.
TEST_F(UpdatesTest, AnInstallThatThrowsAtTheRestartAnswersTheInstallMessage) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  int exits = 0;
  Updates::Options o = options();
  o.copy_folder = dir_.path() / "gone" / "orvane-lanternwick";
  o.install = [](const fs::path&, const UpdateBundle&, std::string_view) -> Status {
    throw std::runtime_error("unpacker gave up");
  };
  o.exit_for_update = [&] { ++exits; };
  Updates updates(std::move(o));
  ASSERT_TRUE(runtime_->block_on(updates.check_for_updates()).ok());
  ASSERT_EQ(updates.waiting_version(), "0.7.174");

  auto answer = runtime_->block_on(updates.restart_into_update(RestartLaunch::ordinary));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), kInstallFailed);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(updates.waiting_version(), "0.7.174");
  EXPECT_NE(status_text(updates).find(R"("needs_permission":true)"), std::string::npos) << status_text(updates);
  // The update lock was given back: the next restart gets as far as the install again.
  EXPECT_EQ(runtime_->block_on(updates.restart_into_update(RestartLaunch::ordinary)).message(), kInstallFailed);
}

// An install that ends in an error, its signature check's included, answers the install message:
// the held update is dropped.
TEST_F(UpdatesTest, AnInstallThatFailsItsSignatureCheckAnswersTheInstallMessage) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  Updates::Options o = options();
  o.install = [](const fs::path&, const UpdateBundle&, std::string_view) -> Status {
    return Error{"the signature does not match", "signature_failed"};
  };
  Updates updates(std::move(o));
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string text = json::write_value(*answer);
  EXPECT_NE(text.find(json::write_value(json::Value::string(kInstallFailed))), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"failed")"), std::string::npos) << text;
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");
}

TEST_F(UpdatesTest, FailuresLeaveTheCopyAsItWasWithTheirMessage) {
  struct Case {
    const char* name;
    bool tampered;
    bool needs_person;
    const char* error;
  };
  const Case cases[] = {
      {"one changed byte", true, false, kSignatureFailed},
      {"a person's step", false, true, kUpdateNeedsPerson},
  };
  for (const Case& c : cases) {
    const std::string archive = release_archive("0.7.174");
    std::string served = archive;
    if (c.tampered) served[served.size() / 2] ^= 0x01;
    publish(served, archive, c.needs_person);
    Updates updates(options());
    auto answer = runtime_->block_on(updates.check_for_updates());
    ASSERT_TRUE(answer.ok()) << c.name;
    const std::string text = json::write_value(*answer);
    EXPECT_NE(text.find(R"("state":"failed")"), std::string::npos) << c.name << text;
    EXPECT_NE(text.find(json::write_value(json::Value::string(c.error))), std::string::npos) << c.name << text;
    EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app") << c.name;
    EXPECT_EQ(bundle_version(copy_), "0.7.173") << c.name;
    for (const auto& entry : fs::directory_iterator(copy_.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "orvane-lanternwick") << c.name;
    }
  }
}

TEST_F(UpdatesTest, OnlyAnInstalledCopyOutsideThePackageUpdatesItself) {
  const std::string program = (copy_ / "orvane-lanternwick").string();
  const auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(updates_unavailable(std::nullopt, program, dir_.path(), no_env)->word, "dev_build");
  EXPECT_FALSE(updates_unavailable(copy_, program, dir_.path() / "dpkg", no_env).has_value());
  const auto appdir = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "APPDIR") return dir_.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(updates_unavailable(copy_, program, dir_.path() / "dpkg", appdir)->word, "dev_build");
  fs::create_directories(dir_.path() / "dpkg" / "info");
  dir_.write("dpkg/info/orvane-lanternwick.list", "/usr\n" + program + "\n/usr/bin\n");
  auto deb = updates_unavailable(copy_, program, dir_.path() / "dpkg", no_env);
  ASSERT_TRUE(deb.has_value());
  EXPECT_EQ(deb->reason, kUpdatesDebPackage);
  EXPECT_EQ(deb->word, "deb_package");
}

// A copy from the Debian package never replaces itself: it is told of a newer package with the
// commands that install it (logged once a version), and of a package installed over it.
TEST_F(UpdatesTest, APackageCopyIsToldOfANewerPackageOnceAndOfItsReplacement) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  const size_t waiting_before = testing::logged_count({"update_waiting", R"("reason":"deb")"});
  Updates::Options o = options();
  o.unavailable = UpdatesUnavailable{kUpdatesDebPackage, "deb_package"};
  o.package_copy = package_copy_stamp(copy_ / "orvane-lanternwick");
  ASSERT_TRUE(o.package_copy.has_value());
  o.sources.package = {"https://releases.example/lanternwick/",
                       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBF\n  abc=\n=XyZ1\n-----END PGP PUBLIC KEY BLOCK-----\n",
                       "0123456789ABCDEF0123456789ABCDEF01234567"};
  Updates updates(std::move(o));
  EXPECT_NE(status_text(updates).find(R"("current":"0.7.173","deb":null,"enabled":false)"), std::string::npos)
      << status_text(updates);

  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value* deb = answer->find("deb");
  ASSERT_TRUE(deb && deb->is_object()) << json::write_value(*answer);
  EXPECT_EQ(deb->find("action")->as_string(), "available");
  EXPECT_EQ(deb->find("latest")->as_string(), "0.7.174");
  const auto& commands = deb->find("commands")->items();
  ASSERT_EQ(commands.size(), 8u);
  const std::string folder = fake_->base_url() + "/files/v0.7.174";
  EXPECT_EQ(commands[0].as_string(),
            "mkdir -p ~/Downloads/orvane-lanternwick-0.7.174 && cd ~/Downloads/orvane-lanternwick-0.7.174");
  EXPECT_EQ(commands[1].as_string(), "curl -fLO " + folder + "/Orvane-Lanternwick-0.7.174-linux-x64.deb");
  EXPECT_EQ(commands[4].as_string(), "printf '%s' 'mQINBFabc=' | base64 -d > release.gpg");
  EXPECT_EQ(commands[7].as_string(), "sudo apt install ./Orvane-Lanternwick-0.7.174-linux-x64.deb");
  EXPECT_NE(json::write_value(*answer).find(R"("available":false)"), std::string::npos);
  runtime_->block_on(updates.check_package());
  EXPECT_EQ(testing::logged_count({"update_waiting", R"("reason":"deb")"}), waiting_before + 1);
  for (const auto& request : fake_->requests()) EXPECT_EQ(request.target.find("app.tar.gz"), std::string::npos);
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");

  // A newer package replaced the program: that is the answer, even with the feed out of reach.
  dir_.write("lib/orvane-lanternwick/orvane-lanternwick", "the package's newer app");
  fake_->set_fallback("GET", "/feed/latest.json", FakeAnswer::json(500, "{}"));
  runtime_->block_on(updates.check_package());
  EXPECT_NE(status_text(updates).find(R"("deb":{"action":"installed","current":"0.7.173","package":"deb"})"),
            std::string::npos)
      << status_text(updates);
}

// An install that outlives its wait is not abandoned: the task answers the unfinished-install
// message, no check runs meanwhile, and the late result makes the update ready.
TEST_F(UpdatesTest, ALateInstallIsLeftToItsWatcherAndStillMakesTheUpdateReady) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  const size_t late_before = testing::logged_count({"update_install", R"("outcome":"installed_late")"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Updates::Options o = options();
  o.install_wait = std::chrono::seconds(1);
  o.install = [released](const fs::path& copy, const UpdateBundle& bundle, std::string_view key) {
    released.wait();
    return install_update_bundle(copy, bundle, key);
  };
  Updates updates(std::move(o));
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  std::string text = json::write_value(*answer);
  EXPECT_NE(text.find(R"("state":"failed")"), std::string::npos) << text;
  EXPECT_NE(text.find(json::write_value(json::Value::string(kUpdateUnfinished))), std::string::npos) << text;
  EXPECT_GE(testing::logged_count({"update_install", R"("outcome":"timeout")"}), 1u);
  // While it runs late no further task starts.
  const size_t requests = fake_->requests().size();
  runtime_->block_on(updates.check(true));
  EXPECT_EQ(fake_->requests().size(), requests);

  release.set_value();
  while (!updates.waiting_version()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(updates.waiting_version(), "0.7.174");
  EXPECT_NE(status_text(updates).find(R"("state":"ready")"), std::string::npos) << status_text(updates);
  EXPECT_EQ(testing::logged_count({"update_install", R"("outcome":"installed_late")"}), late_before + 1);
  EXPECT_EQ(bundle_version(copy_), "0.7.174");
}

// The whole task has a bound: a download still running when it is reached stops the task there.
TEST_F(UpdatesTest, ATaskPastItsBoundStopsAsStalledAtItsStep) {
  const std::string archive = release_archive("0.7.174");
  publish(archive, archive);
  auto never = std::make_shared<AsyncGate>();
  FakeAnswer held = ok_body(archive);
  held.hold = never;
  fake_->set_fallback("GET", "/files/v0.7.174/app.tar.gz", held);
  const size_t stalled_before = testing::logged_count({"update_check", R"("outcome":"stalled")", R"("step":"download")"});
  const size_t partial_before = testing::logged_count({"update_download", R"("outcome":"partial")"});
  Updates::Options o = options();
  o.task_bound = std::chrono::seconds(1);
  Updates updates(std::move(o));
  auto answer = runtime_->block_on(updates.check_for_updates());
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string text = json::write_value(*answer);
  EXPECT_NE(text.find(json::write_value(json::Value::string(kUpdateUnfinished))), std::string::npos) << text;
  EXPECT_EQ(testing::logged_count({"update_check", R"("outcome":"stalled")", R"("step":"download")"}),
            stalled_before + 1);
  // The task tells where it stopped; the download cut there writes nothing of its own.
  EXPECT_EQ(testing::logged_count({"update_download", R"("outcome":"partial")"}), partial_before);
  EXPECT_EQ(TempDir::read(copy_ / "orvane-lanternwick"), "old app");
  never->open();
}

}  // namespace
}  // namespace lanternwick
