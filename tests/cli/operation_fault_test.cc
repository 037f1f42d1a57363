// The reader's faults as the person reads them: nothing of the request that may be a key, and the
// names the reader expected on a line of their own however many there are.
#include "cli/operation_fault.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

TEST(OperationFaultText, LeavesOutWhatMayBeAKeyAndListsTheNamesOnTheirOwnLine) {
  const struct {
    std::string message;
    std::string text;
  } cases[] = {
      {"missing field `pool`", "missing field `pool`"},
      {"invalid type: string \"sk-ant-api03-x\", expected a boolean", "invalid type: string, expected a boolean"},
      {"invalid length 1, expected 2 elements in sequence", "invalid length 1, expected 2 elements in sequence"},
      // An unknown variant's word never shows: it is a value the person typed.
      {"unknown variant `sk-ant-api03-x`, expected `claude` or `codex`", "unknown variant, expected one of:\n`claude`, `codex`"},
      {"unknown variant `Kind`, expected one of `api_key`, `setup_token`, `oauth`",
       "unknown variant, expected one of:\n`api_key`, `setup_token`, `oauth`"},
      // An unknown field's name shows unless it may be a key or would not read as one word.
      {"unknown field `ID`, expected `id`", "unknown field `ID`, expected:\n`id`"},
      {"unknown field `desk-app`, expected `id`", "unknown field `desk-app`, expected:\n`id`"},
      {"unknown field `sk-ant-api03-x`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `Zx9Qw8Er7Ty6Ui5Op4As3Df2`, expected `provider` or `account_id`",
       "unknown field, expected one of:\n`provider`, `account_id`"},
      {"unknown field `a\nb`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `a\"b`, expected `id`", "unknown field, expected:\n`id`"},
      // A word that holds the reader's own marks ends at the last one, where the names begin.
      {"unknown field `x`, expected `sk-ant-api03-x`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `sk-ant-api03-x", "unknown field"},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_fault_text(c.message), c.text) << c.message;
}

}  // namespace
}  // namespace lanternwick
