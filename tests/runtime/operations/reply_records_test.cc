#include "runtime/operations/reply_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "base/json/json_writer.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

std::string text(const json::Value& v) { return json::write_value(v); }
std::string text(const Result<json::Value>& v) { return v.ok() ? json::write_value(*v) : "error: " + v.message(); }

TEST(AnswerRecords, SortKeysAndKeepNullVersusLeftOut) {
  Organization bare{"o1", "", {}, {}, 5, std::nullopt};
  EXPECT_EQ(text(organization_answer(bare)), R"({"created_at":5,"id":"o1","name":""})");
  Organization full{"o1", "Acme", {"acme.com"}, {"claude:x"}, -1, "k1"};
  EXPECT_EQ(text(organization_answer(full)),
            R"({"created_at":-1,"domains":["acme.com"],"id":"o1","kestrelmoor_id":"k1",)"
            R"("name":"Acme","provider_organizations":["claude:x"]})");

  KimiAccount kimi{"k", "me", "mainland-cn", 7, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text(kimi_account_answer(kimi)),
            R"({"added_at":7,"id":"k","label":"me","region":"mainland-cn"})");
  kimi.moved = KimiMoved{"mac2", std::nullopt, std::nullopt, std::nullopt, 9};
  EXPECT_EQ(text(kimi_account_answer(kimi)),
            R"({"added_at":7,"id":"k","label":"me","moved":{"at":9,"to":"mac2"},"region":"mainland-cn"})");

  Project one;
  one.pool = "g";
  one.name = "G";
  one.organizations = {"o1"};
  EXPECT_EQ(text(group_value(one)),
            R"({"created_at":0,"folders":[],"name":"G","organization":"o1","pool":"g"})");
  one.organizations = {"o1", "o2"};
  one.tokens = true;
  EXPECT_EQ(text(group_value(one)),
            R"({"created_at":0,"folders":[],"name":"G","organizations":["o1","o2"],"pool":"g","tokens":true})");
}

TEST(AnswerRecords, NumbersChainsAndBackups) {
  Usage usage;
  usage.used_percent = std::nan("");
  usage.windows.push_back(UsageWindow{"5h", 80, std::nullopt});
  EXPECT_EQ(text(usage_answer(usage)),
            R"({"observed_at":0,"resets_at":null,"source":"","used_percent":null,)"
            R"("windows":[{"name":"5h","resets_at":null,"used_percent":80.0}]})");

  Chain chain{ChainScope::machine(), {Executor{"codex", std::nullopt, std::nullopt}}, 3};
  EXPECT_EQ(text(chain_list_value({chain})),
            R"([{"executors":[{"agent":"codex"}],"scope":{"kind":"machine"},"updated_at":3}])");

  EXPECT_EQ(text(backup_entries_json({})), "[]");
  EXPECT_EQ(text(backup_entry_answer(BackupEntry{"b.json", 1, 2, 0, true, false})),
            R"({"accounts":2,"created_at":1,"file":"b.json","missing":0,"openable":false,"own":true})");
}

// A held text that is not UTF-8 would be written as bytes that no reader takes back: the record
// gives an error, and so does the account that carries it.
TEST(AnswerRecords, ATextThatIsNotUtf8IsAnError) {
  Usage usage;
  usage.source = "bad\xFF";
  Account account;
  account.usage = usage;
  Organization organization{"o1", "bad\xFF", {}, {}, 5, std::nullopt};
  KimiAccount kimi{"k", "bad\xFF", "mainland-cn", 7, std::nullopt, std::nullopt, std::nullopt};
  Project group;
  group.pool = "g";
  group.name = "bad\xFF";
  Chain chain{ChainScope::machine(), {Executor{"bad\xFF", std::nullopt, std::nullopt}}, 3};
  const std::string expected = std::string("error: ") + kAnswerTextNotUtf8;
  EXPECT_EQ(text(usage_answer(usage)), expected);
  EXPECT_EQ(text(account_value(account)), expected);
  EXPECT_EQ(text(organization_answer(organization)), expected);
  EXPECT_EQ(text(kimi_account_answer(kimi)), expected);
  EXPECT_EQ(text(group_value(group)), expected);
  EXPECT_EQ(text(chain_list_value({chain})), expected);
}

TEST(AnswerRecords, APathIsItsTextOrNullAndNotUtf8IsAnError) {
  const struct {
    std::optional<std::filesystem::path> path;
    std::string want;
  } cases[] = {
      {"/tmp/a b", R"("/tmp/a b")"},
      {"/tmp/\xC3\xA9", "\"/tmp/\xC3\xA9\""},
      {std::nullopt, "null"},
      {"/tmp/d\xFF/run.sh", "error: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(path_or_null(c.path)), c.want) << c.want;
}

}  // namespace
}  // namespace lanternwick
