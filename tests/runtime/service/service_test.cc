// The account service in this process: boot, the entries' refusals, and the stop's budget; and
// running an operation from a process that may not own the store.
#include <gtest/gtest.h>

#include "runtime/handlers/installed_copies.h"
#include "runtime/executor/executor.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "async/blocking.h"
#include "async/cancellable_task.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/control/control_client.h"
#include "runtime/control/control_file.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/reply.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/service/owner_or_here.h"
#include "runtime/service/service.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/process_listing.h"
#include "core/statistics/statistics_file.h"
#include "runtime/handlers/account_handlers.h"
#include "core/remote/machine_groups.h"
#include "core/remote/seat_journal.h"
#include "core/files/private_storage.h"
#include "core/logins/sign_in_folders.h"
#include "core/programs/login_path.h"
#include "core/external/item_size.h"
#include "runtime/control/owner_run.h"
#include "core/files/data_folder.h"
#include "tests/support/never_alive.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AsyncRuntime::start({.worker_threads = 2});
    ASSERT_TRUE(started.ok());
    runtime_ = std::move(started).value();
    dir_path_ = dir_.path() / "data";
  }
  Result<ServiceHandle> boot(ServiceOptions options = {}) {
    return runtime_->block_on(boot_service(dir_path_, std::make_shared<MemoryCredentialStorage>(), std::move(options)));
  }
  // Boots with every control request running `body`.
  Result<ServiceHandle> boot_running(std::function<asio::awaitable<void>()> body) {
    ServiceOptions options;
    options.reader_override = [body](std::string_view) -> std::optional<ControlRequest> {
      ControlRequest request;
      request.name = "held";
      request.run = [body](std::shared_ptr<RequestMeasurements>) -> asio::awaitable<Result<json::Value>> {
        co_await body();
        co_return json::Value();
      };
      return request;
    };
    return boot(std::move(options));
  }
  // The start's chores, which run beside the boot, have ended.
  // Stops the service, then waits for its store, and its hold on the folder, to be let go:
  // finished tasks may drop their share on a worker after the stop returns, and the next start in
  // this process must find the folder as a new process would.
  bool stop_and_release(ServiceHandle handle) {
    std::weak_ptr<AccountStore> store = handle.runtime->store();
    const bool drained = runtime_->block_on(stop_account_service(std::move(handle)));
    while (!store.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return drained;
  }
  void wait_for_chores(const ServiceHandle& handle) {
    ASSERT_TRUE(handle.housekeeping_finished);
    runtime_->block_on(handle.housekeeping_finished->wait_open());
  }
  std::future<ControlOutcome> send_one() {
    return asio::co_spawn(runtime_->executor(), send_to_owner(dir_path_.string(), "{}", std::chrono::seconds(30)),
                          asio::use_future);
  }
  Result<json::Value> run(std::shared_ptr<RuntimeState> state, const std::string& text) {
    auto op = parse_operation(text);
    EXPECT_TRUE(op.ok());
    return runtime_->block_on(run_window_operation(std::move(*op), state));
  }

  // First, so that it outlives the services that read it.
  ManualClock clock_{1'600'000'000};
  testing::TempDir dir_;
  std::filesystem::path dir_path_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(Service, BootsOnceStopsAndRemovesItsDescriptor) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_TRUE(std::filesystem::exists(handle->control_path));
  auto second = boot();
  EXPECT_EQ(second.message(), kAnotherOwner);
  EXPECT_EQ(second.code(), kAnotherOwnerCode);
  EXPECT_TRUE(stop_and_release(std::move(*handle)));
  EXPECT_FALSE(std::filesystem::exists(dir_path_ / kControlFileName));
  auto again = boot();  // the store was given back
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*again))));
}

