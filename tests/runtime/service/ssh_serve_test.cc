// The restricted entry's reading of the Claude model line a sender runs after a send: exactly
// "claude-model set M --if-unset" with a valid model name, nothing more; and the line is served
// only with the sender's proof, once it holds.
#include "runtime/service/ssh_serve.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/agents/claude_model.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kPool[] = "seats";

class SshServeModel : public ::testing::Test {
 protected:
  std::string key() const { return base64_encode(*ed25519_public_key(seed_)); }
  ServeRequest request(std::string line) const { return ServeRequest{key(), kPool, std::move(line), ""}; }
  std::string tool_line(const std::vector<std::string>& words) const {
    return remote_command_line(RemoteTool{"/opt/lw", dir_.path().string()}, words);
  }
  Result<json::Value> serve(std::string line) {
    return runtime_->block_on(run_served_request(request(std::move(line)), dir_.path(), nullptr, clock_));
  }
  static constexpr int64_t kNow = 1'700'000'000;
  ManualClock clock_{kNow};
  const std::string seed_ = std::string(32, 'q');
  testing::TempDir dir_;
  std::unique_ptr<AsyncRuntime> runtime_ = std::move(AsyncRuntime::start()).value();
};

TEST_F(SshServeModel, OnlyTheModelLineWithAValidNameIsRead) {
  const struct {
    std::vector<std::string> words;
    std::string model;  // empty: refused with "Invalid arguments…"
  } cases[] = {
      {{"--json", "claude-model", "set", "opus", "--if-unset"}, "opus"},
      {{"claude-model", "set", "claude-sonnet-4.5[1m]", "--if-unset"}, "claude-sonnet-4.5[1m]"},
      {{"--json", "claude-model", "set", "opus"}, ""},
      {{"--json", "claude-model", "set", "--if-unset", "opus"}, ""},
      {{"--json", "claude-model", "set", "opus", "--if-unset", "--force"}, ""},
      {{"--json", "claude-model", "set", "op us", "--if-unset"}, ""},
      {{"--json", "claude-model", "set", "opus;true", "--if-unset"}, ""},
      {{"--json", "claude-model", "set", std::string(65, 'o'), "--if-unset"}, ""},
      {{"--json", "claude-model", "set", "", "--if-unset"}, ""},
  };
  for (const auto& c : cases) {
    const std::string line = tool_line(c.words);
    Result<ServedCommand> read = read_served_command(request(line), dir_.path());
    if (c.model.empty()) {
      EXPECT_EQ(read.ok() ? "read" : read.message(), kServeInvalidArguments) << line;
      continue;
    }
    ASSERT_TRUE(read.ok()) << line << ": " << read.message();
    EXPECT_EQ(read->claude_model.value_or(""), c.model) << line;
  }
  // Another of the tool's words under "claude-model" is not served here.
  Result<ServedCommand> other = read_served_command(request(tool_line({"--json", "claude-model", "show"})), dir_.path());
  EXPECT_EQ(other.ok() ? "read" : other.message(), kServeOnlyDelegatedSeats);
}

TEST_F(SshServeModel, TheModelIsRecordedOnlyWithTheSendersProofAndKeepsOneRecordedHere) {
  const std::string inner = tool_line({"--json", "claude-model", "set", "opus", "--if-unset"});
  Result<json::Value> bare = serve(inner);
  EXPECT_EQ(bare.ok() ? "served" : bare.message(), kServeInvalidArguments);
  EXPECT_EQ(read_claude_model_file(dir_.path().string()), std::nullopt);

  const RemoteTool tool{"/opt/lw", dir_.path().string()};
  auto proved_line = [&](const std::string& line, const std::string& signing_seed) {
    auto proof = make_serve_proof(signing_seed, key(), kPool, kNow, line, "");
    return build_ssh_serve_line(line, tool, key(), kPool, *proof);
  };
  Result<json::Value> forged = serve(proved_line(inner, std::string(32, 'x')));
  EXPECT_FALSE(forged.ok());
  EXPECT_EQ(read_claude_model_file(dir_.path().string()), std::nullopt);

  Result<json::Value> set = serve(proved_line(inner, seed_));
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(read_claude_model_file(dir_.path().string()), "opus");
  const std::string other = tool_line({"--json", "claude-model", "set", "haiku", "--if-unset"});
  Result<json::Value> kept = serve(proved_line(other, seed_));
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(read_claude_model_file(dir_.path().string()), "opus");
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// The seat group's listing names its organization as the sender reads it, whichever stored form
// holds it.
TEST(SshServeRead, TheSeatGroupNamesItsOrganizations) {
  const auto snapshot = json::read_strict(R"({"organizations":[{"id":"o1","name":"Acme"}],
    "isolated_organizations":["o1"],
    "projects":[{"pool":"seats","name":"Seats","organization":"o1"},{"pool":"other","name":"Other"}]})");
  ASSERT_TRUE(snapshot.ok()) << snapshot.message();
  EXPECT_EQ(json::write_value(served_read_answer(ServedRead::projects, "seats", *snapshot, json::Value())),
            R"({"projects":[{"isolated":true,"name":"Seats","organization":"o1","organization_names":["Acme"],)"
            R"("organizations":["o1"],"pool":"seats"}]})");
}

}  // namespace
}  // namespace lanternwick
