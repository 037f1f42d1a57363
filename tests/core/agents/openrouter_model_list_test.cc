#include "core/agents/openrouter_model_list.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

TEST(OpenRouterModelList, PlainModelIds) {
  const std::string longest = "a/" + std::string(118, 'b');
  struct Case {
    std::string id;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"z-ai/glm-5.3", true},         {"openai/gpt-5:free", true}, {"a_b/c", true}, {longest, true},
      {longest + "c", false},         {"glm-5", false},            {"a/b c", false}, {"a/b+c", false},
      {"", false},                    {"a/é", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_model_id(c.id), c.plain) << c.id;
}

TEST(OpenRouterModelList, KeepsToolCapablePlainIdsSortedWithTheirFields) {
  auto answer = json::read_strict(R"({"data":[
      {"id":"z-ai/glm-5.3","name":"GLM","context_length":200000,"supported_parameters":["tools"],
       "pricing":{"prompt":"0.0000006","completion":"0.0000022"}},
      {"id":"anthropic/claude-sonnet-5.5","supported_parameters":["temperature","tools"]},
      {"id":"meta/no-tools","supported_parameters":["temperature"]},
      {"id":"noslash","supported_parameters":["tools"]},
      {"id":7,"supported_parameters":["tools"]},
      {"id":"x/no-params"},
      "not an object"]})").value();
  auto models = tool_capable_models(answer);
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(json::write_value(json::Value::array(*models)),
            R"([{"completion":null,"context":null,"id":"anthropic/claude-sonnet-5.5","name":null,"prompt":null},)"
            R"({"completion":"0.0000022","context":200000,"id":"z-ai/glm-5.3","name":"GLM","prompt":"0.0000006"}])");
  EXPECT_FALSE(tool_capable_models(json::read_strict(R"({"models":[]})").value()).has_value());
  EXPECT_FALSE(tool_capable_models(json::read_strict(R"({"data":{}})").value()).has_value());
}

// A fetched list is fresh for six hours, also one that holds no model; a cache never filled is not.
// An empty list is never served, so a fetch that kept no model is repeated on the next call.
TEST(OpenRouterModelList, AFetchedListIsFreshForSixHoursUnlessEmpty) {
  OpenRouterModelCache cache;
  EXPECT_FALSE(fresh_models(cache, 100).has_value());
  EXPECT_FALSE(fresh_models(cache, 0).has_value());
  cache.with([](OpenRouterModelList& list) { list = {1000, {json::Value::string("m")}}; });
  EXPECT_TRUE(fresh_models(cache, 1000 + 21599).has_value());
  EXPECT_FALSE(fresh_models(cache, 1000 + 21600).has_value());
  cache.with([](OpenRouterModelList& list) { list = {1000, {}}; });
  EXPECT_FALSE(fresh_models(cache, 1001).has_value());
}

}  // namespace
}  // namespace lanternwick