// The login shell's PATH is captured once for the process, on the thread "login-path": a later
// start finds it and starts no capture of its own.
TEST_F(Service, ALaterStartInTheSameProcessLeavesTheCapturedPathAlone) {
  // The stand-in shell notes the names of its parent's threads while the capture waits for it.
  const std::filesystem::path names = dir_.path() / "thread-names";
  const std::filesystem::path shell = dir_.write(
      "login-shell", "#!/bin/sh\ncat /proc/$PPID/task/*/comm > '" + names.string() +
                         "'\necho '__LW_PATH__=/usr/bin:/bin'\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  testing::ScopedEnv login_shell("SHELL", shell.string());
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));  // the capture has ended
  // The shell ran unless an earlier capture in this process made one needless or holds off a retry.
  if (std::filesystem::exists(names)) {
    std::istringstream listed(testing::TempDir::read(names));
    std::vector<std::string> threads;
    for (std::string name; std::getline(listed, name);) threads.push_back(name);
    EXPECT_NE(std::find(threads.begin(), threads.end(), "login-path"), threads.end()) << testing::TempDir::read(names);
  }

  // The stand-in shell gives a PATH, unless an earlier failure in this process holds off a retry.
  auto again = boot();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->login_path != nullptr, !login_path_captured());
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*again))));
}

