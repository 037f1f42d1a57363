// Runs the seeds of fuzz targets once each, without libFuzzer: the test build's check that every
// target still builds and that its corpus still passes.
//   fuzz_replay NAME PATH...   each file, or each file in each folder, through target NAME
// Each input's name is printed before it runs, so a failure ends with the input that caused it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/fuzz/fuzz_replay.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using lanternwick::fuzz::targets;
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay NAME PATH...\n");
    return 2;
  }
  auto target = std::find_if(targets().begin(), targets().end(),
                             [&](const auto& t) { return std::strcmp(t.name, argv[1]) == 0; });
  if (target == targets().end()) {
    std::fprintf(stderr, "fuzz_replay: no fuzz target named %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", argv[1]);
    return 1;
  }
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
      return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = std::move(bytes).str();
    std::printf("%s: %s\n", target->name, input.filename().c_str());
    std::fflush(stdout);
    target->run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("%s: all %zu inputs ran clean\n", target->name, inputs.size());
  return 0;
}
