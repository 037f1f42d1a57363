// The cost of strictness: reading and writing a 2 MiB "accounts.json"-like text with the strict
// reader and the exact writer, beside nlohmann's plain parse and dump of the same text. After the
// runs it prints each pair's time ratio (ours / nlohmann's).
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace {

using lanternwick::json::Value;
using lanternwick::json::Writer;

constexpr size_t kFileBound = 2'097'152;

void write_account(Writer& w, int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-4b1d-4c2e-9f3a-%012d", i * 2654435761u, i);
  w.begin_object();
  w.key("id").string(id);
  w.key("provider").string(i % 3 == 0 ? "codex" : "claude");
  w.key("kind").string(i % 5 == 0 ? "api_key" : "oauth");
  w.key("label").string("Work account " + std::to_string(i) + " \xE2\x80\x94 team \"north\"");
  w.key("email").string("person" + std::to_string(i) + "@example.com");
  w.key("pool").string(i % 4 == 0 ? "default" : "machine_" + std::to_string(i % 7));
  w.key("created_at").integer(1'700'000'000 + i * 37);
  w.key("paused").boolean(i % 9 == 0);
  w.key("note").null();
  w.key("usage").begin_object();
  w.key("windows").begin_array();
  for (int k = 0; k < 2; ++k) {
    w.begin_object();
    w.key("window").string(k == 0 ? "five_hour" : "seven_day");
    w.key("used_percent").floating((i * 7 + k * 13) % 1000 / 10.0);
    w.key("resets_at").integer(1'700'100'000 + i + k * 3600);
    w.end_object();
  }
  w.end_array();
  w.key("observed_at").integer(1'700'050'000 + i);
  w.key("source").string("headers");
  w.end_object();
  w.end_object();
}

// A snapshot-shaped text just under the file bound: many accounts, their routes and events.
std::string synthetic_accounts_json() {
  std::string best;
  for (int accounts = 1024;; accounts += 256) {
    Writer w;
    w.begin_object().key("schema_version").unsigned_integer(2).key("snapshot").begin_object();
    w.key("policies").begin_array().end_array();
    w.key("accounts").begin_array();
    for (int i = 0; i < accounts; ++i) write_account(w, i);
    w.end_array();
    w.key("routes").begin_object().key("claude:default").string("00000000-4b1d").end_object();
    w.key("events").begin_array();
    for (int i = 0; i < 256; ++i) {
      w.begin_object().key("at").integer(1'700'000'000 + i).key("action").string("rotation");
      w.key("account_id").string(std::to_string(i)).key("detail").string("limit reached\n").end_object();
    }
    w.end_array();
    w.end_object().end_object();
    std::string text = std::move(w).take();
    if (text.size() > kFileBound) return best;
    best = std::move(text);
  }
}

const std::string& accounts_json() {
  static const std::string text = synthetic_accounts_json();
  return text;
}

void BM_ReadStrict(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = lanternwick::json::read_strict(accounts_json());
    if (!tree.ok()) state.SkipWithError(tree.message().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(accounts_json().size()));
}

void BM_ReadNlohmann(benchmark::State& state) { lanternwick::bench::parse_with_nlohmann(state, accounts_json()); }

void BM_WriteExact(benchmark::State& state) {
  const Value tree = *lanternwick::json::read_strict(accounts_json());
  for (auto _ : state) {
    std::string text = lanternwick::json::write_value(tree);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(accounts_json().size()));
}

void BM_WriteNlohmann(benchmark::State& state) { lanternwick::bench::dump_with_nlohmann(state, accounts_json()); }

BENCHMARK(BM_ReadStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("accounts.json-like text: %zu bytes\n", accounts_json().size());
  lanternwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("cost of strict reading", "BM_ReadStrict", "BM_ReadNlohmann");
  reporter.print_ratio("cost of exact writing", "BM_WriteExact", "BM_WriteNlohmann");
  benchmark::Shutdown();
  return 0;
}
