// The clean-up of the groups' sharing lists, and the group-table check, on a store at its
// bounds: 64 groups, each sharing every account of the other groups and every account of the
// default group (254 entries a group), 128 accounts in default_shared and 128 in default_lent,
// about 16,500 sharing entries in all.
// Beside it a copy of the same `Snapshot`, whose cost is linear in those entries too. After the
// runs it prints the ratios (clean-up / copy, check / copy): code that looked entries up by
// scanning the lists would grow with the square of the entries and stand far above the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "core/rules/group_table.h"
#include "core/store/account_store.h"

namespace lanternwick {
namespace {

constexpr int kGroups = 64;
constexpr int kDefaultAccounts = 128;
constexpr int kAccountsPerGroup = 2;

std::string account_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n + 1);
  return id;
}

// Every entry stays: the clean-up has nothing to remove, so each run sees the same lists.
const Snapshot& full_sharing() {
  static const Snapshot snapshot = [] {
    Snapshot s;
    auto add = [&](const std::string& pool) {
      Account a;
      a.id = account_id(static_cast<int>(s.accounts.size()));
      a.label = "Account " + std::to_string(s.accounts.size());
      a.pool = pool;
      a.enabled = true;
      a.created_at = 1'700'000'000;
      s.accounts.push_back(std::move(a));
    };
    for (int n = 0; n < kDefaultAccounts; ++n) add("default");
    for (int g = 0; g < kGroups; ++g) {
      Project group;
      group.pool = "g" + std::to_string(g);
      group.name = "Group " + std::to_string(g);
      group.folders = {"/work/" + group.pool};
      group.created_at = 1'700'000'000;
      s.projects.push_back(std::move(group));
      for (int n = 0; n < kAccountsPerGroup; ++n) add("g" + std::to_string(g));
    }
    for (Project& group : s.projects) {
      for (const Account& a : s.accounts) {
        if (a.pool != group.pool) group.shared_accounts.push_back(a.id);
      }
    }
    for (const Account& a : s.accounts) (a.pool == "default" ? s.default_lent : s.default_shared).push_back(a.id);
    return s;
  }();
  return snapshot;
}

void BM_PruneGroupSharing(benchmark::State& state) {
  Snapshot s = clone_snapshot(full_sharing());
  for (auto _ : state) {
    bool changed = prune_group_sharing(s);
    benchmark::DoNotOptimize(changed);
  }
}

// The group-table check of every commit over the same lists; the snapshot passes it.
void BM_CheckGroupTable(benchmark::State& state) {
  const Snapshot& s = full_sharing();
  for (auto _ : state) {
    Status status = check_group_table(s);
    if (!status.ok()) state.SkipWithError(status.message().c_str());
    benchmark::DoNotOptimize(status);
  }
}

void BM_CopySnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Snapshot copy = clone_snapshot(full_sharing());
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_PruneGroupSharing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckGroupTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopySnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const lanternwick::Snapshot& s = lanternwick::full_sharing();
  size_t entries = s.default_shared.size() + s.default_lent.size();
  for (const auto& group : s.projects) entries += group.shared_accounts.size();
  std::printf("sharing entries: %zu\n", entries);
  lanternwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("cost of the sharing clean-up", "BM_PruneGroupSharing", "BM_CopySnapshot");
  reporter.print_ratio("cost of the group-table check", "BM_CheckGroupTable", "BM_CopySnapshot");
  benchmark::Shutdown();
  return 0;
}
