#include "core/external/mcp_homes.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/external/claude_home_credentials.h"
#include "core/external/sign_in_documents.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::logged_count;
using testing::process_log_folder;
using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr char kServer[] = "https://mcp.example.test/orvane";

// A Claude home folder with its credential document.
class McpHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    own_ = make_home("own/.claude", "ordinary");
    target_ = make_home("data/homes/acct-1", "account");
    timing_.clock = &clock_;
    timing_.sleep = [this](std::chrono::milliseconds ms) { clock_.advance(ms); };
  }

  ClaudeHome make_home(const std::string& relative, const std::string& kind) {
    fs::create_directories(root_ / relative);
    return ClaudeHome{(root_ / relative).string(), std::nullopt, kind};
  }
  static fs::path document(const ClaudeHome& home) { return fs::path(home.path) / ".credentials.json"; }
  // Written beside and renamed into place, as Claude Code does: every write is a new file.
  static void write_document(const ClaudeHome& home, const std::string& text) {
    const fs::path path = document(home);
    const fs::path next = fs::path(home.path) / ".credentials.json.next";
    std::ofstream(next) << text;
    fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(next, path);
  }
  static json::Value read_document(const ClaudeHome& home) {
    auto value = json::read_strict(TempDir::read(document(home)));
    EXPECT_TRUE(value.ok()) << value.message();
    return value.ok() ? *value : json::Value();
  }
  // A sign-in of the home itself at `server`.
  static std::string own_sign_in(int64_t expires_at, const std::string& token = "access-own",
                                 const std::string& server = kServer) {
    return R"({"serverName":"orvane","serverUrl":")" + server + R"(","accessToken":")" + token +
           R"(","refreshToken":"refresh-own","clientId":"client-1","clientSecret":"secret-1","expiresAt":)" +
           std::to_string(expires_at) + R"(,"scope":"read","localOnly":true})";
  }
  Result<int> sync(const std::vector<ClaudeHome>& homes) { return sync_mcp_homes(target_, homes, kNow, timing_); }
  // A target document of `head`'s members and "mcpOAuth" entries made by `entry(i)`, as many as
  // keep it under the reader's limit by less than one carried sign-in.
  static std::string nearly_full(const std::string& head, const std::function<std::string(int)>& entry) {
    std::string text = "{" + head + R"("mcpOAuth":{)";
    for (int i = 0;; ++i) {
      const std::string next = (i == 0 ? "" : ",") + entry(i);
      if (text.size() + next.size() + 2 > kCredentialLimit - 60) break;
      text += next;
    }
    return text + "}}";
  }

  TempDir dir_;
  fs::path root_;
  ClaudeHome own_;
  ClaudeHome target_;
  ManualClock clock_{static_cast<int64_t>(std::time(nullptr))};
  LockTiming timing_;
};