// In the default data folder the previous run's end is told after the start's own chores: the
// sign-ins it takes back are logged before the crash of the run that left them (a run started
// after the computer did, so no restart came between).
TEST_F(Service, TheDefaultFolderTellsThePreviousRunsEndAfterTakingBackItsSignIns) {
  testing::ScopedEnv home("HOME", (dir_.path() / "home").string());
  auto folder = default_data_dir();
  ASSERT_TRUE(folder.ok()) << folder.message();
  dir_path_ = *folder;
  std::filesystem::create_directories(dir_path_);
  std::filesystem::permissions(dir_path_, std::filesystem::perms::owner_all);
  write_owner_run(dir_path_, OwnerRun{static_cast<uint32_t>(testing::kPidNeverAlive), ::time(nullptr), "0.1",
                                      false, std::nullopt, std::nullopt});
  const std::filesystem::path finishable = dir_path_ / "logins" / testing::id(7);
  ASSERT_TRUE(write_private_file((finishable / ".login.json").string(),
                                 login_record_text({Provider::claude, "Work", "default", 1}))
                  .ok());
  ASSERT_TRUE(write_private_file((finishable / ".completed").string(), "complete").ok());
  const size_t crashes = testing::logged_count({R"("owner_crashed")"});

  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  wait_for_chores(*handle);
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
  ASSERT_EQ(testing::logged_count({R"("owner_crashed")"}), crashes + 1);
  const std::string log = testing::process_log_text();
  const size_t crashed = log.rfind(R"("owner_crashed")");
  const size_t adopted = log.rfind(R"("login_adopted")");
  ASSERT_NE(adopted, std::string::npos) << log;
  EXPECT_LT(adopted, crashed);
  const std::optional<OwnerRun> record = read_owner_run(dir_path_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(record->clean);
}

// Backups (their folder and key, a restore at start) and the owner record belong to an ordinary
// run; a smoke test's start leaves them as they were. The account service's switch goes off for
// any start with native access on another data folder.
TEST_F(Service, OnlyAnOrdinaryStartTakesUpBackupsAndTheOwnerRecordAndANativeOneElsewhereLosesTheSwitch) {
  testing::ScopedEnv home("HOME", (dir_.path() / "home").string());
  auto default_folder = default_data_dir();
  ASSERT_TRUE(default_folder.ok()) << default_folder.message();
  std::filesystem::create_directories(*default_folder);
  std::filesystem::permissions(*default_folder, std::filesystem::perms::owner_all);
  // The default folder reached through a link is another folder for the boot: nothing is
  // compared through links.
  const std::filesystem::path link = dir_.path() / "linked-home";
  std::filesystem::create_directory_symlink(dir_.path() / "home", link);
  const std::filesystem::path through_link = link / default_folder->lexically_relative(dir_.path() / "home");
  const std::filesystem::path other = dir_.path() / "data";
  std::filesystem::create_directories(other);
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool persistent;
    bool native_access;
    bool backups;  // also the owner record
    bool switch_on;
  };
  const Case cases[] = {
      {"default folder, ordinary", *default_folder, true, true, true, true},
      {"default folder, smoke test", *default_folder, false, false, false, true},
      {"the default folder through a link, ordinary", through_link, true, true, false, false},
      {"other folder, ordinary", other, true, true, false, false},
      {"other folder, ordinary without native access", other, true, false, false, true},
      {"other folder, not persistent with native access", other, false, true, false, false},
      {"other folder, smoke test", other, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_path_ = c.folder;
    std::filesystem::remove(*default_folder / "owner-run.json");
    ServiceOptions options;
    options.persistent = c.persistent;
    options.native_access = c.native_access;
    auto handle = boot(std::move(options));
    ASSERT_TRUE(handle.ok()) << handle.message();
    EXPECT_EQ(handle->runtime->backup_folder().has_value(), c.backups);
    EXPECT_EQ(handle->runtime->backup_job_handle() != nullptr, c.backups);
    EXPECT_EQ(handle->runtime->hub_sync_enabled().load(), c.switch_on);
    EXPECT_EQ(std::filesystem::exists(*default_folder / "owner-run.json"), c.backups);
    if (c.persistent) wait_for_chores(*handle);
    stop_and_release(std::move(*handle));
  }
}

TEST_F(Service, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  // The way a code reaches a sign-in program that closed its input.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "code\n", 5), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

// A start that finds the store owned leaves the owner's files alone: the refused Keychain writes
// that another version recorded go only at a start that took the store.
TEST_F(Service, StartWhileAnotherInstanceHoldsTheStoreSaysItIsInUse) {
  std::filesystem::create_directories(dir_path_);
  const std::vector<KeychainRefusal> other_version = {
      {.item = "ordinary", .during = "switch", .at = 5, .version = std::string("0.0.1")}};
  ASSERT_TRUE(write_keychain_too_large(dir_path_, other_version).ok());
  {
    auto held = open_account_store(dir_path_, std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(held.ok()) << held.message();
    auto started = runtime_->block_on(start_account_service(dir_path_, {}));
    EXPECT_EQ(started.message(), service_message::kInUse);
    EXPECT_EQ(read_keychain_too_large(dir_path_), other_version);
  }
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_TRUE(read_keychain_too_large(dir_path_).empty());
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

// Without the window's door the service answers only the plain updates question itself.
TEST_F(Service, TheAppOperationWithoutTheWindowAnswersTheCopiesAndRefusesTheRest) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok());
  auto copies = run(handle->runtime, R"({"operation":"app","action":"updates"})");
  ASSERT_TRUE(copies.ok()) << copies.message();
  EXPECT_EQ(json::write_value(*copies->find("reason")), R"("not_owner")");
  EXPECT_EQ(json::write_value(*copies->find("owner")), R"("serve")");
  EXPECT_EQ(run(handle->runtime, R"({"operation":"app","action":"updates","enabled":true})").message(),
            kOnlyTheInstalledApp);
  EXPECT_EQ(run(handle->runtime, R"({"operation":"app","action":"login_item"})").message(), kOnlyTheInstalledApp);
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

// The boot places an account marked as living elsewhere into the group of the machine its sign-in
// was sent to, once: the run is recorded and the next boot leaves the store alone.
TEST_F(Service, BootAdoptsAccountsLivingElsewhereOnce) {
  {
    std::filesystem::create_directories(dir_path_);
    auto store = open_account_store(dir_path_, std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot changed = clone_snapshot(guard->committed());
    changed.accounts.push_back(testing::account(1));
    changed.elsewhere[testing::id(1)] = 5;
    ASSERT_TRUE(commit_snapshot(*guard, std::move(changed)).ok());
  }
  std::ofstream(dir_path_ / kSeatJournalFile) << R"({"at":1,"event":"granted","account":")" << testing::id(1)
                                              << R"(","machine":"peer","pool":"default","ordered_by":"person"})" << "\n";
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  wait_for_chores(*handle);
  EXPECT_TRUE(std::filesystem::exists(dir_path_ / kMachineGroupsFile));
  auto snapshot = read_store(*handle->runtime->store());
  ASSERT_TRUE(snapshot.ok());
  ASSERT_EQ((*snapshot)->accounts.size(), 1u);
  EXPECT_EQ((*snapshot)->accounts[0].pool, "machine_peer");
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

// The temporary file of a write that a kill cut short, here a secret of the file vault, goes at the
// next ordinary start.
TEST_F(Service, AnOrdinaryStartRemovesTheTemporaryOfAWriteCutShort) {
  const std::filesystem::path vault = dir_path_ / "vault-files";
  ASSERT_TRUE(ensure_private_dir(vault.string()).ok());
  const std::filesystem::path left = vault / (".private-" + testing::id(7) + ".tmp");
  ASSERT_TRUE(write_private_file(left.string(), "sk-ant-api03-left-behind").ok());
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);

  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  wait_for_chores(*handle);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

// An abandoned sign-in folder (a provider program's configuration folder, with its sign-in files)
// goes at the next ordinary start; a smoke test's start leaves it.
TEST_F(Service, AnOrdinaryStartRemovesAbandonedSignInFolders) {
  const std::filesystem::path abandoned = dir_path_ / "logins" / testing::id(9);
  std::filesystem::create_directories(abandoned);
  std::ofstream(abandoned / ".credentials.json") << "{}";
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, abandoned.c_str(), times, 0), 0);
  // A finished sign-in whose save a restart interrupted is taken back instead.
  const std::filesystem::path finishable = dir_path_ / "logins" / testing::id(8);
  ASSERT_TRUE(write_private_file((finishable / ".login.json").string(),
                                 login_record_text({Provider::claude, "Work", "default", 1}))
                  .ok());
  ASSERT_TRUE(write_private_file((finishable / ".completed").string(), "complete").ok());
  ASSERT_EQ(::utimensat(AT_FDCWD, finishable.c_str(), times, 0), 0);
  const size_t logged = testing::logged_count({R"("login_leftovers")", R"("removed":1)", R"("finishable":1)"});
  const size_t adopted = testing::logged_count({R"("login_adopted")", R"("count":1)"});

  ServiceOptions smoke;
  smoke.persistent = false;
  auto handle = boot(std::move(smoke));
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_FALSE(handle->housekeeping_finished);
  EXPECT_FALSE(handle->login_path);
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
  EXPECT_TRUE(std::filesystem::exists(abandoned));

  handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  wait_for_chores(*handle);
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(finishable));
  EXPECT_EQ(testing::logged_count({R"("login_leftovers")", R"("removed":1)", R"("finishable":1)"}), logged + 1);
  EXPECT_EQ(testing::logged_count({R"("login_adopted")", R"("count":1)"}), adopted + 2) << "at each start";
  EXPECT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
}

