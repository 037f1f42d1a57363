#include "core/external/codex_route.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kTop =
    "# >>> Orvane Lanternwick: Codex in project folders (LW-143) >>>\n"
    "model_provider = \"lanternwick-auto\"\n"
    "# <<< Orvane Lanternwick <<<\n";

std::string provider_block(const std::string& port) {
  return "# >>> Orvane Lanternwick: provider (LW-143) >>>\n"
         "[model_providers.lanternwick-auto]\n"
         "name = \"Orvane Lanternwick\"\n"
         "base_url = \"http://127.0.0.1:" + port + "/codex/_auto/v1\"\n"
         "wire_api = \"responses\"\n"
         "requires_openai_auth = true\n"
         "supports_websockets = false\n"
         "http_headers = { \"X-Lanternwick-Capability\" = \"cap\" }\n"
         "# <<< Orvane Lanternwick <<<\n";
}

Result<std::string> route_text(const std::string& old_text) {
  return codex_route_text(old_text, "127.0.0.1:4100", "cap", true);
}

TEST(CodexRoute, BuildsTheBlocksAroundThePersonsText) {
  const std::string user = "model = \"gpt-5\"\n[mcp_servers.docs]\ncommand = \"docs\"\n";
  const std::string routed = kTop + user + provider_block("4100");
  struct Case {
    const char* name;
    std::string old_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", kTop + provider_block("4100")},
      {"the person's lines", user, routed},
      {"no line end at the end", "model = \"gpt-5\"", kTop + "model = \"gpt-5\"\n" + provider_block("4100")},
      {"already routed", routed, routed},
      {"routed to another port", kTop + user + provider_block("3999"), routed},
      {"blocks in other places", user + provider_block("3999") + kTop, routed},
      {"CRLF lines and CRLF markers",
       "# >>> Orvane Lanternwick: provider (LW-143) >>>\r\nname = 1\r\n# <<< Orvane Lanternwick <<<\r\nmodel = \"o3\"\r\n",
       kTop + "model = \"o3\"\r\n" + provider_block("4100")},
  };
  for (const Case& c : cases) {
    Result<std::string> text = route_text(c.old_text);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.message();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
  Result<std::string> ask = codex_route_text("", "127.0.0.1:4100", "cap", false);
  ASSERT_TRUE(ask.ok());
  EXPECT_NE(ask->find("requires_openai_auth = false\n"), std::string::npos);
}

TEST(CodexRoute, RefusesAForeignProviderAndTextThatIsNotToml) {
  struct Case {
    const char* name;
    std::string old_text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"another provider", "model_provider = \"openai\"\n", kCodexForeignProviderCode},
      {"another type", "model_provider = 5\n", kCodexForeignProviderCode},
      {"another provider beside old blocks", kTop + "model_provider = \"openai\"\n" + provider_block("1"),
       kCodexForeignProviderCode},
      {"not TOML", "model = \n", kCodexConfigUnreadableCode},
      // Not foreign, but block A would name the provider a second time.
      {"our provider outside the blocks", "model_provider = \"lanternwick-auto\"\n", kCodexConfigUnreadableCode},
      // Block B's table would be defined twice.
      {"the person's own table of that name", "[model_providers.lanternwick-auto]\nname = \"x\"\n",
       kCodexConfigUnreadableCode},
  };
  for (const Case& c : cases) {
    Result<std::string> text = route_text(c.old_text);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().code, c.code) << c.name;
  }
  EXPECT_EQ(route_text("model_provider = \"openai\"\n").message(), codex_route_message::kForeignProvider);
  EXPECT_EQ(route_text("[").message(), codex_route_message::kUnreadable);
}

// A file the TOML library cannot judge is refused like any other text that is not TOML.
TEST(CodexRoute, TextTheParserCannotJudgeIsNotToml) {
  for (const std::string text : {"model = \"gpt-5\"\n[.profiles]\n", "caf\xc3\xa9 = 1\n"}) {
    Result<std::string> routed = route_text(text);
    ASSERT_FALSE(routed.ok()) << text;
    EXPECT_EQ(routed.error().code, kCodexConfigUnreadableCode) << text;
    EXPECT_FALSE(codex_config_state(text).conflict) << text;
  }
}

TEST(CodexRoute, StripsMarkedRegionsOnly) {
  const std::string begin = "# >>> Orvane Lanternwick: provider (LW-143) >>>";
  const std::string end = "# <<< Orvane Lanternwick <<<";
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"nothing marked", "a = 1\r\nb = 2", "a = 1\r\nb = 2"},
      {"trailing spaces and tabs", "a = 1\n" + begin + "  \t\nx = 1\n" + end + " \nb = 2\n", "a = 1\nb = 2\n"},
      {"carriage returns", "a = 1\r\n" + begin + "\r\nx = 1\r\n" + end + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
      {"indented markers are the person's", " " + begin + "\nx = 1\n " + end + "\n",
       " " + begin + "\nx = 1\n " + end + "\n"},
      {"a begin marker without its end runs to the end", "a = 1\n" + begin + "\nmine = 1\nmore = 2\n", "a = 1\n"},
      {"an end marker alone is kept", end + "\na = 1\n", end + "\na = 1\n"},
      {"markers without a final line end", "a = 1\n" + kTop + begin + "\nx = 1\n" + end, "a = 1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_route_blocks(c.text), c.kept) << c.name;
}

class CodexConfigFile : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path config_ = root_ / "codex" / "config.toml";
};