TEST_F(McpHomes, CarriesTheOwnSignInWithoutItsSecretsKeepingTheTargetsName) {
  write_document(own_, R"({"claudeAiOauth":{"accessToken":"claude-own"},"mcpOAuth":{"orvane|1":)" +
                           own_sign_in(kNow + 3'600'000) + "}}");
  write_document(target_, R"({"claudeAiOauth":{"accessToken":"claude-acct"},"extra":[1,2],"mcpOAuth":{"orvane|t":)"
                          R"({"serverName":"Orvane here","serverUrl":")" +
                              std::string(kServer) + R"(","accessToken":"stale","expiresAt":)" +
                              std::to_string(kNow + 60'000) + "}}}");
  struct stat before {};
  ASSERT_EQ(::stat(document(target_).c_str(), &before), 0);

  auto carried = sync({own_, target_});
  ASSERT_TRUE(carried.ok()) << carried.message();
  EXPECT_EQ(*carried, 1);

  const json::Value doc = read_document(target_);
  EXPECT_EQ(json::write_value(*doc.find("claudeAiOauth")), R"({"accessToken":"claude-acct"})");
  EXPECT_EQ(json::write_value(*doc.find("extra")), "[1,2]");
  const json::Value& entries = *doc.find("mcpOAuth");
  ASSERT_EQ(entries.members().size(), 1u);
  EXPECT_EQ(json::write_value(*entries.find("orvane|t")),
            R"({"accessToken":"access-own","clientId":"client-1","expiresAt":)" + std::to_string(kNow + 3'600'000) +
                R"(,"scope":"read","serverName":"Orvane here","serverUrl":")" + kServer + R"("})");

  struct stat after {};
  ASSERT_EQ(::stat(document(target_).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(fs::path(target_.path) / ".oauth_refresh.lock"));
  EXPECT_FALSE(fs::exists(root_ / "data/homes/acct-1.lock"));
}

TEST_F(McpHomes, DecidesEachTargetEntryOnItsOwn) {
  struct Case {
    const char* name;
    std::string source_entry;
    std::string target_entry;  // empty: the target has no document
    int carried;
  };
  const std::string at = R"("serverUrl":")" + std::string(kServer) + R"(")";
  const std::vector<Case> cases = {
      {"target without a document gets one", own_sign_in(kNow + 3'600'000), "", 1},
      {"target's own sign-in stays though expired", own_sign_in(kNow + 3'600'000),
       "{" + at + R"(,"accessToken":"a","refreshToken":"r","expiresAt":1})", 0},
      {"target entry without expiry stays", own_sign_in(kNow + 3'600'000), "{" + at + R"(,"accessToken":"a"})", 0},
      {"target entry expiring later stays", own_sign_in(kNow + 3'600'000),
       "{" + at + R"(,"accessToken":"a","expiresAt":)" + std::to_string(kNow + 7'200'000) + "}", 0},
      {"target entry without access token gives way", own_sign_in(kNow + 3'600'000), "{" + at + "}", 1},
      {"source expiring at the margin is not carried", own_sign_in(kNow + 300'000), "", 0},
      {"source a millisecond past the margin is carried", own_sign_in(kNow + 300'001), "", 1},
      {"source without a refresh token is not carried",
       "{" + at + R"(,"accessToken":"a","expiresAt":)" + std::to_string(kNow + 3'600'000) + "}", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_document(own_, R"({"mcpOAuth":{"orvane|1":)" + c.source_entry + "}}");
    fs::remove(document(target_));
    if (!c.target_entry.empty()) write_document(target_, R"({"mcpOAuth":{"orvane|t":)" + c.target_entry + "}}");
    const std::string before = TempDir::read(document(target_));

    auto carried = sync({own_});
    ASSERT_TRUE(carried.ok()) << carried.message();
    EXPECT_EQ(*carried, c.carried);
    if (c.carried == 0) {
      EXPECT_EQ(TempDir::read(document(target_)), before);
    } else {
      const json::Value doc = read_document(target_);
      EXPECT_EQ(doc.members().size(), 1u);
      const json::Value& entries = *doc.find("mcpOAuth");
      ASSERT_EQ(entries.members().size(), 1u);
      EXPECT_EQ(entries.members()[0].value.find("accessToken")->as_string(), "access-own");
      EXPECT_EQ(entries.members()[0].value.find("refreshToken"), nullptr);
    }
  }
}

TEST_F(McpHomes, WithoutACandidateTheTargetIsNeitherLockedNorRead) {
  // Someone else holds the target's lock: a sync that takes it waits and gives up.
  fs::create_directory(fs::path(target_.path) / ".oauth_refresh.lock");
  write_document(target_, R"({"mcpOAuth":{}})");

  write_document(own_, R"({"mcpOAuth":{"orvane|1":)" + own_sign_in(kNow + 200'000) + "}}");
  auto none = sync({own_, target_});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(*none, 0);

  write_document(own_, R"({"mcpOAuth":{"orvane|1":)" + own_sign_in(kNow + 3'600'000) + "}}");
  auto busy = sync({own_});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.message(), lock_message::kBusy);
  EXPECT_EQ(TempDir::read(document(target_)), R"({"mcpOAuth":{}})");
}

TEST_F(McpHomes, TheFreshestSourceWinsAndEarlierHomesWinTies) {
  const ClaudeHome second = make_home("data/homes/acct-2", "account");
  const ClaudeHome third = make_home("data/runtimes/claude-g", "group");
  write_document(own_, R"({"mcpOAuth":{"a":)" + own_sign_in(kNow + 3'600'000, "own") + "}}");
  write_document(second, R"({"mcpOAuth":{"b":)" + own_sign_in(kNow + 7'200'000, "second") + "}}");
  write_document(third, R"({"mcpOAuth":{"c":)" + own_sign_in(kNow + 7'200'000, "third") + "}}");
  // The target's own sign-in elsewhere is never a source, even listed under another path form.
  write_document(target_, R"({"mcpOAuth":{"t":)" + own_sign_in(kNow + 9'000'000, "mine", "https://other.test/") + "}}");
  const ClaudeHome target_again{target_.path + "/.", std::nullopt, "account"};

  auto carried = sync({own_, target_again, second, third});
  ASSERT_TRUE(carried.ok()) << carried.message();
  EXPECT_EQ(*carried, 1);
  const json::Value doc = read_document(target_);
  const json::Value& entries = *doc.find("mcpOAuth");
  ASSERT_EQ(entries.members().size(), 2u);
  EXPECT_EQ(entries.find("b")->find("accessToken")->as_string(), "second");
  EXPECT_EQ(entries.find("t")->find("refreshToken")->as_string(), "refresh-own");
}

TEST_F(McpHomes, ASourceWrittenAnewIsReadAgain) {
  write_document(own_, R"({"mcpOAuth":{"a":)" + own_sign_in(kNow + 3'600'000, "first") + "}}");
  ASSERT_EQ(*sync({own_}), 1);
  write_document(own_, R"({"mcpOAuth":{"a":)" + own_sign_in(kNow + 7'200'000, "second") + "}}");
  auto carried = sync({own_});
  ASSERT_TRUE(carried.ok()) << carried.message();
  EXPECT_EQ(*carried, 1);
  const json::Value doc = read_document(target_);
  EXPECT_EQ(doc.find("mcpOAuth")->find("a")->find("accessToken")->as_string(), "second");
}

// A document the guarded read refuses (a second hard link, an oversized one) has no stamp, as it
// has no reading: a cached reading of it is never served as still current.
TEST_F(McpHomes, ADocumentTheReadRefusesHasNoStamp) {
  write_document(own_, R"({"mcpOAuth":{}})");
  EXPECT_TRUE(keychain_item_stamp(own_).has_value());
  fs::create_hard_link(document(own_), fs::path(own_.path) / "second");
  EXPECT_FALSE(keychain_item_stamp(own_).has_value());
  fs::remove(fs::path(own_.path) / "second");
  write_document(own_, std::string(kCredentialLimit + 1, ' '));
  EXPECT_FALSE(keychain_item_stamp(own_).has_value());
}

TEST_F(McpHomes, AnUnreadableTargetDocumentIsLeftAlone) {
  write_document(own_, R"({"mcpOAuth":{"a":)" + own_sign_in(kNow + 3'600'000) + "}}");
  // Not JSON, or sign-ins that are no object.
  for (const char* text : {"not json", R"({"mcpOAuth":5})"}) {
    write_document(target_, text);
    auto carried = sync({own_});
    ASSERT_TRUE(carried.ok()) << carried.message();
    EXPECT_EQ(*carried, 0) << text;
    EXPECT_EQ(TempDir::read(document(target_)), text);
  }
  // JSON that is no object holds no sign-in: the carried one goes into an empty document.
  for (const char* text : {"[]", R"("text")", "null"}) {
    write_document(target_, text);
    auto carried = sync({own_});
    ASSERT_TRUE(carried.ok()) << carried.message();
    EXPECT_EQ(*carried, 1) << text;
    auto written = json::read_strict(TempDir::read(document(target_)));
    ASSERT_TRUE(written.ok()) << text;
    ASSERT_TRUE(written->is_object()) << text;
    EXPECT_EQ(written->members().size(), 1u) << text;
    ASSERT_NE(written->find("mcpOAuth"), nullptr) << text;
  }
}

// A carried sign-in that takes the target's document past what its reader takes: the entries
// holding no credential go, so the home stays readable and keeps carrying sign-ins.
TEST_F(McpHomes, ATargetGrownPastTheLimitDropsTheEntriesWithoutACredential) {
  process_log_folder();
  write_document(own_, R"({"mcpOAuth":{"orvane|1":)" + own_sign_in(kNow + 3'600'000) + "}}");
  const std::string full = nearly_full(R"("claudeAiOauth":{"accessToken":"claude-acct"},)", [](int i) {
    if (i == 0) return std::string(R"("client":{"clientId":"c-1","serverName":"kept"})");
    return "\"bare-" + std::to_string(100000 + i) + R"(":{"serverName":"mirror"})";
  });
  write_document(target_, full);
  size_t bare = 0;
  for (size_t at = full.find("\"bare-"); at != std::string::npos; at = full.find("\"bare-", at + 1)) ++bare;
  const size_t logged = logged_count({R"("keychain_compacted")"});

  auto carried = sync({own_});
  ASSERT_TRUE(carried.ok()) << carried.message();
  EXPECT_EQ(*carried, 1);
  const HomeDocumentRead read = read_keychain_json(target_);
  ASSERT_EQ(read.state, HomeDocumentRead::State::value);
  EXPECT_EQ(read.value.find("claudeAiOauth")->find("accessToken")->as_string(), "claude-acct");
  std::vector<std::string> names;
  for (const json::Member& m : read.value.find("mcpOAuth")->members()) names.push_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string>{"client", "orvane|1"}));
  EXPECT_EQ(logged_count({R"("keychain_compacted")", R"("dropped":)" + std::to_string(bare), R"("stage":1)"}),
            logged + 1);

  // When every entry holds a credential nothing can go: the write is refused, the file kept.
  const std::string tokens = nearly_full("", [](int i) {
    return "\"tok-" + std::to_string(100000 + i) + R"(":{"accessToken":"t"})";
  });
  write_document(target_, tokens);
  auto refused = sync({own_});
  EXPECT_EQ(refused.ok() ? "carried" : refused.message(),
            "The Keychain item is too large to write safely. Nothing was changed.");
  EXPECT_EQ(TempDir::read(document(target_)), tokens);
  EXPECT_EQ(logged_count({R"("keychain_compacted")"}), logged + 1);
}

// A first version still too large is followed by the second, which is logged as the second.
TEST_F(McpHomes, ACompactedVersionStillTooLargeIsFollowedByTheNext) {
  process_log_folder();
  const std::string id(200, 'c');
  std::string text = R"({"mcpOAuth":{"a":{},"b":{"accessToken":""})";
  for (int i = 0; text.size() <= kCredentialLimit; ++i) {
    text += ",\"id-" + std::to_string(1000 + i) + R"(":{"clientId":")" + id + R"("})";
  }
  text += R"(,"z":{"refreshToken":"r"}}})";
  const size_t logged = logged_count({R"("keychain_compacted")", R"("stage":2)"});
  ASSERT_TRUE(compact_keychain_item(target_, text).ok());
  EXPECT_EQ(TempDir::read(document(target_)), R"({"mcpOAuth":{"z":{"refreshToken":"r"}}})");
  EXPECT_EQ(logged_count({R"("keychain_compacted")", R"("stage":2)"}), logged + 1);
}

TEST(KeychainCompaction, StagesDropOnlyObjectsWithoutTheirKeysAndComeInOrder) {
  const struct {
    const char* document;
    std::vector<CompactedDocument> versions;
  } cases[] = {
      {"[]", {}},
      {"{}", {}},
      {R"({"a":1})", {}},
      {R"({"mcpOAuth":[]})", {}},
      // Every entry holds a credential.
      {R"({"mcpOAuth":{"r":{"refreshToken":"r"},"s":{"clientSecret":"s"},"t":{"accessToken":"a"}}})", {}},
      // Only the second stage drops: it is the one version.
      {R"({"mcpOAuth":{"c":{"clientId":"i"},"t":{"accessToken":"a"}}})",
       {{R"({"mcpOAuth":{"t":{"accessToken":"a"}}})", 1}}},
      // Both drop the same: only the first is tried.
      {R"({"mcpOAuth":{"b":{"serverName":"x"},"t":{"accessToken":"a"}}})",
       {{R"({"mcpOAuth":{"t":{"accessToken":"a"}}})", 1}}},
      // An empty object and an empty token go in both, a text stays, everything else is unchanged.
      {R"({"z":[1],"mcpOAuth":{"s":"text","b":{},"e":{"accessToken":""},"c":{"clientId":"i","serverName":"n"}}})",
       {{R"({"mcpOAuth":{"c":{"clientId":"i","serverName":"n"},"s":"text"},"z":[1]})", 2},
        {R"({"mcpOAuth":{"s":"text"},"z":[1]})", 3}}},
  };
  for (const auto& c : cases) {
    const std::vector<CompactedDocument> versions = keychain_compact_stages(c.document);
    ASSERT_EQ(versions.size(), c.versions.size()) << c.document;
    for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i].bytes, c.versions[i].bytes) << c.document;
      EXPECT_EQ(versions[i].dropped, c.versions[i].dropped) << c.document;
    }
  }
}

}  // namespace
}  // namespace lanternwick
