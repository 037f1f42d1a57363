// The proxy's start inside the boot: the saved port and token, rotations, the repointing of the
// agents' launch files, the capability migration deadline and the pay-per-token group.
#include "runtime/service/proxy_start.h"

#include <gtest/gtest.h>


#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/digest_names.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/private_storage.h"
#include "core/organizations/released_folders.h"
#include "core/rules/group_table.h"
#include "core/statistics/statistics_file.h"
#include "core/tokens/day_spend.h"
#include "proxy/proxy_record.h"
#include "proxy/proxy_server.h"
#include "tests/support/never_alive.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

// Fails the rename that would put a new "launch.command" in place.
int refuse_launch_command(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/launch.command")) {
    errno = EACCES;
    return -1;
  }
  return std::rename(from, to);
}

class ProxyStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AsyncRuntime::start({.worker_threads = 2});
    ASSERT_TRUE(started.ok());
    runtime_ = std::move(started).value();
    ASSERT_TRUE(log_.install(LogSettings{.folder = dir_.path() / "logs"}));
  }

  Result<std::shared_ptr<RuntimeState>> start(std::optional<uint16_t> requested_rotation_port = std::nullopt) {
    ProxyStartOptions options;
    options.clock = &clock_;
    options.log = &log_;
    options.bind_retry_wait = std::chrono::milliseconds(1);
    options.requested_rotation_port = requested_rotation_port;
    return runtime_->block_on(start_proxy_and_migrate(data_, std::make_shared<MemoryCredentialStorage>(), cells_,
                                                      options));
  }
  // Starts, stops the proxy and lets the store go, as a run that ends.
  ProxyRecord run_once() {
    auto state = start();
    EXPECT_TRUE(state.ok()) << state.message();
    const ProxyRecord record{(*state)->proxy()->port(), (*state)->proxy()->token()};
    end(std::move(*state));
    return record;
  }
  // The proxy's finished tasks drop their share of the store on a worker thread, possibly after
  // the stop has returned; the next start in this process waits for the store to be let go, as
  // a new process would find it.
  void end(std::shared_ptr<RuntimeState> state) {
    runtime_->block_on(stop_proxy_server(*state->proxy(), std::chrono::seconds(2)));
    std::weak_ptr<AccountStore> store = state->store();
    state.reset();
    while (!store.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The events logged since the last call, each without its time, as compact JSON.
  std::vector<std::string> events() {
    std::istringstream lines(testing::TempDir::read(dir_.path() / "logs/lanternwick.log"));
    std::vector<std::string> out;
    std::string line;
    for (size_t n = 0; std::getline(lines, line); ++n) {
      if (n < seen_lines_) continue;
      auto value = json::read_strict(line);
      EXPECT_TRUE(value.ok()) << line;
      std::erase_if(value->members(), [](const json::Member& m) { return m.key == "at"; });
      out.push_back(json::write_value(*value));
      seen_lines_ = n + 1;
    }
    return out;
  }
  std::string put(const std::string& relative, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories((data_ / relative).parent_path());
    std::ofstream(data_ / relative, std::ios::binary) << text;
    fs::permissions(data_ / relative, mode);
    return (data_ / relative).string();
  }

  testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  ManualClock clock_{kNow};
  EventLog log_{clock_};
  ProxyCells cells_;
  std::unique_ptr<AsyncRuntime> runtime_;
  size_t seen_lines_ = 0;
};

// A rewrite puts a new file in place, so a file that keeps its inode was not rewritten.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_ino;
}

std::string address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

TEST_F(ProxyStart, AFirstRunSavesWhatTheProxyChoseAndIgnoresARequest) {
  put(kProxyRotateRequestFile, "");
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  const auto& proxy = *(*state)->proxy();
  EXPECT_EQ(read_proxy_record(data_), (ProxyRecord{proxy.port(), proxy.token()}));
  EXPECT_FALSE(fs::exists(data_ / kProxyRotateRequestFile));
  EXPECT_FALSE(fs::exists(data_ / kProxyRotatedFile));
  EXPECT_EQ(events(), std::vector<std::string>{});
  // The shared cells hold what the data folder says.
  EXPECT_EQ(cells_.legacy_until->load(), kNow + kLegacyCapabilitySeconds);
  EXPECT_EQ(proxy.cells().legacy_until.get(), cells_.legacy_until.get());
  end(std::move(*state));
}

