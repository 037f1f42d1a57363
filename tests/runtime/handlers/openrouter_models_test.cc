#include "runtime/handlers/openrouter_models.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/fake_provider.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;

constexpr char kModelsPath[] = "/api/v1/models";
constexpr int64_t kNow = 1'700'000'000;
constexpr char kList[] =
    R"({"data":[{"id":"z-ai/glm-5.3","supported_parameters":["tools"]},)"
    R"({"id":"anthropic/claude-sonnet-5.5","supported_parameters":["tools"]},)"
    R"({"id":"meta/llama-plain","supported_parameters":["temperature"]}]})";

class OpenRouterModelsTest : public ::testing::Test {
 protected:
  OpenRouterModelsTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
  }

  json::Value models(int64_t now) {
    return runtime_->block_on(
        openrouter_models_answer(cache_, HttpClient::create().value(), fake_->base_url() + kModelsPath, now));
  }

  std::string ids(const json::Value& answer) {
    std::string out;
    for (const json::Value& m : answer.find("models")->items()) out += m.find("id")->as_string() + " ";
    return out;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<OpenRouterModelCache> cache_ = std::make_shared<OpenRouterModelCache>();
};

TEST_F(OpenRouterModelsTest, AFetchedListIsServedFromTheCacheForSixHours) {
  fake_->set_fallback("GET", kModelsPath, FakeAnswer::json(200, kList));
  json::Value first = models(kNow);
  EXPECT_TRUE(first.find("available")->as_bool());
  EXPECT_EQ(ids(first), "anthropic/claude-sonnet-5.5 z-ai/glm-5.3 ");
  EXPECT_TRUE(first.find("recommended")->is_array());
  EXPECT_EQ(models(kNow + 21599), first);
  EXPECT_EQ(fake_->requests().size(), 1u);
  models(kNow + 21600);
  EXPECT_EQ(fake_->requests().size(), 2u);
  // A list with no model that calls tools is stored but never served: the next call fetches again.
  fake_->set_fallback("GET", kModelsPath, FakeAnswer::json(200, R"({"data":[]})"));
  cache_ = std::make_shared<OpenRouterModelCache>();
  EXPECT_TRUE(models(kNow).find("available")->as_bool());
  EXPECT_TRUE(models(kNow + 10).find("models")->items().empty());
  EXPECT_EQ(fake_->requests().size(), 4u);
  // No authorization goes to the public list.
  for (const auto& request : fake_->requests()) EXPECT_FALSE(request.headers.first("authorization").has_value());
}

TEST_F(OpenRouterModelsTest, AFailedFetchGivesNoModelsAndLeavesTheCache) {
  const std::string oversized = R"({"data":[)" + std::string((size_t{8} << 20) + 1 - 11, ' ') + "]}";
  ASSERT_EQ(oversized.size(), (size_t{8} << 20) + 1);
  const std::vector<FakeAnswer> failures = {
      FakeAnswer::json(500, kList),
      FakeAnswer::json(200, R"({"models":[]})"),
      FakeAnswer::json(200, "not json"),
      FakeAnswer::json(200, oversized),
  };
  for (const FakeAnswer& failure : failures) {
    fake_->enqueue("GET", kModelsPath, failure);
    json::Value answer = models(kNow);
    EXPECT_FALSE(answer.find("available")->as_bool()) << failure.status;
    EXPECT_TRUE(answer.find("models")->items().empty());
    EXPECT_TRUE(answer.find("recommended")->is_array());
  }
  EXPECT_EQ(fake_->requests().size(), failures.size());

  // A stale list is not answered when the new fetch fails, and stays for the next success.
  fake_->enqueue("GET", kModelsPath, FakeAnswer::json(200, kList));
  models(kNow);
  fake_->enqueue("GET", kModelsPath, FakeAnswer::json(500, "{}"));
  EXPECT_FALSE(models(kNow + 21600).find("available")->as_bool());
  EXPECT_EQ(cache_->copy().fetched_at, kNow);
}

TEST(OpenRouterModelsUrl, OnlyALocalAddressOverridesOpenRouters) {
  auto url = [](std::optional<std::string> value) {
    return openrouter_models_url(
        [value](const std::string& name) { return name == "LANTERNWICK_OPENROUTER_BASE" ? value : std::nullopt; });
  };
  EXPECT_EQ(url("http://127.0.0.1:9000/api/v1"), "http://127.0.0.1:9000/api/v1/models");
  EXPECT_EQ(url("http://localhost:9000"), "https://openrouter.ai/api/v1/models");
  // The balance check's rule: plain HTTP only, and no "@".
  EXPECT_EQ(url("https://127.0.0.1:9000/api/v1"), "https://openrouter.ai/api/v1/models");
  EXPECT_EQ(url("http://127.0.0.1:9000@evil/api/v1"), "https://openrouter.ai/api/v1/models");
}

}  // namespace
}  // namespace lanternwick
