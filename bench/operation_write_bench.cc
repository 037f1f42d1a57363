// What writing an operation costs beside the bare writer: a `settings_import` whose bundle (a
// document held as read, every object's members out of key order) fills most of the control
// channel's 131072 bytes, written by `write_operation_json` into a caller's buffer of 128 bytes'
// room, beside `json::write_value` of the same bundle already in key order. After the runs it
// prints the ratio (operation / bare writer): the operation's writer orders each object's members
// as it goes and makes no copy of the document.
#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "base/json/json_writer.h"
#include "runtime/operations/operation_json.h"

namespace {

using lanternwick::Operation;
using lanternwick::json::Member;
using lanternwick::json::Value;

constexpr size_t kTextBound = 120'000;

// One group of the bundle, its members in descending order of their keys.
Value bundle_group(int i) {
  return Value::object({
      {"pool", Value::string("group_" + std::to_string(i))},
      {"name", Value::string("Team \"north\" " + std::to_string(i) + " \xE2\x80\x94 web")},
      {"folders", Value::array({Value::string("/srv/work/" + std::to_string(i)), Value::string("/home/p/w")})},
      {"created_at", Value::unsigned_integer(1'700'000'000u + static_cast<unsigned>(i))},
      {"ceiling", Value::object({{"usd", Value::floating(12.5)}, {"cents", Value::unsigned_integer(1250)}})},
  });
}

// The same value with the members of every object in ascending order of their keys.
Value in_key_order(Value value) {
  if (value.is_array()) {
    for (Value& item : value.items()) item = in_key_order(std::move(item));
  } else if (value.is_object()) {
    for (Member& m : value.members()) m.value = in_key_order(std::move(m.value));
    std::sort(value.members().begin(), value.members().end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  return value;
}

// As many groups as the bound takes, each counted at the text of the longest one.
Value bundle() {
  const size_t each = lanternwick::json::write_value(bundle_group(1'000'000)).size() + 1;
  Value::Items groups;
  for (size_t i = 0; i < kTextBound / each; ++i) groups.push_back(bundle_group(static_cast<int>(i)));
  return Value::object({{"version", Value::unsigned_integer(1)}, {"groups", Value::array(std::move(groups))}});
}

const Operation& import_operation() {
  static const Operation operation = [] {
    lanternwick::op::SettingsImport import;
    import.bundle = bundle();
    return Operation(std::move(import));
  }();
  return operation;
}

void BM_WriteOperation(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    text.reserve(128);
    if (!lanternwick::write_operation_json(import_operation(), text).ok()) state.SkipWithError("not written");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_WriteHeldValue(benchmark::State& state) {
  const Value held = in_key_order(bundle());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = lanternwick::json::write_value(held);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_WriteOperation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteHeldValue)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string text;
  (void)lanternwick::write_operation_json(import_operation(), text);
  std::printf("settings_import text: %zu bytes\n", text.size());
  lanternwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("cost of writing an operation", "BM_WriteOperation", "BM_WriteHeldValue");
  benchmark::Shutdown();
  return 0;
}