// The day's spend falls back on the statistics' tallies; read after a damaged statistics file
// was set aside, it would start the day from nothing and let the pay-per-token group spend again.
TEST_F(ProxyStart, DamagedStatisticsKeepThePayPerTokenGroupBlockedForTheDay) {
  put(kStatisticsFileName, "{\"tallies\":");
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  const auto& spend = (*state)->proxy()->token_spend();
  ASSERT_NE(spend, nullptr);
  EXPECT_EQ(spend->health(kNow, [] {}), TokenSpendState::Health::read_failed);
  end(std::move(*state));
}

// Requests that arrive before the monitor's first upkeep still find their folder by its
// capability: the start fills the folder bindings from the folders the route writer recorded.
TEST_F(ProxyStart, TheFolderBindingsHoldTheBoundFoldersFromTheStart) {
  fs::create_directories(dir_.path() / "bound");
  fs::create_directories(dir_.path() / "unbound");
  const std::string bound = fs::canonical(dir_.path() / "bound").string();
  const std::string unbound = fs::canonical(dir_.path() / "unbound").string();
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>(), clock_);
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    s.projects = {testing::group("g1", bound), testing::group("g2", unbound)};
    s.accounts = {testing::account(1, "g1"), testing::account(2, "g2")};
    ASSERT_TRUE(commit_snapshot(*guard, std::move(s)).ok());
  }
  ASSERT_TRUE(write_claude_bindings(data_, {ClaudeBinding{bound, "g1", "http://127.0.0.1:1/claude/g1", "00", false}})
                  .ok());
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  const auto bindings = cells_.folder_bindings->load();
  EXPECT_EQ(bindings->folders, std::vector<std::string>{bound});
  EXPECT_EQ(bindings->groups_of, (std::map<std::string, std::set<std::string>>{{bound, {"g1"}}}));
  const std::string capability = folder_capability((*state)->proxy()->token(), "g1", read_pool_salts(data_), bound);
  ASSERT_TRUE(bindings->folder_of.contains(capability));
  EXPECT_EQ(bindings->folder_of.at(capability), bound);
  end(std::move(*state));
}

