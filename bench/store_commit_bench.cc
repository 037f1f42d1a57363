// Commits per second of the account store with 50 accounts on a disk-backed folder, beside a
// plain loop that writes the same bytes with the same full sync, rename and folder sync. After the
// runs it prints the ratio (store commit / plain write) and the CPU time of one commit.
//
// The folder is made under LANTERNWICK_BENCH_DIR when set, else under the current folder (the
// system's temporary folder is often memory-backed, which would hide the cost of the syncs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/store/account_store.h"
#include "core/credentials/credential_storage.h"
#include "core/files/private_storage.h"
#include "core/records/store_file.h"

namespace lanternwick {
namespace {

constexpr int kAccounts = 50;

const std::filesystem::path& bench_folder() { return bench::bench_folder("store-bench"); }

std::string file_system_name(const std::filesystem::path& folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return "unknown";
  static const std::map<long, const char*> kNames = {
      {0xEF53, "ext2/ext3/ext4"}, {0x58465342, "xfs"},   {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
      {0x794C7630, "overlayfs"},  {0x2FC12FC1, "zfs"},   {0x65735546, "fuse"},  {0x6969, "nfs"},
      {0xF2F52010, "f2fs"},       {0x858458F6, "ramfs"},
  };
  auto it = kNames.find(static_cast<long>(fs.f_type));
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
  return it == kNames.end() ? std::string("type ") + hex : std::string(it->second) + " (" + hex + ")";
}

Snapshot fifty_accounts() {
  Snapshot s;
  for (int n = 0; n < kAccounts; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n + 1);
    Account a;
    a.id = id;
    a.label = "Account " + std::to_string(n);
    a.pool = "default";
    a.enabled = true;
    a.created_at = 1'700'000'000 + n;
    a.usage = Usage{{{"five_hour", 40, 1'700'010'000}, {"seven_day", 55, 1'700'500'000}}, 55, 1'700'000'000,
                    std::nullopt, "provider"};
    a.usage_health = UsageHealth{"ok", 1'700'000'000, 1'700'000'600};
    s.accounts.push_back(a);
  }
  s.routes["claude:default"] = s.accounts[0].id;
  return s;
}

void BM_StoreCommit(benchmark::State& state) {
  auto folder = bench_folder() / "store";
  std::filesystem::remove_all(folder);
  auto opened = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  if (!opened.ok()) {
    state.SkipWithError(opened.message().c_str());
    return;
  }
  auto store = *opened;
  {
    auto guard = lock_store_writes(*store);
    if (!commit_snapshot(*guard, fifty_accounts()).ok()) std::abort();
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto guard = lock_store_writes(*store);
    Snapshot copy = clone_snapshot(guard->committed());
    copy.accounts[n % kAccounts].label = "Label " + std::to_string(n);
    ++n;
    if (!commit_snapshot(*guard, std::move(copy)).ok()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same bytes, the same sync of the file, rename and sync of the folder; nothing else.
void BM_PlainWrite(benchmark::State& state) {
  auto folder = bench_folder() / "plain";
  std::filesystem::create_directories(folder);
  const std::string bytes = *store_file_text(fifty_accounts());
  const auto temporary = folder / ".accounts.tmp";
  const auto target = folder / "accounts.json";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || !full_sync(fd) ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
    ::close(fd);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)sync_folder(UniqueFd(dir));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's real and CPU time per iteration.
class CommitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        real_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        cpu_[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  void summary() const {
    auto store = real_.find("BM_StoreCommit/real_time");
    auto plain = real_.find("BM_PlainWrite/real_time");
    if (store == real_.end() || plain == real_.end() || plain->second <= 0) return;
    std::printf("store commits per second: %.1f; plain writes per second: %.1f\n", 1 / store->second,
                1 / plain->second);
    std::printf("ratio (store commit time / plain write time): %.2f\n", store->second / plain->second);
    std::printf("CPU per commit: %.3f ms (plain write: %.3f ms)\n", cpu_.at(store->first) * 1e3,
                cpu_.at(plain->first) * 1e3);
  }

 private:
  std::map<std::string, double> real_, cpu_;
};

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& folder = lanternwick::bench_folder();
  std::printf("folder: %s\nfile system: %s\naccounts: %d, accounts.json: %zu bytes\n", folder.c_str(),
              lanternwick::file_system_name(folder).c_str(), lanternwick::kAccounts,
              lanternwick::store_file_text(lanternwick::fifty_accounts())->size());
  lanternwick::CommitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
