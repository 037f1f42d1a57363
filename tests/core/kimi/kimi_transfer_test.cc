// The sign-in package carries only a home's login files and is refused whole, before anything is
// written, when any part of it breaks the format; giving a sign-in back marks the account and
// keeps its files, and only that mark may be undone.
#include "core/kimi/kimi_transfer.h"

#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/kimi_accounts.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string package(const std::string& files, const std::string& region = "\"global\"",
                    const std::string& format = "\"kimi-home/1\"") {
  return R"({"format":)" + format + R"(,"region":)" + region + R"(,"label":"w","files":)" + files + "}";
}

TEST(KimiPackage, RefusesABrokenPackageBeforeWriting) {
  const std::string creds = R"("credentials/kimi-code-env-1.json":"{}")";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {package("{" + creds + "}"), true},
      {package(R"({"credentials/oauth/kimi-code.json":"{}"})"), true},
      {package("{" + creds + R"(,"config.toml":"","region":"global"})"), true},
      {package("{" + creds + "}", "\"Global\""), false},
      {package("{" + creds + "}", "\"global\"", "\"kimi-home/2\""), false},
      {package("{}"), false},
      {package(R"({"config.toml":"","region":"global"})"), false},
      {package(R"({"credentials/.x.json":"{}"})"), false},
      {package(R"({"credentials/a/b.json":"{}"})"), false},
      {package(R"({"credentials/kimi-code-env-1.json":7})"), false},
      {package(R"({"credentials/x.json":"{}","credentials/y.json":"{}"})"), false},
      {package("{" + creds + R"(,"mcp.json":"{}"})"), false},
      {package(R"({"credentials/x.json":")" + std::string(65536, 'a') + "\"}"), true},
      {package(R"({"credentials/x.json":")" + std::string(65537, 'a') + "\"}"), false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path home = dir / "home";
    auto value = json::read_strict(c.text);
    ASSERT_TRUE(value.ok());
    auto unpacked = unpack_kimi_home(home, *value);
    EXPECT_EQ(unpacked.ok(), c.ok) << c.text.substr(0, 120);
    if (!c.ok) {
      EXPECT_EQ(unpacked.message(), kimi_message::kNotAPackage);
      EXPECT_FALSE(fs::exists(home));
    }
  }
}

// The secret is read as JSON text as it stands: JSON's own white space may stand around the package,
// other white space may not, and a refused secret makes no home.
TEST(KimiPackage, ReceivingReadsTheSecretAsJsonText) {
  const std::string valid = package(R"({"credentials/kimi-code-env-1.json":"{}"})");
  const struct {
    std::string secret;
    bool ok;
  } cases[] = {
      {" \t\r\n" + valid + "\n ", true},
      {"\u00a0" + valid, false},
      {"\u2028" + valid, false},
      {valid + "\u3000", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto receiving = begin_kimi_receive(dir.path(), c.secret, KimiSettings{});
    EXPECT_EQ(receiving.ok(), c.ok) << c.secret.substr(0, 8);
    if (receiving.ok()) continue;
    EXPECT_EQ(receiving.message(), kimi_message::kNotAPackage);
    EXPECT_TRUE(!fs::exists(kimi_folder(dir.path())) || fs::is_empty(kimi_folder(dir.path()))) << c.secret.substr(0, 8);
  }
}

// The files go in one at a time, "config.toml", the credentials, then "region"; the first write that
// fails ends the unpack with its message, and what was written before it stays.
TEST(KimiPackage, AWriteThatFailsEndsTheUnpackAndKeepsWhatWasWritten) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "region");
  auto value = json::read_strict(
      package(R"({"config.toml":"c","credentials/kimi-code-env-1.json":"{}","region":"global"})"));
  ASSERT_TRUE(value.ok());
  auto unpacked = unpack_kimi_home(home, *value);
  ASSERT_FALSE(unpacked.ok());
  EXPECT_NE(unpacked.message(), kimi_message::kNotAPackage);
  EXPECT_TRUE(fs::is_regular_file(home / "config.toml"));
  EXPECT_TRUE(fs::is_regular_file(home / "credentials" / "kimi-code-env-1.json"));
}

