// The configuration snippets of every catalog agent, filled for a tool and a data folder whose
// paths hold quotation marks, a backslash, blanks, parentheses and a tab, and read back by a real
// parser of the snippet's own format: every text the snippet names reads as the text meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/toml_text.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/agent_connect.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

enum class Format { json, yaml, toml, shell };

const std::string kTool = "/opt/it's \"my\" tools/lanternwick";
const std::string kFolder = "/home/p/Lanternwick's \"data\" (2) \\ \xC3\xA9\tend";

// One snippet of the connection help, with the texts it must read back as.
struct Snippet {
  std::string where;  // the agent and the block
  std::string text;
  std::vector<std::string> meant;
};

std::string text_at(const json::Value* object, std::string_view key) {
  const json::Value* value = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : "";
}

// The format an MCP snippet is written in is its file's; the route snippets go to a file or a
// command line that the catalog does not name, so the few that are not JSON are listed here.
Format mcp_format(const std::string& path) {
  if (path.ends_with(".json")) return Format::json;
  if (path.ends_with(".toml")) return Format::toml;
  if (path.ends_with(".yaml") || path.ends_with(".yml")) return Format::yaml;
  return Format::shell;
}

Format route_format(const std::string& agent) {
  if (agent == "hermes") return Format::yaml;
  if (agent == "kimi-code") return Format::toml;
  if (agent == "cline" || agent == "crush") return Format::shell;
  return Format::json;
}

// Every snippet of `format` in the help of the whole catalog for the pool "work".
std::vector<Snippet> snippets_in(Format format) {
  std::vector<Snippet> out;
  const json::Value catalog = parse_agent_catalog();
  for (const json::Value& record : catalog.find("agents")->items()) {
    const std::string agent = record.find("id")->as_string();
    auto answer = run_agent_connect(
        {.agent = agent, .pool = "work", .proxy_address = "127.0.0.1:4100", .cli = kTool, .data_dir = kFolder});
    if (!answer.ok()) {
      ADD_FAILURE() << agent << ": " << answer.message();
      continue;
    }
    const json::Value* mcp = answer->find("mcp");
    const std::string mcp_text = text_at(mcp, "config_snippet");
    if (!mcp_text.empty() && mcp_format(text_at(mcp, "config_path")) == format) {
      out.push_back({agent + " mcp", mcp_text, {kTool, "--data-dir", kFolder, "mcp"}});
    }
    const json::Value* route = answer->find("anthropic");
    const std::string route_text = text_at(route, "config_snippet");
    if (route_text.empty() || route_format(agent) != format) continue;
    // The texts the catalog's placeholders stand for.
    const std::string unfilled = text_at(record.find("anthropic"), "config_snippet");
    const std::string key_command = text_at(&*answer, "key_command");
    Snippet snippet{agent + " anthropic", route_text, {}};
    if (unfilled.find("{base}") != std::string::npos) snippet.meant.push_back(text_at(route, "base_url"));
    if (unfilled.find("{key_cmd}") != std::string::npos) snippet.meant.push_back(key_command);
    if (unfilled.find("{key}") != std::string::npos) snippet.meant.push_back("$(" + key_command + ")");
    out.push_back(std::move(snippet));
  }
  return out;
}

void collect_strings(const nlohmann::json& value, std::set<std::string>& out) {
  if (value.is_string()) out.insert(value.get<std::string>());
  if (value.is_structured()) {
    for (const nlohmann::json& item : value) collect_strings(item, out);
  }
}

void collect_strings(const toml::node& node, std::set<std::string>& out) {
  if (const auto* text = node.as_string()) out.insert(text->get());
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) collect_strings(value, out);
  }
  if (const auto* array = node.as_array()) {
    for (const toml::node& item : *array) collect_strings(item, out);
  }
}

void expect_meant(const Snippet& snippet, const std::set<std::string>& read) {
  for (const std::string& text : snippet.meant) {
    EXPECT_TRUE(read.contains(text)) << snippet.where << " lacks " << text << " in\n" << snippet.text;
  }
}

// The agents whose route snippet a quoted folder once broke are all checked.
void expect_covers(const std::vector<Snippet>& snippets, std::initializer_list<std::string_view> wheres) {
  for (std::string_view where : wheres) {
    EXPECT_TRUE(std::any_of(snippets.begin(), snippets.end(), [&](const Snippet& s) { return s.where == where; }))
        << where;
  }
}

TEST(AgentConnectFormats, JsonSnippetsReadAsTheTextsMeant) {
  const std::vector<Snippet> snippets = snippets_in(Format::json);
  expect_covers(snippets, {"command-code anthropic", "openclaw anthropic", "opencode anthropic", "zcode anthropic",
                           "zcode mcp", "opencode mcp"});
  for (const Snippet& snippet : snippets) {
    const nlohmann::json parsed = nlohmann::json::parse(snippet.text, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << snippet.where << " is no JSON:\n" << snippet.text;
      continue;
    }
    std::set<std::string> read;
    collect_strings(parsed, read);
    expect_meant(snippet, read);
  }
}

TEST(AgentConnectFormats, YamlSnippetsReadAsTheTextsMeant) {
  const std::vector<Snippet> snippets = snippets_in(Format::yaml);
  expect_covers(snippets, {"hermes anthropic", "hermes mcp"});
  for (const Snippet& snippet : snippets) {
    // PyYAML reads the document and writes it back as JSON.
    const testing::ChildResult read_back = testing::run_child(
        {"/usr/bin/python3", "-c", "import json, sys, yaml\n"
                               "try: print(json.dumps(yaml.safe_load(sys.stdin)))\n"
                               "except yaml.YAMLError as e: sys.exit(str(e))"},
        {}, snippet.text);
    if (read_back.exit_code != 0) {
      ADD_FAILURE() << snippet.where << " is no YAML:\n" << snippet.text << "\n" << read_back.err;
      continue;
    }
    std::set<std::string> read;
    collect_strings(nlohmann::json::parse(read_back.out), read);
    expect_meant(snippet, read);
  }
}

TEST(AgentConnectFormats, TomlSnippetsReadAsTheTextsMeant) {
  const std::vector<Snippet> snippets = snippets_in(Format::toml);
  expect_covers(snippets, {"kimi-code anthropic", "codex mcp"});
  for (const Snippet& snippet : snippets) {
    const std::optional<toml::table> parsed = parse_toml(snippet.text);
    if (!parsed) {
      ADD_FAILURE() << snippet.where << " is no TOML:\n" << snippet.text;
      continue;
    }
    std::set<std::string> read;
    collect_strings(*parsed, read);
    expect_meant(snippet, read);
  }
}

}  // namespace
}  // namespace lanternwick