TEST_F(Service, EntryRefusesUnbuiltOperationsAndHiddenMarkers) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok());
  auto state = handle->runtime;
  auto ended = run(state, R"({"operation":"session_ended","launch_id":"L1","exit_code":0})");
  ASSERT_TRUE(ended.ok()) << ended.message();
  EXPECT_EQ(json::write_value(*ended), R"({"launch_id":"L1","recorded":false})");
  // Only the outer wrapper is taken off; a revealed that reaches the executor is unavailable.
  EXPECT_EQ(run(state, R"({"operation":"revealed","inner":{"operation":"revealed","inner":{"operation":"status"}}})").message(),
            executor_message::kOperationUnavailable);
  auto add = run(state, R"({"operation":"add","label":"[isolated org]","provider":"claude","kind":"oauth","pool":"default","secret":"x"})");
  EXPECT_EQ(add.message(), "A hidden name cannot be saved. Run it again with --reveal-isolated.");
  auto status = run(state, R"({"operation":"status"})");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::write_value(*status->find("owner_kind")), R"("serve")");
  auto monitor = run(state, R"({"operation":"monitor_status"})");
  ASSERT_TRUE(monitor.ok());
  EXPECT_EQ(json::write_value(*monitor),
            R"({"claude_swap_accounts":0,"claude_swap_switching":false,"decisions":[],"idle_interval_seconds":600,)"
            R"("in_cli":[],"interval_seconds":180,"limited":[],"renewal_blocked":false,"running":true,)"
            R"("sign_in_required":[]})");
  runtime_->block_on(stop_account_service(std::move(*handle)));
}