// The start works out the released folders as the route writer does, and saves them: a release
// past its week is gone from the file from the start on, not only after the first upkeep.
TEST_F(ProxyStart, TheStartDropsAReleasePastItsWeekFromTheFile) {
  put(kReleasedFoldersFile,
      R"([{"folder":"/w/gone","pool":"g1","at":)" + std::to_string(kNow - 8 * 86'400) + "}]");
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(testing::TempDir::read(data_ / kReleasedFoldersFile), "[]");
  end(std::move(*state));
}

TEST_F(ProxyStart, TheSavedPortAndTokenComeBackUnchanged) {
  const ProxyRecord first = run_once();
  const auto saved = inode_of(data_ / kProxyRecordFile);
  const std::string launch = put("runtimes/r1/launch.command", address(first.port), fs::perms(0700));
  events();

  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  if ((*state)->proxy()->port() != first.port) {
    // Another process took the freed port meanwhile: the rotation of a taken port follows.
    EXPECT_TRUE(testing::port_taken(first.port)) << "the saved port was free";
    end(std::move(*state));
    return;
  }
  EXPECT_EQ((ProxyRecord{(*state)->proxy()->port(), (*state)->proxy()->token()}), first);
  EXPECT_EQ(inode_of(data_ / kProxyRecordFile), saved) << "not rewritten";
  EXPECT_EQ(testing::TempDir::read(launch), address(first.port));
  EXPECT_EQ(events(), std::vector<std::string>{});
  end(std::move(*state));
}

TEST_F(ProxyStart, ATakenPortRotatesTheTokenAndRepointsTheLaunchFiles) {
  const ProxyRecord first = run_once();
  // A store with a group and an account whose capabilities the launch files carry.
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>(), clock_);
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    s.projects = {testing::group("g1", "/nowhere/g1")};
    s.accounts = {testing::account(1, "g1")};
    ASSERT_TRUE(commit_snapshot(*guard, std::move(s)).ok());
  }
  const std::string old_pool = pool_digest_name(first.token, "g1", std::nullopt);
  const std::string old_account = account_digest_name(first.token, testing::id(1));
  const std::string command = put("runtimes/r1/launch.command",
                                  "exec agent --base " + address(first.port) + "claude/g1 --key " + old_pool + "\n",
                                  fs::perms(0700));
  const std::string route = put("homes/h1/lanternwick-route.json",
                                R"({"base":")" + address(first.port) + R"(","key":")" + old_account + "\"}");
  const std::string bystander = put("shell/s1/config.toml", "base = \"http://127.0.0.1:1/\"\n");
  // A damaged statistics file is set aside only once the proxy runs.
  put(kStatisticsFileName, "{\"tallies\":");
  events();

  // Held here, unless another process took it first: taken either way.
  const testing::RefusingPort holder(first.port);
  ASSERT_TRUE(holder.held() || testing::port_taken(first.port));
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  const auto& proxy = *(*state)->proxy();
  ASSERT_NE(proxy.port(), first.port);
  ASSERT_NE(proxy.token(), first.token);
  EXPECT_EQ(read_proxy_record(data_), (ProxyRecord{proxy.port(), proxy.token()}));
  EXPECT_EQ(testing::TempDir::read(command), "exec agent --base " + address(proxy.port()) + "claude/g1 --key " +
                                                 pool_digest_name(proxy.token(), "g1", std::nullopt) + "\n");
  EXPECT_EQ(testing::TempDir::read(route), R"({"base":")" + address(proxy.port()) + R"(","key":")" +
                                               account_digest_name(proxy.token(), testing::id(1)) + "\"}");
  EXPECT_EQ(fs::status(command).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(testing::TempDir::read(bystander), "base = \"http://127.0.0.1:1/\"\n");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"event":"proxy_rotated","reason":"port_taken"})",
                          R"({"event":"proxy_port_changed","files_repointed":2,"new_port":)" +
                              std::to_string(proxy.port()) + R"(,"old_port":)" + std::to_string(first.port) + "}",
                          R"({"event":"statistics_set_aside","file":"statistics.json.damaged-)" +
                              std::to_string(kNow) + R"(","outcome":"kept"})",
                      }));
  auto rotated = read_proxy_rotated(data_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->at, kNow);
  // No token reaches the log.
  const std::string log_text = testing::TempDir::read(dir_.path() / "logs/lanternwick.log");
  EXPECT_EQ(log_text.find(first.token), std::string::npos);
  EXPECT_EQ(log_text.find(proxy.token()), std::string::npos);
  end(std::move(*state));
}

TEST_F(ProxyStart, ARequestedRotationMovesToAPortTheSystemChooses) {
  const ProxyRecord first = run_once();
  const std::string command = put("runtimes/r1/launch.command", address(first.port), fs::perms(0700));
  const std::string toml = put("homes/h1/config.toml", address(first.port) + " " + first.token);
  put(kProxyRotateRequestFile, "please");
  events();

  const RenameHook previous = set_rename_hook_for_testing(refuse_launch_command);
  auto state = start();
  set_rename_hook_for_testing(previous);
  ASSERT_TRUE(state.ok()) << state.message();
  const auto& proxy = *(*state)->proxy();
  EXPECT_NE(proxy.port(), first.port);
  EXPECT_NE(proxy.token(), first.token);
  EXPECT_FALSE(fs::exists(data_ / kProxyRotateRequestFile));
  // The launch file that could not be rewritten is not counted.
  EXPECT_EQ(testing::TempDir::read(command), address(first.port));
  EXPECT_EQ(testing::TempDir::read(toml), address(proxy.port()) + " " + proxy.token());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"event":"proxy_rotated","reason":"requested"})",
                          R"({"event":"proxy_port_changed","files_repointed":1,"new_port":)" +
                              std::to_string(proxy.port()) + R"(,"old_port":)" + std::to_string(first.port) + "}",
                      }));
  end(std::move(*state));
}

