#include "core/records/agent_key_records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_test_support.h"

namespace lanternwick {
namespace {

using testing::read_text_with;
using testing::written_entry;

TEST(AgentKeyRecords, KeysReadInAnyOrderAndWriteOnlyPresentFields) {
  auto keys = read_text_with(read_agent_keys, R"([{"model":"m","id":"k2","saved_at":6,"service":"openrouter"},)"
                                              R"(["zai","k1",5],{"service":"zai","id":"k3","saved_at":-1,)"
                                              R"("pool":null,"model":null}])");
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_agent_keys(w, *keys); }),
            R"({"agent_keys":[{"service":"openrouter","id":"k2","saved_at":6,"model":"m"},)"
            R"({"service":"zai","id":"k1","saved_at":5},{"service":"zai","id":"k3","saved_at":-1}]})");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"service":"zai","id":"k","saved_at":1,"label":"x"}])",
       "unknown field `label`, expected one of `service`, `id`, `saved_at`, `pool`, `model`"},
      {R"([{"service":"zai","id":"k","id":"k","saved_at":1}])", "duplicate field `id`"},
      {R"([["zai","k1"]])", "invalid length 2, expected struct AgentKey with 5 elements"},
      {R"([{"service":"zai","id":"k","saved_at":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text_with(read_agent_keys, c.text).message(), c.error) << c.text;
}

TEST(AgentKeyRecords, KimiAccountsCarryTheirMoveMark) {
  const std::string text =
      R"([{"id":"a","label":"K","region":"global","added_at":1},)"
      R"({"id":"b","label":"K2","region":"mainland-cn","added_at":2,"nickname":"n","tier":"t",)"
      R"("moved":{"to":"u@h","remote_id":"r","program":"/p","data_dir":"/d","at":3}},)"
      R"({"id":"c","label":"K3","region":"global","added_at":4,"moved":{"at":5,"to":"called back"}},)"
      R"({"id":"d","label":"K4","region":"global","added_at":4,"moved":null}])";
  auto accounts = read_text_with(read_kimi_accounts, text);
  ASSERT_TRUE(accounts.ok()) << accounts.message();
  EXPECT_FALSE((*accounts)[3].moved.has_value());
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_kimi_accounts(w, *accounts); }),
            R"({"kimi_accounts":[{"id":"a","label":"K","region":"global","added_at":1},)"
            R"({"id":"b","label":"K2","region":"mainland-cn","added_at":2,"nickname":"n","tier":"t",)"
            R"("moved":{"to":"u@h","remote_id":"r","program":"/p","data_dir":"/d","at":3}},)"
            R"({"id":"c","label":"K3","region":"global","added_at":4,"moved":{"to":"called back","at":5}},)"
            R"({"id":"d","label":"K4","region":"global","added_at":4}]})");
  EXPECT_EQ(read_text_with(read_kimi_moved, R"({"to":"x"})").message(), "missing field `at`");
  EXPECT_EQ(read_text_with(read_kimi_moved, R"(["x",null,null,null])").message(),
            "invalid length 4, expected struct KimiMoved with 5 elements");
  EXPECT_FALSE(read_text_with(read_kimi_moved, R"({"to":"x","at":1,"why":2})").ok());
}

TEST(AgentKeyRecords, KeyCopiesSkipUnknownKeysAndAlwaysWriteModel) {
  auto copies = read_text_with(
      read_agent_key_copies,
      R"([{"service":"zai","value":"s3cret","extra":{"a":[1]},"more":null,"list":[]},)"
      R"({"pool":"g","model":"m","value":"v","service":"openrouter"}])");
  ASSERT_TRUE(copies.ok()) << copies.message();
  const std::string text = written_entry([&](json::Writer& w) { write_agent_key_copies(w, *copies); });
  EXPECT_EQ(text, R"({"agent_keys":[{"service":"zai","value":"s3cret","model":null},)"
                  R"({"service":"openrouter","value":"v","model":"m","pool":"g"}]})");
  auto again = read_text_with(
      [](const json::Value& v) { return read_agent_key_copies(*v.find("agent_keys")); }, text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *copies);
  EXPECT_EQ(read_text_with(read_agent_key_copies, R"([{"service":"zai","value":"a","value":"b"}])").message(),
            "duplicate field `value`");
  EXPECT_EQ(read_text_with(read_agent_key_copies, R"([{"service":"zai"}])").message(), "missing field `value`");
}

}  // namespace
}  // namespace lanternwick
