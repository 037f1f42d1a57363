// The monitor's remote usage step starts one refresh at a time, on a thread of its own, only
// when a machine is due; and a refresh over a real sshd reads the other machine's tool, keeps
// its figures when sshd is gone, and calls that "unreachable".
#include "runtime/monitor/remote_usage_step.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "core/accounts/account_hand_out.h"
#include "core/remote/remote_usage_refresh.h"
#include "core/sessions/launch_folder.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_stack.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
const std::string kStatus = R"({"accounts":[{"label":"work","provider":"claude","usage":{"used_percent":61}}]})";

std::shared_ptr<const Snapshot> one_machine(const std::string& name) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->machines = {Machine{.pool = "machine_peer", .name = name}};
  snapshot->accounts = {Account{.id = "c1", .label = "work", .provider = Provider::claude, .pool = "machine_peer"}};
  return snapshot;
}

void wait_until_idle() {
  while (remote_usage_refresh_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(RemoteUsageStep, OneRefreshAtATimeAndOnlyWhenDue) {
  TempDir first, second;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  size_t stack = 0;
  std::string name;
  SshRunner held = [&](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    std::unique_lock lock(mutex);
    entered = true;
    stack = testing::own_stack_size();
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return kStatus;
  };
  EXPECT_FALSE(start_remote_usage_refresh(first.path(), nullptr, kNow, held));
  EXPECT_FALSE(start_remote_usage_refresh(first.path(), std::make_shared<Snapshot>(), kNow, held));

  testing::leave_a_stack_of(size_t{2} << 20);
  ASSERT_TRUE(start_remote_usage_refresh(first.path(), one_machine("peer"), kNow, held));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
    // The refresh runs on a thread of its own, named, with a 2 MiB stack.
    EXPECT_EQ(stack, size_t{2} << 20);
    EXPECT_EQ(name, "remote-usage");
  }
  // Another folder is due too, but the running refresh keeps it waiting.
  EXPECT_FALSE(start_remote_usage_refresh(second.path(), one_machine("peer"), kNow, held));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  wait_until_idle();
  EXPECT_EQ(read_remote_usage(first.path()).at("peer").accounts.at(0).used_percent, 61.0);
  EXPECT_FALSE(start_remote_usage_refresh(first.path(), one_machine("peer"), kNow + 30, held));
  EXPECT_TRUE(start_remote_usage_refresh(first.path(), one_machine("peer"), kNow + 60, held));
  wait_until_idle();
}

TEST(RemoteUsageOverSsh, ReadsTheToolThereAndKeepsFiguresWhenItIsGone) {
  if (!testing::SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  auto sshd = std::make_unique<testing::SshdFixture>();
  TempDir data;
  // The other machine's tool, found through the seat journal's record of where it lives.
  const auto tool = data.write("peer-tool",
                               "#!/bin/sh\n"
                               "for w in \"$@\"; do [ \"$w\" = remote-status ] && { printf '%s\\n' '" + kStatus +
                                   "'; exit 0; }; done\n"
                                   "echo '{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}'; "
                                   "exit 1\n");
  ::chmod(tool.c_str(), 0700);
  data.write("seats.jsonl", R"({"at":1,"event":"granted","account":"x","machine":"peer","pool":"machine_peer",)"
                            R"("program":")" + tool.string() + R"(","ordered_by":"agent"})" "\n");
  const std::string path = sshd->path_env();
  SshRunner runner = [path](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return run_ssh(args, input, std::chrono::seconds(120), [path](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "PATH") return path;
      return std::nullopt;
    });
  };
  ManualClock clock{kNow};
  EventLog log{clock};
  const auto snapshot = one_machine(sshd->machine());

  RefreshCounts counts = read_remote_tool_state(data.path(), *snapshot, kNow, runner, log);
  EXPECT_EQ(counts.read, 1u);
  EXPECT_EQ(counts.failed, 0u);
  MachineRead peer = read_remote_usage(data.path()).at("peer");
  EXPECT_EQ(peer.call, "status");
  ASSERT_EQ(peer.accounts.size(), 1u);
  EXPECT_EQ(peer.accounts[0].used_percent, 61.0);

  sshd.reset();
  counts = read_remote_tool_state(data.path(), *snapshot, kNow + 60, runner, log);
  EXPECT_EQ(counts.failed, 1u);
  peer = read_remote_usage(data.path()).at("peer");
  EXPECT_EQ(peer.reason, "unreachable");
  EXPECT_EQ(peer.failures, 1u);
  EXPECT_EQ(peer.as_of, kNow);
  EXPECT_EQ(peer.accounts.size(), 1u);
}

Delegation seat(int64_t lease_until, std::optional<int64_t> ended_at = std::nullopt,
               std::optional<int64_t> purged_at = std::nullopt) {
  return Delegation{.sender_key = std::string(43, 'k') + "=", .pool = "seats", .granted_at = 1, .lease_until = lease_until,
                    .ended_at = ended_at, .purged_at = purged_at};
}

TEST(DelegationUpkeep, EndsAfterTheGraceAndPurgesThirtyDaysAfterTheEnd) {
  const int64_t start = kNow - 100'000;
  Snapshot s;
  s.delegated = {{"lease", seat(kNow - 900)},
                 {"recent", seat(kNow - 899)},
                 {"before_start", seat(start - 50'000)},  // counts from the service's start
                 {"ended_month", seat(1, kNow - 2'592'000)},
                 {"ended_29_days", seat(1, kNow - 29 * 86'400)},
                 {"purged", seat(1, 1, 2)}};
  const auto every_home = [](const std::string&) { return true; };
  const DelegationLists due = delegations_due(s, kNow, start, every_home);
  EXPECT_EQ(due.to_end, (std::vector<std::string>{"before_start", "lease"}));
  EXPECT_EQ(due.to_purge, (std::vector<std::string>{"ended_month"}));
  // Only an ended seat's home is listed to go, purged or not.
  EXPECT_EQ(due.homes_left, (std::vector<std::string>{"ended_29_days", "ended_month", "purged"}));
  EXPECT_TRUE(delegations_due(s, kNow, start, [](const std::string&) { return false; }).homes_left.empty());
  // Started only 899 seconds ago: a lease that ran out before the start waits out the grace after it.
  EXPECT_TRUE(delegations_due(s, kNow, kNow - 899, every_home).to_end.empty());
}

class RemoteUpkeepTest : public testing::StoreTest {
 protected:
  RemoteUpkeepTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  // One pass's upkeep at `now`; the lists the seats' upkeep was handed, or none when it was not asked.
  std::optional<DelegationLists> pass_at(int64_t now) {
    std::optional<DelegationLists> handed;
    DelegationUpkeep upkeep = [&](const DelegationLists& lists, AccountStore&, const std::filesystem::path&) {
      handed = lists;
      return DelegationCounts{};
    };
    pass_with(now, upkeep);
    return handed;
  }
  void pass_with(int64_t now, const DelegationUpkeep& upkeep) {
    clock_.set_unix_secs(now);
    MonitorState monitor;
    MonitorStop stop(false);
    PassContext pass{monitor, *state_, true, static_cast<uint64_t>(now), stop, nullptr, nullptr};
    runtime_->block_on(remote_upkeep(pass, upkeep));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(RemoteUpkeepTest, ExpiredSeatsReachTheUpkeepByTheStoresClock) {
  const int64_t start = clock_.unix_now_secs();
  const int64_t lease_until = start + 3'600;
  const std::string id = testing::id(6);
  std::filesystem::create_directories(dir_.path() / "seats");
  // The seat arrives with its delegation, as the restricted entry saves it.
  const Status added = change([&](Snapshot& s) {
    s.projects.push_back(testing::group("seats", (dir_.path() / "seats").string()));
    s.accounts.push_back(testing::account(6, "seats"));
    s.delegated[id] = seat(lease_until);
  });
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(pass_at(lease_until + 899), std::nullopt);
  const std::optional<DelegationLists> handed = pass_at(lease_until + 900);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->to_end, (std::vector<std::string>{id}));
  EXPECT_TRUE(handed->to_purge.empty());
}

// The service's own upkeep: the pass 900 s past the lease ends the seat (off, no group's
// selection, its agent home gone); 30 days on it deletes the sign-in, and the delegating machine's
// surrender then gets none.
TEST_F(RemoteUpkeepTest, ThePassEndsASeatAndLaterDeletesItsSignIn) {
  const int64_t lease_until = clock_.unix_now_secs() + 3'600;
  const std::string id = testing::id(7);
  const Delegation delegation = seat(lease_until);
  std::filesystem::create_directories(dir_.path() / "seats");
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects.push_back(testing::group("seats", (dir_.path() / "seats").string()));
                s.accounts.push_back(testing::account(7, "seats"));
                s.delegated[id] = delegation;
                s.routes["claude:seats"] = id;
              }).ok());
  ASSERT_TRUE(vault_->write_secret(id, testing::sign_in("sk-ant-oat01-seat")).ok());
  const std::filesystem::path home = dir_.path() / "homes" / id;
  std::filesystem::create_directories(home);
  std::ofstream(home / ".claude.json") << "{}";

  pass_with(lease_until + 899, end_and_purge_delegations);
  EXPECT_TRUE(current().routes.count("claude:seats"));
  EXPECT_TRUE(std::filesystem::exists(home));

  pass_with(lease_until + 900, end_and_purge_delegations);
  Snapshot after = current();
  EXPECT_EQ(after.delegated.at(id).ended_at, lease_until + 900);
  EXPECT_FALSE(after.accounts.back().enabled);
  EXPECT_TRUE(after.routes.empty());
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(vault_->read_secret(id).ok());

  pass_with(lease_until + 900 + 2'592'000, end_and_purge_delegations);
  after = current();
  EXPECT_EQ(after.delegated.at(id).purged_at, lease_until + 900 + 2'592'000);
  EXPECT_FALSE(vault_->read_secret(id).ok());
  EXPECT_EQ(after.accounts.size(), 1u) << "the record stays";
  auto surrendered = run_surrender_delegated(*store_, id, delegation.sender_key, false, nullptr);
  ASSERT_TRUE(surrendered.ok()) << surrendered.message();
  EXPECT_EQ(surrendered->find("lease_ended")->as_bool(), true);
}

// A session still running in the seat's home when the seat ends keeps it; a later pass, once the
// session is gone, removes it without logging another end.
TEST_F(RemoteUpkeepTest, AHomeASessionKeptAtTheEndGoesAtALaterPassOnceFree) {
  const int64_t lease_until = clock_.unix_now_secs() + 3'600;
  const std::string id = testing::id(8);
  std::filesystem::create_directories(dir_.path() / "seats");
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects.push_back(testing::group("seats", (dir_.path() / "seats").string()));
                s.accounts.push_back(testing::account(8, "seats"));
                s.delegated[id] = seat(lease_until);
              }).ok());
  const std::filesystem::path home = dir_.path() / "homes" / id;
  std::filesystem::create_directories(home);
  std::ofstream(home / ".claude.json") << "{}";
  clock_.set_unix_secs(lease_until + 900);
  std::optional<LaunchReservation> session{std::move(reserve_launch(home, clock_)).value()};
  // The marker was written at this clock's time.
  std::filesystem::last_write_time(session->marker(), std::filesystem::file_time_type::clock::from_sys(
                                                          std::chrono::system_clock::from_time_t(lease_until + 900)));

  pass_with(lease_until + 900, end_and_purge_delegations);
  EXPECT_EQ(current().delegated.at(id).ended_at, lease_until + 900);
  EXPECT_TRUE(std::filesystem::exists(home / ".claude.json"));
  const size_t events = current().events.size();

  pass_with(lease_until + 960, end_and_purge_delegations);
  EXPECT_TRUE(std::filesystem::exists(home / ".claude.json")) << "the session still holds it";

  session.reset();
  pass_with(lease_until + 1'020, end_and_purge_delegations);
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(current().events.size(), events) << "the seat ended once";
}

}  // namespace
}  // namespace lanternwick