TEST_F(StoreTest, CollectsTheLoginFilesAndGivesTheSignInBack) {
  open();
  ASSERT_TRUE(add_kimi_account(*store_, id(1), "work", "global", std::string("neo"), std::nullopt).ok());
  const fs::path home = dir_ / "kimi" / id(1);
  const KimiSettings settings;
  const int64_t now = clock_.unix_now_secs();
  auto signed_out = run_kimi_surrender(dir_.path(), *store_, id(1), false, now, settings);
  EXPECT_EQ(signed_out.message(), kimi_message::kSignedOut);
  EXPECT_FALSE(find_kimi_account(*store_, id(1))->moved.has_value());

  put(home / "credentials" / "kimi-code-env-1.json", R"({"access_token":"t","expires_at":1})");
  put(home / "mcp.json", "{}");
  auto given = run_kimi_surrender(dir_.path(), *store_, id(1), false, now, settings);
  ASSERT_TRUE(given.ok()) << given.message();
  ASSERT_EQ(given->members().size(), 2u);
  EXPECT_EQ(given->members()[0].key, "bundle");
  EXPECT_EQ(json::write_value(*given->find("provider")), R"("kimi")");
  EXPECT_EQ(json::write_value(*given->find("bundle")),
            R"({"files":{"credentials/kimi-code-env-1.json":"{\"access_token\":\"t\",\"expires_at\":1}"},)"
            R"("format":"kimi-home/1","label":"work","nickname":"neo","region":"global","tier":null})");
  EXPECT_TRUE(fs::exists(home / "credentials" / "kimi-code-env-1.json"));
  EXPECT_EQ(find_kimi_account(*store_, id(1))->moved->to, kCalledBack);
  EXPECT_EQ(run_kimi_surrender(dir_.path(), *store_, id(1), false, now, settings).message(), kimi_message::kMarked);

  EXPECT_EQ(json::write_value(*run_kimi_surrender(dir_.path(), *store_, id(1), true, now, settings)),
            R"({"restored":true})");
  EXPECT_EQ(json::write_value(*run_kimi_surrender(dir_.path(), *store_, id(1), true, now, settings)),
            R"({"restored":false})");
  ASSERT_TRUE(update_kimi_account(*store_, id(1), KimiMoved{"peer", std::nullopt, std::nullopt, std::nullopt, 1}).ok());
  EXPECT_EQ(run_kimi_surrender(dir_.path(), *store_, id(1), true, now, settings).message(), kimi_message::kNotCalledBack);
}

TEST(KimiListing, KeepsRowsWithAnIdAndATime) {
  auto rows = parse_kimi_account_listing(
      R"({"kimi_accounts":[{"id":"a","added_at":5},{"id":"b"},{"added_at":1},{"id":"c","added_at":1.5},{"id":"d","added_at":-2}]})");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[1].added_at, -2);
  EXPECT_TRUE(parse_kimi_account_listing(R"({"accounts":[]})")->empty());
  EXPECT_FALSE(parse_kimi_account_listing("ssh failed.").has_value());
  // JSON's white space may stand around the answer; other white space makes it no JSON.
  EXPECT_TRUE(parse_kimi_account_listing(" {\"kimi_accounts\":[]}\r\n").has_value());
  EXPECT_FALSE(parse_kimi_account_listing("\u00a0{\"kimi_accounts\":[]}").has_value());
  EXPECT_FALSE(parse_kimi_account_listing("{\"kimi_accounts\":[]}\u2028").has_value());
}

// The other machine's answers to a send count as JSON only as JSON text: the receive's answer, and
// its removal of a half-received account that the second listing shows.
TEST_F(StoreTest, SendReadsTheOtherMachinesAnswersAsJsonText) {
  open();
  ASSERT_TRUE(add_kimi_account(*store_, id(1), "work", "global", std::nullopt, std::nullopt).ok());
  const fs::path credentials = dir_ / "kimi" / id(1) / "credentials" / "kimi-code-env-1.json";
  struct Answers {
    std::string receive;
    std::string removal;
    const char* refusal;  // none: sent
  };
  const Answers rows[] = {
      {R"({"account":{"id":"x"},"checked":true})" "\n", "{}", nullptr},
      {"\u00a0" R"({"account":{"id":"x"},"checked":true})", "{}", kimi_message::kNotSaved},
      {"lost", "{}\n", kimi_message::kNotSaved},
      {"lost", "\u00a0{}", kimi_message::kLost},
  };
  for (const Answers& row : rows) {
    ASSERT_TRUE(update_kimi_account(*store_, id(1), std::nullopt).ok());
    put(credentials, R"({"access_token":"t","expires_at":1})");
    int listings = 0;
    const SshRunner run = [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
      const std::string& command = args.back();
      if (command.find("'list'") != std::string::npos) {
        // The receive's account shows up in the second listing only when the receive answer was lost.
        return Result<std::string>(++listings > 1 && row.receive == "lost"
                                       ? R"({"kimi_accounts":[{"id":"x","added_at":1}]})"
                                       : R"({"kimi_accounts":[]})");
      }
      return Result<std::string>(command.find("'receive'") != std::string::npos ? row.receive : row.removal);
    };
    KimiSend send;
    send.data_folder = dir_.path();
    send.store = store_.get();
    send.id = id(1);
    send.machine = "peer";
    send.program = "/opt/lw/lanternwick";
    auto sent = send_kimi_account(send, [&](const std::string&, const RemoteTool&) { return run; });
    const std::string label = row.receive.substr(0, 4) + " " + row.removal.substr(0, 3);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(sent.ok()) << label << ": " << sent.message();
      EXPECT_EQ(json::write_value(*sent->find("remote_id")), R"("x")") << label;
    } else {
      ASSERT_FALSE(sent.ok()) << label;
      EXPECT_EQ(sent.message(), row.refusal) << label;
    }
  }
}

