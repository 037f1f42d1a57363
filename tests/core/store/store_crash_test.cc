// A child process commits in a loop and reports each commit's sequence number over a pipe once
// the commit returned; the test kills it with SIGKILL at random moments. After every kill the
// store opens at the last reported number or the one after it, never at a torn or older file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int kMaxKills = 150;
constexpr auto kBudget = std::chrono::seconds(30);

int64_t stored_sequence(const Snapshot& s) {
  if (s.accounts.empty()) return 0;
  return std::stoll(s.accounts[0].label.substr(std::strlen("Commit ")));
}

[[noreturn]] void commit_forever(const std::filesystem::path& folder, int report_fd) {
  auto opened = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  if (!opened.ok()) _exit(3);
  auto store = *opened;
  int64_t n = stored_sequence(*read_store(*store).value());
  for (;;) {
    ++n;
    auto guard = lock_store_writes(*store);
    if (!guard.ok()) _exit(4);
    Snapshot copy = clone_snapshot(guard->committed());
    if (copy.accounts.empty()) copy.accounts.push_back(account(1));
    copy.accounts[0].label = "Commit " + std::to_string(n);
    if (!commit_snapshot(*guard, std::move(copy)).ok()) _exit(5);
    if (::write(report_fd, &n, sizeof n) != sizeof n) _exit(6);
  }
}

TEST(StoreCrash, OpensAtTheLastReportedCommitOrTheNextAfterSigkill) {
  TempDir dir;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Kill after a random number of reported commits and a random pause, so kills land before,
  // inside and after the save of a commit.
  std::uniform_int_distribution<int> reports_first(0, 3);
  std::uniform_int_distribution<int> pause_us(0, 5'000);

  int64_t reported = 0;
  int kills = 0;
  const auto start = std::chrono::steady_clock::now();
  while (kills < kMaxKills && std::chrono::steady_clock::now() - start < kBudget) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      commit_forever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    int64_t value = 0;
    for (int wanted = reports_first(random); wanted > 0; --wanted) {
      if (::read(fds[0], &value, sizeof value) != sizeof value) break;
      reported = value;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
    ++kills;

    size_t got = 0;
    char* bytes = reinterpret_cast<char*>(&value);
    for (;;) {
      ssize_t n = ::read(fds[0], bytes + got, sizeof value - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof value) {
        reported = value;
        got = 0;
      }
    }
    ::close(fds[0]);

    auto store = open_account_store(dir.path(), std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    int64_t stored = stored_sequence(*read_store(**store).value());
    ASSERT_TRUE(stored == reported || stored == reported + 1)
        << "stored " << stored << " after reported " << reported;
    reported = stored;
  }
  EXPECT_GT(kills, 0);
  EXPECT_GT(reported, 0) << "no commit ever completed";
}

}  // namespace
}  // namespace lanternwick::testing