TEST_F(ProxyStart, ARequestedRotationOnTheSamePortStillCarriesTheLaunchFilesToTheNewToken) {
  const ProxyRecord first = run_once();
  const std::string toml = put("homes/h1/config.toml", address(first.port) + " " + first.token);
  put(kProxyRotateRequestFile, "please");
  events();

  auto state = start(first.port);
  ASSERT_TRUE(state.ok()) << state.message();
  const auto& proxy = *(*state)->proxy();
  if (proxy.port() != first.port) {
    // Another process took the freed port meanwhile.
    EXPECT_TRUE(testing::port_taken(first.port)) << "the saved port was free";
    end(std::move(*state));
    return;
  }
  EXPECT_NE(proxy.token(), first.token);
  EXPECT_EQ(testing::TempDir::read(toml), address(proxy.port()) + " " + proxy.token());
  EXPECT_EQ(events(), std::vector<std::string>{R"({"event":"proxy_rotated","reason":"requested"})"});
  end(std::move(*state));
}

TEST_F(ProxyStart, TheMigrationDeadlineIsKeptOrReplacedAndSaltsFillTheirCell) {
  put(kCapabilityMigrationFile, R"({"legacy_until":1690000000})");
  put(kPoolSaltsFile, R"({"g1":"s1"})");
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(cells_.legacy_until->load(), 1'690'000'000);
  EXPECT_EQ(cells_.pool_salts->copy(), (PoolSalts{{"g1", "s1"}}));
  end(std::move(*state));

  put(kCapabilityMigrationFile, R"({"legacy_until":-5})");
  state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(cells_.legacy_until->load(), kNow + kLegacyCapabilitySeconds);
  EXPECT_EQ(testing::TempDir::read(data_ / kCapabilityMigrationFile),
            R"({"legacy_until":)" + std::to_string(kNow + kLegacyCapabilitySeconds) + "}");
  end(std::move(*state));

  fs::remove(data_ / kCapabilityMigrationFile);
  fs::create_directory(data_ / kCapabilityMigrationFile);
  events();
  state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(cells_.legacy_until->load(), kNow + kLegacyCapabilitySeconds);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"event":"capability_migration","result":"unsaved"})"});
  end(std::move(*state));
}

TEST_F(ProxyStart, AStoredApiKeyGetsThePayPerTokenGroupOnce) {
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>(), clock_);
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    s.accounts = {testing::account(1, "default", Provider::claude, AccountKind::api_key)};
    ASSERT_TRUE(commit_snapshot(*guard, std::move(s)).ok());
  }
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  auto snapshot = read_store(*(*state)->store());
  ASSERT_TRUE(snapshot.ok());
  const Project* tokens = pay_per_token_group(**snapshot);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->off);
  EXPECT_EQ(std::count_if((*snapshot)->events.begin(), (*snapshot)->events.end(),
                          [](const Event& e) { return e.action == "project" && e.detail == "created"; }),
            1);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"event":"tokens_group_made"})"});
  end(std::move(*state));

  state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(events(), std::vector<std::string>{});
  end(std::move(*state));
}

TEST_F(ProxyStart, ASecondStartOnTheSameFolderIsRefused) {
  auto state = start();
  ASSERT_TRUE(state.ok()) << state.message();
  auto second = start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), kAnotherOwner);
  end(std::move(*state));
}

}  // namespace
}  // namespace lanternwick