// The running service answers `status` from the files as they are when asked: a "vault.json"
// damaged since the start gives no choice, and a refused Keychain write recorded meanwhile is listed.
TEST_F(Service, StatusReadsTheStoreChoiceAndTheKeychainRefusalsWhenAsked) {
  std::filesystem::create_directories(dir_path_);
  std::filesystem::permissions(dir_path_, std::filesystem::perms::owner_all);
  auto choose = [&](const std::string& text) {
    dir_.write("data/vault.json", text);
    std::filesystem::permissions(dir_path_ / "vault.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  choose(R"({"kind":"file","since":1})");
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto status = run(handle->runtime, R"({"operation":"status"})");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status->find("vault")), R"("file")");
  EXPECT_EQ(json::write_value(*status->find("keychain_too_large")), "[]");

  choose("not a choice");
  ASSERT_TRUE(write_keychain_too_large(dir_path_, {{.item = "ordinary", .during = "switch", .at = 5,
                                                    .version = std::string(kLanternwickVersion)}})
                  .ok());
  status = run(handle->runtime, R"({"operation":"status"})");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status->find("vault")), "null");
  EXPECT_EQ(json::write_value(*status->find("keychain_too_large")), R"([{"at":5,"during":"switch","item":"ordinary"}])");
  const auto copy = running_app_bundle();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(json::write_value(*status->find("owner_copy")), json::write_value(json::Value::string(*copy)));
  EXPECT_EQ(json::write_value(*status->find("online")), "true");
  runtime_->block_on(stop_account_service(std::move(*handle)));
}

// On the service's own clock: a day the real clock has long left behind is still today.
TEST_F(Service, StopSavesWhatTheProxyCountedAndTheNextBootLoadsIt) {
  ServiceOptions options;
  options.clock = &clock_;
  auto handle = boot(options);
  ASSERT_TRUE(handle.ok()) << handle.message();
  const int64_t now = clock_.unix_now_secs();
  handle->runtime->pending_tallies()->record(
      {.at = now, .account = "acct-1", .pool = "default", .client = "claude-code", .folder = "", .session = "abc-1"},
      {.status = 200, .input_tokens = 1200, .output_tokens = 345, .cost_micros = 6789});
  ASSERT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));

  const std::string saved = testing::TempDir::read(dir_path_ / kStatisticsFileName);
  EXPECT_NE(saved.find(R"("output_tokens":345)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("cost_micros":6789)"), std::string::npos) << saved;

  auto again = boot(options);
  ASSERT_TRUE(again.ok()) << again.message();
  auto content = again->runtime->statistics().content();
  ASSERT_TRUE(content);
  const std::string day = day_text(now);
  EXPECT_EQ(content->tallies.at(day + "\tacct-1\tdefault\tclaude-code\t").output_tokens, 345u);
  EXPECT_EQ(content->sessions.at(day + "\tabc-1").cost_micros, 6789u);
  runtime_->block_on(stop_account_service(std::move(*again)));
}

// The stop marks this boot's session ledger stopped at the service's own time.
TEST_F(Service, StopMarksTheBootLedgerByTheServicesClock) {
  const std::optional<int64_t> boot_time = machine_boot_time();
  if (!boot_time) GTEST_SKIP() << "no boot time here";
  ServiceOptions options;
  options.clock = &clock_;
  auto handle = boot(options);
  ASSERT_TRUE(handle.ok()) << handle.message();
  save_boot_live(dir_path_, BootLedger{*boot_time, clock_.unix_now_secs(), {}, std::nullopt});
  ASSERT_TRUE(runtime_->block_on(stop_account_service(std::move(*handle))));
  const std::optional<BootLedger> ledger = read_boot_live(dir_path_);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->stopped_at, 1'600'000'000);
}

TEST_F(Service, StopAbandonsWhatOutlivesItsBudget) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto handle = boot_running([running]() -> asio::awaitable<void> {
    running->store(true);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
  ASSERT_TRUE(handle.ok());
  auto pending = send_one();
  while (!running->load()) std::this_thread::yield();
  // Abandoned, and ended: waiting out the hour would hang the test.
  EXPECT_FALSE(runtime_->block_on(stop_account_service(std::move(*handle), std::chrono::milliseconds(300))));
}

// The service's handle dropping its end of the monitor's stop signal, without a stop, ends the
// monitor's loop though the runtime state lives on.
TEST_F(Service, DroppingTheMonitorsStopSenderEndsItsLoop) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  std::shared_ptr<RuntimeState> kept = handle->runtime;
  handle->monitor_stop.reset();
  // The loop's end opens the latch; nothing else here could.
  runtime_->block_on(handle->monitor_finished->wait_open());
  EXPECT_FALSE(kept->monitor_running());
  kept.reset();
  EXPECT_TRUE(stop_and_release(std::move(*handle)));
}

