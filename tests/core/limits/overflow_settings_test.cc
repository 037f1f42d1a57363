#include "core/limits/overflow_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

TEST(WorkingFolder, LastAcceptedFolderInWalkOrder) {
  struct Case {
    const char* body;
    std::optional<std::string> folder;
  } cases[] = {
      // "system" is taken before "messages" (descending key order); the later candidate wins.
      {R"({"messages":[{"content":"<cwd>/b</cwd>"}],"system":"<cwd>/a</cwd>"})", "/b"},
      {R"({"system":"<cwd>/a</cwd>","messages":[{"content":"x"},{"content":"<cwd>/b</cwd>"}]})", "/b"},
      {R"(["<cwd>/first</cwd>","<cwd>/second</cwd>"])", "/second"},
      {R"({"a":"<cwd>relative/path</cwd>"})", std::nullopt},
      {R"({"a":"<cwd>C:\\work</cwd>"})", "C:\\work"},
      {R"({"a":"<cwd>  /spaced \n</cwd>"})", "/spaced"},
      {R"({"a":"<cwd>/open only"})", std::nullopt},
      {R"({"a":"<cwd>/one</cwd> then <cwd>/two</cwd>"})", "/two"},
      {R"({"a":"<cwd>/kept</cwd>","b":"<cwd>rel</cwd>"})", "/kept"},
      {R"({"a":"<cwd></cwd>"})", std::nullopt},
      {R"({"a":"no tags"})", std::nullopt},
      {"not json <cwd>/x</cwd>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(working_folder_from_body(c.body), c.folder) << c.body;
}

TEST(WorkingFolder, StopsAfterTwoHundredThousandValues) {
  std::string body = "[";
  for (int i = 0; i < 200000; ++i) body += "0,";
  body += "\"<cwd>/late</cwd>\"]";
  EXPECT_EQ(working_folder_from_body(body), std::nullopt);
  body.erase(1, 4);  // the array itself, 199,998 numbers, then the folder as the 200,000th value
  EXPECT_EQ(working_folder_from_body(body), "/late");
}

TEST(OverflowSettingsFile, ReadsTypesAndRefusesTheWholeFileOnAnyFault) {
  auto full = read_overflow_settings(
      R"({"on":true,"exclude":["x"],"own_key_only":["y"],"model":"m","ceiling_cents":4294967295,)"
      R"("decision":{"by":"me","reason":"deadline","at":-5,"reservation":null,"extra":1},"gate":null,"new":[]} )");
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->on);
  EXPECT_EQ(full->exclude, std::vector<std::string>{"x"});
  EXPECT_EQ(full->own_key_only, std::vector<std::string>{"y"});
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->ceiling_cents, 4294967295u);
  EXPECT_EQ(full->decision, (OverflowDecision{"me", "deadline", -5, std::nullopt}));
  EXPECT_EQ(read_overflow_settings("{}").value(), OverflowSettings{});

  for (const char* bad : {
           R"({"on":true,"on":true})", R"({"on":1})", R"({"exclude":"x"})", R"({"exclude":[1]})",
           R"({"ceiling_cents":4294967296})", R"({"ceiling_cents":-1})", R"({"model":5})",
           R"({"decision":{"by":"me","reason":"r"}})", R"({"decision":{"by":"me","by":"me","reason":"r","at":1}})",
           R"({"decision":{"by":"me","reason":"r","at":1,"reservation":3}})", R"({"gate":true})",
           R"({"on":true} x)", R"([])",
       }) {
    EXPECT_FALSE(read_overflow_settings(bad).ok()) << bad;
  }
}

class OverflowForRequest : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    write(R"({"on":true,"exclude":["excluded"],"decision":{"by":"me","reason":"release week","at":1}})");
  }
  void write(const std::string& text) {
    dir_.write(kOverflowFile, text);
    ::chmod((dir_ / kOverflowFile).c_str(), 0600);
  }
  bool overflows(std::string_view group, Provider provider = Provider::claude, bool pool_credential = true,
                 std::string_view operation = "messages") {
    return overflow_for_request(*store_, provider, pool_credential, operation, group).has_value();
  }
};

TEST_F(OverflowForRequest, OnlyClaudeMessagesWithAGroupCredential) {
  EXPECT_TRUE(overflows("default"));
  EXPECT_FALSE(overflows("default", Provider::codex));
  EXPECT_FALSE(overflows("default", Provider::claude, /*pool_credential=*/false));
  EXPECT_FALSE(overflows("default", Provider::claude, true, "messages/count_tokens"));
  EXPECT_FALSE(overflows("excluded"));
}

TEST_F(OverflowForRequest, GroupsThatNeverOverflow) {
  ASSERT_TRUE(change([](Snapshot& s) {
                auto paid = testing::group("paid", "/src/paid");
                paid.tokens = true;
                auto off = testing::group("off", "/src/off");
                off.off = true;
                s.projects = {paid, off, testing::group("plain", "/src/plain"), testing::group("subs", "/src/subs")};
                s.subscriptions_only = {"subs"};
              }).ok());
  EXPECT_TRUE(overflows("plain"));
  EXPECT_FALSE(overflows("paid"));
  EXPECT_FALSE(overflows("off"));
  EXPECT_FALSE(overflows("subs"));
}

TEST_F(OverflowForRequest, FileFaultsGiveNoOverflow) {
  const std::string blank_reason = R"({"on":true,"decision":{"by":"me","reason":"  ","at":1}})";
  const std::string off = R"({"on":false,"decision":{"by":"me","reason":"r","at":1}})";
  const std::string no_decision = R"({"on":true})";
  std::string padded = R"({"on":true,"decision":{"by":"me","reason":"r","at":1}})";
  padded.resize(16385, ' ');
  for (const std::string& text : {blank_reason, off, no_decision, padded}) {
    write(text);
    EXPECT_FALSE(overflows("default")) << text.substr(0, 60);
  }
  padded.resize(16384);
  write(padded);
  EXPECT_TRUE(overflows("default")) << "16,384 bytes are within the limit";
  std::filesystem::remove(dir_ / kOverflowFile);
  EXPECT_FALSE(overflows("default"));
}

}  // namespace
}  // namespace lanternwick
