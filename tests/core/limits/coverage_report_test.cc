// "coverage.json": its exact text and the reading rule that one fault empties the whole file.
#include "core/limits/coverage_report.h"

#include <gtest/gtest.h>

#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(CoverageReport, WritesTheExactTextAndReadsItBack) {
  CoverageState state;
  state.gaps = {CoverageGap{"g", "claude", std::nullopt, 100, true, 1, 1, false},
                CoverageGap{"p", "codex", "m", 200, false, 3, 2, false}};
  EXPECT_EQ(coverage_report_text(state),
            R"({"gaps":[{"pool":"g","provider":"claude","since":100,"critical":true,"layer":1,"accounts":1,"fed":false},)"
            R"({"pool":"p","provider":"codex","machine":"m","since":200,"critical":false,"layer":3,"accounts":2,"fed":false}]})");
  state.at_risk = {AtRisk{"t", "claude", false}};
  const std::string text = coverage_report_text(state);
  EXPECT_NE(text.find(R"(,"at_risk":[{"pool":"t","provider":"claude","critical":false}]})"), std::string::npos);
  EXPECT_EQ(parse_coverage_report(text).value(), state);
  EXPECT_EQ(coverage_report_text({}), R"({"gaps":[]})");
}

TEST(CoverageReport, ReadsDefaultsAndRefusesTheWholeFileOnOneFault) {
  const CoverageState defaults =
      parse_coverage_report(R"({"gaps":[{"pool":"g","provider":"claude","since":5,"machine":null,"x":1}],"y":2})").value();
  ASSERT_EQ(defaults.gaps.size(), 1u);
  EXPECT_EQ(defaults.gaps[0], (CoverageGap{"g", "claude", std::nullopt, 5, false, 3, 0, false}));
  EXPECT_EQ(parse_coverage_report("{}").value(), CoverageState{});
  const char* refused[] = {
      R"({"gaps":[{"pool":"g","provider":"claude"}]})",
      R"({"gaps":[{"pool":"g","provider":"claude","since":1},{"provider":"claude","since":1}]})",
      R"({"gaps":[{"pool":"g","provider":"claude","since":1,"layer":256}]})",
      R"({"gaps":[{"pool":"g","provider":"claude","since":1,"accounts":-1}]})",
      R"({"gaps":[{"pool":"g","provider":"claude","since":1,"since":2}]})",
      R"({"gaps":[{"pool":"g","provider":"claude","since":1,"critical":"yes"}]})",
      R"({"gaps":[]} x)",
      // Records are objects only: neither the file nor an entry may be a list of values.
      R"([[["team","claude",null,100]]])",
      R"({"gaps":[["team","claude",null,100]]})",
      R"({"gaps":[],"at_risk":[["team","claude"]]})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_coverage_report(text).ok()) << text;
}

TEST(CoverageReport, AnOversizedOrDamagedFileReadsAsEmpty) {
  testing::TempDir dir;
  const CoverageState one{{CoverageGap{"g", "claude", std::nullopt, 1, false, 3, 0, false}}, {}};
  std::string text = coverage_report_text(one);
  ASSERT_TRUE(write_private_file((dir.path() / kCoverageFile).string(), text).ok());
  EXPECT_EQ(read_coverage_report(dir.path()), one);
  text.insert(text.size() - 1, std::string(kCoverageLimit + 1 - text.size(), ' '));
  ASSERT_TRUE(write_private_file((dir.path() / kCoverageFile).string(), text).ok());
  EXPECT_EQ(read_coverage_report(dir.path()), CoverageState{});
  ASSERT_TRUE(write_private_file((dir.path() / kCoverageFile).string(), "{broken").ok());
  EXPECT_EQ(read_coverage_report(dir.path()), CoverageState{});
}

}  // namespace
}  // namespace lanternwick