// A monitor that outlives the stop's wait is cancelled: the stop ends abandoned, and the task it
// cut short ends too instead of running on past the stop.
TEST_F(Service, StopCancelsAMonitorThatOutlivesItsWait) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  handle->monitor_stop.send(true);
  runtime_->block_on(handle->monitor_finished->wait_open());
  auto ended = std::make_shared<AsyncGate>(false);
  handle->monitor_finished = std::make_shared<AsyncGate>(false);
  handle->monitor = CancellableTask::spawn(runtime_->executor(), [](std::shared_ptr<AsyncGate> ended) -> Task<void> {
    struct OpenAtEnd {
      std::shared_ptr<AsyncGate> gate;
      ~OpenAtEnd() { gate->open(); }
    } at_end{std::move(ended)};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }(ended));
  EXPECT_FALSE(runtime_->block_on(stop_account_service(std::move(*handle), std::chrono::milliseconds(300))));
  runtime_->block_on(ended->wait_open());
}

// A paid start under way holds the spend gate; the stop waits for it before it saves, and ends
// abandoned when the gate stays held past its budget.
TEST_F(Service, StopWaitsForThePaidStartUnderWay) {
  auto handle = boot();
  ASSERT_TRUE(handle.ok()) << handle.message();
  std::shared_ptr<RuntimeState> runtime = handle->runtime;
  std::optional<AsyncMutex::Guard> paid_start = runtime->paid_start_lock().try_lock();
  ASSERT_TRUE(paid_start);
  auto stopped = asio::co_spawn(runtime_->executor(), stop_account_service(std::move(*handle)), asio::use_future);
  while (runtime->paid_start_lock().waiting() == 0 &&
         stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the stop passed the gate";
  EXPECT_FALSE(std::filesystem::exists(dir_path_ / kControlFileName)) << "the control server went first";
  paid_start.reset();
  EXPECT_TRUE(stopped.get());
  runtime.reset();  // gives the store back

  auto again = boot();
  ASSERT_TRUE(again.ok()) << again.message();
  paid_start = again->runtime->paid_start_lock().try_lock();
  EXPECT_FALSE(runtime_->block_on(stop_account_service(std::move(*again), std::chrono::milliseconds(300))));
}

TEST_F(Service, StopEndsWhileAnAbandonedOperationHoldsTheStoreLock) {
  auto store = std::make_shared<std::shared_ptr<AccountStore>>();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto handle = boot_running([=]() -> asio::awaitable<void> {
    run_blocking([&] {
      auto guard = lock_store_writes(**store);
      holding->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    co_return;
  });
  ASSERT_TRUE(handle.ok());
  *store = handle->runtime->store();
  auto pending = send_one();
  while (!holding->load()) std::this_thread::yield();
  auto stopped = asio::co_spawn(runtime_->executor(),
                                stop_account_service(std::move(*handle), std::chrono::milliseconds(300)),
                                asio::use_future);
  // The last save does not wait for the lock beyond the budget: the stop ends while the lock is
  // still held. The wait's limit only ends a broken run, which would wait for the release.
  const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release->store(true);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(stopped.get());
  pending.wait();
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

class OwnerOrHere : public Service {};

// An owner on a loopback port that proves the descriptor's token and names `version` (none: a
// build from before versions were told). It answers "status" and refuses every other operation
// with 400, as an owner does with an operation it cannot read. Each body it was sent is kept.
class FakeOwner {
 public:
  FakeOwner(const std::filesystem::path& data_dir, std::optional<std::string> version)
      : version_(std::move(version)), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    const uint16_t port = acceptor_.local_endpoint().port();
    Descriptor descriptor{1, "127.0.0.1:" + std::to_string(port), std::string(64, 'c'), ::getpid()};
    EXPECT_TRUE(write_control_descriptor(data_dir.string(), descriptor).ok());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeOwner() {
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        http::response<http::string_body> response{http::status::ok, 11};
        if (request.target() == "/v1/hello") {
          if (version_) response.set("x-lanternwick-version", *version_);
          response.body() =
              R"({"proof":")" + control_proof(std::string(64, 'c'), request["x-lanternwick-challenge"]) + R"("})";
        } else {
          auto body = json::read_strict(request.body());
          const json::Value* name = body.ok() && body->is_object() ? body->find("operation") : nullptr;
          const std::string operation = name && name->is_string() ? name->as_string() : "";
          {
            std::lock_guard lock(mutex_);
            operations_.push_back(operation);
          }
          if (operation == "status") {
            response.body() = write_reply(Reply::answer(json::Value::string("answered by the owner")));
          } else {
            response.result(http::status::bad_request);
          }
        }
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) break;
      }
    }
  }

  std::optional<std::string> version_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> operations_;
  std::thread thread_;
};

TEST_F(OwnerOrHere, AnEarlierOwnerIsSentTheLaunchedOperationItself) {
  op::Launched launched;
  launched.inner = Operation(op::Status{});
  {
    FakeOwner earlier(dir_path_, std::nullopt);
    auto outcome = runtime_->block_on(forward_operation_to_owner(dir_path_, Operation(launched)));
    ASSERT_EQ(outcome.kind, ControlOutcome::Kind::answered) << outcome.failure;
    EXPECT_EQ(json::write_value(outcome.value), R"("answered by the owner")");
    EXPECT_EQ(earlier.operations(), (std::vector<std::string>{"launched", "status"}));
  }
  // An owner of this same version that refuses the wrapper is not asked again.
  FakeOwner same(dir_path_, std::string(kLanternwickVersion));
  auto outcome = runtime_->block_on(forward_operation_to_owner(dir_path_, Operation(launched)));
  ASSERT_EQ(outcome.kind, ControlOutcome::Kind::failed);
  EXPECT_EQ(outcome.failure, version_message::kNoVerdict);
  EXPECT_EQ(same.operations(), (std::vector<std::string>{"launched"}));
}

TEST_F(OwnerOrHere, RetriesWhileAnotherInstanceHoldsTheStore) {
  auto held = open_account_store(dir_path_, std::make_shared<MemoryCredentialStorage>());
  ASSERT_TRUE(held.ok());
  auto status = parse_operation(R"({"operation":"status"})");
  // Held for longer than the retry window: the owner message comes back.
  auto refused = runtime_->block_on(perform_operation(*status, dir_path_, {std::chrono::milliseconds(20),
                                                                          std::chrono::milliseconds(100)}));
  EXPECT_EQ(refused.message(), kAnotherOwner);
  EXPECT_EQ(refused.code(), kAnotherOwnerCode);
  // Given back while the call retries: a later attempt runs here. The window is far longer than
  // the hold, so only a call that never retries runs out of it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held = Error{"released"};
  });
  auto answered = runtime_->block_on(perform_operation(*status, dir_path_, {std::chrono::milliseconds(20),
                                                                           std::chrono::seconds(30)}));
  release.join();
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_FALSE(answered->find("online")->as_bool());
}

// A run that could not take the store neither takes off `revealed` nor logs it; the run that
// takes the store logs it once.
TEST_F(OwnerOrHere, OnlyTheRunThatHoldsTheStoreLogsTheReveal) {
  auto held = open_account_store(dir_path_, std::make_shared<MemoryCredentialStorage>());
  ASSERT_TRUE(held.ok());
  auto revealed = parse_operation(R"({"operation":"revealed","inner":{"operation":"status"}})");
  ASSERT_TRUE(revealed.ok()) << revealed.message();
  const size_t before = testing::logged_count({"isolation_revealed", "status"});
  auto refused = runtime_->block_on(perform_operation(*revealed, dir_path_, {std::chrono::milliseconds(20),
                                                                            std::chrono::milliseconds(100)}));
  EXPECT_EQ(refused.code(), kAnotherOwnerCode);
  EXPECT_EQ(testing::logged_count({"isolation_revealed", "status"}), before);
  held = Error{"released"};
  auto answered = runtime_->block_on(perform_operation(*revealed, dir_path_, {std::chrono::milliseconds(20),
                                                                             std::chrono::milliseconds(100)}));
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(testing::logged_count({"isolation_revealed", "status"}), before + 1);
}

}  // namespace
}  // namespace lanternwick
