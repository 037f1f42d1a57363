// The operation reader's fuzz corpus holds a seed of every operation that reads as that
// operation, so that the corpus replay reaches each one's fields: an operation added without its
// seed fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "runtime/operations/operation_json.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(OperationSeeds, TheFuzzCorpusReadsAsEveryOperation) {
  const std::filesystem::path corpus = std::filesystem::path(testing::kSourceDir) / "bench/fuzz/corpus/operation";
  std::set<size_t> seeded;
  for (const auto& seed : std::filesystem::directory_iterator(corpus)) {
    Result<Operation> read = parse_operation(testing::TempDir::read(seed.path()));
    if (read.ok()) seeded.insert(read->index());
  }
  std::string missing;
  for (size_t index = 0; index < op::kVariantCount; ++index) {
    if (!seeded.contains(index)) missing += " " + std::string(op::variant_facts(index).wire_name);
  }
  EXPECT_EQ(missing, "") << "each needs a seed in " << corpus.string() << " (a valid instance, named after it)";
}

}  // namespace
}  // namespace lanternwick
