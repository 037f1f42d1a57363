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
      {"unknown field `task-list`, expected `id`", "unknown field, expected:\n`id`"},  // "sk-" inside a word
      {"unknown field `sk-ant-api03-x`, expected `id`", "unknown field, expected:\n`id`"},
      // A token in or beside a path is judged as anywhere else.
      {"unknown field `/srv/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08`, expected `id`",
       "unknown field, expected:\n`id`"},
      {"unknown field `--key=/Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `/opt/tool:eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `~/x/ghp_Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `/9j4AAQSkZJRgABAQEASABIAADZx9qK2mPq7Lw3Rt8`, expected `id`", "unknown field, expected:\n`id`"},
      {"unknown field `/srv/notes`, expected `id`", "unknown field `/srv/notes`, expected:\n`id`"},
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
