// Pieces the JSON and store-file benches share: nlohmann's plain parse and dump of a text as the
// baseline, and a console reporter that prints how much slower our side is than that baseline.
// Single-threaded, like the benchmark runner that calls them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace lanternwick::bench