// The other machine's answers to a call back count as JSON only as JSON text: the sign-in it gives
// back, and its removal of the account there.
TEST_F(StoreTest, CallBackReadsTheOtherMachinesAnswersAsJsonText) {
  open();
  ASSERT_TRUE(add_kimi_account(*store_, id(1), "work", "global", std::nullopt, std::nullopt).ok());
  const std::string bundle =
      R"({"bundle":{"files":{"credentials/kimi-code-env-1.json":"{}"},"format":"kimi-home/1","label":"w",)"
      R"("region":"global"},"provider":"kimi"})";
  std::string answer;
  std::vector<std::string> commands;
  const SshRunner run = [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
    commands.push_back(args.back());
    return Result<std::string>(args.back().find("--undo") == std::string::npos ? answer : std::string("{}"));
  };
  const MoveRunner runner_for = [&](const std::string&, const RemoteTool&) { return run; };
  KimiRecall recall;
  recall.data_folder = dir_.path();
  recall.store = store_.get();
  recall.id = id(1);
  for (const auto& [given, unpacked] : {std::pair{bundle + "\n", true}, {"\u00a0" + bundle, false}}) {
    ASSERT_TRUE(update_kimi_account(*store_, id(1), KimiMoved{"peer", "r", std::nullopt, std::nullopt, 1}).ok());
    answer = given;
    commands.clear();
    auto recalling = begin_kimi_recall(recall, runner_for);
    EXPECT_EQ(recalling.ok(), unpacked) << given.substr(0, 4);
    if (!recalling.ok()) {
      EXPECT_EQ(recalling.message(), kimi_message::kNotGivenBack);
      ASSERT_EQ(commands.size(), 2u);
      EXPECT_NE(commands.back().find("--undo"), std::string::npos) << "the surrender is undone there";
    }
  }
  // A refusal is the reply line the output ends with (one final line break aside); after a blank
  // line no reply was given, and the surrender is undone.
  for (const auto& [given, refused] : {std::pair{std::string("note\n{\"ok\":false,\"error\":\"held\"}\n"), true},
                                       {std::string("note\n{\"ok\":false,\"error\":\"held\"}\n\n"), false}}) {
    ASSERT_TRUE(update_kimi_account(*store_, id(1), KimiMoved{"peer", "r", std::nullopt, std::nullopt, 1}).ok());
    answer = given;
    commands.clear();
    auto recalling = begin_kimi_recall(recall, runner_for);
    ASSERT_FALSE(recalling.ok());
    EXPECT_EQ(recalling.message(), refused ? "held" : kimi_message::kNotGivenBack) << given;
    EXPECT_EQ(commands.size(), refused ? 1u : 2u) << given;
  }

  KimiRecalling recalling;
  recalling.id = id(1);
  recalling.machine = "peer";
  recalling.tool = RemoteTool{"lanternwick", std::nullopt};
  recalling.remote_id = "r";
  recalling.run = run;
  const struct {
    std::string answer;
    const char* expected;
  } removals[] = {
      {"{}\n", R"({"checked":true,"provider":"kimi","recalled":true,"removed_there":true,"target":"peer"})"},
      {"\u00a0{}", R"({"checked":true,"provider":"kimi","recalled":true,"remove_error":"ssh failed.",)"
                   R"("removed_there":false,"target":"peer"})"},
  };
  for (const auto& removal : removals) {
    answer = removal.answer;
    auto finished = finish_kimi_recall(*store_, recalling, Result<bool>(true));
    ASSERT_TRUE(finished.ok()) << finished.message();
    EXPECT_EQ(json::write_value(*finished), removal.expected);
  }
}

}  // namespace
}  // namespace lanternwick::testing
