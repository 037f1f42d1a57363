// Pieces the benches share: nlohmann's plain parse and dump of a text as the baseline, a console
// reporter that prints how much slower our side is than that baseline, and a fresh folder to work in.
// Single-threaded, like the benchmark runner that calls them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stdlib.h>

namespace lanternwick::bench {

// nlohmann::json::parse of `text` into nlohmann's own tree, once per iteration.
inline void parse_with_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// nlohmann::json::dump() of the tree parsed from `text`, once per iteration.
inline void dump_with_nlohmann(benchmark::State& state, const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string dumped = j.dump();
    benchmark::DoNotOptimize(dumped);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Prints as usual and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  // The time per iteration of benchmark `name` in seconds; 0 when it did not run.
  double seconds(const std::string& name) const {
    auto found = seconds_.find(name);
    return found == seconds_.end() ? 0 : found->second;
  }
  void print_ratio(const char* what, const std::string& ours, const std::string& theirs) const {
    auto a = seconds_.find(ours);
    auto b = seconds_.find(theirs);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%s: %s / %s = %.2f\n", what, ours.c_str(), theirs.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

// A new folder "<name>-XXXXXX" under LANTERNWICK_BENCH_DIR (else the working folder), made once
// per process; the bench removes it when it ends. Aborts when it cannot be made.
inline const std::filesystem::path& bench_folder(const char* name) {
  static const std::filesystem::path folder = [name] {
    const char* base = std::getenv("LANTERNWICK_BENCH_DIR");
    std::string pattern = (std::filesystem::path(base && *base ? base : ".") / (std::string(name) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    return std::filesystem::absolute(buffer.data());
  }();
  return folder;
}

}  // namespace lanternwick::bench
