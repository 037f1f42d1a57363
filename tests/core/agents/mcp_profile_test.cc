#include "core/agents/mcp_profile.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

std::string text(const json::Value& value) { return json::write_value(value); }

std::string names(const std::vector<std::string>& list) {
  std::string joined;
  for (const std::string& name : list) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

TEST(McpProfile, CoderCarriesRunAndUserServersWithoutTheirSecrets) {
  const json::Value run = parse(R"({"orvane":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"X":"y"}},)"
                                R"("lanternwick":{"command":"/bin/lanternwick","args":["mcp"]}})");
  const json::Value user = parse(R"({"mcpServers":{"context7":{"command":"npx","args":["-y","ctx"],)"
                                 R"("env":{"CONTEXT7_KEY":"k-123"}},"other":{"command":"x"}}})");
  auto settings = mcp_profile_settings("coder", *parse_mcp_profile("coder"), run, user, std::nullopt);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(text(settings->servers),
            R"({"orvane":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"X":"y"}},)"
            R"("context7":{"type":"stdio","command":"npx","args":["-y","ctx"]}})");
  EXPECT_EQ(text(settings->report),
            R"({"carried":[{"name":"orvane","scope":"run"},{"name":"context7","scope":"user"}],)"
            R"("env_dropped":["context7"],"missing":["brindlepost"],"role":"coder","skipped":[],"strict":true})");
}

TEST(McpProfile, JudgeKeepsOnlyTheSessionsOwnServers) {
  const json::Value run = parse(R"({"zeta":{"command":"z"},"lanternwick":{"command":"l"},"alpha":{"url":5}})");
  auto settings = mcp_profile_settings("judge", {}, run, parse(R"({"mcpServers":{"orvane":{"command":"o"}}})"),
                                       std::nullopt);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(text(settings->servers), R"({"alpha":{"url":5},"zeta":{"command":"z"}})");
  EXPECT_EQ(text(*settings->report.find("carried")),
            R"([{"name":"alpha","scope":"run"},{"name":"zeta","scope":"run"}])");
  EXPECT_EQ(text(*settings->report.find("skipped")), "[]");
}

// Each user definition of "orvane", as the "writer" profile meets it.
TEST(McpProfile, JudgesEachUserDefinition) {
  struct Case {
    const char* definition;
    const char* carried;  // the carried form, or empty when skipped
    const char* reason;
  };
  const Case cases[] = {
      {R"({"type":"http","url":"https://mcp.test/x?token=1"})", "", "url_may_hold_secret"},
      {R"({"type":"http","url":"https://mcp.test/x#token"})", "", "url_may_hold_secret"},
      {R"({"type":"sse","url":"https://user:pw@mcp.test/x"})", "", "url_may_hold_secret"},
      {R"({"type":"sse","url":"https://mcp.test/a@b","headers":{},"headersHelper":"/bin/h"})",
       R"({"type":"sse","url":"https://mcp.test/a@b","headersHelper":"/bin/h"})", ""},
      {R"({"type":"http","url":"https://mcp.test/","headers":{"Authorization":"Bearer x"}})", "", "headers_not_carried"},
      {R"({"type":"http","url":"ftp://mcp.test/"})", "", "url_scheme"},
      {R"({"type":"http"})", "", "no_url"},
      {R"({"type":"HTTP","url":"https://mcp.test/"})", "", "type_unsupported"},
      {R"({"type":5,"command":"run-me"})", R"({"type":"stdio","command":"run-me","args":[]})", ""},
      {R"({"command":"run-me","args":null,"env":{}})", R"({"type":"stdio","command":"run-me","args":[]})", ""},
      {R"({"command":"run-me","args":"run"})", "", "args_not_strings"},
      {R"({"command":"run-me","args":["a",1]})", "", "args_not_strings"},
      {R"({"type":"stdio","command":""})", "", "no_command"},
      {R"("orvane")", "", "no_command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    const json::Value user = parse(std::string(R"({"mcpServers":{"orvane":)") + c.definition + "}}");
    auto settings = mcp_profile_settings("writer", {"orvane"}, std::nullopt, user, std::nullopt);
    ASSERT_TRUE(settings.ok()) << settings.message();
    if (*c.carried) {
      EXPECT_EQ(text(settings->servers), std::string(R"({"orvane":)") + c.carried + "}");
      EXPECT_EQ(text(*settings->report.find("env_dropped")), "[]");
    } else {
      EXPECT_EQ(text(settings->servers), "{}");
      EXPECT_EQ(text(*settings->report.find("skipped")),
                std::string(R"([{"name":"orvane","reason":")") + c.reason + R"("}])");
    }
  }
}

TEST(McpProfile, UserComesBeforeProjectAndLeadTriesTheRestOfTheProject) {
  const json::Value run = parse(R"({"lanternwick":{"command":"/bin/lanternwick"},"extra-run":{"command":"r"}})");
  const json::Value user = parse(R"({"mcpServers":{"orvane":{"command":"u"},"brindlepost":{"command":""}}})");
  const json::Value project = parse(R"({"mcpServers":{"orvane":{"command":"p"},"brindlepost":{"command":"p"},)"
                                    R"("zz":{"command":"z"},"extra-run":{"command":"p"},"aa":{"type":"ws"}}})");
  auto settings = mcp_profile_settings("lead", *parse_mcp_profile("lead"), run, user, project);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(text(*settings->servers.find("orvane")), R"({"type":"stdio","command":"u","args":[]})");
  EXPECT_EQ(text(*settings->servers.find("lanternwick")), R"({"command":"/bin/lanternwick"})");
  EXPECT_EQ(text(*settings->report.find("carried")),
            R"([{"name":"extra-run","scope":"run"},{"name":"orvane","scope":"user"},)"
            R"({"name":"lanternwick","scope":"run"},{"name":"zz","scope":"project"}])");
  EXPECT_EQ(text(*settings->report.find("skipped")),
            R"([{"name":"brindlepost","reason":"no_command"},{"name":"aa","reason":"type_unsupported"}])");
  EXPECT_EQ(text(*settings->report.find("missing")), R"(["orvane-dashboards","local-lifecycle"])");
}

TEST(McpProfile, AWantedNameTwiceIsReportedAgainUnlessCarried) {
  const json::Value user = parse(R"({"mcpServers":{"orvane":{"command":"o"},"bad":{"command":7}}})");
  auto settings =
      mcp_profile_settings("pm", {"orvane", "gone", "bad", "orvane", "gone", "bad"}, std::nullopt, user, std::nullopt);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(text(*settings->report.find("carried")), R"([{"name":"orvane","scope":"user"}])");
  EXPECT_EQ(text(*settings->report.find("missing")), R"(["gone","gone"])");
  EXPECT_EQ(text(*settings->report.find("skipped")),
            R"([{"name":"bad","reason":"no_command"},{"name":"bad","reason":"no_command"}])");
}

TEST(McpProfile, ProfileNamesAreExact) {
  for (const char* name : {"Coder", "coder ", "", "lead\n"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_mcp_profile(name));
    auto settings = mcp_profile_settings(name, {}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.message(), "Unknown MCP profile. Use one of: judge, writer, coder, pm, support, lead.");
  }
  EXPECT_EQ(names(*parse_mcp_profile("lead")), "orvane,brindlepost,orvane-dashboards,local-lifecycle,lanternwick");
  EXPECT_EQ(names(*parse_mcp_profile("support")), "");
}

TEST(McpProfile, TheProfileFileReplacesAListOnlyWhenWholeAndValid) {
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
  many += "]";
  std::string padded = R"({"writer":[]})";
  padded += std::string(65537 - padded.size(), ' ');
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    const char* profile;
    const char* wanted;
  };
  const Case cases[] = {
      {"no file", "", "coder", "orvane,brindlepost,context7"},
      {"an empty list wants nothing", R"({"writer":[]})", "writer", ""},
      {"a replacement keeps order and duplicates", R"({"pm":["b.x","a_1","b.x"]})", "pm", "b.x,a_1,b.x"},
      {"one bad element keeps the built-in list", R"({"coder":["ok","has space"]})", "coder",
       "orvane,brindlepost,context7"},
      {"a name of 65 characters is bad", R"({"writer":[")" + std::string(65, 'a') + R"("]})", "writer", "orvane"},
      {"65 names keep the built-in list", R"({"coder":)" + many + "}", "coder", "orvane,brindlepost,context7"},
      {"a file over 65536 bytes is ignored", padded, "writer", "orvane"},
      {"not an object", R"(["writer"])", "writer", "orvane"},
      {"not JSON", "{writer", "writer", "orvane"},
      {"another profile's member does not apply", R"({"Writer":[]})", "writer", "orvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (!c.file.empty()) data.write("mcp-profiles.json", c.file);
    auto wanted = mcp_profile_wanted(data.path().string(), c.profile);
    ASSERT_TRUE(wanted.ok()) << wanted.message();
    EXPECT_EQ(names(*wanted), c.wanted);
  }
  TempDir data;
  auto unknown = mcp_profile_wanted(data.path().string(), "Coder");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.message(), mcp_profile_message::kUnknown);
}

TEST(McpProfile, AnEmptyWantedListCarriesNothingButTheRun) {
  auto settings = mcp_profile_settings("writer", {}, std::nullopt,
                                       parse(R"({"mcpServers":{"orvane":{"command":"o"}}})"), std::nullopt);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(text(settings->servers), "{}");
  EXPECT_EQ(text(settings->report),
            R"({"carried":[],"env_dropped":[],"missing":[],"role":"writer","skipped":[],"strict":true})");
}

}  // namespace
}  // namespace lanternwick
