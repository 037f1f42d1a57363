// The cost of the store's records on top of strict JSON: reading a real "accounts.json" just
// under its 2,097,152-byte bound into a `Snapshot` (strict tree, then every record's reader) and
// writing it back (every record's writer), beside nlohmann's plain parse and dump of the same
// text. After the runs it prints each pair's time ratio (ours / nlohmann's).
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "core/records/store_file.h"

namespace {

using namespace lanternwick;

Account bench_account(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-4b1d-4c2e-9f3a-%012d", i * 2654435761u, i);
  Account a;
  a.id = id;
  a.label = "Work account " + std::to_string(i) + " \xE2\x80\x94 team \"north\"";
  a.provider = i % 3 == 0 ? Provider::codex : Provider::claude;
  a.kind = i % 5 == 0 ? AccountKind::api_key : AccountKind::oauth;
  a.pool = i % 4 == 0 ? "default" : "machine_" + std::to_string(i % 7);
  a.enabled = i % 9 != 0;
  a.created_at = 1'700'000'000 + i * 37;
  a.identity = "acct-" + std::to_string(i);
  a.usage = Usage{{{"five_hour", (i * 7) % 1000 / 10.0, 1'700'100'000 + i},
                   {"seven_day", (i * 13) % 1000 / 10.0, std::nullopt}},
                  99.9,
                  1'700'050'000 + i,
                  std::nullopt,
                  "claude_oauth"};
  a.external_identity = ExternalIdentity{a.identity, std::nullopt, "person" + std::to_string(i) + "@example.com"};
  return a;
}

// A snapshot whose file is just under the bound: many accounts, a route each and 256 events.
// (Far more accounts than the store's checks allow: the point is the size of the text.)
std::string bench_store_text() {
  Snapshot s;
  std::string best;
  for (int i = 0;; ++i) {
    s.accounts.push_back(bench_account(i));
    s.routes["claude:p" + std::to_string(i)] = s.accounts.back().id;
    if (i < 256) s.events.push_back(Event{1'700'000'000 + i, "rotation", s.accounts.back().id, "switched"});
    if (i % 64 != 0) continue;
    auto text = store_file_text(s);
    if (!text.ok()) return best;
    best = std::move(*text);
  }
}

const std::string& store_text() {
  static const std::string text = bench_store_text();
  return text;
}

void BM_ReadStoreFile(benchmark::State& state) {
  for (auto _ : state) {
    auto file = read_store_file(store_text());
    if (!file.ok()) state.SkipWithError(file.message().c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(store_text().size()));
}

void BM_ReadNlohmann(benchmark::State& state) { lanternwick::bench::parse_with_nlohmann(state, store_text()); }

void BM_WriteStoreFile(benchmark::State& state) {
  const Snapshot snapshot = read_store_file(store_text())->snapshot;
  for (auto _ : state) {
    auto text = store_file_text(snapshot);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(store_text().size()));
}

void BM_WriteNlohmann(benchmark::State& state) { lanternwick::bench::dump_with_nlohmann(state, store_text()); }

BENCHMARK(BM_ReadStoreFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStoreFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("accounts.json: %zu bytes\n", store_text().size());
  lanternwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("cost of reading the records", "BM_ReadStoreFile", "BM_ReadNlohmann");
  reporter.print_ratio("cost of writing the records", "BM_WriteStoreFile", "BM_WriteNlohmann");
  benchmark::Shutdown();
  return 0;
}
