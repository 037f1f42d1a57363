#include "core/records/chain_records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_test_support.h"

namespace lanternwick {
namespace {

using testing::read_text_with;
using testing::written;

std::string chain_text(const std::string& text) { return testing::rewritten_with(read_chain, write_chain, text); }

TEST(ChainRecords, ReadsAndWritesScopesAndExecutors) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {R"({"scope":{"kind":"machine"},"executors":[{"agent":"codex"}],"updated_at":5})",
       R"({"scope":{"kind":"machine"},"executors":[{"agent":"codex"}],"updated_at":5})"},
      // A machine scope ignores whatever else it holds.
      {R"({"scope":{"pool":"x","kind":"machine","pool":[1]},"executors":[],"updated_at":-5})",
       R"({"scope":{"kind":"machine"},"executors":[],"updated_at":-5})"},
      {R"({"updated_at":1,"executors":[{"agent":"a","account_id":null,"key":null}],)"
       R"("scope":{"pool":"grp","kind":"project"}})",
       R"({"scope":{"kind":"project","pool":"grp"},"executors":[{"agent":"a"}],"updated_at":1})"},
      {R"([["workflow","wf_0123456789abcdef"],[["claude-code","acc"],["codex",null,"project/env/K"]],2])",
       R"({"scope":{"kind":"workflow","id":"wf_0123456789abcdef"},"executors":[{"agent":"claude-code",)"
       R"("account_id":"acc"},{"agent":"codex","key":"project/env/K"}],"updated_at":2})"},
      // Both an account and a key: form only, the edit rules keep this out.
      {R"({"scope":["machine"],"executors":[{"key":"k","account_id":"a","agent":"x"}],"updated_at":0})",
       R"({"scope":{"kind":"machine"},"executors":[{"agent":"x","account_id":"a","key":"k"}],"updated_at":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain_text(c.text), c.written) << c.text;
}

TEST(ChainRecords, RefusesMalformedChains) {
  const std::string tail = R"(,"executors":[],"updated_at":1})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"scope":{"kind":"machine"},"executors":[],"updated_at":1,"name":"n"})",
       "unknown field `name`, expected one of `scope`, `executors`, `updated_at`"},
      {R"({"scope":{"kind":"machine"},"executors":[]})", "missing field `updated_at`"},
      {R"({"executors":[],"updated_at":1})", "missing field `scope`"},
      {R"({"scope":{"kind":"machine"},"executors":[],"updated_at":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"scope":{"kind":"project","pool":"p","id":"i"})" + tail, "unknown field `id`, expected `pool`"},
      {R"({"scope":{"kind":"project","pool":"p","pool":"p"})" + tail, "duplicate field `pool`"},
      {R"({"scope":{"kind":"workflow"})" + tail, "missing field `id`"},
      {R"({"scope":{"kind":"Project","pool":"p"})" + tail,
       "unknown variant `Project`, expected one of `machine`, `project`, `workflow`"},
      {R"({"scope":{"kind":1})" + tail, "invalid type: integer `1`, expected variant identifier"},
      {R"({"scope":{"pool":"p"})" + tail, "missing field `kind`"},
      {R"({"scope":{"kind":"machine","kind":"machine"})" + tail, "duplicate field `kind`"},
      {R"({"scope":"machine")" + tail, "invalid type: string \"machine\", expected internally tagged enum ChainScope"},
      {R"({"scope":["project"])" + tail, "invalid length 0, expected struct variant ChainScope::Project with 1 element"},
      {R"({"scope":["machine","x"])" + tail, "invalid length 1, expected 0 elements in sequence"},
      {R"({"scope":["workflow","a","b"])" + tail, "invalid length 2, expected 1 element in sequence"},
      {R"({"scope":{"kind":"machine"},"executors":[{"account_id":"a"}],"updated_at":1})", "missing field `agent`"},
      {R"({"scope":{"kind":"machine"},"executors":["codex"],"updated_at":1})",
       "invalid type: string \"codex\", expected struct Executor"},
      {R"({"scope":{"kind":"machine"},"executors":[["a",null,null,null]],"updated_at":1})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([{"kind":"machine"},[]])", "invalid length 2, expected struct Chain with 3 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain_text(c.text), "error: " + c.error) << c.text;
}

TEST(ChainRecords, ListKeepsOrderAndBytes) {
  const std::string text =
      R"([{"scope":{"kind":"workflow","id":"wf_b"},"executors":[{"agent":"z"},{"agent":"a"}],"updated_at":2},)"
      R"({"scope":{"kind":"workflow","id":"wf_b"},"executors":[{"agent":"é\"\\"}],"updated_at":1}])";
  auto chains = read_text_with(read_chains, text);
  ASSERT_TRUE(chains.ok()) << chains.message();
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              write_snapshot_chains(w, *chains);
              w.end_object();
            }),
            R"({"chains":)" + text + "}");
}

}  // namespace
}  // namespace lanternwick