TEST_F(CodexConfigFile, ApplyThenRemoveGivesBackTheSameBytes) {
  fs::create_directories(config_.parent_path());
  const std::string mine = "# my settings\r\nmodel = \"gpt-5\"\r\n\r\n[profiles.fast]\r\nmodel = \"o4-mini\"\r\n";
  dir_.write("codex/config.toml", mine);

  Result<CodexRouteChange> applied = apply_codex_route(config_.string(), "127.0.0.1:4100", "cap");
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(*applied, CodexRouteChange::changed);
  EXPECT_EQ(TempDir::read(config_), kTop + mine + provider_block("4100"));
  EXPECT_EQ(*apply_codex_route(config_.string(), "127.0.0.1:4100", "cap"), CodexRouteChange::unchanged);

  EXPECT_EQ(*remove_codex_route(config_.string()), CodexRouteChange::changed);
  EXPECT_EQ(TempDir::read(config_), mine);
  EXPECT_EQ(*remove_codex_route(config_.string()), CodexRouteChange::unchanged);
}

TEST_F(CodexConfigFile, AMissingFileAndFolderAreMade) {
  const fs::path deep = root_ / "a" / "b" / "config.toml";
  ASSERT_EQ(*apply_codex_route(deep.string(), "127.0.0.1:4100", "cap"), CodexRouteChange::changed);
  EXPECT_EQ(TempDir::read(deep), kTop + provider_block("4100"));
  EXPECT_EQ(*remove_codex_route(config_.string()), CodexRouteChange::unchanged) << "missing";
}

TEST_F(CodexConfigFile, RefusedFilesStayAsTheyWere) {
  fs::create_directories(config_.parent_path());
  const fs::path target = dir_.write("elsewhere.toml", "model = \"gpt-5\"\n");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(target, config_); }},
      {"a second hard link", [&] { fs::create_hard_link(target, config_); }},
      {"not UTF-8", [&] { dir_.write("codex/config.toml", "name = \"\xff\"\n"); }},
      {"a foreign provider", [&] { dir_.write("codex/config.toml", "model_provider = \"openai\"\n"); }},
  };
  for (const Case& c : cases) {
    fs::remove(config_);
    c.make();
    const bool link = fs::is_symlink(config_);
    const std::string before = TempDir::read(config_);
    Result<CodexRouteChange> applied = apply_codex_route(config_.string(), "127.0.0.1:4100", "cap");
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(TempDir::read(config_), before) << c.name;
    EXPECT_EQ(fs::is_symlink(config_), link) << c.name;
  }
  EXPECT_EQ(TempDir::read(target), "model = \"gpt-5\"\n");

  // The removal leaves an unreadable file alone: a link with a marked region behind it stays.
  fs::remove(config_);
  dir_.write("elsewhere.toml", kTop + "model = \"gpt-5\"\n");
  fs::create_symlink(target, config_);
  EXPECT_EQ(*remove_codex_route(config_.string()), CodexRouteChange::unchanged);
  EXPECT_TRUE(fs::is_symlink(config_));
  EXPECT_EQ(TempDir::read(target), kTop + "model = \"gpt-5\"\n");

  // So does a file that is not UTF-8, although it holds a marked region.
  fs::remove(config_);
  const std::string binary = kTop + "name = \"\xff\"\n";
  dir_.write("codex/config.toml", binary);
  EXPECT_EQ(*remove_codex_route(config_.string()), CodexRouteChange::unchanged);
  EXPECT_EQ(TempDir::read(config_), binary);
}

TEST_F(CodexConfigFile, WritesOnlyWhileTheFileHoldsWhatWasRead) {
  fs::create_directories(config_.parent_path());
  const std::string read = "model = \"gpt-5\"\n";
  const std::string routed = kTop + read + provider_block("4100");
  struct Case {
    const char* name;
    std::optional<std::string> now;  // none: missing
    std::optional<std::string> was_read;
    bool written;
  };
  const std::vector<Case> cases = {
      {"unchanged", read, read, true},
      {"edited since", "model = \"o3\"\n", read, false},
      {"removed since", std::nullopt, read, false},
      {"made since", read, std::nullopt, false},
      {"still missing", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    fs::remove(config_);
    if (c.now) dir_.write("codex/config.toml", *c.now);
    Status written = write_codex_config(config_.string(), c.was_read, routed);
    EXPECT_EQ(written.ok(), c.written) << c.name;
    if (c.written) {
      EXPECT_EQ(TempDir::read(config_), routed) << c.name;
      continue;
    }
    EXPECT_EQ(written.message(), codex_route_message::kUnreadable) << c.name;
    EXPECT_EQ(fs::exists(config_), c.now.has_value()) << c.name;
    if (c.now) {
      EXPECT_EQ(TempDir::read(config_), *c.now) << c.name;
    }
  }
}

}  // namespace
}  // namespace lanternwick
